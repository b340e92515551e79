// Block checks against the published check values.
#include "support/block_checks.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string_view>
#include <vector>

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

// Every length around the eight-byte steps, from every start within a step.
TEST(BlockChecks, Crc32RunEqualsTheByteSteps) {
    std::array<std::uint8_t, 64> data{};
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 151 + 7);
    for (std::size_t start = 0; start < 8; ++start)
        for (std::size_t length = 0; start + length <= data.size(); ++length) {
            std::uint32_t stepped = 0xFFFFFFFFu;
            for (std::size_t i = 0; i < length; ++i)
                stepped = Crc32Step(data[start + i], stepped);
            ASSERT_EQ(Crc32Run(data.data() + start, length, 0xFFFFFFFFu), stepped)
                << "start " << start << ", length " << length;
        }
    const auto* text = reinterpret_cast<const std::uint8_t*>(CheckInput.data());
    EXPECT_EQ(~Crc32Run(text, CheckInput.size(), 0xFFFFFFFFu), 0xCBF43926u);
}

// Both run codes: the one every caller gets, and the slices that stand in where no library
// was found and at compile time.
struct RunCode {
    const char* name;
    std::uint32_t (*run)(const std::uint8_t*, std::size_t, std::uint32_t);
};

std::uint32_t RunChosen(const std::uint8_t* data, std::size_t length, std::uint32_t crc) {
    return Crc32Run(data, length, crc);
}

std::uint32_t RunSliced(const std::uint8_t* data, std::size_t length, std::uint32_t crc) {
    return Crc32RunSliced(data, length, crc);
}

const RunCode RunCodes[] = {
    {.name = "Crc32Run", .run = RunChosen},
    {.name = "Crc32RunSliced", .run = RunSliced},
};

// Runs of any length up to past the largest subpacket, from any alignment, continuing any
// register value: a library kept apart from our register convention differs in the start
// value, and a folding loop in its tail or its set-up lengths.
TEST(BlockChecks, Crc32RunsEqualTheByteStepsFromAnyStart) {
    std::mt19937 random(20240917);
    std::vector<std::uint8_t> data(9000 + 64);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(random());
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 300; ++length)
        lengths.push_back(length);
    for (std::size_t length :
         {1023u, 1024u, 1025u, 2047u, 2048u, 4096u, 8191u, 8192u, 8193u, 9000u})
        lengths.push_back(length);
    for (int i = 0; i < 200; ++i)
        lengths.push_back(random() % 9001);
    for (const RunCode& code : RunCodes) {
        SCOPED_TRACE(code.name);
        for (std::size_t length : lengths) {
            const std::size_t start = random() % 64;
            const std::uint32_t before = static_cast<std::uint32_t>(random());
            std::uint32_t stepped = before;
            for (std::size_t i = 0; i < length; ++i)
                stepped = Crc32Step(data[start + i], stepped);
            ASSERT_EQ(code.run(data.data() + start, length, before), stepped)
                << "start " << start << ", length " << length << ", register " << before;
        }
    }
}

// A run in pieces is the run whole: what the receiver relies on when data arrives split.
TEST(BlockChecks, Crc32RunContinuesAcrossPieces) {
    std::mt19937 random(7);
    std::vector<std::uint8_t> data(8192);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(random());
    const std::uint32_t whole = Crc32Run(data.data(), data.size(), 0xFFFFFFFFu);
    for (std::size_t cut : {0u, 1u, 63u, 64u, 65u, 1000u, 4096u, 8191u, 8192u}) {
        const std::uint32_t first = Crc32Run(data.data(), cut, 0xFFFFFFFFu);
        EXPECT_EQ(Crc32Run(data.data() + cut, data.size() - cut, first), whole) << "cut " << cut;
    }
}

constexpr std::array<std::uint8_t, 9> CheckBytes = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(~Crc32Run(CheckBytes.data(), CheckBytes.size(), 0xFFFFFFFFu) == 0xCBF43926u,
              "Crc32Run still serves compile-time uses");

} // namespace
} // namespace tvx
