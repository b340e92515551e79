// The screen: DOS console cell semantics, and the renderer's bytes and rate on the virtual clock.
#include "platform/screen.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/tick_source.h"

namespace tvx {
namespace {

// Captures every frame; can refuse them, as a terminal that takes no output.
class CaptureOutput final : public ScreenOutput {
  public:
    // The refusal is tested before the copy, so a refused frame leaves nothing in frames. An
    // accepted one is copied into a string of its own, because the view need not outlive the call
    // and the tests read it later.
    bool Send(std::string_view bytes) override {
        if (refuse)
            return false;
        frames.emplace_back(bytes);
        return true;
    }
    std::string All() const {
        std::string all;
        for (const std::string& frame : frames)
            all += frame;
        return all;
    }
    // One element for each accepted Send, in order, so size() counts the frames and shows how
    // often the screen rendered.
    std::vector<std::string> frames;
    bool refuse = false;
};

// Just enough of a VT100 to replay frames: cursor positioning, erase display
// and erase line, UTF-8 text with the deferred wrap at the last column.
class TerminalModel {
  public:
    // The cell array has no initializer of its own, so it must be blanked here before At() may
    // read it.
    TerminalModel() { Erase(); }

    // Each byte goes through uint8_t because char may be signed: 0xE2 would be negative and fail
    // the tests against 0xC0 and 0xE0. The parser state lives in members, so a sequence or
    // character may be split between two calls.
    void Feed(std::string_view bytes) {
        for (char byte : bytes)
            Take(static_cast<std::uint8_t>(byte));
    }

    // Coordinates count from 1, as on the Screen, and are not checked: the caller must stay within
    // the 80 columns and 25 rows.
    char32_t At(int atColumn, int atRow) const { return cells_[atRow - 1][atColumn - 1]; }
    int column = 1, row = 1;
    int bells = 0;
    // Complaints are gathered here instead of failing at once. An empty string at the end means
    // that every byte fed was one the model understands.
    std::string problems;

  private:
    void Erase() {
        for (auto& line : cells_)
            for (char32_t& cell : line)
                cell = U' ';
    }

    // The order of the tests is the state machine. Bytes inside a sequence come first, then the
    // byte after ESC, then plain output; otherwise the "2J" of a clear would be printed as text.
    void Take(std::uint8_t byte) {
        if (inSequence_) {
            // A byte from 0x40 to 0x7E ends the sequence and names the command; digits and ';' lie
            // below and are collected. The '[' is in this range too, but the branch for escape_
            // has taken it before inSequence_ is set.
            if (byte >= 0x40 && byte <= 0x7E) {
                Command(static_cast<char>(byte));
                inSequence_ = false;
            } else {
                sequence_.push_back(static_cast<char>(byte));
            }
            return;
        }
        if (escape_) {
            escape_ = false;
            if (byte != '[')
                problems += "ESC without [;";
            inSequence_ = true;
            sequence_.clear();
            return;
        }
        if (byte == 0x1B) {
            escape_ = true;
        } else if (byte == 0x07) {
            ++bells;
        } else if (byte < 0x20 || byte == 0x7F) {
            problems += "control byte;";
        } else if (pendingBytes_ > 0) {
            // Each continuation byte adds six bits. U+2591 arrives as E2 96 91: the lead leaves
            // 0x2, the next byte makes 0x96, and the last makes 0x2591, which is printed when the
            // count reaches zero.
            codePoint_ = (codePoint_ << 6) | (byte & 0x3F);
            if (--pendingBytes_ == 0)
                Print(codePoint_);
        } else if (byte >= 0xE0) {
            // Tested before 0xC0, since a three-byte lead such as 0xE2 would pass that test as
            // well and lose a byte of its character.
            codePoint_ = byte & 0x0F;
            pendingBytes_ = 2;
        } else if (byte >= 0xC0) {
            codePoint_ = byte & 0x1F;
            pendingBytes_ = 1;
        } else if (byte >= 0x80) {
            problems += "stray continuation;";
        } else {
            Print(byte);
        }
    }

    // After a character in column 80 the cursor stays there and only the flag is set. Another
    // character without a command in between would wrap on a real terminal, so it is recorded as a
    // problem: the renderer has to position the cursor first.
    void Print(char32_t codePoint) {
        if (wrapPending_)
            problems += "wrote past column 80;";
        cells_[row - 1][column - 1] = codePoint;
        if (column == Screen::Columns)
            wrapPending_ = true;
        else
            ++column;
    }

    void Command(char final) {
        wrapPending_ = false;
        if (final == 'H') {
            // The row comes first, then the column. "3;13" gives row 3, column 13; a number left
            // out stays 0 and is read as 1 below, so a bare H goes to the top left corner.
            int numbers[2] = {0, 0};
            int index = 0;
            for (char c : sequence_) {
                if (c == ';')
                    ++index;
                else if (index < 2)
                    numbers[index] = numbers[index] * 10 + (c - '0');
            }
            row = numbers[0] == 0 ? 1 : numbers[0];
            column = numbers[1] == 0 ? 1 : numbers[1];
        } else if (final == 'J' && sequence_ == "2") {
            // The erase does not move the cursor, which is why the frames send the home command
            // ahead of it.
            Erase();
        } else if (final == 'K' && sequence_.empty()) {
            // Blanks from the cursor's own column through column 80 and leaves the cursor where it
            // is.
            for (int c = column; c <= Screen::Columns; ++c)
                cells_[row - 1][c - 1] = U' ';
        } else {
            // A command the model cannot replay must show up as a problem; otherwise the cells
            // would silently differ from those of a real terminal.
            problems += "unknown sequence;";
        }
    }

    char32_t cells_[Screen::Rows][Screen::Columns];
    bool escape_ = false, inSequence_ = false, wrapPending_ = false;
    std::string sequence_;
    char32_t codePoint_ = 0;
    int pendingBytes_ = 0;
};

std::string Repeat(char c, int count) {
    return std::string(static_cast<std::size_t>(count), c);
}

// Cell semantics.

TEST(ScreenCells, StartBlankWithTheCursorHome) {
    Screen screen;
    EXPECT_EQ(screen.CursorColumn(), 1);
    EXPECT_EQ(screen.CursorRow(), 1);
    // RowText leaves out blanks at the end of a row, so an empty row reads as an empty string
    // although its cells hold spaces.
    for (int row = 1; row <= Screen::Rows; ++row)
        EXPECT_EQ(screen.RowText(row), "");
    EXPECT_EQ(screen.CellAt(80, 25), ' ');
}

TEST(ScreenCells, WriteStoresAtTheCursorAndMovesIt) {
    Screen screen;
    screen.GotoXY(5, 3);
    screen.Write("Byte Guage: ");
    // The blank after the colon is stored but dropped by RowText. The cursor still counts it: 12
    // characters from column 5 end at column 17.
    EXPECT_EQ(screen.RowText(3), "    Byte Guage:");
    EXPECT_EQ(screen.CellAt(5, 3), 'B');
    EXPECT_EQ(screen.CursorColumn(), 17);
    EXPECT_EQ(screen.CursorRow(), 3);
}

TEST(ScreenCells, ControlBytesMoveTheCursorAsADosConsoleDoes) {
    // Every case starts on a new screen with the cursor at 1,1; column and row say where it must
    // end. For "abc\nX" the letters leave it in column 4, LF keeps that column, X lands at 4,2 and
    // the cursor ends at 5,2.
    const struct Row {
        const char* name;
        std::string text;
        std::string row1, row2;
        int column, row;
    } rows[] = {
        {.name = "CR returns to column 1",
         .text = "abc\rX",
         .row1 = "Xbc",
         .row2 = "",
         .column = 2,
         .row = 1},
        {.name = "LF goes down in the same column",
         .text = "abc\nX",
         .row1 = "abc",
         .row2 = "   X",
         .column = 5,
         .row = 2},
        {.name = "CR LF starts the next line",
         .text = "abc\r\nX",
         .row1 = "abc",
         .row2 = "X",
         .column = 2,
         .row = 2},
        {.name = "BS moves left without erasing",
         .text = "abc\bX",
         .row1 = "abX",
         .row2 = "",
         .column = 4,
         .row = 1},
        {.name = "BS stops at column 1",
         .text = "\b\bX",
         .row1 = "X",
         .row2 = "",
         .column = 2,
         .row = 1},
        {.name = "BEL is not stored",
         .text = "a\ab",
         .row1 = "ab",
         .row2 = "",
         .column = 3,
         .row = 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Screen screen;
        screen.Write(row.text);
        EXPECT_EQ(screen.RowText(1), row.row1);
        EXPECT_EQ(screen.RowText(2), row.row2);
        EXPECT_EQ(screen.CursorColumn(), row.column);
        EXPECT_EQ(screen.CursorRow(), row.row);
    }
}

TEST(ScreenCells, OtherControlBytesAreStoredInTheirCells) {
    Screen screen;
    // ESC, tab, 0x01 and DEL have no effect on the cursor beyond the one cell each of them fills,
    // so it goes from column 1 to column 5.
    screen.Write(std::string("\x1b\t\x01\x7f", 4));
    EXPECT_EQ(screen.CellAt(1, 1), '\x1b');
    EXPECT_EQ(screen.CellAt(2, 1), '\t');
    EXPECT_EQ(screen.CellAt(3, 1), '\x01');
    EXPECT_EQ(screen.CellAt(4, 1), '\x7f');
    EXPECT_EQ(screen.CursorColumn(), 5);
}

TEST(ScreenCells, WritingColumn80WrapsAtOnce) {
    Screen screen;
    // The screen wraps as soon as column 80 is filled, while a VT100 waits for the next character.
    // The renderer has to bridge this difference with an explicit cursor position.
    screen.Write(Repeat('a', 80));
    EXPECT_EQ(screen.RowText(1), Repeat('a', 80));
    EXPECT_EQ(screen.CursorColumn(), 1);
    EXPECT_EQ(screen.CursorRow(), 2);
    screen.Write("bc");
    EXPECT_EQ(screen.RowText(2), "bc");
    // So a full row written with a line end leaves an empty row, as on DOS.
    screen.Clear();
    screen.WriteLine(Repeat('x', 80));
    EXPECT_EQ(screen.CursorRow(), 3);
}

TEST(ScreenCells, MovingBelowRow25Scrolls) {
    Screen screen;
    for (int line = 1; line <= 26; ++line)
        screen.WriteLine("line " + std::to_string(line));
    EXPECT_EQ(screen.RowText(1), "line 3");
    EXPECT_EQ(screen.RowText(24), "line 26");
    EXPECT_EQ(screen.RowText(25), "");
    EXPECT_EQ(screen.CursorColumn(), 1);
    EXPECT_EQ(screen.CursorRow(), 25);
}

TEST(ScreenCells, WritingTheLastCellScrolls) {
    Screen screen;
    screen.GotoXY(1, 1);
    screen.Write("top");
    // The z fills cell 80,25, and the wrap that follows has no row to go to. The whole screen
    // moves up: "top" is lost and "yz" ends in row 24.
    screen.GotoXY(79, 25);
    screen.Write("yz");
    EXPECT_EQ(screen.RowText(1), "");
    EXPECT_EQ(screen.RowText(24), Repeat(' ', 78) + "yz");
    EXPECT_EQ(screen.RowText(25), "");
    EXPECT_EQ(screen.CursorColumn(), 1);
    EXPECT_EQ(screen.CursorRow(), 25);
}

TEST(ScreenCells, ClearToEndOfLineKeepsTheCursorAndTheLeftPart) {
    Screen screen;
    screen.Write("Status: Timeout");
    screen.WriteLine();
    screen.Write("next");
    screen.GotoXY(8, 1);
    screen.ClearToEndOfLine();
    EXPECT_EQ(screen.RowText(1), "Status:");
    EXPECT_EQ(screen.RowText(2), "next");
    EXPECT_EQ(screen.CursorColumn(), 8);
    EXPECT_EQ(screen.CursorRow(), 1);
    // In column 80 only a single cell is left to erase, so the text in columns 1 to 4 must stay.
    screen.GotoXY(80, 2);
    screen.ClearToEndOfLine();
    EXPECT_EQ(screen.RowText(2), "next");
}

TEST(ScreenCells, GotoXYClampsToTheScreen) {
    const struct Row {
        const char* name;
        int column, row, wantColumn, wantRow;
    } rows[] = {
        {.name = "inside", .column = 13, .row = 3, .wantColumn = 13, .wantRow = 3},
        {.name = "zero", .column = 0, .row = 0, .wantColumn = 1, .wantRow = 1},
        {.name = "negative", .column = -5, .row = -1, .wantColumn = 1, .wantRow = 1},
        {.name = "beyond", .column = 81, .row = 26, .wantColumn = 80, .wantRow = 25},
        {.name = "far beyond", .column = 1000, .row = 1000, .wantColumn = 80, .wantRow = 25},
        {.name = "corner", .column = 80, .row = 25, .wantColumn = 80, .wantRow = 25},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Screen screen;
        screen.GotoXY(row.column, row.row);
        EXPECT_EQ(screen.CursorColumn(), row.wantColumn);
        EXPECT_EQ(screen.CursorRow(), row.wantRow);
    }
}

TEST(ScreenCells, ClearBlanksEverythingAndHomesTheCursor) {
    Screen screen;
    screen.GotoXY(10, 10);
    screen.Write("x");
    screen.Clear();
    EXPECT_EQ(screen.RowText(10), "");
    EXPECT_EQ(screen.CursorColumn(), 1);
    EXPECT_EQ(screen.CursorRow(), 1);
}

TEST(ScreenCells, OutsideTheScreenReadsBlank) {
    Screen screen;
    // The x in the corner makes a clamped read visible: if column 0 were moved to column 1, as
    // GotoXY does, the first check would return x instead of a blank.
    screen.Write("x");
    EXPECT_EQ(screen.CellAt(0, 1), ' ');
    EXPECT_EQ(screen.CellAt(81, 1), ' ');
    EXPECT_EQ(screen.CellAt(1, 26), ' ');
    EXPECT_EQ(screen.RowText(0), "");
    EXPECT_EQ(screen.RowText(26), "");
}

TEST(PcCharacters, UpperHalfMapsBothWays) {
    EXPECT_EQ(PcCharacterCodePoint(0xB0), U'\u2591');
    EXPECT_EQ(PcCharacterCodePoint(0xB2), U'\u2593');
    EXPECT_EQ(PcCharacterCodePoint(0x82), U'\u00E9');
    EXPECT_EQ(PcCharacterCodePoint('A'), U'A');
    // The counter is an int because a uint8_t would go from 0xFF back to 0 and never end the loop.
    // A full round trip also proves that no two of these 128 characters share a code point.
    for (int character = 0x80; character <= 0xFF; ++character) {
        auto back = PcCharacterOf(PcCharacterCodePoint(static_cast<std::uint8_t>(character)));
        ASSERT_TRUE(back.has_value()) << character;
        EXPECT_EQ(*back, character);
    }
    // The way back has no answer for 'A', although the way forth maps it to itself, so a caller
    // must treat such a character before asking.
    EXPECT_FALSE(PcCharacterOf(U'A').has_value());
    EXPECT_FALSE(PcCharacterOf(U'\u20AC').has_value()); // the euro sign is no PC character
}

// The renderer.

class ScreenRender : public ::testing::Test {
  protected:
    // The tick source is shared by the whole process. The previous one has to be put back in
    // TearDown, because clock_ is destroyed with the fixture.
    void SetUp() override { previous_ = InstallTickSource(&clock_); }
    void TearDown() override { InstallTickSource(previous_); }

    // Attaches, and takes the first frame (the clear) out of the way; later
    // calls inside the same tick render nothing by themselves.
    void Start(bool utf8 = true) {
        screen_.Attach(output_, utf8);
        screen_.RenderIfDue();
        output_.frames.clear();
    }

    VirtualClock clock_{100};
    TickSource* previous_ = nullptr;
    Screen screen_;
    CaptureOutput output_;
};

TEST_F(ScreenRender, NothingIsRenderedUntilAttached) {
    // The cells are kept without an output, but even an explicit Render neither sends nor counts
    // anything.
    screen_.Write("quiet");
    screen_.Render();
    EXPECT_EQ(screen_.RenderCount(), 0u);
    EXPECT_EQ(screen_.RowText(1), "quiet");
}

TEST_F(ScreenRender, FirstRenderClearsTheTerminal) {
    screen_.Attach(output_, true);
    // This Write is the first call that is due, so it renders by itself. No cursor command follows
    // the text, since after "Hi" the terminal's cursor is already where the screen has it.
    screen_.Write("Hi");
    ASSERT_EQ(output_.frames.size(), 1u);
    EXPECT_EQ(output_.frames[0], "\x1b[H\x1b[2JHi");
}

TEST_F(ScreenRender, OnlyTheChangedRunIsSent) {
    Start();
    screen_.Write("Hello World");
    screen_.Render();
    output_.frames.clear();
    // Inside the tick of the last due render: nothing goes out until the flush.
    screen_.GotoXY(7, 1);
    // Only the o in column 8 differs from the u. Printing it leaves the terminal in column 9,
    // while five letters from column 7 leave the screen's cursor in column 12, hence the second
    // positioning.
    screen_.Write("Wurld");
    EXPECT_TRUE(output_.frames.empty());
    screen_.Render();
    ASSERT_EQ(output_.frames.size(), 1u);
    EXPECT_EQ(output_.frames[0], "\x1b[1;8Hu\x1b[1;12H");
}

TEST_F(ScreenRender, NearbyChangesShareOneRunAndDistantOnesDoNot) {
    Start();
    screen_.Write("Hello World, hello screen");
    screen_.Render();
    output_.frames.clear();
    // The changes in columns 2 and 8 have five equal cells between them. Sending those again costs
    // five bytes, a new position six, so one run is shorter. Columns 1 and 21 are 19 cells apart,
    // where a second position is the cheaper way.
    screen_.GotoXY(2, 1);
    screen_.Write("a");
    screen_.GotoXY(8, 1);
    screen_.Write("u");
    screen_.Render();
    ASSERT_EQ(output_.frames.size(), 1u);
    EXPECT_EQ(output_.frames[0], "\x1b[1;2Hallo Wu");
    output_.frames.clear();
    screen_.GotoXY(1, 1);
    screen_.Write("J");
    screen_.GotoXY(21, 1);
    screen_.Write("S");
    screen_.Render();
    ASSERT_EQ(output_.frames.size(), 1u);
    EXPECT_EQ(output_.frames[0], "\x1b[1;1HJ\x1b[1;21HS");
}

TEST_F(ScreenRender, BlanksAtTheEndOfARowGoAsOneErase) {
    Start();
    screen_.Write("Hello World");
    screen_.Render();
    output_.frames.clear();
    // Cell 6 was blank before, yet the erase begins there: it blanks the rest of the row and
    // leaves the cursor where the screen wants it, so no further move is needed.
    screen_.GotoXY(6, 1);
    screen_.ClearToEndOfLine();
    screen_.Render();
    ASSERT_EQ(output_.frames.size(), 1u);
    EXPECT_EQ(output_.frames[0], "\x1b[1;6H\x1b[K");
}

TEST_F(ScreenRender, AClearGoesAsAClear) {
    Start();
    screen_.Write("old text");
    screen_.Render();
    output_.frames.clear();
    screen_.Clear();
    screen_.Write("new");
    screen_.Render();
    ASSERT_EQ(output_.frames.size(), 1u);
    EXPECT_EQ(output_.frames[0], "\x1b[H\x1b[2Jnew");
}

TEST_F(ScreenRender, ACursorMoveAloneIsSent) {
    Start();
    // No cell changes here, so the frame is nothing but the position. The second Render finds
    // cells and cursor as last sent and stays silent.
    screen_.GotoXY(13, 3);
    screen_.Render();
    ASSERT_EQ(output_.frames.size(), 1u);
    EXPECT_EQ(output_.frames[0], "\x1b[3;13H");
    screen_.Render();
    EXPECT_EQ(output_.frames.size(), 1u) << "nothing changed, nothing sent";
    // Rewriting what is there already changes nothing either.
    screen_.GotoXY(1, 1);
    screen_.Render();
    output_.frames.clear();
    screen_.Write("");
    screen_.Render();
    EXPECT_TRUE(output_.frames.empty());
}

TEST_F(ScreenRender, ManyWritesInsideOneTickCostOneRender) {
    Start();
    clock_.AdvanceTicks(1);
    // The very first GotoXY renders and uses up the tick, before any text is written. Rows of this
    // loop therefore reach the output only with the next tick, and just in their last state.
    for (int block = 0; block < 500; ++block) {
        screen_.GotoXY(1, 2);
        screen_.ClearToEndOfLine();
        screen_.Write("Byte Guage: 1000 / " + std::to_string(block));
    }
    // The first call of the tick rendered; the rest waits for the next tick.
    EXPECT_EQ(output_.frames.size(), 1u);
    EXPECT_EQ(screen_.RowText(2), "Byte Guage: 1000 / 499");
    clock_.AdvanceMilliseconds(30); // still the same tick
    screen_.GotoXY(1, 3);
    EXPECT_EQ(output_.frames.size(), 1u);
    clock_.AdvanceTicks(1);
    // The move is made before the render, so this frame carries both the text of row 2 and the
    // cursor in row 4.
    screen_.GotoXY(1, 4);
    ASSERT_EQ(output_.frames.size(), 2u);
    TerminalModel terminal;
    terminal.Feed(output_.All());
    std::string shown;
    for (int column = 1; column <= 22; ++column)
        shown.push_back(static_cast<char>(terminal.At(column, 2)));
    EXPECT_EQ(shown, "Byte Guage: 1000 / 499");
    EXPECT_EQ(terminal.row, 4);
}

// A redraw inside an update goes out whole at the update's end, even when the tick moves in
// the middle of it: never half a status display, and one look at the clock.
TEST_F(ScreenRender, AnUpdateRendersOnceAtItsEnd) {
    Start();
    clock_.AdvanceTicks(1);
    {
        const ScreenUpdate update(screen_);
        screen_.GotoXY(1, 1);
        screen_.Write("first half");
        // Without the update the next call would find itself due and send the first half alone.
        clock_.AdvanceTicks(1);
        {
            const ScreenUpdate inner(screen_);
            screen_.GotoXY(1, 2);
            screen_.Write("second half");
        }
        EXPECT_TRUE(output_.frames.empty()) << "an inner update's end is not the end";
    }
    ASSERT_EQ(output_.frames.size(), 1u);
    TerminalModel terminal;
    terminal.Feed(output_.All());
    EXPECT_EQ(terminal.At(1, 1), 'f');
    EXPECT_EQ(terminal.At(1, 2), 's');
}

TEST_F(ScreenRender, FlushAlwaysRenders) {
    Start();
    screen_.Write("a");
    screen_.Render();
    screen_.Write("b");
    screen_.Render();
    screen_.Write("c");
    screen_.Render();
    EXPECT_EQ(output_.frames.size(), 3u);
}

TEST_F(ScreenRender, ATerminalThatTakesNothingKeepsTheChangesForLater) {
    screen_.Attach(output_, true);
    // The first attempt fails here. The clear and the text remain owed, and RenderCount counts
    // only what was taken.
    output_.refuse = true;
    screen_.Write("waiting");
    EXPECT_EQ(screen_.RenderCount(), 0u);
    screen_.Write(" more"); // same tick: no new attempt
    output_.refuse = false;
    screen_.Write("!");
    EXPECT_TRUE(output_.frames.empty());
    // The refused attempt has used up its tick, so "!" did not go out even though the output
    // accepts again. The next tick brings the clear, the three texts and the cursor in one frame.
    clock_.AdvanceTicks(1);
    screen_.GotoXY(1, 2);
    ASSERT_EQ(output_.frames.size(), 1u);
    EXPECT_EQ(output_.frames[0], "\x1b[H\x1b[2Jwaiting more!\x1b[2;1H");
}

TEST_F(ScreenRender, ABellGoesWithTheFrame) {
    Start();
    screen_.Write("x\a");
    screen_.Render();
    ASSERT_EQ(output_.frames.size(), 1u);
    EXPECT_EQ(output_.frames[0], "\x1b[1;1Hx\a");
    // A bell is reason enough for a frame although no cell and no cursor position changed; the
    // cursor position follows it.
    screen_.Bell();
    screen_.Render();
    ASSERT_EQ(output_.frames.size(), 2u);
    EXPECT_EQ(output_.frames[1], "\a\x1b[1;2H");
}

TEST_F(ScreenRender, RedrawClearsAndDrawsEverything) {
    Start();
    screen_.Write("keep");
    screen_.Render();
    output_.frames.clear();
    screen_.Redraw();
    screen_.Render();
    ASSERT_EQ(output_.frames.size(), 1u);
    EXPECT_EQ(output_.frames[0], "\x1b[H\x1b[2Jkeep");
}

TEST_F(ScreenRender, PcCharactersGoOutAsTheLocaleWants) {
    // A stored control byte goes out as its picture or as '?', never raw, so that it cannot act as
    // a terminal command. In a single byte locale 0xE9 and 0xFF pass unchanged, while 0x82 becomes
    // '?'.
    const struct Row {
        const char* name;
        std::uint8_t character;
        std::string utf8, singleByte;
    } rows[] = {
        {.name = "light shade", .character = 0xB0, .utf8 = "\u2591", .singleByte = "."},
        {.name = "dark shade", .character = 0xB2, .utf8 = "\u2593", .singleByte = "#"},
        {.name = "e acute", .character = 0x82, .utf8 = "\u00E9", .singleByte = "?"},
        {.name = "theta", .character = 0xE9, .utf8 = "\u0398", .singleByte = "\xE9"},
        {.name = "no-break space", .character = 0xFF, .utf8 = "\u00A0", .singleByte = "\xFF"},
        {.name = "escape", .character = 0x1B, .utf8 = "\u2190", .singleByte = "?"},
        {.name = "tab", .character = 0x09, .utf8 = "\u25CB", .singleByte = "?"},
        {.name = "delete", .character = 0x7F, .utf8 = "\u2302", .singleByte = "?"},
        {.name = "nul", .character = 0x00, .utf8 = " ", .singleByte = " "},
        {.name = "letter", .character = 'A', .utf8 = "A", .singleByte = "A"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (bool utf8 : {true, false}) {
            // A new screen for each case still owes its first frame, so the single Write renders
            // at once, in the tick that the fixture's clock never leaves.
            Screen screen;
            CaptureOutput output;
            screen.Attach(output, utf8);
            screen.Write(std::string(1, static_cast<char>(row.character)));
            ASSERT_EQ(output.frames.size(), 1u);
            EXPECT_EQ(output.frames[0], "\x1b[H\x1b[2J" + (utf8 ? row.utf8 : row.singleByte));
        }
    }
}

TEST_F(ScreenRender, TheProgressBarInBothLocales) {
    for (bool utf8 : {true, false}) {
        SCOPED_TRACE(utf8 ? "UTF-8" : "single byte");
        Screen screen;
        CaptureOutput output;
        screen.Attach(output, utf8);
        screen.RenderIfDue();
        output.frames.clear();
        screen.GotoXY(13, 3);
        // Nothing renders between the two writes, so the frame holds one run of 14 dark and 36
        // light cells. The run ends in column 63, but the cursor belongs at 13 + 14 = 27.
        screen.Write(std::string(50, '\xB0'));
        screen.GotoXY(13, 3);
        screen.Write(std::string(14, '\xB2'));
        screen.Render();
        ASSERT_EQ(output.frames.size(), 1u);
        std::string dark = utf8 ? "\u2593" : "#", light = utf8 ? "\u2591" : ".";
        std::string bar;
        for (int i = 0; i < 14; ++i)
            bar += dark;
        for (int i = 14; i < 50; ++i)
            bar += light;
        EXPECT_EQ(output.frames[0], "\x1b[3;13H" + bar + "\x1b[3;27H");
    }
}

TEST_F(ScreenRender, TheLastColumnLeavesTheTerminalCursorUnknown) {
    Start();
    // Five letters fill columns 76 to 80. Terminals differ in where the cursor stands after that,
    // so its position is sent explicitly.
    screen_.GotoXY(76, 1);
    screen_.Write("abcde"); // wraps the screen's cursor to 1,2
    screen_.Render();
    ASSERT_EQ(output_.frames.size(), 1u);
    EXPECT_EQ(output_.frames[0], "\x1b[1;76Habcde\x1b[2;1H");
}

// Random screen work rendered at random moments: replaying every frame on a
// terminal model must always give the cells and the cursor of the screen.
TEST_F(ScreenRender, FramesAlwaysReproduceTheCells) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        // Gives 0 to n - 1. The plain remainder is used because the standard fixes the numbers of
        // mt19937 but not those of its distributions, so a failing seed fails the same way with
        // every library.
        auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        Screen screen;
        CaptureOutput output;
        screen.Attach(output, true);
        TerminalModel terminal;
        for (int step = 0; step < 400; ++step) {
            switch (below(8)) {
            case 0:
                // Columns run from -1 to 82 and rows from -1 to 26, so the clamping at each edge
                // is exercised too.
                screen.GotoXY(below(84) - 1, below(28) - 1);
                break;
            case 1:
                screen.ClearToEndOfLine();
                break;
            case 2:
                if (below(10) == 0)
                    screen.Clear();
                break;
            case 3: {
                // Up to 89 bytes of any value: longer than a row, and with bells, line ends and
                // escape bytes among them.
                std::string text;
                for (int n = below(90); n > 0; --n)
                    text.push_back(static_cast<char>(below(256)));
                screen.Write(text);
                break;
            }
            case 4:
                screen.WriteLine(std::string(static_cast<std::size_t>(below(30)), 'a' + below(26)));
                break;
            case 5:
                screen.Write(std::string(static_cast<std::size_t>(below(60)), '\xB2'));
                break;
            case 6:
                // Only these steps let further frames go out by themselves; what is written
                // between them is gathered into one.
                clock_.AdvanceTicks(1);
                break;
            default:
                screen.Write("\b\r\n");
                break;
            }
        }
        // Changes since the last due render are still pending, so they must be flushed before the
        // comparison.
        screen.Render();
        terminal.Feed(output.All());
        EXPECT_EQ(terminal.problems, "");
        for (int row = 1; row <= Screen::Rows; ++row)
            for (int column = 1; column <= Screen::Columns; ++column)
                ASSERT_EQ(terminal.At(column, row), PcCharacterCodePoint(static_cast<std::uint8_t>(
                                                        screen.CellAt(column, row))))
                    << "column " << column << " row " << row;
        // This also holds after a full row: a frame that ended in column 80 without a position
        // would leave the model there while the screen is already in the next row.
        EXPECT_EQ(terminal.column, screen.CursorColumn());
        EXPECT_EQ(terminal.row, screen.CursorRow());
    }
}

} // namespace
} // namespace tvx
