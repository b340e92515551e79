// String, path and number utilities.
#include "support/strings.h"

#include <gtest/gtest.h>

namespace tvx {
namespace {

// Pins the text helpers to exact results, mostly through tables of input and expected output. The
// cases cluster at the edges: empty text, drive and root paths, names that are too long, and
// numbers just inside and outside 32 bits. A conversion has no error channel, so malformed text
// gives 0 and IsNumber is what tells it from a real zero.
TEST(Strings, UpperCasedTouchesOnlyAsciiLetters) {
    EXPECT_EQ(UpperCased("file.txt"), "FILE.TXT");
    // The bytes above 0x7F must pass unchanged, and so must '{', '@' and '`', which sit right
    // beside the letter ranges in ASCII.
    EXPECT_EQ(UpperCased("\x81\xE9z{@`"), "\x81\xE9Z{@`");
    EXPECT_EQ(UpperCased(""), "");
}

TEST(Strings, PathSplitting) {
    struct Row {
        const char* path;
        const char* directory;
        const char* name;
    };
    const Row rows[] = {
        {"C:\\DIR\\FILE.TXT", "C:\\DIR", "FILE.TXT"},
        {"C:\\FILE", "C:\\", "FILE"},
        {"C:FILE", "C:", "FILE"},
        {"\\FILE", "\\", "FILE"},
        {"FILE", "", "FILE"},
        {"", "", ""},
        {"C:", "C:", ""},
        {"C:\\DIR\\", "C:\\DIR", ""},
        {"A\\B\\C\\D.E", "A\\B\\C", "D.E"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(DirectoryPart(row.path), row.directory);
        EXPECT_EQ(NamePart(row.path), row.name);
    }
    std::string longName(70, 'N');
    EXPECT_EQ(NamePart(longName), std::string(64, 'N'));
    EXPECT_EQ(NamePart("C:\\" + longName), std::string(64, 'N'));
}

TEST(Strings, WithBackslash) {
    EXPECT_EQ(WithBackslash(""), "");
    EXPECT_EQ(WithBackslash("C:"), "C:");
    EXPECT_EQ(WithBackslash("C:\\DIR\\"), "C:\\DIR\\");
    EXPECT_EQ(WithBackslash("C:\\DIR"), "C:\\DIR\\");
    EXPECT_EQ(WithBackslash("IN"), "IN\\");
}

TEST(Strings, PadLeftAndFindLast) {
    EXPECT_EQ(PadLeft("42", 5, '0'), "00042");
    // Text longer than the width is cut at the right end, so its first four characters stay.
    EXPECT_EQ(PadLeft("123456", 4, ' '), "1234");
    EXPECT_EQ(PadLeft("abc", 3, '.'), "abc");
    EXPECT_EQ(PadLeft("", 2, '*'), "**");
    // Positions count from 1, which leaves 0 free to mean not found.
    EXPECT_EQ(FindLast('.', "A.B.C"), 4);
    EXPECT_EQ(FindLast('.', "ABC"), 0);
    EXPECT_EQ(FindLast('A', "A"), 1);
}

TEST(Strings, NumberSyntax) {
    struct Row {
        const char* text;
        bool isNumber;
        std::int32_t value;
    };
    // Leading blanks, one sign and then a '$' for hexadecimal are accepted in that order; a
    // trailing blank is not. Empty text counts as the number 0, but blanks alone do not.
    const Row rows[] = {
        {"", true, 0},
        {"12", true, 12},
        {" 12", true, 12},
        {"12 ", false, 0},
        {"-$10", true, -16},
        {"+7", true, 7},
        {"$1A", true, 26},
        {"$1a", true, 26},
        {"1A", false, 0},
        {"$", false, 0},
        {"-", false, 0},
        {"   ", false, 0},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},
        {"$7FFFFFFF", true, 2147483647},
        {"$80000000", false, 0},
        {"99999999999999999999", false, 0},
        {"1-2", false, 0},
        {"--1", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(IsNumber(row.text), row.isNumber);
        EXPECT_EQ(TextToLong(row.text), row.value);
    }
}

TEST(Strings, TextToIntKeepsTheLowSixteenBits) {
    // 70000 - 65536 = 4464; 65535 has all sixteen bits set, which reads as -1 when signed.
    EXPECT_EQ(TextToInt("70000"), 4464);
    EXPECT_EQ(TextToInt("-1"), -1);
    EXPECT_EQ(TextToInt("65535"), -1);
    EXPECT_EQ(TextToInt("x"), 0);
}

TEST(Strings, HexTextToLongAddsTheDollar) {
    // 3 * 256 + 15 * 16 + 8 = 1016, with or without the dollar sign.
    EXPECT_EQ(HexTextToLong("3F8"), 1016);
    EXPECT_EQ(HexTextToLong("$3F8"), 1016);
    EXPECT_EQ(HexTextToLong("2f8"), 760);
    EXPECT_EQ(HexTextToLong(""), 0);
    EXPECT_EQ(HexTextToLong("G1"), 0);
}

TEST(Strings, NumbersToText) {
    EXPECT_EQ(LongToText(0), "0");
    EXPECT_EQ(LongToText(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(LongToText(38400), "38400");
    // Halves round away from zero, and a result that rounds to zero loses its minus sign.
    EXPECT_EQ(RealToText(2.5, 0), "3");
    EXPECT_EQ(RealToText(2.4, 0), "2");
    EXPECT_EQ(RealToText(-2.5, 0), "-3");
    EXPECT_EQ(RealToText(-0.2, 0), "0");
    EXPECT_EQ(RealToText(3.14159, 2), "3.14");
    EXPECT_EQ(RealToText(1234.5, 1), "1234.5");
    EXPECT_EQ(RealToText(0, 3), "0.000");
}

} // namespace
} // namespace tvx
