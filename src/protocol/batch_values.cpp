// Batch header values: octal numbers, and DOS file dates as seconds since 1970.
#include "protocol/batch_values.h"

#include "platform/files/dos_files.h"
#include "protocol/transfer_protocol.h"
#include "support/dates.h"

namespace tvx {

namespace {

// Enough for every 32-bit value: 37777777777 is the largest.
constexpr std::size_t MaxOctalDigits = 11;
constexpr std::size_t OctalFieldWidth = 12;

// Dates are day numbers since 1900; seconds since 1970 count from this one.
DayNumber UnixEpochDay() {
    static const DayNumber day = DateFromDMY(1, 1, 1970);
    return day;
}

// The first and last stamps both a DOS date and the day numbers can hold.
constexpr std::uint16_t FirstDosYear = 1980;
constexpr std::uint16_t LastDayNumberYear = 2078;

bool Blank(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

std::uint32_t PackFields(std::uint16_t year, std::uint16_t month, std::uint16_t day,
                         std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds) {
    return static_cast<std::uint32_t>(year - FirstDosYear) << 25 |
           static_cast<std::uint32_t>(month) << 21 | static_cast<std::uint32_t>(day) << 16 |
           static_cast<std::uint32_t>(hours) << 11 | static_cast<std::uint32_t>(minutes) << 5 |
           static_cast<std::uint32_t>(seconds / 2);
}

} // namespace

std::string TrimNumber(std::string_view s) {
    while (!s.empty() && Blank(s.back()))
        s.remove_suffix(1);
    while (!s.empty() && (Blank(s.front()) || s.front() == '0'))
        s.remove_prefix(1);
    return std::string(s);
}

std::uint32_t OctalToLong(std::string_view s) {
    const std::string digits = TrimNumber(s);
    if (digits.size() > MaxOctalDigits)
        return 0;
    std::uint64_t result = 0;
    for (char c : digits) {
        if (c < '0' || c > '7')
            return 0;
        result = result * 8 + static_cast<std::uint64_t>(c - '0');
    }
    // Eleven digits reach past 32 bits; such a value is no number of ours.
    if (result > 0xFFFFFFFF)
        return 0;
    return static_cast<std::uint32_t>(result);
}

std::string LongToOctal(std::uint32_t l) {
    std::string text(OctalFieldWidth, '0');
    for (std::size_t i = OctalFieldWidth; i > 0 && l != 0; --i, l /= 8)
        text[i - 1] = static_cast<char>('0' + l % 8);
    return text;
}

std::int32_t PackedToUnix(std::uint32_t packed) {
    const auto date = static_cast<std::uint16_t>(packed >> 16);
    const auto time = static_cast<std::uint16_t>(packed);
    const auto year = static_cast<std::uint16_t>(FirstDosYear + (date >> 9));
    const DayNumber day = DateFromDMY(date & 0x1F, (date >> 5) & 0x0F, year);
    // A date that is none, or one past the day numbers' range, is sent as no date at all.
    if (day == InvalidDate)
        return 0;
    const DateTime stamp{day, SecondsFromHMS(static_cast<std::uint8_t>(time >> 11),
                                             static_cast<std::uint8_t>((time >> 5) & 0x3F),
                                             static_cast<std::uint8_t>((time & 0x1F) * 2))};
    DateTime shifted;
    AddToDateTime(stamp, shifted, 0, -std::int32_t{TimeZoneHours} * 3600);
    const std::int64_t seconds =
        (std::int64_t{shifted.Day} - UnixEpochDay()) * SecondsPerDay + shifted.Seconds;
    // Past 2038 the count runs on as the unsigned 32 bits that batch headers carry.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds));
}

std::uint32_t UnixToPacked(std::int32_t seconds) {
    // Read as the unsigned count of a batch header, so that PackedToUnix's values past 2038
    // come back.
    const std::uint64_t total =
        std::uint64_t{static_cast<std::uint32_t>(seconds)} + std::uint64_t{TimeZoneHours} * 3600;
    const std::uint64_t lastDay = DateFromDMY(31, 12, LastDayNumberYear);
    const std::uint64_t firstDay = DateFromDMY(1, 1, FirstDosYear);
    const std::uint64_t dayNumber = UnixEpochDay() + total / SecondsPerDay;
    // DOS dates start in 1980 and the day numbers end in 2078: outside, the nearest one.
    if (dayNumber < firstDay)
        return PackFields(FirstDosYear, 1, 1, 0, 0, 0);
    if (dayNumber > lastDay)
        return PackFields(LastDayNumberYear, 12, 31, 23, 59, 59);
    std::uint16_t day = 0, month = 0, year = 0;
    DMYFromDate(static_cast<DayNumber>(dayNumber), day, month, year);
    std::uint8_t hours = 0, minutes = 0, secs = 0;
    HMSFromSeconds(static_cast<std::int32_t>(total % SecondsPerDay), hours, minutes, secs);
    return PackFields(year, month, day, hours, minutes, secs);
}

std::int32_t CurrentUnixTime() {
    return PackedToUnix(CurrentPackedTime());
}

} // namespace tvx
