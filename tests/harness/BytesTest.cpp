// Byte strings for line tests: how they are written and how they are shown.
#include "harness/bytes.h"

#include <gtest/gtest.h>

namespace tvx::test {
namespace {

using namespace ascii;

// Checks the byte strings that the line tests are written with: how a value is built, how it is
// joined and sliced, and how it appears in a failure message. The formatted texts are compared
// whole, so a change to spacing, row width or wording in the formatters fails here. Each test
// builds its own values and shares nothing with the others.
TEST(Bytes, AreWrittenAsTextHexOrSingleBytes) {
    EXPECT_EQ(Bytes("rz\r").size(), 3u);
    EXPECT_EQ(Bytes("a\0b").size(), 3u) << "a literal keeps its NULs";
    EXPECT_EQ(Bytes('C'), Bytes{0x43});
    EXPECT_EQ(Bytes(ACK), Bytes{0x06});
    EXPECT_EQ(Hex("2A 2a,18 0x42"), (Bytes{0x2A, 0x2A, 0x18, 0x42}));
    EXPECT_EQ(Hex(""), Bytes());
    EXPECT_EQ(Repeat(SUB, 3), (Bytes{SUB, SUB, SUB}));
    EXPECT_EQ(Bytes(std::string_view("xy")), Bytes("xy"));
}

TEST(Bytes, JoinWithPlus) {
    // Plus takes a single byte as well as a string: three bytes, two letters and ACK make six, and
    // the z appended below makes seven.
    Bytes block = Bytes{SOH, 1, 0xFE} + Bytes("ab") + ACK;
    EXPECT_EQ(block, (Bytes{SOH, 1, 0xFE, 'a', 'b', ACK}));
    block += Bytes("z");
    EXPECT_EQ(block.size(), 7u);
    EXPECT_EQ(block.Slice(3, 2), Bytes("ab"));
    EXPECT_EQ(block.Slice(6), Bytes("z"));
    // A start past the end gives an empty string, not an error: offset 9 of 7 bytes.
    EXPECT_EQ(block.Slice(9), Bytes());
    EXPECT_TRUE(block.EndsWith(Bytes{ACK, 'z'}));
    EXPECT_FALSE(block.EndsWith(Bytes("zz")));
}

TEST(Bytes, ShowAsHexWithTheirText) {
    EXPECT_EQ(HexLine(Bytes("C\r\n")), "43 0D 0A  |C..|");
    EXPECT_EQ(HexLine(Bytes()), "(none)");
    // The second argument limits the bytes shown, while the length given is still the full one: 2
    // of 5.
    EXPECT_EQ(HexLine(Repeat('x', 5), 2), "78 78  |xx| ... (5 bytes)");
    EXPECT_EQ(HexDump(Bytes("0123456789abcdefXY")),
              "0000  30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
              "0010  58 59                                            |XY|\n");
    EXPECT_EQ(::testing::PrintToString(Bytes{ACK}), "06  |.|");
}

TEST(Bytes, AMismatchShowsTheRowsAroundTheFirstDifference) {
    Bytes expected = Repeat('a', 100);
    Bytes got = expected;
    // Offset 70 is 0x46, so the first difference is in row 0040, column 6. Offset 72 lies in the
    // same row and gets its own carets; the equal byte between them stays unmarked.
    got[70] = 'b';
    got[72] = 'c';
    EXPECT_EQ(
        DescribeMismatch(expected, got),
        "expected 100 bytes, got 100; first difference at offset 70\n"
        "  ...\n"
        "  expected 0030  61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61  |aaaaaaaaaaaaaaaa|\n"
        "  got      0030  61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61  |aaaaaaaaaaaaaaaa|\n"
        "  expected 0040  61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61  |aaaaaaaaaaaaaaaa|\n"
        "  got      0040  61 61 61 61 61 61 62 61 63 61 61 61 61 61 61 61  |aaaaaabacaaaaaaa|\n"
        "                                   ^^    ^^\n"
        "  expected 0050  61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61  |aaaaaaaaaaaaaaaa|\n"
        "  got      0050  61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61  |aaaaaaaaaaaaaaaa|\n"
        "  expected 0060  61 61 61 61                                      |aaaa|\n"
        "  got      0060  61 61 61 61                                      |aaaa|\n");
}

TEST(Bytes, AShortAnswerIsMarkedWhereItEnds) {
    // The bytes both strings have are equal, so the first difference is offset 2, where the
    // shorter one ends.
    EXPECT_EQ(DescribeMismatch(Bytes("ABCD"), Bytes("AB")),
              "expected 4 bytes, got 2; first difference at offset 2\n"
              "  expected 0000  41 42 43 44                                      |ABCD|\n"
              "  got      0000  41 42                                            |AB|\n"
              "                       ^^ ^^\n");
    EXPECT_EQ(DescribeMismatch(Bytes("AB"), Bytes("AB")), "expected 2 bytes, got 2: identical\n");
}

} // namespace
} // namespace tvx::test
