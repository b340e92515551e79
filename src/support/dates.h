// Calendar arithmetic: day numbers since 1 January 1900 and seconds of the day.
#pragma once

#include <cstdint>

namespace tvx {

// Day 0 is 1 January 1900; 65378 is 31 December 2078.
using DayNumber = std::uint16_t;
inline constexpr DayNumber InvalidDate = 0xFFFF;
inline constexpr std::int32_t SecondsPerDay = 86400;

struct DateTime {
    DayNumber Day = 0;
    std::int32_t Seconds = 0;
};

bool LeapYear(std::uint16_t year);
std::uint16_t MonthDays(std::uint16_t month, std::uint16_t year);
bool IsValidDate(std::uint16_t day, std::uint16_t month, std::uint16_t year);
DayNumber DateFromDMY(std::uint16_t day, std::uint16_t month, std::uint16_t year);
void DMYFromDate(DayNumber date, std::uint16_t& day, std::uint16_t& month, std::uint16_t& year);
std::int32_t SecondsFromHMS(std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds);
void HMSFromSeconds(std::int32_t t, std::uint8_t& hours, std::uint8_t& minutes,
                    std::uint8_t& seconds);
// The distance between two stamps, whichever is later.
void DateTimeSpan(DateTime a, DateTime b, std::uint16_t& days, std::int32_t& secs);
void AddToDateTime(const DateTime& a, DateTime& r, std::int16_t days, std::int32_t secs);

} // namespace tvx
