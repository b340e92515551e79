// Calendar arithmetic: day numbers, times of day and spans.
#include "support/dates.h"

#include <gtest/gtest.h>

namespace tvx {
namespace {

// One date and the day number it must give; InvalidDate as the number means the date must be
// refused.
struct DayCase {
    const char* name;
    std::uint16_t day, month, year;
    DayNumber number;
};

TEST(Dates, DateFromDMYTable) {
    // Day numbers count from 0 at 1 January 1900, so 1 March 1900 is 31 + 28 = 59. A two-digit
    // year counts from 1900: 79 gives the number of 1 January 1979.
    const DayCase cases[] = {
        {.name = "first day", .day = 1, .month = 1, .year = 1900, .number = 0},
        {.name = "1 Feb 1900", .day = 1, .month = 2, .year = 1900, .number = 31},
        {.name = "28 Feb 1900", .day = 28, .month = 2, .year = 1900, .number = 58},
        {.name = "1 Mar 1900", .day = 1, .month = 3, .year = 1900, .number = 59},
        {.name = "29 Feb 1900 is not a date",
         .day = 29,
         .month = 2,
         .year = 1900,
         .number = InvalidDate},
        {.name = "Unix epoch", .day = 1, .month = 1, .year = 1970, .number = 25567},
        {.name = "two-digit year", .day = 1, .month = 1, .year = 79, .number = 28854},
        {.name = "2 Jan 2000", .day = 2, .month = 1, .year = 2000, .number = 36525},
        {.name = "29 Feb 2000", .day = 29, .month = 2, .year = 2000, .number = 36583},
        {.name = "last day", .day = 31, .month = 12, .year = 2078, .number = 65378},
        {.name = "after the range", .day = 1, .month = 1, .year = 2079, .number = InvalidDate},
        {.name = "day 0", .day = 0, .month = 1, .year = 1990, .number = InvalidDate},
        {.name = "month 13", .day = 1, .month = 13, .year = 1990, .number = InvalidDate},
        {.name = "31 April", .day = 31, .month = 4, .year = 1990, .number = InvalidDate},
    };
    for (const DayCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(DateFromDMY(row.day, row.month, row.year), row.number);
    }
}

TEST(Dates, DMYFromDateInvertsDateFromDMYOverTheWholeRange) {
    // The expected date starts at day number 0 and moves on by one day for each number, so a
    // single skipped or repeated day fails at once.
    std::uint16_t expectDay = 1, expectMonth = 1, expectYear = 1900;
    for (std::uint32_t n = 0; n <= 65378; ++n) {
        std::uint16_t day, month, year;
        DMYFromDate(static_cast<DayNumber>(n), day, month, year);
        ASSERT_EQ(day, expectDay) << n;
        ASSERT_EQ(month, expectMonth) << n;
        ASSERT_EQ(year, expectYear) << n;
        ASSERT_EQ(DateFromDMY(day, month, year), n);
        // Walk the calendar independently of the formulas.
        if (++expectDay > MonthDays(expectMonth, expectYear)) {
            // After 31 December the day becomes 32 and the month 13, so both go back to 1 and the
            // year moves on. The walk relies on MonthDays for the month lengths, which have their
            // own test below.
            expectDay = 1;
            if (++expectMonth > 12) {
                expectMonth = 1;
                ++expectYear;
            }
        }
    }
    // Non-zero start values show that an invalid number really clears all three outputs; as they
    // are unsigned, their sum is zero only if each one is.
    std::uint16_t day = 9, month = 9, year = 9;
    DMYFromDate(InvalidDate, day, month, year);
    EXPECT_EQ(day + month + year, 0);
}

TEST(Dates, LeapYearsAndMonthLengths) {
    EXPECT_TRUE(LeapYear(2000));
    EXPECT_TRUE(LeapYear(1996));
    // A century year not divisible by 400 has no leap day, which is why 29 February 1900 is
    // refused above.
    EXPECT_FALSE(LeapYear(1900));
    EXPECT_FALSE(LeapYear(4000));
    EXPECT_FALSE(LeapYear(1999));
    EXPECT_EQ(MonthDays(2, 2000), 29);
    // Year 0 must not be read as 2000, whose February has 29 days.
    EXPECT_EQ(MonthDays(2, 0), 28); // 1900
    EXPECT_EQ(MonthDays(4, 1990), 30);
    EXPECT_EQ(MonthDays(13, 1990), 0);
    EXPECT_EQ(MonthDays(0, 1990), 0);
    EXPECT_TRUE(IsValidDate(29, 2, 96));
    EXPECT_FALSE(IsValidDate(1, 1, 1899));
}

TEST(Dates, HoursMinutesAndSeconds) {
    // Hours wrap at midnight: 25 hours are 90000 seconds, less 86400 leaves 3600.
    EXPECT_EQ(SecondsFromHMS(25, 0, 0), 3600);
    EXPECT_EQ(SecondsFromHMS(23, 59, 59), 86399);
    EXPECT_EQ(SecondsFromHMS(0, 0, 0), 0);
    std::uint8_t h, m, s;
    HMSFromSeconds(86399, h, m, s);
    EXPECT_EQ(h, 23);
    EXPECT_EQ(m, 59);
    EXPECT_EQ(s, 59);
    // The outputs still hold 23, 59 and 59 from the call before, so a zero sum proves that a
    // negative time overwrites them.
    HMSFromSeconds(-1, h, m, s);
    EXPECT_EQ(h + m + s, 0);
    HMSFromSeconds(3725, h, m, s);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(m, 2);
    EXPECT_EQ(s, 5);
}

TEST(Dates, SpanIsTheSameInEitherOrder) {
    // The day numbers differ, yet the span is under a day: 6400 seconds to midnight plus 100 after
    // it give 0 days and 6500 seconds.
    DateTime a{.Day = 10, .Seconds = 80000};
    DateTime b{.Day = 11, .Seconds = 100};
    for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
        std::uint16_t days = 99;
        std::int32_t secs = 99;
        DateTimeSpan(x, y, days, secs);
        EXPECT_EQ(days, 0);
        EXPECT_EQ(secs, 6500);
    }
    std::uint16_t days;
    std::int32_t secs;
    DateTimeSpan({.Day = 5, .Seconds = 10}, {.Day = 8, .Seconds = 20}, days, secs);
    EXPECT_EQ(days, 3);
    EXPECT_EQ(secs, 10);
}

TEST(Dates, AddToDateTimeCarriesAndBorrowsDays) {
    struct Row {
        const char* name;
        DateTime from;
        std::int16_t days;
        std::int32_t secs;
        DateTime to;
    };
    // Seconds in the result stay within 0 to 86399 and whole days carry over. Going back 432020
    // seconds from second 10 leaves -432010, so six days are borrowed: 518400 - 432010 = 86390, on
    // day 94. In the largest row the sum, 2147570046, no longer fits in 32 signed bits, so the
    // addition needs a wider type or a split into days first.
    const Row rows[] = {
        {"borrow", {10, 50}, 0, -100, {9, 86350}},
        {"carry", {10, 86000}, 0, 500, {11, 100}},
        {"days and seconds", {10, 0}, 2, 86400 * 3 + 7, {15, 7}},
        {"negative days", {10, 100}, -3, 0, {7, 100}},
        {"many days back", {100, 10}, 0, -(86400 * 5 + 20), {94, 86390}},
        {"largest seconds", {0, 86399}, 0, 2147483647, {24856, 11646}},
        {"smallest seconds", {30000, 0}, 0, -2147483647 - 1, {5144, 74752}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DateTime r;
        AddToDateTime(row.from, r, row.days, row.secs);
        EXPECT_EQ(r.Day, row.to.Day);
        EXPECT_EQ(r.Seconds, row.to.Seconds);
    }
}

} // namespace
} // namespace tvx
