// Batch header values: octal numbers, and DOS file dates as seconds since 1970.
#include "protocol/batch_values.h"

#include "platform/files/dos_files.h"
#include "protocol/transfer_protocol.h"
#include "support/dates.h"

namespace tvx {

namespace {

constexpr std::int64_t SecondsPerHour = 3600;

// Enough for every 32-bit value: 37777777777 is the largest.
constexpr std::size_t MaxOctalDigits = 11;
constexpr std::size_t OctalFieldWidth = 12;

bool Blank(char c) {
    return static_cast<unsigned char>(c) <= 32;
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
    const DosTimeFields date = UnpackDosTime(packed);
    // A date that is none is sent as no date at all.
    if (date.Month < 1 || date.Month > 12 || date.Day < 1 ||
        date.Day > MonthDays(date.Month, date.Year))
        return 0;
    const std::int64_t seconds =
        UnpackToUnixTime(packed) - std::int64_t{TimeZoneHours} * SecondsPerHour;
    // Past 2038 the count runs on as the unsigned 32 bits that batch headers carry; a stamp
    // past their end is no date either.
    if (seconds > std::int64_t{UINT32_MAX})
        return 0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds));
}

std::uint32_t UnixToPacked(std::int32_t seconds) {
    // Read as the unsigned count of a batch header, so that PackedToUnix's values past 2038
    // come back.
    return PackUnixTime(std::int64_t{static_cast<std::uint32_t>(seconds)} +
                        std::int64_t{TimeZoneHours} * SecondsPerHour);
}

std::int32_t CurrentUnixTime() {
    return PackedToUnix(CurrentPackedTime());
}

} // namespace tvx
