// Block checks against the published check values.
#include "support/block_checks.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tvx {
namespace {

constexpr std::string_view CheckInput = "123456789";

std::uint16_t Crc16Of(std::string_view data, int zeroBytes) {
    std::uint16_t crc = 0;
    for (char c : data)
        crc = Crc16Step(static_cast<std::uint8_t>(c), crc);
    for (int i = 0; i < zeroBytes; ++i)
        crc = Crc16Step(0, crc);
    return crc;
}

TEST(BlockChecks, ChecksumIsSixteenBitSum) {
    EXPECT_EQ(ChecksumStep(0xFF, 0x00FF), 0x01FE);
    EXPECT_EQ(ChecksumStep(0xFF, 0x01FE) & 0xFF, 0xFD);
    EXPECT_EQ(ChecksumStep(0x01, 0xFFFF), 0x0000);
}

TEST(BlockChecks, Crc16TableIsXmodemTable) {
    EXPECT_EQ(Crc16Table[0], 0x0000);
    EXPECT_EQ(Crc16Table[1], 0x1021);
    EXPECT_EQ(Crc16Table[255], 0x1EF0);
}

TEST(BlockChecks, Crc16StepGivesXmodemCrcAfterTwoZeroBytes) {
    EXPECT_EQ(Crc16Step(0, 0), 0);
    EXPECT_EQ(Crc16Step(1, 0), 1);
    EXPECT_EQ(Crc16Of(CheckInput, 2), 0x31C3);
    EXPECT_EQ(Crc16Of(CheckInput, 0), 0xBEEF);
    // The augmented form: a block followed by its own CRC leaves zero.
    std::uint16_t crc = Crc16Of(CheckInput, 2);
    std::uint16_t again = Crc16Of(CheckInput, 0);
    again = Crc16Step(static_cast<std::uint8_t>(crc >> 8), again);
    again = Crc16Step(static_cast<std::uint8_t>(crc & 0xFF), again);
    EXPECT_EQ(again, 0);
}

TEST(BlockChecks, Crc32StepGivesStandardCrc32) {
    EXPECT_EQ(Crc32Table[1], 0x77073096u);
    EXPECT_EQ(Crc32Table[255], 0x2D02EF8Du);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char c : CheckInput)
        crc = Crc32Step(static_cast<std::uint8_t>(c), crc);
    EXPECT_EQ(~crc, 0xCBF43926u);
    // Residue of the reflected CRC-32 after its own complemented value.
    std::uint32_t value = ~crc;
    for (int i = 0; i < 4; ++i)
        crc = Crc32Step(static_cast<std::uint8_t>(value >> (8 * i)), crc);
    EXPECT_EQ(crc, 0xDEBB20E3u);
}

} // namespace
} // namespace tvx
