// Batch header values: trimmed numbers, octal text, and DOS dates as seconds since 1970.
#include "protocol/batch_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/files/dos_files.h"
#include "protocol/transfer_protocol.h"

namespace tvx {
namespace {

// DOS packed date and time from its fields, as a directory entry holds them.
constexpr std::uint32_t Packed(unsigned year, unsigned month, unsigned day, unsigned hour,
                               unsigned minute, unsigned second) {
    // No field is checked, so the helper can also build dates that do not exist: month 13 still
    // fits its four bits. Halving the seconds drops an odd one. Packed(1980, 1, 1, 0, 0, 0) is 1
    // << 21 | 1 << 16, or 0x210000.
    return (year - 1980) << 25 | month << 21 | day << 16 | hour << 11 | minute << 5 | second / 2;
}

// TimeZoneHours is program-wide: every test leaves it as it found it.
class BatchDates : public ::testing::Test {
  protected:
    // Runs after a failed assertion too, so a test that stops early does not shift the dates of
    // the next one. The tests here count on starting at zone 0.
    void TearDown() override { TimeZoneHours = 0; }
};

TEST(BatchNumbers, TrimNumber) {
    struct Row {
        const char* name;
        std::string text;
        std::string trimmed;
    };
    // Leading blanks and zeros go in any mix: " 0 17" loses the blank, the zero and the next
    // blank. At the end blanks go but zeros stay, since there they are part of the value.
    const Row rows[] = {
        {.name = "blanks and leading zeros", .text = "  0017 ", .trimmed = "17"},
        {.name = "only zeros", .text = "000", .trimmed = ""},
        {.name = "control characters count as blanks", .text = "\t\r017\n", .trimmed = "17"},
        {.name = "a zero inside stays", .text = "1007", .trimmed = "1007"},
        {.name = "trailing zeros stay", .text = "0100", .trimmed = "100"},
        {.name = "a blank inside stays", .text = " 0 17", .trimmed = "17"},
        {.name = "a blank between digits stays", .text = "1 7", .trimmed = "1 7"},
        {.name = "empty", .text = "", .trimmed = ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TrimNumber(row.text), row.trimmed);
    }
}

TEST(BatchNumbers, OctalToLong) {
    struct Row {
        const char* name;
        std::string text;
        std::uint32_t value;
    };
    // A text that is not a valid number gives 0 as a whole, not the value of its valid part: "18"
    // is not 1. The row of eleven sevens tells refusal from wrapping: cut to 32 bits it would be
    // 0xFFFFFFFF, while 40000000000 is exactly 2^32 and would wrap to 0 anyway. Leading zeros do
    // not count towards the eleven digits.
    const Row rows[] = {
        {.name = "blanks and leading zeros", .text = " 0017 ", .value = 15},
        {.name = "a digit that is not octal", .text = "18", .value = 0},
        {.name = "a sign", .text = "-17", .value = 0},
        {.name = "a blank between digits", .text = "1 7", .value = 0},
        {.name = "empty", .text = "", .value = 0},
        {.name = "only zeros", .text = "0000", .value = 0},
        {.name = "ten digits", .text = "7777777777", .value = 1073741823},
        // Every date after 10 January 2004 needs eleven digits.
        {.name = "a date of 2023 in eleven digits", .text = "14524770400", .value = 1700000000},
        {.name = "the largest 32-bit value", .text = "37777777777", .value = 0xFFFFFFFF},
        {.name = "eleven digits past 32 bits", .text = "40000000000", .value = 0},
        {.name = "the largest eleven digits", .text = "77777777777", .value = 0},
        {.name = "twelve significant digits", .text = "100000000000", .value = 0},
        {.name = "a full header field", .text = "014524770400", .value = 1700000000},
        {.name = "zeros before eleven digits", .text = "0000014524770400", .value = 1700000000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(OctalToLong(row.text), row.value);
    }
}

TEST(BatchNumbers, LongToOctalWritesTwelveDigitsThatReadBack) {
    struct Row {
        std::uint32_t value;
        std::string text;
    };
    // Eleven octal digits hold 33 bits, so a 32-bit value needs no more than eleven and the first
    // of the twelve is 0 even for 0xFFFFFFFF.
    const Row rows[] = {
        {.value = 0, .text = "000000000000"},
        {.value = 15, .text = "000000000017"},
        {.value = 1073741823, .text = "007777777777"},
        {.value = 1073741824, .text = "010000000000"},
        {.value = 1700000000, .text = "014524770400"},
        {.value = 0xFFFFFFFF, .text = "037777777777"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(LongToOctal(row.value), row.text);
        EXPECT_EQ(OctalToLong(LongToOctal(row.value)), row.value);
    }
}

TEST_F(BatchDates, PackedToUnixAgreesWithTheCalendar) {
    struct Row {
        const char* name;
        std::uint32_t packed;
        std::uint32_t seconds; // unsigned: past 2038 the count runs on in 32 bits
    };
    // The first DOS date is 3652 days after 1970 (ten years with two leap days), times 86400.
    // Since no valid date at zone 0 comes out lower than that, the result 0 can stand for a date
    // that does not exist or does not fit.
    const Row rows[] = {
        {.name = "the first DOS date", .packed = Packed(1980, 1, 1, 0, 0, 0), .seconds = 315532800},
        {.name = "a leap day", .packed = Packed(2000, 2, 29, 12, 34, 56), .seconds = 951827696},
        {.name = "the last second of a century",
         .packed = Packed(1999, 12, 31, 23, 59, 58),
         .seconds = 946684798},
        {.name = "November 2023",
         .packed = Packed(2023, 11, 14, 22, 13, 20),
         .seconds = 1700000000},
        {.name = "past 31 bits", .packed = Packed(2038, 1, 19, 3, 14, 8), .seconds = 2147483648u},
        {.name = "the last day of the day numbers",
         .packed = Packed(2078, 12, 31, 23, 59, 58),
         .seconds = 3439756798u},
        {.name = "an empty date is no date", .packed = 0, .seconds = 0},
        {.name = "month 13 is no date", .packed = Packed(2000, 13, 1, 0, 0, 0), .seconds = 0},
        {.name = "31 April is no date", .packed = Packed(2000, 4, 31, 0, 0, 0), .seconds = 0},
        {.name = "past the day numbers",
         .packed = Packed(2079, 1, 1, 0, 0, 0),
         .seconds = 3439756800u},
        {.name = "the last second of the 32-bit count",
         .packed = Packed(2106, 2, 7, 6, 28, 14),
         .seconds = 4294967294u},
        {.name = "past the 32-bit count is no date",
         .packed = Packed(2106, 2, 7, 6, 28, 16),
         .seconds = 0},
        {.name = "the last DOS year is no date",
         .packed = Packed(2107, 1, 1, 0, 0, 0),
         .seconds = 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The cast compares the 32 bits without regard to sign, so a count past 2038 that comes
        // back negative still matches its row.
        EXPECT_EQ(static_cast<std::uint32_t>(PackedToUnix(row.packed)), row.seconds);
    }
}

TEST_F(BatchDates, TimeZoneHoursAreTakenOffAndPutBack) {
    TimeZoneHours = 5;
    // The result lies before the first DOS date, so the zone must come off after the conversion,
    // with no clamping to 1980.
    EXPECT_EQ(PackedToUnix(Packed(1980, 1, 1, 0, 0, 0)), 315532800 - 5 * 3600);
    // Across a day and a year boundary.
    EXPECT_EQ(PackedToUnix(Packed(2000, 1, 1, 2, 0, 0)), 946684800 + 2 * 3600 - 5 * 3600);
    // 946684800 is midnight on 1 January 2000. Three hours earlier is 21:00 on 31 December, and
    // adding back the five zone hours gives 02:00 on the first.
    EXPECT_EQ(UnixToPacked(946684800 - 3 * 3600), Packed(2000, 1, 1, 2, 0, 0));

    // 255 hours are ten days and fifteen hours: the shift has to carry through whole days, not
    // just the hour field.
    TimeZoneHours = 255;
    EXPECT_EQ(PackedToUnix(Packed(2023, 11, 14, 22, 13, 20)), 1700000000 - 255 * 3600);
    EXPECT_EQ(UnixToPacked(1700000000 - 255 * 3600), Packed(2023, 11, 14, 22, 13, 20));
}

TEST_F(BatchDates, UnixToPackedIsTheInverseAndMatchesTheFileLayer) {
    // Even seconds: a packed time keeps two-second steps.
    // The last lies a day before the end of the day numbers, so that every zone keeps it.
    const std::int64_t rows[] = {315532800,  315532802,  951827696,  946684798,
                                 1700000000, 1709251198, 2147483646, 2147483648,
                                 3000000000, 1234567890, 631152000,  3439670400};
    // With zone 23 the last row becomes 3439670400 + 82800 = 3439753200, still short of
    // 3439756800, where 2079 begins.
    for (std::uint8_t zone : {0, 1, 23}) {
        TimeZoneHours = zone;
        for (std::int64_t seconds : rows) {
            SCOPED_TRACE(testing::Message() << seconds << " zone " << int{zone});
            // The narrowing goes through unsigned to keep the low 32 bits: 3000000000 becomes
            // -1294967296.
            const auto wire = static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds));
            EXPECT_EQ(PackedToUnix(UnixToPacked(wire)), wire);
            // PackUnixTime is given no zone, so the two can agree just where UnixToPacked adds
            // nothing.
            if (zone == 0) {
                EXPECT_EQ(UnixToPacked(wire), PackUnixTime(seconds));
            }
        }
    }
}

TEST_F(BatchDates, UnixToPackedKeepsToTheDatesItCanHold) {
    struct Row {
        const char* name;
        std::int32_t seconds;
        std::uint32_t packed;
    };
    // Times before 1980 are raised to the first DOS date, and odd seconds are rounded down. A
    // negative input is read as a late unsigned count: -1 is 4294967295, second 15 of its minute,
    // which packs as 14.
    const Row rows[] = {
        {.name = "an odd second", .seconds = 315532801, .packed = Packed(1980, 1, 1, 0, 0, 0)},
        {.name = "1970", .seconds = 0, .packed = Packed(1980, 1, 1, 0, 0, 0)},
        {.name = "the last second before 1980",
         .seconds = 315532799,
         .packed = Packed(1980, 1, 1, 0, 0, 0)},
        {.name = "past the day numbers",
         .seconds = static_cast<std::int32_t>(3439756800u),
         .packed = Packed(2079, 1, 1, 0, 0, 0)},
        {.name = "the largest count", .seconds = -1, .packed = Packed(2106, 2, 7, 6, 28, 14)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(UnixToPacked(row.seconds), row.packed);
    }
}

TEST_F(BatchDates, CurrentUnixTimeIsTheClockInUtcLessTheZone) {
    // The DOS clock keeps UTC in two-second steps; the calls lie moments apart.
    const std::time_t before = std::time(nullptr);
    const std::int32_t now = CurrentUnixTime();
    TimeZoneHours = 2;
    const std::int32_t zoned = CurrentUnixTime();
    const std::time_t after = std::time(nullptr);
    // The lower bounds allow two seconds because the clock may have dropped an odd second;
    // rounding never moves it ahead, so the upper bounds need no slack.
    EXPECT_GE(now, before - 2);
    EXPECT_LE(now, after);
    EXPECT_GE(zoned, before - 2 - 2 * 3600);
    EXPECT_LE(zoned, after - 2 * 3600);
}

} // namespace
} // namespace tvx
