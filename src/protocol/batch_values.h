// Batch header values: octal numbers and dates in seconds since 1970, as Ymodem and Zmodem carry
// them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tvx {

// Strips trailing characters up to blank and leading ones up to blank or "0".
std::string TrimNumber(std::string_view s);
// 0 for anything but octal digits, or a value beyond 32 bits unsigned.
std::uint32_t OctalToLong(std::string_view s);
// Exactly 12 octal digits with leading zeros.
std::string LongToOctal(std::uint32_t l);
// DOS packed date and time to seconds since 1970, less TimeZoneHours.
std::int32_t PackedToUnix(std::uint32_t packed);
std::uint32_t UnixToPacked(std::int32_t seconds);
std::int32_t CurrentUnixTime();

} // namespace tvx
