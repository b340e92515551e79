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

// A DOS packed date and time: years from 1980 in 7 bits (so to 2107), month, day, hours,
// minutes, and seconds in two-second steps, from the high bits down. The fields are taken
// as they stand: validity is the caller's question.
inline constexpr std::uint16_t FirstDosYear = 1980;
inline constexpr std::uint16_t LastDosYear = 2107;

struct DosTimeFields {
    std::uint16_t Year = FirstDosYear;
    std::uint16_t Month = 1;
    std::uint16_t Day = 1;
    std::uint8_t Hours = 0;
    std::uint8_t Minutes = 0;
    std::uint8_t Seconds = 0;
};

constexpr std::uint32_t PackDosTime(const DosTimeFields& f) {
    return static_cast<std::uint32_t>(f.Year - FirstDosYear) << 25 |
           static_cast<std::uint32_t>(f.Month) << 21 | static_cast<std::uint32_t>(f.Day) << 16 |
           static_cast<std::uint32_t>(f.Hours) << 11 | static_cast<std::uint32_t>(f.Minutes) << 5 |
           static_cast<std::uint32_t>(f.Seconds / 2);
}

constexpr DosTimeFields UnpackDosTime(std::uint32_t packed) {
    return {static_cast<std::uint16_t>(FirstDosYear + (packed >> 25)),
            static_cast<std::uint16_t>((packed >> 21) & 0x0F),
            static_cast<std::uint16_t>((packed >> 16) & 0x1F),
            static_cast<std::uint8_t>((packed >> 11) & 0x1F),
            static_cast<std::uint8_t>((packed >> 5) & 0x3F),
            static_cast<std::uint8_t>((packed & 0x1F) * 2)};
}

} // namespace tvx
