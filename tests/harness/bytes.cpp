// Byte strings for line tests: construction from hex, and the dumps failures are reported with.
#include "harness/bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace tvx::test {

namespace {

// Shared by Row, HexDump and DescribeMismatch; the offsets and the ^^ marks line up only if all
// three use the same width.
constexpr std::size_t RowLength = 16;

int HexValue(char digit) {
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    // Cannot be confused with a digit value, which is 0 to 15; Hex aborts on it.
    return -1;
}

char Printable(std::uint8_t byte) {
    // Control bytes and bytes from 0x7F up become dots, so a CR or LF in the data cannot break the
    // layout of a report.
    return byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
}

std::string TwoDigits(std::uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", byte);
    return text;
}

std::string Offset(std::size_t offset) {
    char text[24];
    // Four digits are the minimum, not a limit: offset 0x10000 prints with five, and the buffer
    // has room for the sixteen of a 64-bit size.
    std::snprintf(text, sizeof text, "%04zX", offset);
    return text;
}

// One row of a dump: the hex column padded to full width, then the text column.
std::string Row(const Bytes& bytes, std::size_t from) {
    std::string hex;
    std::string text;
    for (std::size_t i = from; i < from + RowLength; ++i) {
        if (i < bytes.size()) {
            hex += TwoDigits(bytes[i]) + " ";
            text += Printable(bytes[i]);
        } else {
            // Three blanks stand in for a missing byte, so the text column stays in place. A row
            // wholly past the end is blank, which DescribeMismatch relies on when one string is
            // shorter.
            hex += "   ";
        }
    }
    return hex + " |" + text + "|";
}

std::size_t FirstDifference(const Bytes& expected, const Bytes& got) {
    std::size_t common = std::min(expected.size(), got.size());
    for (std::size_t i = 0; i < common; ++i)
        if (expected[i] != got[i])
            return i;
    // One string is the beginning of the other, so the difference starts where the shorter one
    // ends. Equal strings also come here; DescribeMismatch deals with those first.
    return common;
}

} // namespace

Bytes Bytes::Slice(std::size_t from, std::size_t count) const {
    // Keeps the unsigned subtraction below from wrapping. Comparing count with what remains,
    // rather than adding it to from, also lets the default SIZE_MAX through without overflow.
    if (from >= bytes_.size())
        return {};
    std::size_t length = std::min(count, bytes_.size() - from);
    return Bytes(bytes_.data() + from, length);
}

bool Bytes::EndsWith(const Bytes& tail) const {
    // The size test must come first, or end() - tail.size() could point before the beginning. An
    // empty tail matches any string.
    return tail.size() <= size() && std::equal(tail.begin(), tail.end(), end() - tail.size());
}

Bytes& Bytes::operator+=(const Bytes& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
}

Bytes Hex(std::string_view digits) {
    Bytes result;
    // Holds the first digit of a pair until the second arrives; -1 means that none is pending. For
    // "2A", 2 is kept and then joined as 2 << 4 | 10 = 0x2A.
    int high = -1;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        char c = digits[i];
        if (c == ' ' || c == ',' || c == '\n' || c == '\t')
            continue;
        // A prefix is recognised only between bytes. In "0x06" the first 0 and the x are skipped,
        // and 06 gives the byte. With a digit pending, the 0 completes the pair instead, and a
        // following x aborts.
        if (c == '0' && i + 1 < digits.size() && (digits[i + 1] == 'x' || digits[i + 1] == 'X') &&
            high < 0) {
            ++i;
            continue;
        }
        int value = HexValue(c);
        if (value < 0) {
            std::fprintf(stderr, "Hex: not a hex digit in \"%.*s\"\n",
                         static_cast<int>(digits.size()), digits.data());
            std::abort();
        }
        if (high < 0) {
            high = value;
        } else {
            result.push_back(static_cast<std::uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    if (high >= 0) {
        std::fprintf(stderr, "Hex: odd number of digits in \"%.*s\"\n",
                     static_cast<int>(digits.size()), digits.data());
        std::abort();
    }
    return result;
}

Bytes Repeat(std::uint8_t value, std::size_t count) {
    // The parentheses select count copies of value; braces would mean a list of two elements.
    return Bytes(std::vector<std::uint8_t>(count, value));
}

std::string HexLine(const Bytes& bytes, std::size_t limit) {
    if (bytes.empty())
        return "(none)";
    std::string hex;
    std::string text;
    std::size_t shown = std::min(limit, bytes.size());
    for (std::size_t i = 0; i < shown; ++i) {
        hex += (i ? " " : "") + TwoDigits(bytes[i]);
        text += Printable(bytes[i]);
    }
    std::string line = hex + "  |" + text + "|";
    if (shown < bytes.size())
        line += " ... (" + std::to_string(bytes.size()) + " bytes)";
    return line;
}

std::string HexDump(const Bytes& bytes) {
    if (bytes.empty())
        return "(no bytes)\n";
    std::string dump;
    for (std::size_t from = 0; from < bytes.size(); from += RowLength)
        dump += Offset(from) + "  " + Row(bytes, from) + "\n";
    return dump;
}

std::string DescribeMismatch(const Bytes& expected, const Bytes& got) {
    std::string report =
        "expected " + std::to_string(expected.size()) + " bytes, got " + std::to_string(got.size());
    if (expected == got)
        return report + ": identical\n";
    std::size_t first = FirstDifference(expected, got);
    report += "; first difference at offset " + std::to_string(first) + "\n";

    // Rounds up, so a partly filled last row is counted: 17 bytes give two rows.
    std::size_t rows = (std::max(expected.size(), got.size()) + RowLength - 1) / RowLength;
    std::size_t firstRow = first / RowLength;
    // Shows one row before the difference and up to two after it. For offset 40, firstRow is 2, so
    // rows 1 to 4 are printed, if there are that many. The test for 0 prevents an unsigned wrap.
    std::size_t fromRow = firstRow > 0 ? firstRow - 1 : 0;
    std::size_t toRow = std::min(rows, firstRow + 3);
    if (fromRow > 0)
        report += "  ...\n";
    for (std::size_t row = fromRow; row < toRow; ++row) {
        std::size_t from = row * RowLength;
        report += "  expected " + Offset(from) + "  " + Row(expected, from) + "\n";
        report += "  got      " + Offset(from) + "  " + Row(got, from) + "\n";
        std::string marks;
        for (std::size_t i = from; i < from + RowLength; ++i) {
            // A position that only one string has counts as different. The size tests come before
            // the comparison, so neither string is read past its end.
            bool differs = i < std::max(expected.size(), got.size()) &&
                           (i >= expected.size() || i >= got.size() || expected[i] != got[i]);
            marks += differs ? "^^ " : "   ";
        }
        // For a row without marks, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
        // whole text is erased and no mark line is added.
        marks.erase(marks.find_last_not_of(' ') + 1);
        // The 17 blanks match what precedes the first hex digit above: 11 for the label, 4 for the
        // offset and 2 for the gap.
        if (!marks.empty())
            report += std::string(17, ' ') + marks + "\n";
    }
    if (toRow < rows)
        report += "  ...\n";
    return report;
}

void PrintTo(const Bytes& bytes, std::ostream* out) {
    *out << HexLine(bytes);
}

std::ostream& operator<<(std::ostream& out, const Bytes& bytes) {
    return out << HexLine(bytes);
}

} // namespace tvx::test
