// The screen: DOS console cell semantics, and the renderer's bytes and rate on the virtual clock.
#include "platform/console/screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/tick_source.h"

namespace tvx {
namespace {

// Captures every frame; can refuse them, as a terminal that takes no output,
// and says the size a test gives it, counting how often it was asked.
class CaptureOutput final : public ScreenOutput {
  public:
    // A refused frame is not stored, so frames holds just what the renderer was told had arrived.
    // The test can then compare the next accepted frame with everything that had been held back.
    bool Send(std::string_view bytes) override {
        if (refuse)
            return false;
        frames.emplace_back(bytes);
        return true;
    }
    // The count goes up before the answer is known, so a test also sees a question that was
    // answered with nullopt.
    std::optional<TerminalSize> Size() override {
        ++sizeAsked;
        return size;
    }
    // Joins the frames without a separator, so the terminal model gets one continuous byte stream,
    // as a real terminal would.
    std::string All() const {
        std::string all;
        for (const std::string& frame : frames)
            all += frame;
        return all;
    }
    std::vector<std::string> frames;
    bool refuse = false;
    // Two different kinds of "no size": the default TerminalSize{} stands for a terminal whose
    // size is not known and which the tests treat as 80 x 25, while nullopt means that the
    // question itself got no answer.
    std::optional<TerminalSize> size = TerminalSize{};
    int sizeAsked = 0;
};

// Just enough of a VT100 of any size to replay frames: cursor positioning,
// erase display and erase line, CR and LF (scrolling at the bottom), UTF-8
// text with the deferred wrap at the last column. What would make a real
// terminal wrap a row or pile rows up on its last one is a problem.
class TerminalModel {
  public:
    // The cells start as Unknown, not as blanks. A first frame that forgot to erase the display
    // would therefore leave U+FFFD behind and fail a comparison of the whole screen.
    explicit TerminalModel(int width = Screen::Columns, int height = Screen::Rows) {
        Resize(width, height);
    }

    // Each byte is made unsigned first, since plain char may be signed and bytes from 0x80 up
    // would then fail the range checks in Take. The parser's state lives in members, so a sequence
    // or a UTF-8 character may be split between two calls.
    void Feed(std::string_view bytes) {
        for (char byte : bytes)
            Take(static_cast<std::uint8_t>(byte));
    }
    // A new size: what the terminal shows is unknown until it is drawn again.
    void Resize(int width, int height) {
        width_ = width;
        height_ = height;
        cells_.assign(static_cast<std::size_t>(height),
                      std::u32string(static_cast<std::size_t>(width), Unknown));
        // The cursor stays at its place if that still exists and otherwise moves to the new edge.
        // Column and row are 1-based, so Print can index the new cells with them as long as both
        // sizes are at least 1.
        column = std::min(column, width);
        row = std::min(row, height);
        wrapPending_ = false;
    }

    static constexpr char32_t Unknown = U'\uFFFD';
    // Takes 1-based positions and does not check them: 0 or a position past the size would index
    // outside cells_, so callers keep their loops inside the model's size.
    char32_t At(int atColumn, int atRow) const {
        return cells_[static_cast<std::size_t>(atRow - 1)][static_cast<std::size_t>(atColumn - 1)];
    }
    // A row as UTF-32, trailing blanks removed.
    std::u32string RowText(int atRow) const {
        std::u32string text = cells_[static_cast<std::size_t>(atRow - 1)];
        // On a row of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
        // row is erased and the result is empty.
        text.erase(text.find_last_not_of(U' ') + 1);
        return text;
    }
    int column = 1, row = 1;
    int bells = 0;
    std::string problems;

  private:
    // Blanks the cells but leaves the cursor where it is. A frame that wants to go on from the top
    // left has to send the home position as well, as "\x1b[H\x1b[2J" does.
    void Erase() {
        for (std::u32string& line : cells_)
            line.assign(line.size(), U' ');
    }

    // A small state machine. An open sequence takes the byte first, then a lone ESC, and only then
    // is the byte read as a control or as text; in another order the "2J" of an erase would be
    // printed into the cells.
    void Take(std::uint8_t byte) {
        if (inSequence_) {
            // Bytes from 0x40 to 0x7E end a sequence, while digits and ';' lie below that range
            // and are collected. For "\x1b[3;13H" sequence_ becomes "3;13" and the 'H' runs
            // Command, which still needs that text; it is cleared at the next '['.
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
        } else if (byte == '\r') {
            // A carriage return also drops the pending wrap, so a row filled to its last column
            // and followed by CR is not reported as a problem.
            column = 1;
            wrapPending_ = false;
        } else if (byte == '\n') {
            LineFeed();
        } else if (byte < 0x20 || byte == 0x7F) {
            // ESC, BEL, CR and LF have been handled above, so what gets here is a control byte
            // that the renderer should have replaced by a printable character. It is noted and not
            // printed.
            problems += "control byte;";
        } else if (pendingBytes_ > 0) {
            // Each continuation byte adds six bits, and the character is printed once the last one
            // is in. U+2591 comes as E2 96 91: the lead leaves 0x2, the next byte makes 0x96, the
            // last one makes 0x2591.
            codePoint_ = (codePoint_ << 6) | (byte & 0x3F);
            if (--pendingBytes_ == 0)
                Print(codePoint_);
        } else if (byte >= 0xE0) {
            // Every lead from 0xE0 up is read as the start of a three-byte character, which is
            // enough for code points up to U+FFFF.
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

    void LineFeed() {
        // Line feed keeps the column, as a terminal in raw output does; going back to column 1
        // needs a CR or a position.
        wrapPending_ = false;
        if (row < height_) {
            ++row;
            return;
        }
        // On the last row the top row is dropped and a blank one is added below, while row stays
        // at height_. A frame that scrolls by mistake thus shifts the cells and shows up in the
        // comparison.
        cells_.erase(cells_.begin());
        cells_.emplace_back(static_cast<std::size_t>(width_), U' ');
    }

    void Print(char32_t codePoint) {
        // After the last column is written the cursor stays on it with the wrap pending. Filling a
        // row is allowed, but one more character is a problem; it overwrites the last cell here
        // instead of moving to the next row, so the model stays inside its cells.
        if (wrapPending_)
            problems += "wrote past the last column;";
        cells_[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(column - 1)] = codePoint;
        if (column == width_)
            wrapPending_ = true;
        else
            ++column;
    }

    void Command(char final) {
        // Any sequence cancels the pending wrap, so the renderer may fill a row to its edge and
        // then place the cursor for the next one.
        wrapPending_ = false;
        if (final == 'H') {
            // Parameters left out stay 0 and count as 1, so "\x1b[H" goes to 1,1 while "3;13" goes
            // to row 3, column 13. The row comes first, the reverse of GotoXY. Numbers after the
            // second are ignored.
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
            // The problem is noted with the position as it was sent, before the clamp. The clamp
            // then keeps later indexing inside cells_, so one bad position gives a test failure
            // and not a bad memory access.
            if (row > height_ || column > width_)
                problems += "position beyond the terminal;";
            row = std::min(row, height_);
            column = std::min(column, width_);
        } else if (final == 'J' && sequence_ == "2") {
            Erase();
        } else if (final == 'K' && sequence_.empty()) {
            // Erases from the cursor's own column through the last one and leaves the cursor in
            // place.
            for (int c = column; c <= width_; ++c)
                cells_[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(c - 1)] = U' ';
        } else {
            problems += "unknown sequence;";
        }
    }

    int width_ = 0, height_ = 0;
    std::vector<std::u32string> cells_;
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
    for (int row = 1; row <= Screen::Rows; ++row)
        EXPECT_EQ(screen.RowText(row), "");
    EXPECT_EQ(screen.CellAt(80, 25), ' ');
}

TEST(ScreenCells, WriteStoresAtTheCursorAndMovesIt) {
    Screen screen;
    screen.GotoXY(5, 3);
    screen.Write("Byte Guage: ");
    // The text has 12 characters, so the cursor goes from column 5 to 17, but RowText drops the
    // blank at its end. That blank shows only in the cursor's position.
    EXPECT_EQ(screen.RowText(3), "    Byte Guage:");
    EXPECT_EQ(screen.CellAt(5, 3), 'B');
    EXPECT_EQ(screen.CursorColumn(), 17);
    EXPECT_EQ(screen.CursorRow(), 3);
}

TEST(ScreenCells, ControlBytesMoveTheCursorAsADosConsoleDoes) {
    // The X written after each control byte shows where the cursor went. For "abc\nX" the cursor
    // is at column 4 when it goes down, so X lands in column 4 of row 2 and the cursor ends at
    // column 5.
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
    screen.Write(std::string("\x1b\t\x01\x7f", 4));
    EXPECT_EQ(screen.CellAt(1, 1), '\x1b');
    EXPECT_EQ(screen.CellAt(2, 1), '\t');
    EXPECT_EQ(screen.CellAt(3, 1), '\x01');
    EXPECT_EQ(screen.CellAt(4, 1), '\x7f');
    EXPECT_EQ(screen.CursorColumn(), 5);
}

TEST(ScreenCells, WritingColumn80WrapsAtOnce) {
    Screen screen;
    // The screen's cursor moves on as soon as column 80 is written, unlike a terminal, which holds
    // the wrap back until the next character. The renderer has to bridge this difference.
    screen.Write(Repeat('a', 80));
    EXPECT_EQ(screen.RowText(1), Repeat('a', 80));
    EXPECT_EQ(screen.CursorColumn(), 1);
    EXPECT_EQ(screen.CursorRow(), 2);
    screen.Write("bc");
    EXPECT_EQ(screen.RowText(2), "bc");
    // So a full row written with a line end leaves an empty row, as on DOS.
    screen.Clear();
    // The 80th x already moves the cursor to row 2, and the line end then moves it on to row 3.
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
    // y goes to column 79 and z to column 80 of the last row. The wrap after z would need a row
    // 26, so the screen scrolls: "top" is gone and "yz" moves up to row 24.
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
    // Column 8 is the blank after "Status:", and the clear includes the cursor's own cell. Row 2
    // is checked as well, to show that the clear stops at the end of its row.
    screen.GotoXY(8, 1);
    screen.ClearToEndOfLine();
    EXPECT_EQ(screen.RowText(1), "Status:");
    EXPECT_EQ(screen.RowText(2), "next");
    EXPECT_EQ(screen.CursorColumn(), 8);
    EXPECT_EQ(screen.CursorRow(), 1);
    // At column 80 there is a single cell to clear; the text to its left must stay.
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
    // The x at 1,1 makes the test able to fail: if a position outside were clamped to the nearest
    // cell instead of read as blank, CellAt(0, 1) and RowText(0) would find it.
    screen.Write("x");
    EXPECT_EQ(screen.CellAt(0, 1), ' ');
    EXPECT_EQ(screen.CellAt(81, 1), ' ');
    EXPECT_EQ(screen.CellAt(1, 26), ' ');
    EXPECT_EQ(screen.RowText(0), "");
    EXPECT_EQ(screen.RowText(26), "");
}

// Deferred drawings: a display leaves its drawing with the screen, which runs it first of all
// when anything reads, changes or renders the cells.

thread_local int DrawingsRun = 0;

// Writes "draw" at the top left, leaving the cursor at column 5.
void DrawWord(Screen& screen) {
    // Tests set the count to 0 before they leave a drawing. The drawing itself calls GotoXY and
    // Write, the same calls that run a drawing left behind, so a count of 1 also shows that it was
    // not started again from within.
    ++DrawingsRun;
    screen.GotoXY(1, 1);
    screen.Write("draw");
}

// Another display's drawing: "!" at the cursor.
void DrawMark(Screen& screen) {
    // It does not position the cursor, so its place tells the order of drawings: "draw!" comes out
    // only if DrawWord ran first and left the cursor at column 5.
    screen.Write("!");
}

TEST(ScreenDeferred, ADrawingRunsOnceBeforeAnythingReadsOrChangesTheCells) {
    struct Case {
        const char* name;
        std::function<void(Screen&)> act;
        const char* row1; // after the act
    };
    const Case cases[] = {
        {.name = "a cell is read",
         .act = [](Screen& s) { EXPECT_EQ(s.CellAt(1, 1), 'd'); },
         .row1 = "draw"},
        {.name = "a row is read",
         .act = [](Screen& s) { EXPECT_EQ(s.RowText(1), "draw"); },
         .row1 = "draw"},
        {.name = "the cursor is read",
         .act =
             [](Screen& s) {
                 // The cursor was at 40,10 before the drawing was left, so 5 and 1 can only come
                 // from the drawing having run before the read.
                 EXPECT_EQ(s.CursorColumn(), 5);
                 EXPECT_EQ(s.CursorRow(), 1);
             },
         .row1 = "draw"},
        {.name = "text is written at the cursor",
         .act = [](Screen& s) { s.Write("X"); },
         .row1 = "drawX"},
        {.name = "a line is written", .act = [](Screen& s) { s.WriteLine("L"); }, .row1 = "drawL"},
        {.name = "the cursor moves",
         .act =
             [](Screen& s) {
                 // The drawing has to run before the move takes effect. Then Y replaces the a in
                 // column 3 and gives "drYw"; if it ran after the move, its own cursor at column 5
                 // would win and give "drawY".
                 s.GotoXY(3, 1);
                 s.Write("Y");
             },
         .row1 = "drYw"},
        {.name = "the rest of the row is cleared",
         .act =
             [](Screen& s) {
                 s.GotoXY(3, 1);
                 s.ClearToEndOfLine();
             },
         .row1 = "dr"},
        {.name = "the screen is cleared", .act = [](Screen& s) { s.Clear(); }, .row1 = ""},
        {.name = "the same drawing is left again",
         .act = [](Screen& s) { s.Defer(DrawWord); },
         .row1 = "draw"},
        {.name = "another drawing is left",
         .act = [](Screen& s) { s.Defer(DrawMark); },
         .row1 = "draw!"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Screen screen;
        // A place away from the drawing's own. If an act did not run the drawing first, text
        // written at the cursor would land on row 10 and row 1 would differ.
        screen.GotoXY(40, 10);
        DrawingsRun = 0;
        screen.Defer(DrawWord);
        EXPECT_EQ(DrawingsRun, 0) << "left, not drawn";
        row.act(screen);
        // Reading the row also runs a drawing that is still waiting, as when the act only left
        // one. The count is therefore checked after the read: one run in total, even where a Clear
        // then wipes out what was drawn.
        EXPECT_EQ(screen.RowText(1), row.row1);
        EXPECT_EQ(DrawingsRun, 1);
    }
}

TEST(PcCharacters, UpperHalfMapsBothWays) {
    EXPECT_EQ(PcCharacterCodePoint(0xB0), U'\u2591');
    EXPECT_EQ(PcCharacterCodePoint(0xB2), U'\u2593');
    EXPECT_EQ(PcCharacterCodePoint(0x82), U'\u00E9');
    EXPECT_EQ(PcCharacterCodePoint('A'), U'A');
    // Going there and back for all 128 upper characters shows that no two of them share a code
    // point; otherwise at least one would come back as the other.
    for (int character = 0x80; character <= 0xFF; ++character) {
        auto back = PcCharacterOf(PcCharacterCodePoint(static_cast<std::uint8_t>(character)));
        ASSERT_TRUE(back.has_value()) << character;
        EXPECT_EQ(*back, character);
    }
    // The way back gives nothing for 'A', although the way there maps 'A' to itself, so a caller
    // has to deal with plain letters before asking.
    EXPECT_FALSE(PcCharacterOf(U'A').has_value());
    EXPECT_FALSE(PcCharacterOf(U'\u20AC').has_value()); // the euro sign is no PC character
}

// The renderer.

class ScreenRender : public ::testing::Test {
  protected:
    // The clock is installed before the test body and the earlier source is put back afterwards.
    // Without that, code running after this test could still use the clock_ of a fixture that no
    // longer exists.
    void SetUp() override { previous_ = InstallTickSource(&clock_); }
    void TearDown() override { InstallTickSource(previous_); }

    // Attaches, and takes the first frame (the clear) out of the way; later
    // calls inside the same tick render nothing by themselves.
    void Start(bool utf8 = true) {
        // Attaching alone sends nothing; the RenderIfDue call sends the clear and uses up the
        // current tick. With the frames emptied, tests then see only the changes they make, and
        // only after a Render or a new tick.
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
    screen_.Write("quiet");
    screen_.Render();
    EXPECT_EQ(screen_.RenderCount(), 0u);
    EXPECT_EQ(screen_.RowText(1), "quiet");
}

TEST_F(ScreenRender, FirstRenderClearsTheTerminal) {
    screen_.Attach(output_, true);
    screen_.Write("Hi");
    // The write is stored first and then rendered, as no render has been done in this tick, so the
    // clear and the text share one frame. After "Hi" the terminal's cursor already stands where
    // the screen's does, and no position follows.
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
    // Only the o in column 8 differs, so one character is sent. The screen's cursor is at 7 + 5 =
    // 12 while the terminal's is at 9 after the u, which is why a position ends the frame.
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
    // The changes are in columns 2 and 8. The five unchanged cells between them are sent again, as
    // "allo Wu", which takes fewer bytes than the six of a new position.
    screen_.GotoXY(2, 1);
    screen_.Write("a");
    screen_.GotoXY(8, 1);
    screen_.Write("u");
    screen_.Render();
    ASSERT_EQ(output_.frames.size(), 1u);
    EXPECT_EQ(output_.frames[0], "\x1b[1;2Hallo Wu");
    output_.frames.clear();
    // Between columns 1 and 21 there are 19 unchanged cells, so here a second position is shorter
    // than sending them again.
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
    // The erase does not move the terminal's cursor, which is left at column 6 where the screen's
    // is, so no position follows it.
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
    // No cell changes here, but the cursor's place counts as a change of its own; a second Render
    // with the same cursor sends nothing.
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
    // Every pass leaves row 2 half done for a moment. The first GotoXY takes the render that is
    // due, and everything after it in this tick only changes cells, so the 500 passes cost one
    // frame.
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
    screen_.GotoXY(1, 4);
    ASSERT_EQ(output_.frames.size(), 2u);
    TerminalModel terminal;
    // The clear was thrown away in Start, so cells no frame has drawn are still Unknown in the
    // model. Only the 22 columns of the text are compared for that reason, not the whole screen.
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
    // A render is due before the update opens, so without the update the very first GotoXY would
    // send a frame. The frame must wait for the outer update to end, which is why the inner one
    // closes while frames is still empty.
    clock_.AdvanceTicks(1);
    {
        const ScreenUpdate update(screen_);
        screen_.GotoXY(1, 1);
        screen_.Write("first half");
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

// A drawing left inside the tick of the last render waits for the next due render, and goes
// out with it; a flush draws and renders it at once.
TEST_F(ScreenRender, ADeferredDrawingGoesOutWithTheNextRender) {
    Start();
    clock_.AdvanceTicks(1);
    DrawingsRun = 0;
    screen_.Defer(DrawWord);
    EXPECT_TRUE(output_.frames.empty()) << "leaving a drawing renders nothing by itself";
    screen_.RenderIfDue();
    EXPECT_EQ(DrawingsRun, 1);
    ASSERT_EQ(output_.frames.size(), 1u);
    // These calls fall into the tick that was just rendered, so the x stays in the cells and goes
    // out together with the second drawing.
    screen_.GotoXY(1, 2);
    screen_.Write("x");
    screen_.Defer(DrawWord);
    screen_.RenderIfDue();
    EXPECT_EQ(DrawingsRun, 1) << "the same tick: no render due, nothing drawn";
    EXPECT_EQ(output_.frames.size(), 1u);
    clock_.AdvanceTicks(1);
    screen_.RenderIfDue();
    EXPECT_EQ(DrawingsRun, 2);
    ASSERT_EQ(output_.frames.size(), 2u);
    // Still the same tick as the second frame: Render does not wait for a due time, so it runs the
    // drawing and sends what changed, here the cursor back on row 1.
    screen_.Defer(DrawWord);
    screen_.Render();
    EXPECT_EQ(DrawingsRun, 3);
    TerminalModel terminal;
    terminal.Feed(output_.All());
    EXPECT_EQ(terminal.At(1, 1), 'd');
    EXPECT_EQ(terminal.At(1, 2), 'x');
    EXPECT_EQ(terminal.row, 1);
    EXPECT_EQ(terminal.column, 5) << "the cursor where the drawing left it";
}

TEST_F(ScreenRender, FlushAlwaysRenders) {
    Start();
    // The clock stands still through the whole test. Three frames in one tick show that the limit
    // of one render a tick does not hold for a direct Render.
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
    output_.refuse = true;
    // This write tries to render and is refused. The attempt is not counted as a render, but it
    // does use up the tick, so the next writes are only stored, even after the output accepts
    // again.
    screen_.Write("waiting");
    EXPECT_EQ(screen_.RenderCount(), 0u);
    screen_.Write(" more"); // same tick: no new attempt
    output_.refuse = false;
    screen_.Write("!");
    EXPECT_TRUE(output_.frames.empty());
    clock_.AdvanceTicks(1);
    // In the new tick the move renders, and the frame still begins with the clear, because the
    // terminal has not taken anything yet. All three writes are in it, and the cursor's new place
    // ends it.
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
    // A bell with no changed cell is enough to make a frame. The cursor's place follows it, column
    // 2, after the x.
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
    // The cells do not change, so a plain Render would have nothing to send. Redraw makes the
    // renderer treat the terminal's contents as unknown, and it clears and sends everything again.
    screen_.Redraw();
    screen_.Render();
    ASSERT_EQ(output_.frames.size(), 1u);
    EXPECT_EQ(output_.frames[0], "\x1b[H\x1b[2Jkeep");
}

TEST_F(ScreenRender, PcCharactersGoOutAsTheLocaleWants) {
    // A control byte stored in a cell must not reach the terminal raw, since an ESC would start a
    // sequence there. In UTF-8 the listed ones go out as the PC glyph, in a single-byte locale as
    // '?'; NUL is a blank in both, while 0xE9 and 0xFF pass unchanged in a single-byte locale.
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
            Screen screen;
            CaptureOutput output;
            screen.Attach(output, utf8);
            // The string is built from a count and a character so that the NUL row really writes
            // one character; from a C string it would be empty.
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
        // The light bar covers columns 13 to 62 and the dark part then replaces columns 13 to 26.
        // Only the final cells are compared with the terminal, so one run of 14 + 36 characters
        // goes out. It ends at column 63, and the cursor has to go back to 13 + 14 = 27.
        screen.GotoXY(13, 3);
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
    screen_.GotoXY(76, 1);
    // The e fills column 80. The terminal now holds its wrap back, while the screen is already on
    // row 2, so the renderer has to send the position instead of trusting the cursor to have
    // moved.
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
        // Each round is seeded with its own number and the trace names it, so a failing round can
        // be run again by itself.
        std::mt19937 random(seed);
        auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        Screen screen;
        CaptureOutput output;
        screen.Attach(output, true);
        TerminalModel terminal;
        for (int step = 0; step < 400; ++step) {
            switch (below(8)) {
            case 0:
                // Columns run from -1 to 82 and rows from -1 to 26, so positions beyond each edge
                // come up too and the clamping is part of the test.
                screen.GotoXY(below(84) - 1, below(28) - 1);
                break;
            case 1:
                screen.ClearToEndOfLine();
                break;
            case 2:
                // A clear comes in about one step of 80. If it came more often, the screen would
                // be blank too much of the time to test changes against older text.
                if (below(10) == 0)
                    screen.Clear();
                break;
            case 3: {
                std::string text;
                // Up to 89 bytes of any value: longer than a row, so the text can wrap and scroll,
                // and with control bytes among them, both those that move the cursor and those
                // that are stored.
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
                // Calls render by themselves only once the tick has moved, so this step decides
                // where the frames fall. Everything between two such steps is folded into the
                // cells first.
                clock_.AdvanceTicks(1);
                break;
            default:
                screen.Write("\b\r\n");
                break;
            }
        }
        // Sends what the last tick still held back. Without it the terminal would lag behind the
        // cells and the comparison would fail for no fault in the frames.
        screen.Render();
        terminal.Feed(output.All());
        EXPECT_EQ(terminal.problems, "");
        // The model holds code points decoded from UTF-8 and the screen holds PC bytes, so each
        // cell is mapped before it is compared. The byte is made unsigned first, as a signed char
        // would give a negative value for the upper half.
        for (int row = 1; row <= Screen::Rows; ++row)
            for (int column = 1; column <= Screen::Columns; ++column)
                ASSERT_EQ(terminal.At(column, row), PcCharacterCodePoint(static_cast<std::uint8_t>(
                                                        screen.CellAt(column, row))))
                    << "column " << column << " row " << row;
        EXPECT_EQ(terminal.column, screen.CursorColumn());
        EXPECT_EQ(terminal.row, screen.CursorRow());
    }
}

// The terminal a size stands for: a size not known is 80 x 25.
TerminalModel ModelOf(TerminalSize size) {
    // Columns and rows are replaced separately, so a terminal may report just one of them.
    return TerminalModel(size.Columns > 0 ? size.Columns : Screen::Columns,
                         size.Rows > 0 ? size.Rows : Screen::Rows);
}

// Rows and columns of a status screen that a smaller terminal has no room for.
void DrawStatusScreen(Screen& screen) {
    // Against 60 x 20 each part goes over an edge: row 1 ends at column 70, the bar at column 62,
    // one text is on row 21, and the cursor is left at 70,22.
    screen.GotoXY(1, 1);
    screen.Write(Repeat('x', 70));
    screen.GotoXY(13, 3);
    screen.Write(std::string(50, '\xB0'));
    screen.GotoXY(13, 3);
    screen.Write(std::string(14, '\xB2'));
    screen.GotoXY(1, 4);
    screen.Write("Status: Cancel requested");
    screen.GotoXY(1, 21);
    screen.Write("row 21");
    screen.GotoXY(70, 22);
}

// Only what fits goes out: a row the terminal is too narrow for would wrap into the next, a
// row below its last would overwrite that last one. Leaving puts the cursor below the last
// row the terminal shows.
TEST_F(ScreenRender, OnlyWhatFitsTheTerminalGoesOut) {
    const std::string clear = "\x1b[H\x1b[2J";
    // Written in the order in which the renderer goes through the rows, not in the order of
    // drawing. The bar's 50 cells come out as 14 dark and 36 light ones, in the single-byte form.
    const std::string whole = clear + Repeat('x', 70) + "\x1b[3;13H" + Repeat('#', 14) +
                              Repeat('.', 36) + "\x1b[4;1HStatus: Cancel requested" +
                              "\x1b[21;1Hrow 21";
    const struct Row {
        const char* name;
        TerminalSize size;
        // At 60 x 20 the bar has columns 13 to 60, that is 48 cells: 14 dark and 34 light. At 20
        // columns 8 dark ones are left. The cursor at 70,22 is sent at the nearest place that
        // exists, 60,20 in the first case and 20,3 in the second.
        std::string frame, leave;
        // One below the last row shown with text, unless that row is the terminal's last. Then the
        // line feed scrolls and the cursor stays on the same row number, as with 21 and 3.
        int cursorRow; // after leaving
    } rows[] = {
        {.name = "80 x 25",
         .size = {.Columns = 80, .Rows = 25},
         .frame = whole + "\x1b[22;70H",
         .leave = "\x1b[21;1H\n",
         .cursorRow = 22},
        {.name = "size not known",
         .size = {},
         .frame = whole + "\x1b[22;70H",
         .leave = "\x1b[21;1H\n",
         .cursorRow = 22},
        {.name = "larger than the screen",
         .size = {.Columns = 132, .Rows = 43},
         .frame = whole + "\x1b[22;70H",
         .leave = "\x1b[21;1H\n",
         .cursorRow = 22},
        {.name = "60 x 20",
         .size = {.Columns = 60, .Rows = 20},
         .frame = clear + Repeat('x', 60) + "\x1b[3;13H" + Repeat('#', 14) + Repeat('.', 34) +
                  "\x1b[4;1HStatus: Cancel requested\x1b[20;60H",
         .leave = "\x1b[4;1H\n",
         .cursorRow = 5},
        {.name = "last row drawn is the terminal's last",
         .size = {.Columns = 80, .Rows = 21},
         .frame = whole + "\x1b[21;70H",
         .leave = "\x1b[21;1H\n",
         .cursorRow = 21},
        {.name = "20 x 3",
         .size = {.Columns = 20, .Rows = 3},
         .frame = clear + Repeat('x', 20) + "\x1b[3;13H" + Repeat('#', 8) + "\x1b[3;20H",
         .leave = "\x1b[3;1H\n",
         .cursorRow = 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Screen screen;
        CaptureOutput output;
        output.size = row.size;
        // Opened before Attach, so that the clear and the whole drawing leave in one frame at
        // EndUpdate. Otherwise the first GotoXY would send the clear alone and there would be
        // three frames instead of two.
        screen.BeginUpdate();
        screen.Attach(output, false);
        DrawStatusScreen(screen);
        screen.EndUpdate();
        screen.Leave();
        ASSERT_EQ(output.frames.size(), 2u);
        EXPECT_EQ(output.frames[0], row.frame);
        EXPECT_EQ(output.frames[1], row.leave);
        TerminalModel terminal = ModelOf(row.size);
        terminal.Feed(output.All());
        EXPECT_EQ(terminal.problems, "");
        EXPECT_EQ(terminal.column, 1);
        EXPECT_EQ(terminal.row, row.cursorRow);
        EXPECT_EQ(screen.RowText(4), "Status: Cancel requested") << "the cells stay 80 x 25";
        EXPECT_EQ(screen.RowText(21), "row 21");
    }
}

TEST_F(ScreenRender, LeavingPutsTheCursorBelowTheLastRowDrawn) {
    const struct Row {
        const char* name;
        TerminalSize size;
        // A plain function pointer, so the drawings cannot capture anything; the fixture's clock
        // is handed to them as an argument for the one that needs a new tick.
        void (*draw)(Screen&, VirtualClock&);
        std::string leave;
        int cursorRow;
        // Leaving ends with a line feed, which scrolls only when the last row with text is also
        // the terminal's last. In the table that happens with text on row 25 of 25.
        int scrolled; // rows the terminal scrolled up on leaving
    } rows[] = {
        {.name = "the rows of a status screen",
         .size = {},
         .draw =
             [](Screen& screen, VirtualClock&) {
                 for (int row = 1; row <= 7; ++row) {
                     screen.GotoXY(1, row);
                     screen.Write("row " + std::to_string(row));
                 }
                 // The cursor ends up on row 2, above the lowest text. Leaving must go by the rows
                 // drawn, here row 7, and not by the cursor, or a later prompt would overwrite the
                 // status rows.
                 screen.GotoXY(30, 2);
             },
         .leave = "\x1b[7;1H\n",
         .cursorRow = 8,
         .scrolled = 0},
        {.name = "a blank screen",
         .size = {},
         .draw = [](Screen&, VirtualClock&) {},
         .leave = "\x1b[1;1H",
         .cursorRow = 1,
         .scrolled = 0},
        {.name = "text on the last row",
         .size = {},
         .draw =
             [](Screen& screen, VirtualClock&) {
                 screen.GotoXY(1, 1);
                 screen.Write("top");
                 screen.GotoXY(5, 25);
                 screen.Write("bottom");
             },
         .leave = "\x1b[25;1H\n",
         .cursorRow = 25,
         .scrolled = 1},
        {.name = "a change not rendered yet",
         .size = {},
         .draw =
             [](Screen& screen, VirtualClock& clock) {
                 // The move right after the new tick takes the render that is due, so the texts
                 // written next are still unsent when Leave is called. Leave has to send them in a
                 // frame of their own before the one that goes to row 9.
                 clock.AdvanceTicks(1);
                 screen.GotoXY(1, 2);
                 screen.Write("rendered");
                 screen.GotoXY(1, 9);
                 screen.Write("pending");
             },
         .leave = "\x1b[9;1H\n",
         .cursorRow = 10,
         .scrolled = 0},
        {.name = "rows below a short terminal",
         .size = {.Columns = 60, .Rows = 20},
         .draw =
             [](Screen& screen, VirtualClock&) {
                 screen.GotoXY(1, 5);
                 screen.Write("shown");
                 // Row 22 does not exist on a terminal of 20 rows, so row 5 is the last one with
                 // text that can be seen, and leaving goes there.
                 screen.GotoXY(1, 22);
                 screen.Write("not shown");
             },
         .leave = "\x1b[5;1H\n",
         .cursorRow = 6,
         .scrolled = 0},
        {.name = "text only past a narrow terminal's last column",
         .size = {.Columns = 60, .Rows = 20},
         .draw =
             [](Screen& screen, VirtualClock&) {
                 screen.GotoXY(1, 3);
                 screen.Write("shown");
                 // Row 8 has text, but it starts at column 65 of a terminal 60 wide. A row counts
                 // only if some of its text is visible, so leaving goes to row 3.
                 screen.GotoXY(65, 8);
                 screen.Write("not shown");
             },
         .leave = "\x1b[3;1H\n",
         .cursorRow = 4,
         .scrolled = 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Screen screen;
        CaptureOutput output;
        output.size = row.size;
        screen.Attach(output, true);
        screen.RenderIfDue();
        row.draw(screen, clock_);
        screen.Leave();
        // Stops the test here if nothing was sent, since back() on an empty vector is undefined.
        ASSERT_FALSE(output.frames.empty());
        EXPECT_EQ(output.frames.back(), row.leave);
        TerminalModel terminal = ModelOf(row.size);
        terminal.Feed(output.All());
        EXPECT_EQ(terminal.problems, "");
        EXPECT_EQ(terminal.column, 1);
        EXPECT_EQ(terminal.row, row.cursorRow);
        // The rows stay as they were drawn, moved up by a scroll only.
        const int height = row.size.Rows > 0 ? row.size.Rows : Screen::Rows;
        const int width = row.size.Columns > 0 ? row.size.Columns : Screen::Columns;
        // With one row scrolled, terminal row 1 is compared with screen row 2, and so on up to
        // terminal row 24 with screen row 25. The blank row that the scroll added has no partner
        // and is left out. The cells can be compared directly because these drawings use ASCII
        // only.
        for (int at = 1; at + row.scrolled <= height; ++at)
            for (int column = 1; column <= width; ++column)
                ASSERT_EQ(terminal.At(column, at),
                          static_cast<char32_t>(screen.CellAt(column, at + row.scrolled)))
                    << "column " << column << " row " << at;
    }
}

// The signal handler only notes a resize; the next due render asks the size, once, and draws
// everything again to fit.
TEST_F(ScreenRender, AResizeIsFollowedAtTheNextRender) {
    output_.size = TerminalSize{.Columns = 80, .Rows = 25};
    Start(false);
    screen_.Write(Repeat('x', 70));
    screen_.GotoXY(1, 22);
    // The cursor is left at column 4 of row 22. That row disappears when the terminal shrinks to
    // 20 rows, and the cursor is then shown at 20;4: same column, nearest row.
    screen_.Write("low");
    screen_.Render();
    output_.frames.clear();
    const int asked = output_.sizeAsked;
    EXPECT_EQ(asked, 1) << "asked once, when attached";

    output_.size = TerminalSize{.Columns = 60, .Rows = 20};
    // Only leaves a note: the size has not been asked when it returns, and nothing is sent until a
    // render is due or asked for.
    screen_.Resized();
    EXPECT_EQ(output_.sizeAsked, asked);
    screen_.RenderIfDue(); // still the tick of the last render
    EXPECT_TRUE(output_.frames.empty());
    clock_.AdvanceTicks(1);
    screen_.RenderIfDue();
    ASSERT_EQ(output_.frames.size(), 1u);
    EXPECT_EQ(output_.frames[0], "\x1b[H\x1b[2J" + Repeat('x', 60) + "\x1b[20;4H");
    EXPECT_EQ(output_.sizeAsked, asked + 1);

    // Renders without a resize never ask again.
    for (int render = 0; render < 3; ++render) {
        clock_.AdvanceTicks(1);
        // The three letters go to row 22, below the shrunken terminal, so they are kept in the
        // cells without being shown. The cursor moves from column 4 to 7.
        screen_.Write("y");
        screen_.Render();
    }
    EXPECT_EQ(output_.sizeAsked, asked + 1);

    // A size that cannot be asked (from a signal handler) leaves the last one.
    output_.frames.clear();
    // The resize still causes a full redraw, cut to the last size known, 60 x 20.
    output_.size = std::nullopt;
    screen_.Resized();
    screen_.Render();
    ASSERT_EQ(output_.frames.size(), 1u);
    EXPECT_EQ(output_.frames[0], "\x1b[H\x1b[2J" + Repeat('x', 60) + "\x1b[20;7H");

    output_.frames.clear();
    // With room again, the columns and the row that were cut off come back from the cells,
    // including the letters written while row 22 was out of sight. The text ends where the cursor
    // is, so no position follows.
    output_.size = TerminalSize{.Columns = 80, .Rows = 25};
    screen_.Resized();
    screen_.Render();
    ASSERT_EQ(output_.frames.size(), 1u);
    EXPECT_EQ(output_.frames[0], "\x1b[H\x1b[2J" + Repeat('x', 70) + "\x1b[22;1Hlowyyy");
}

// Random screen work on terminals of random sizes that change at random moments: the frames
// must never make a row wrap or go below the terminal, and must always give what fits of the
// cells, and the cursor at the edge when it is beyond.
TEST_F(ScreenRender, FramesReproduceWhatFitsThroughResizes) {
    // Besides common sizes the list has an unknown one, one larger than the screen, a single cell,
    // and two that are short by just one row or one column, where an error by one would show.
    const TerminalSize sizes[] = {
        {.Columns = 80, .Rows = 25},  {.Columns = 60, .Rows = 20}, {},
        {.Columns = 100, .Rows = 30}, {.Columns = 40, .Rows = 10}, {.Columns = 1, .Rows = 1},
        {.Columns = 80, .Rows = 24},  {.Columns = 79, .Rows = 25},
    };
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        TerminalSize size = sizes[below(static_cast<int>(std::size(sizes)))];
        Screen screen;
        CaptureOutput output;
        output.size = size;
        screen.Attach(output, true);
        TerminalModel terminal = ModelOf(size);
        for (int step = 0; step < 400; ++step) {
            switch (below(8)) {
            case 0:
                screen.GotoXY(below(84) - 1, below(28) - 1);
                break;
            case 1:
                screen.ClearToEndOfLine();
                break;
            case 2:
                if (below(10) == 0) {
                    screen.Clear();
                } else if (below(3) == 0) {
                    // What was sent so far was made for the old size, so it is replayed before the
                    // model changes, and then dropped so that it is not replayed again. From
                    // Resized on, every frame has to suit the new size.
                    terminal.Feed(output.All());
                    output.frames.clear();
                    size = sizes[below(static_cast<int>(std::size(sizes)))];
                    output.size = size;
                    // The model's cells all become Unknown, even if the same size was drawn again,
                    // so only a full redraw by the renderer can make the final comparison pass.
                    terminal.Resize(size.Columns > 0 ? size.Columns : Screen::Columns,
                                    size.Rows > 0 ? size.Rows : Screen::Rows);
                    screen.Resized();
                }
                break;
            case 3: {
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
                clock_.AdvanceTicks(1);
                break;
            default:
                screen.Write("\b\r\n");
                break;
            }
        }
        screen.Render();
        terminal.Feed(output.All());
        EXPECT_EQ(terminal.problems, "");
        // Only the part that both have is compared: on 100 x 30 that is the screen's 80 x 25, on
        // 40 x 10 the terminal's own size.
        const int width = std::min(size.Columns > 0 ? size.Columns : Screen::Columns,
                                   static_cast<int>(Screen::Columns));
        const int height =
            std::min(size.Rows > 0 ? size.Rows : Screen::Rows, static_cast<int>(Screen::Rows));
        for (int row = 1; row <= height; ++row)
            for (int column = 1; column <= width; ++column)
                ASSERT_EQ(terminal.At(column, row), PcCharacterCodePoint(static_cast<std::uint8_t>(
                                                        screen.CellAt(column, row))))
                    << "column " << column << " row " << row;
        // A cursor beyond the terminal is expected at the edge, each direction on its own: 70,5 on
        // a terminal of 60 x 20 becomes 60,5.
        EXPECT_EQ(terminal.column, std::min(screen.CursorColumn(), width));
        EXPECT_EQ(terminal.row, std::min(screen.CursorRow(), height));
    }
}

} // namespace
} // namespace tvx
