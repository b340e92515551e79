// Checked memory: failed requests yield an empty reference, and the test hook.
#include "support/memory.h"

#include <gtest/gtest.h>

namespace tvx {
namespace {

// Exercises allocation helpers that report a failed request through false or a null pointer.
// FailMemoryRequest(n) makes the n-th request after it fail, and 0 lets requests through again.
// The tests set it first, since the request count starts from that call.
TEST(Memory, AllocCheckedAndFreeChecked) {
    FailMemoryRequest(0);
    std::uint8_t* block = nullptr;
    ASSERT_TRUE(AllocChecked(block, 8192));
    ASSERT_NE(block, nullptr);
    block[0] = 1;
    block[8191] = 2;
    FreeChecked(block, 8192);
    EXPECT_EQ(block, nullptr);
    // A second free of the same reference does nothing.
    FreeChecked(block, 8192);
    EXPECT_EQ(block, nullptr);
}

TEST(Memory, TheChosenRequestFailsAndOnlyIt) {
    FailMemoryRequest(2);
    std::uint8_t* first = nullptr;
    // Starts non-null, so the null seen after the failure must have been written by AllocChecked.
    std::uint8_t* second = reinterpret_cast<std::uint8_t*>(&first);
    int* third = nullptr;
    EXPECT_TRUE(AllocChecked(first, 16));
    EXPECT_FALSE(AllocChecked(second, 16));
    EXPECT_EQ(second, nullptr);
    third = NewChecked<int>(7);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(*third, 7);
    // The refused request counts too: two AllocChecked calls and one NewChecked make 3.
    EXPECT_EQ(MemoryRequestsMade(), 3u);
    FreeChecked(first, 16);
    delete third;

    FailMemoryRequest(1);
    EXPECT_EQ(NewChecked<int>(1), nullptr);
    FailMemoryRequest(0);
}

TEST(Memory, ARealShortageIsReportedNotThrown) {
    FailMemoryRequest(0);
    std::uint8_t* huge = nullptr;
    EXPECT_FALSE(AllocChecked(huge, static_cast<std::size_t>(1) << 62));
    EXPECT_EQ(huge, nullptr);
}

} // namespace
} // namespace tvx
