// String, path and number utilities shared by the command line, the status display and the
// protocols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tvx {

// "a" to "z" only; every other byte is left as it is.
std::string UpperCased(std::string_view s);

// The longest name part NamePart gives.
inline constexpr std::size_t MaxNameLength = 64;

// DOS paths: the delimiters are ":" and "\".
std::string WithBackslash(std::string_view dir);
std::string DirectoryPart(std::string_view path);
// At most MaxNameLength characters after the last delimiter.
std::string NamePart(std::string_view path);

// Exactly `width` characters: right-aligned and filled on the left, or cut.
std::string PadLeft(std::string_view s, std::uint8_t width, char fill);
// The 1-based position of the last `c` in `s`, or 0.
std::uint8_t FindLast(char c, std::string_view s);

// Numbers: leading spaces, an optional sign, then decimal digits or "$" and
// hexadecimal digits, nothing after, within signed 32 bits. The empty string
// counts as a number (of value 0).
bool IsNumber(std::string_view s);
std::int32_t TextToLong(std::string_view s);
std::int16_t TextToInt(std::string_view s);
// Hexadecimal whether or not the "$" is written.
std::int32_t HexTextToLong(std::string_view s);

std::string LongToText(std::int32_t l);
// Fixed point, rounded to the nearest, no leading blanks.
std::string RealToText(double r, std::uint8_t decimals);

} // namespace tvx
