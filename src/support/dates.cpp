// Calendar arithmetic over day numbers since 1900.
#include "support/dates.h"

namespace tvx {

namespace {

// Converts calendar dates to day numbers, with 1 January 1900 as day 0, and back, and does
// arithmetic on pairs of a day and its seconds. Building a day number first widens a two-digit
// year and validates the date, so an impossible date comes out as InvalidDate, which the reverse
// conversion turns into zeros. Spans and sums work on the numbers alone and carry or borrow whole
// days, without a check against the valid year range.
constexpr std::uint16_t FirstYear = 1900;
constexpr std::uint16_t LastYear = 2078;

// A year of 0 to 99 means 1900 to 1999: the pivot year is 1900.
std::uint16_t ExpandYear(std::uint16_t year) {
    return year < 100 ? static_cast<std::uint16_t>(year + FirstYear) : year;
}

} // namespace

// The year is taken as given, so callers expand two-digit years first. 2000 is a leap year, 1900
// is not, and neither is 4000.
bool LeapYear(std::uint16_t year) {
    if (year % 4 != 0 || year % 4000 == 0)
        return false;
    if (year % 100 != 0)
        return true;
    return year % 400 == 0;
}

std::uint16_t MonthDays(std::uint16_t month, std::uint16_t year) {
    year = ExpandYear(year);
    switch (month) {
    case 1:
    case 3:
    case 5:
    case 7:
    case 8:
    case 10:
    case 12:
        return 31;
    case 4:
    case 6:
    case 9:
    case 11:
        return 30;
    case 2:
        return LeapYear(year) ? 29 : 28;
    }
    // No such month: with 0 days, no day from 1 up can fit in it.
    return 0;
}

bool IsValidDate(std::uint16_t day, std::uint16_t month, std::uint16_t year) {
    year = ExpandYear(year);
    return day >= 1 && year >= FirstYear && year <= LastYear && month >= 1 && month <= 12 &&
           day <= MonthDays(month, year);
}

DayNumber DateFromDMY(std::uint16_t day, std::uint16_t month, std::uint16_t year) {
    year = ExpandYear(year);
    if (!IsValidDate(day, month, year))
        return InvalidDate;
    if (year == FirstYear && month <= 2)
        return static_cast<DayNumber>(month == 1 ? day - 1 : day + 30);
    // Count years from March, so that the leap day ends a year.
    std::int32_t m = month;
    std::int32_t y = year;
    if (m > 2) {
        m -= 3;
    } else {
        m += 9;
        y -= 1;
    }
    y -= FirstYear;
    // Four March-based years make 1461 days, and (153 * m + 2) / 5 gives the days before month m:
    // 0, 31, 61 and so on. 29 February 2000 has y = 99 and m = 11: 36159 + 337 + 29 + 58 = 36583.
    return static_cast<DayNumber>(y * 1461 / 4 + (153 * m + 2) / 5 + day + 58);
}

void DMYFromDate(DayNumber date, std::uint16_t& day, std::uint16_t& month, std::uint16_t& year) {
    if (date == InvalidDate) {
        day = month = year = 0;
        return;
    }
    if (date <= 58) {
        year = FirstYear;
        if (date <= 30) {
            month = 1;
            day = static_cast<std::uint16_t>(date + 1);
        } else {
            month = 2;
            day = static_cast<std::uint16_t>(date - 30);
        }
        return;
    }
    // Undoes the March-based count. For 36583, t is 146099, so y = 99; t then becomes 1827, giving
    // m = 11 and d = 29, which is February of the following year, 2000.
    std::int32_t t = (static_cast<std::int32_t>(date) - 58) * 4 - 1;
    std::int32_t y = t / 1461;
    t = ((t % 1461) / 4) * 5 + 2;
    std::int32_t m = t / 153;
    std::int32_t d = (t % 153 + 5) / 5;
    if (m < 10) {
        m += 3;
    } else {
        m -= 9;
        y += 1;
    }
    day = static_cast<std::uint16_t>(d);
    month = static_cast<std::uint16_t>(m);
    year = static_cast<std::uint16_t>(y + FirstYear);
}

std::int32_t SecondsFromHMS(std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds) {
    std::int32_t h = hours % 24;
    // Minutes and seconds are not limited to 59, so the sum can pass midnight and wraps: 23:59:60
    // gives 0.
    return (h * 3600 + minutes * 60 + seconds) % SecondsPerDay;
}

void HMSFromSeconds(std::int32_t t, std::uint8_t& hours, std::uint8_t& minutes,
                    std::uint8_t& seconds) {
    if (t == -1) {
        hours = minutes = seconds = 0;
        return;
    }
    std::int32_t h = t / 3600;
    t -= h * 3600;
    std::int32_t m = t / 60;
    hours = static_cast<std::uint8_t>(h);
    minutes = static_cast<std::uint8_t>(m);
    seconds = static_cast<std::uint8_t>(t - m * 60);
}

void DateTimeSpan(DateTime a, DateTime b, std::uint16_t& days, std::int32_t& secs) {
    if (a.Day > b.Day || (a.Day == b.Day && a.Seconds > b.Seconds)) {
        DateTime t = a;
        a = b;
        b = t;
    }
    days = static_cast<std::uint16_t>(b.Day - a.Day);
    // After the swap b is the later, so fewer seconds in b mean a later day, and the borrow cannot
    // take days below 0.
    if (b.Seconds < a.Seconds) {
        days = static_cast<std::uint16_t>(days - 1);
        b.Seconds += SecondsPerDay;
    }
    secs = b.Seconds - a.Seconds;
}

void AddToDateTime(const DateTime& a, DateTime& r, std::int16_t days, std::int32_t secs) {
    r = a;
    r.Day = static_cast<DayNumber>(r.Day + days);
    // 64-bit, so that no seconds value can overflow the sum.
    std::int64_t seconds = r.Seconds;
    if (secs >= 0) {
        seconds += secs;
        r.Day = static_cast<DayNumber>(r.Day + seconds / SecondsPerDay);
        r.Seconds = static_cast<std::int32_t>(seconds % SecondsPerDay);
        return;
    }
    // Widened before the negation, as the lowest 32-bit value has no positive counterpart.
    std::int64_t s = -static_cast<std::int64_t>(secs);
    r.Day = static_cast<DayNumber>(r.Day - s / SecondsPerDay);
    s %= SecondsPerDay;
    // Going back 200 seconds from second 100 borrows a day and lands on second 86300.
    if (s > seconds) {
        r.Day = static_cast<DayNumber>(r.Day - 1);
        seconds += SecondsPerDay;
    }
    r.Seconds = static_cast<std::int32_t>(seconds - s);
}

} // namespace tvx
