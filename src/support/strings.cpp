// String, path and number utilities.
#include "support/strings.h"

#include <cmath>
#include <cstdio>
#include <optional>

namespace tvx {

namespace {

// A NUL byte counts as a delimiter too, so a name is also split after an embedded NUL. The forward
// slash is not one: "A/B" is a single name.
bool IsPathDelimiter(char c) {
    return c == '\0' || c == ':' || c == '\\';
}

// 0-based index of the last delimiter, if any.
std::optional<std::size_t> LastDelimiter(std::string_view path) {
    // The index is unsigned, so the loop counts from size down to 1 and reads one below; a test
    // for i >= 0 would never end. An empty path skips the loop.
    for (std::size_t i = path.size(); i > 0; --i) {
        if (IsPathDelimiter(path[i - 1]))
            return i - 1;
    }
    // Kept apart from index 0, which means that the path starts with a delimiter.
    return std::nullopt;
}

int DigitValue(char c, int base) {
    int value = -1;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    // Letters are worth 10 to 15 whatever the base, and this test rejects them in decimal: "A"
    // gives 10, which is not below 10, so -1. The -1 of an unknown character passes through
    // unchanged.
    return value < base ? value : -1;
}

// The value of a string in the number syntax, or nothing.
std::optional<std::int32_t> ParseNumber(std::string_view s) {
    std::size_t i = 0;
    // Only spaces are skipped, not tabs, and only in front: a trailing space reaches the digit
    // loop and makes the whole text invalid.
    while (i < s.size() && s[i] == ' ')
        ++i;
    bool negative = false;
    // The sign comes before the "$": "-$10" is -16, while "$-10" is not a number.
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    int base = 10;
    if (i < s.size() && s[i] == '$') {
        base = 16;
        ++i;
    }
    // At least one digit is required, so "", "+", "$" and a string of spaces all end here.
    if (i == s.size())
        return std::nullopt;
    // Large enough for any 32-bit magnitude, checked digit by digit.
    std::int64_t magnitude = 0;
    // The negative range reaches one further, so "-2147483648" is accepted and "2147483648" is
    // not. Hexadecimal text is a magnitude, not a bit pattern: "$FFFFFFFF" is out of range, not
    // -1.
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    for (; i < s.size(); ++i) {
        int digit = DigitValue(s[i], base);
        if (digit < 0)
            return std::nullopt;
        magnitude = magnitude * base + digit;
        // Testing after each digit keeps the magnitude at 2147483648 or less before the next
        // multiplication, so even a very long digit string cannot overflow 64 bits.
        if (magnitude > limit)
            return std::nullopt;
    }
    // Negated while still 64 bits wide, because 2147483648 has no positive 32-bit form.
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

} // namespace

std::string UpperCased(std::string_view s) {
    std::string result(s);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

std::string WithBackslash(std::string_view dir) {
    // An empty directory stays empty and "C:" stays "C:", since a backslash would turn the current
    // directory into the root.
    if (dir.empty() || dir.back() == ':' || dir.back() == '\\')
        return std::string(dir);
    return std::string(dir) + '\\';
}

// "C:\DOS\A.TXT" gives "C:\DOS", "C:\A.TXT" gives "C:\", "C:A.TXT" gives "C:", and a bare name
// gives an empty string.
std::string DirectoryPart(std::string_view path) {
    auto last = LastDelimiter(path);
    if (!last)
        return {};
    std::size_t i = *last;
    // Keeps the root of "\A.TXT" as "\", and guards the read of path[i - 1] below.
    if (i == 0)
        return std::string(path.substr(0, 1));
    // Drop a trailing backslash, but keep the one of a drive's root.
    if (path[i] == '\\' && path[i - 1] != ':')
        return std::string(path.substr(0, i));
    return std::string(path.substr(0, i + 1));
}

std::string NamePart(std::string_view path) {
    auto last = LastDelimiter(path);
    // A path that ends in a delimiter gives an empty name: substr accepts a start equal to the
    // size.
    std::string_view name = last ? path.substr(*last + 1) : path;
    return std::string(name.substr(0, MaxNameLength));
}

std::string PadLeft(std::string_view s, std::uint8_t width, char fill) {
    // Cutting keeps the left end: "12345" at width 3 becomes "123". This return also keeps the
    // unsigned subtraction below from wrapping.
    if (s.size() >= width)
        return std::string(s.substr(0, width));
    return std::string(width - s.size(), fill) + std::string(s);
}

std::uint8_t FindLast(char c, std::string_view s) {
    std::size_t found = s.rfind(c);
    // Strings hold at most 255 characters, so the position fits.
    return found == std::string_view::npos ? 0 : static_cast<std::uint8_t>(found + 1);
}

bool IsNumber(std::string_view s) {
    // ParseNumber rejects the empty string, so it is let through here. TextToLong gives 0 for
    // malformed text as well, and only this function tells that from a real zero.
    return s.empty() || ParseNumber(s).has_value();
}

std::int32_t TextToLong(std::string_view s) {
    return ParseNumber(s).value_or(0);
}

std::int16_t TextToInt(std::string_view s) {
    // Keeps the low 16 bits instead of checking the range: "65535" gives -1 and "65536" gives 0.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(TextToLong(s) & 0xFFFF));
}

std::int32_t HexTextToLong(std::string_view s) {
    if (s.empty() || s.front() == '$')
        return TextToLong(s);
    // The "$" goes in front of everything, so "1F" gives 31, but "-1F" becomes "$-1F", which does
    // not parse and gives 0.
    std::string withDollar(1, '$');
    withDollar.append(s);
    return TextToLong(withDollar);
}

std::string LongToText(std::int32_t l) {
    return std::to_string(l);
}

std::string RealToText(double r, std::uint8_t decimals) {
    // Halves round away from zero, as the display always has.
    double scale = std::pow(10.0, decimals);
    // Rounding happens before printing, so 2.5 with no decimals gives "3"; snprintf then prints a
    // value already at the wanted precision.
    double scaled = std::round(r * scale);
    // Negative zero compares equal to 0, so -0.04 with one decimal, which rounds to -0, is
    // replaced by plain zero and prints "0.0".
    if (scaled == 0)
        scaled = 0; // no "-0"
    char text[400];
    std::snprintf(text, sizeof text, "%.*f", static_cast<int>(decimals), scaled / scale);
    return text;
}

} // namespace tvx
