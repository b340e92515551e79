// The status screen read cell by cell: the gauges, the bar, the protocol row, the status line
// and the rate it works out, from a real engine's fields.
#include "driver/status_display.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/memory_line.h"
#include "platform/console/console.h"
#include "port/serial_port.h"
#include "support/errors.h"
#include "support/timers.h"
#include "xymodem/xmodem_engine.h"
#include "zmodem/zmodem_engine.h"

namespace tvx::test {
namespace {

// The two shade characters have the high bit set, so the casts are needed where char is signed.
// Comparing a cell with these constants then works whatever the signedness.
constexpr char LightShade = static_cast<char>(0xB0);
constexpr char DarkShade = static_cast<char>(0xB2);
// Columns and rows count from 1, so the bar covers columns 13 to 62 of row 3. A finished file
// fills 49 of the 50 cells, so the last one stays light.
constexpr int BarColumn = 13;
constexpr int BarLength = 50;

// The engine fields one display call depends on. The defaults describe a receiver with nothing
// done in 128-byte blocks, so a case names just what it changes.
struct Gauges {
    std::int32_t FileSize = 0;
    std::int32_t BytesDone = 0;
    std::uint16_t BlockSize = 128;
    std::int32_t ElapsedTicks = 0;
    // Where a resumed transfer began; the rate counts the bytes done beyond it.
    std::int32_t StartOffset = 0;
    // Characters per second of the line, for the engine's estimates; 0 leaves them at 0.
    std::uint16_t LineCps = 0;
    // False: the engine has not started its transfer clock (on a fresh engine only).
    bool ClockStarted = true;
};

// Drives the display with a real engine whose progress fields are written by hand, then reads the
// global screen back. The screen, LastError, LastCps and the recorded direction are shared by the
// whole process, so each test sets the ones it depends on.
class StatusDisplayTest : public testing::Test {
  protected:
    void SetUp() override {
        // Opening relies on the driver installed by driver_, which as a member exists before SetUp
        // runs. If the open fails, the assertion leaves SetUp early, and TearDown copes with the
        // null engine and port.
        port_ = SerialPort::Open(0, 8192, 8192);
        ASSERT_NE(port_, nullptr) << LastError;
        engine_ = std::make_unique<XmodemEngine>(*port_, false, false);
        engine_->FilePath = "C:\\IN\\DATA.ZIP";
        TheScreen().Clear();
        LastError = 0;
        // Sets receiving as the direction, which is why the protocol row reads "Download" unless a
        // test records sending.
        RecordDirection(false);
    }
    void TearDown() override {
        // The engine was built on a reference to the port, so it goes first. Both are gone before
        // the members driver_ and line_ are destroyed.
        engine_.reset();
        delete port_;
        LastError = 0;
    }

    // Writes the gauges into the engine without drawing. BytesLeft is derived, so it turns
    // negative when the size is unknown: size 0 with 500 done gives -500, which the byte row shows
    // as blank.
    void Set(const Gauges& g) {
        XmodemEngine& e = *engine_;
        e.FileSize = g.FileSize;
        e.BytesDone = g.BytesDone;
        e.BytesLeft = g.FileSize - g.BytesDone;
        e.BlockSize = g.BlockSize;
        // A clock that already runs is left alone, and nothing here stops one. That is why
        // ClockStarted = false has an effect on a fresh engine only.
        if (g.ClockStarted && !e.TransferClockStarted())
            StartTimer(e.TransferClock, 1);
        e.ElapsedTicks = g.ElapsedTicks;
        e.StartOffset = g.StartOffset;
        e.LineCps = g.LineCps;
        // With no overhead per block and no turnaround, an estimate is simply bytes divided by
        // LineCps: 1000 bytes at 10 per second give 100 seconds, shown as 01:40.
        e.BlockOverhead = 0;
        e.TurnaroundMs = 0;
    }
    void Show(const Gauges& g) {
        Set(g);
        ShowTransferStatus(*engine_, false, false);
    }
    static std::string Row(int row) { return TheScreen().RowText(row); }
    // The 50 cells of the bar: "#" dark, "." light, " " anything else.
    static std::string Bar() {
        std::string bar;
        for (int c = BarColumn; c < BarColumn + BarLength; ++c) {
            const char cell = TheScreen().CellAt(c, 3);
            // Cells that are neither shade become blanks, so a bar that was never drawn differs
            // from one drawn empty, which is all dots.
            bar += cell == DarkShade ? '#' : cell == LightShade ? '.' : ' ';
        }
        return bar;
    }
    static std::string ExpectedBar(int dark) {
        return std::string(static_cast<std::size_t>(dark), '#') +
               std::string(static_cast<std::size_t>(BarLength - dark), '.');
    }

    // Declaration order matters: driver_ is initialised from line_, so line_ must come first, and
    // it is destroyed after driver_.
    MemoryLine line_;
    ScopedInt14Driver driver_{line_.A()};
    SerialPort* port_ = nullptr;
    std::unique_ptr<XmodemEngine> engine_;
};

// Each row of the table gives the gauges and the exact text expected of them. The total of blocks
// is the quotient plus one, so 1024 bytes in 1024-byte blocks count as 2, while the blocks left
// are the bytes left rounded up: 700 bytes in 128-byte blocks are 6. Times turn ticks into seconds
// at 18.2 a second, so 91 ticks are 00:05. A time field holds five characters, which cuts 6000
// seconds, 100:00, to "100:0".
TEST_F(StatusDisplayTest, TheGaugesAndTheBarOfAFileInProgress) {
    struct Case {
        const char* name;
        Gauges gauges;
        const char* byteRow;
        const char* blockRow;
        const char* timeRow;
        // Dark cells are the share done of 49, rounded down: 300 of 1000 is 14.7, so 14, and 100
        // of 1000 is 4.9, so 4.
        int dark;
    };
    const Case cases[] = {
        {.name = "1000 bytes in 128-byte blocks, 300 done",
         .gauges = {.FileSize = 1000, .BytesDone = 300, .ElapsedTicks = 91, .LineCps = 10},
         .byteRow = "Byte Guage: 1000 / 300 / 700",
         .blockRow = "Block Guage: 128 / 8 / 2 / 6",
         .timeRow = "Time Guage: 01:40 / 00:05 / 01:10",
         .dark = 14},
        {.name = "exactly 1024 bytes in 1024-byte blocks, all done",
         .gauges = {.FileSize = 1024, .BytesDone = 1024, .BlockSize = 1024},
         .byteRow = "Byte Guage: 1024 / 1024 /",
         .blockRow = "Block Guage: 1024 / 2 / 1 /",
         .timeRow = "Time Guage: 00:00 / 00:00 / 00:00",
         .dark = 49},
        {.name = "a size not known yet",
         .gauges = {.FileSize = 0, .BytesDone = 500, .BlockSize = 1024},
         .byteRow = "Byte Guage:  / 500 /",
         .blockRow = "Block Guage: 1024 /  / 0 /",
         .timeRow = "Time Guage: 00:00 / 00:00 / 00:00",
         .dark = 0},
        {.name = "an estimate of 6000 seconds",
         .gauges = {.FileSize = 60000, .BytesDone = 0, .ElapsedTicks = 1092, .LineCps = 10},
         .byteRow = "Byte Guage: 60000 / 0 / 60000",
         .blockRow = "Block Guage: 128 / 469 / 0 / 469",
         .timeRow = "Time Guage: 100:0 / 01:00 / 100:0",
         .dark = 0},
        {.name = "block size 0",
         .gauges = {.FileSize = 1000, .BytesDone = 100, .BlockSize = 0, .LineCps = 10},
         .byteRow = "Byte Guage: 1000 / 100 / 900",
         .blockRow = "Block Guage: 0 /  / 0 /",
         .timeRow = "Time Guage: 00:00 / 00:00 / 00:00",
         .dark = 4},
        {.name = "a long file counts its blocks in full",
         .gauges = {.FileSize = 10'000'000, .BytesDone = 1'280, .BlockSize = 128},
         .byteRow = "Byte Guage: 10000000 / 1280 / 9998720",
         .blockRow = "Block Guage: 128 / 78126 / 10 / 78115",
         .timeRow = "Time Guage: 00:00 / 00:00 / 00:00",
         .dark = 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TheScreen().Clear();
        // The start of the file draws the empty bar; the case's call fills it.
        Gauges start = row.gauges;
        // Without a call with nothing done, the cells beyond the filled part would still be the
        // blanks left by Clear, not light shade, and the comparison with ExpectedBar would fail.
        start.BytesDone = 0;
        Show(start);
        Show(row.gauges);
        EXPECT_EQ(Row(1), "DATA.ZIP");
        EXPECT_EQ(Row(2), row.byteRow);
        EXPECT_EQ(Row(6), row.blockRow);
        EXPECT_EQ(Row(7), row.timeRow);
        EXPECT_EQ(Bar(), ExpectedBar(row.dark));
        // The bar must not spill to its left: columns 1 to 12 of its row stay blank.
        EXPECT_EQ(Row(3).substr(0, BarColumn - 1), std::string(BarColumn - 1, ' '));
        EXPECT_EQ(Row(4), "") << "no error, no status line";
    }
}

// Before the transfer clock starts, the ticks counted since the clock's zero are no time of the
// transfer: neither the elapsed time nor the rate may come from them.
TEST_F(StatusDisplayTest, NoTimeHasPassedBeforeTheTransferClockStarts) {
    const std::int32_t sinceZero = SecondsToTicks(3830); // 63:50
    // The total and the time left come from the sizes and LineCps, so they are shown even though
    // the clock has not started. Just the elapsed time and the rate have to be zero.
    Show({.FileSize = 1000,
          .BytesDone = 300,
          .ElapsedTicks = sinceZero,
          .LineCps = 10,
          .ClockStarted = false});
    EXPECT_EQ(Row(7), "Time Guage: 01:40 / 00:00 / 01:10");
    EXPECT_EQ(LastCps, 0.0);
    // The same engine again, now with ClockStarted at its default, so Set starts the clock and the
    // elapsed ticks count.
    Show({.FileSize = 1000, .BytesDone = 300, .ElapsedTicks = 91, .LineCps = 10});
    EXPECT_EQ(Row(7), "Time Guage: 01:40 / 00:05 / 01:10");
    // 91 ticks are 5 seconds, so 300 bytes make 60 characters per second.
    EXPECT_NEAR(LastCps, 300 / (91 / 18.2), 1e-6);
}

// A Zmodem sender redraws the display while it waits for the receiver's invitation, before
// anything has started its clock: however late in the day, no time has passed yet.
TEST_F(StatusDisplayTest, ASenderWaitingForItsReceiverShowsNoTimeYet) {
    // Moves the clock far from zero, so that ticks wrongly counted from zero would show up as
    // 63:50 in the time row.
    line_.Clock().SetTick(SecondsToTicks(3830));
    ZmodemEngine* engine = ZmodemEngine::Create(*port_);
    ASSERT_NE(engine, nullptr);
    engine->SetStatusHook(ShowTransferStatus);
    engine->BeginSend();
    ASSERT_EQ(LastError, 0);
    // One tick past the status period makes a redraw due, so the next SendStep calls the hook.
    line_.Clock().AdvanceTicks(engine->StatusPeriod + 1);
    TheScreen().Clear();
    // A rate the display would not produce here. Finding 0.0 afterwards proves that the hook ran,
    // which the time row alone would not say as clearly.
    LastCps = -1;
    EXPECT_EQ(engine->SendStep(), StepWaiting);
    EXPECT_EQ(Row(7), "Time Guage: 00:00 / 00:00 / 00:00");
    EXPECT_EQ(LastCps, 0.0) << "the display was not drawn";
    // This engine uses the fixture's port, so it must be deleted before TearDown deletes the port.
    delete engine;
    LastError = 0;
}

// The bar remembers its furthest point by what is already dark on the screen. Going from 300 back
// to 100 keeps 14 cells, where 100 on its own would give 4; a call with 0 done draws the bar empty
// again.
TEST_F(StatusDisplayTest, FilledPositionsStayUntilNothingIsDoneAgain) {
    Show({.FileSize = 1000, .BytesDone = 0});
    EXPECT_EQ(Bar(), ExpectedBar(0));
    Show({.FileSize = 1000, .BytesDone = 300});
    EXPECT_EQ(Bar(), ExpectedBar(14));
    // A resent stretch shows less done; the bar does not shrink.
    Show({.FileSize = 1000, .BytesDone = 100});
    EXPECT_EQ(Bar(), ExpectedBar(14));
    Show({.FileSize = 1000, .BytesDone = 0});
    EXPECT_EQ(Bar(), ExpectedBar(0));
}

// Called on its own after a Clear, the function writes just the dark cells, so the rest are blanks
// and not light shade. The fraction is held between 0 and 1 and the cell count is rounded down:
// 0.55 of 10 is 5.5, so 5.
TEST_F(StatusDisplayTest, DrawProgressBarFillsItsShareOfTheWidth) {
    struct Case {
        const char* name;
        std::uint8_t width;
        double fraction;
        int dark;
    };
    const Case cases[] = {
        {.name = "a share of a width of ten", .width = 10, .fraction = 0.55, .dark = 5},
        {.name = "all of 49", .width = 49, .fraction = 1.0, .dark = 49},
        {.name = "past the whole", .width = 49, .fraction = 1.5, .dark = 49},
        {.name = "below nothing", .width = 49, .fraction = -0.5, .dark = 0},
        {.name = "width 0", .width = 0, .fraction = 0.5, .dark = 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TheScreen().Clear();
        DrawProgressBar(row.width, row.fraction);
        const std::string expected =
            std::string(static_cast<std::size_t>(row.dark), '#') +
            std::string(static_cast<std::size_t>(BarLength - row.dark), ' ');
        EXPECT_EQ(Bar(), expected);
    }
}

TEST_F(StatusDisplayTest, TheProtocolRowNamesKindDirectionAndCheck) {
    struct Case {
        const char* name;
        // The row takes the protocol's name from this number and not from the engine's class: the
        // fixture's Xmodem engine is shown as Zmodem when the field says 6.
        std::uint8_t kind;
        bool sending;
        BlockCheck check;
        const char* text; // the row's 43 leading cells
    };
    const Case cases[] = {
        {.name = "no check",
         .kind = 0,
         .sending = true,
         .check = NoCheck,
         .text = "Active Protocol: Xmodem Upload No check "},
        {.name = "checksum",
         .kind = 0,
         .sending = false,
         .check = Checksum,
         .text = "Active Protocol: Xmodem Download Checksum "},
        {.name = "checksum2",
         .kind = 4,
         .sending = false,
         .check = Checksum2,
         .text = "Active Protocol: Ymodem Download Checksum2"},
        {.name = "crc16",
         .kind = 1,
         .sending = true,
         .check = Crc16,
         .text = "Active Protocol: XmodemCRC Upload Crc16    "},
        {.name = "crc32",
         .kind = 6,
         .sending = false,
         .check = Crc32,
         .text = "Active Protocol: Zmodem Download Crc32    "},
        {.name = "kermit",
         .kind = 7,
         .sending = true,
         .check = CrcKermit,
         .text = "Active Protocol: Kermit Upload CrcKermit"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // A row full of marks shows what the call overwrote and what it left.
        TheScreen().GotoXY(1, 5);
        // Sixty marks reach past the longest text of the table, so there are always some left over
        // to prove that the rest of the row was not touched.
        TheScreen().Write(std::string(60, 'x'));
        RecordDirection(row.sending);
        engine_->ProtocolKind = row.kind;
        engine_->CheckKind = row.check;
        Show({.FileSize = 100});
        const std::string text = row.text;
        // The check name is padded to nine characters, the length of "CrcKermit". The blanks at
        // the end of the expected texts are that padding, and the marks must resume right after
        // it.
        EXPECT_EQ(Row(5), text + std::string(60 - text.size(), 'x'))
            << "the row is written over, not cleared";
    }
}

TEST_F(StatusDisplayTest, AShorterCheckNameOverwritesALongerOneExactly) {
    engine_->CheckKind = CrcKermit;
    Show({.FileSize = 100});
    EXPECT_EQ(Row(5), "Active Protocol: Xmodem Download CrcKermit");
    engine_->CheckKind = Crc16;
    Show({.FileSize = 100});
    EXPECT_EQ(Row(5), "Active Protocol: Xmodem Download Crc16");
    // The check name starts at column 34, so "CrcKermit" reaches column 42 and "Crc16" ends at
    // column 38. Columns 39 to 42 must therefore hold the padding. They are read cell by cell
    // because the row's text comes without its trailing blanks.
    for (int c = 39; c <= 42; ++c)
        EXPECT_EQ(TheScreen().CellAt(c, 5), ' ') << "column " << c;
}

TEST_F(StatusDisplayTest, TheFileNameIsShownInUpperCaseAndNeverAsControlBytes) {
    struct Case {
        const char* name;
        std::string path;
        const char* shown;
    };
    const Case cases[] = {
        {.name = "lower case", .path = "C:\\IN\\report.txt", .shown = "REPORT.TXT"},
        {.name = "a long name whole",
         .path = "C:\\averyverylongname.text",
         .shown = "AVERYVERYLONGNAME.TEXT"},
        {.name = "control bytes",
         .path = std::string("C:\\a\rb\nc\x1B\x7F\x07.txt"),
         .shown = "A?B?C???.TXT"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TheScreen().Clear();
        engine_->FilePath = row.path;
        Show({.FileSize = 1000, .BytesDone = 300});
        EXPECT_EQ(Row(1), row.shown);
        // A carriage return or line feed that got through would have shifted the rows written
        // after the name, so the byte row is checked as well.
        EXPECT_EQ(Row(2), "Byte Guage: 1000 / 300 / 700") << "the name moved the cursor";
        for (int r = 1; r <= Screen::Rows; ++r) {
            for (int c = 1; c <= Screen::Columns; ++c) {
                // Unsigned, because the shade characters of the bar are above 0x7F and would
                // compare as negative, below 0x20, where char is signed.
                const auto cell = static_cast<std::uint8_t>(TheScreen().CellAt(c, r));
                ASSERT_TRUE(cell >= 0x20 && cell != 0x7F) << "row " << r << " column " << c;
            }
        }
    }
}

TEST_F(StatusDisplayTest, TheStatusLineShowsTheLastErrorAndKeepsItWhileThereIsNone) {
    LastError = 2923;
    Show({.FileSize = 1000, .BytesDone = 300});
    const std::string timeout = "Status: " + ErrorText(2923);
    EXPECT_EQ(Row(4), timeout);
    EXPECT_EQ(LastError, 2923) << "the display leaves LastError alone";

    LastError = 0;
    Show({.FileSize = 1000, .BytesDone = 400});
    EXPECT_EQ(Row(4), timeout) << "no error: the old text stays";

    // A later error replaces the whole row, however long the old text was.
    TheScreen().GotoXY(1, 4);
    // Fills the row with marks longer than the message, so that a leftover of the old text would
    // show in the comparison.
    TheScreen().Write(std::string(79, 'x'));
    LastError = 8;
    Show({.FileSize = 1000, .BytesDone = 500});
    EXPECT_EQ(Row(4), "Status: " + ErrorText(8));
    LastError = 0;
}

// The calls of a transfer are drawn when the screen shows or is read, not one by one: whatever
// was called in between, the screen then holds, cell for cell and with the cursor where it was
// left, what drawing every call at once makes of it, and the rate is worked out at each call.
TEST_F(StatusDisplayTest, CallsDrawnLaterLeaveWhatDrawingEachAtOnceLeaves) {
    // One display call together with the global and engine fields it reads. The run sets all of
    // them before each call, so nothing carries over from the call before.
    struct Call {
        Gauges gauges;
        ErrorCode error = 0;
        BlockCheck check = Crc16;
        const char* path = "C:\\IN\\DATA.ZIP";
    };
    struct Case {
        const char* name;
        std::vector<Call> calls;
        // Expected by tracing the calls: with 0, 900, 0, 600 and 300 done of 1000 the bar ends at
        // 29, since the restart discards the 44 cells of 900 and 300 does not shrink the 29 of
        // 600. Keeping just the newest call would give 14, and keeping the furthest of all would
        // give 44.
        int dark;         // the bar's dark cells at the end
        // A key and not the text itself: empty for no status line, "timeout" for error 2923,
        // anything else for error 8.
        const char* row4; // the status line at the end
    };
    auto at = [](std::int32_t done, std::int32_t size = 1000) {
        return Gauges{.FileSize = size, .BytesDone = done, .ElapsedTicks = 91};
    };
    // Each transfer of a file starts with nothing done, which draws the bar empty.
    const Case cases[] = {
        {.name = "a resent stretch: the bar keeps its furthest",
         .calls = {{at(0)}, {at(300)}, {at(800)}, {at(100)}},
         .dark = 39,
         .row4 = ""},
        {.name = "a new file draws the bar empty again",
         .calls = {{at(0)},
                   {at(500)},
                   {at(0, 2000), 0, Crc16, "C:\\IN\\NEXT.BIN"},
                   {at(200, 2000), 0, Crc16, "C:\\IN\\NEXT.BIN"}},
         .dark = 4,
         .row4 = ""},
        {.name = "a restart between two resends",
         .calls = {{at(0)}, {at(900)}, {at(0)}, {at(600)}, {at(300)}},
         .dark = 29,
         .row4 = ""},
        {.name = "an error shown, then none",
         .calls = {{at(0)}, {at(300)}, {at(400), 2923}, {at(500)}},
         .dark = 24,
         .row4 = "timeout"},
        {.name = "a shorter error over a longer one",
         .calls = {{at(0)}, {at(300), 2923}, {at(400), 8}, {at(500)}},
         .dark = 24,
         .row4 = "8"},
        {.name = "an error on the last call",
         .calls = {{at(0)}, {at(300)}, {at(400), 8}},
         .dark = 19,
         .row4 = "8"},
        {.name = "no size: nothing to fill, the cursor stays after the block row",
         .calls = {{at(0)}, {at(300)}, {Gauges{.FileSize = 0, .BytesDone = 500}}},
         .dark = 14,
         .row4 = ""},
        {.name = "a shorter check name over a longer one",
         .calls = {{at(0), 0, CrcKermit},
                   {at(300), 0, CrcKermit},
                   {at(400), 0, Checksum},
                   {at(500), 0, Checksum}},
         .dark = 24,
         .row4 = ""},
        {.name = "a long name, then a short one",
         .calls = {{at(0)}, {at(300), 0, Crc16, "C:\\IN\\AVERYLONGNAMEINDEED.DATA"}, {at(400)}},
         .dark = 19,
         .row4 = ""},
    };
    struct Seen {
        std::vector<std::string> Rows;
        int Column = 0;
        int Row = 0;
        std::vector<double> Rates;
    };
    // Plays the calls of one case on a cleared screen and records what they leave. Reading a cell
    // after each call forces it to be drawn; without that, the calls pile up until the rows are
    // read at the end.
    auto run = [&](const Case& row, bool readAfterEachCall) {
        TheScreen().Clear();
        Seen seen;
        for (const Call& call : row.calls) {
            engine_->FilePath = call.path;
            engine_->CheckKind = call.check;
            LastError = call.error;
            Show(call.gauges);
            // The error is visible to the display during its own call alone. If drawing is put
            // off, the text must come from the value at the time of the call, since LastError is
            // already 0 by then.
            LastError = 0;
            // Taken right after the call and before any read of the screen, so a rate worked out
            // just when drawing would be caught.
            seen.Rates.push_back(LastCps);
            if (readAfterEachCall)
                (void)TheScreen().CellAt(1, 1);
        }
        for (int r = 1; r <= Screen::Rows; ++r)
            seen.Rows.push_back(Row(r));
        seen.Column = TheScreen().CursorColumn();
        seen.Row = TheScreen().CursorRow();
        return seen;
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const Seen eager = run(row, true);
        // The delayed run comes second, so the checks of the bar and the status line below look at
        // the screen it left.
        const Seen later = run(row, false);
        EXPECT_EQ(later.Rows, eager.Rows);
        EXPECT_EQ(later.Column, eager.Column);
        EXPECT_EQ(later.Row, eager.Row);
        EXPECT_EQ(later.Rates, eager.Rates);
        // Comparing the two runs would miss a mistake they share, so the bar and the status line
        // are also held against fixed expectations.
        EXPECT_EQ(Bar(), ExpectedBar(row.dark));
        const std::string row4 = row.row4;
        EXPECT_EQ(Row(4), row4.empty()        ? std::string()
                          : row4 == "timeout" ? "Status: " + ErrorText(2923)
                                              : "Status: " + ErrorText(8));
    }
}

// On a terminal, the calls made inside the tick of the last render wait for the next render,
// which shows the newest of them.
TEST_F(StatusDisplayTest, TheNextRenderShowsTheNewestCall) {
    // Stands in for the terminal and keeps every batch of bytes it is sent. It is declared before
    // the guard that detaches the screen, so it is still alive when the guard runs.
    struct Capture final : ScreenOutput {
        bool Send(std::string_view bytes) override {
            frames.emplace_back(bytes);
            return true;
        }
        std::optional<TerminalSize> Size() override { return TerminalSize{}; }
        std::vector<std::string> frames;
    } terminal;
    Screen& screen = TheScreen();
    screen.Attach(terminal, false);
    // Detached however the test ends: the screen outlives the capture.
    const std::unique_ptr<Screen, void (*)(Screen*)> attached(&screen,
                                                              [](Screen* s) { s->Detach(); });
    Set({.FileSize = 1000, .BytesDone = 0});
    ShowTransferStatus(*engine_, true, false);
    // The number of frames the start takes is not fixed here; the later checks count from it.
    const std::size_t framesAtStart = terminal.frames.size();
    EXPECT_GE(framesAtStart, 1u) << "the first call is drawn and rendered at once";
    // The virtual clock does not move in this loop, so all five calls fall inside the tick of the
    // first render.
    for (std::int32_t done = 100; done <= 500; done += 100)
        Show({.FileSize = 1000, .BytesDone = done});
    EXPECT_EQ(terminal.frames.size(), framesAtStart) << "no render is due inside the same tick";
    line_.Clock().AdvanceTicks(1);
    Show({.FileSize = 1000, .BytesDone = 600});
    ASSERT_EQ(terminal.frames.size(), framesAtStart + 1);
    // Looks for the done and left figures alone, the part of the byte row that changes from call
    // to call.
    EXPECT_NE(terminal.frames.back().find("600 / 400"), std::string::npos);
    for (const std::string& frame : terminal.frames)
        EXPECT_EQ(frame.find("500 / 500"), std::string::npos) << "a call no render showed";
    // The screen itself agrees with the frame: the calls in between left nothing behind.
    EXPECT_EQ(Row(2), "Byte Guage: 1000 / 600 / 400");
}

// The rate is the bytes done beyond the start offset over the elapsed seconds: 20000 less 2000 in
// 182 ticks, or 10 seconds, is 1800. With no ticks or a negative count there is nothing to divide
// by, and the rate is 0.
TEST_F(StatusDisplayTest, LastCpsIsTheRateSinceTheStartOffset) {
    struct Case {
        const char* name;
        Gauges gauges;
        double cps;
    };
    const Case cases[] = {
        {.name = "ten seconds for 18000 bytes after a resume at 2000",
         .gauges =
             {.FileSize = 30000, .BytesDone = 20000, .ElapsedTicks = 182, .StartOffset = 2000},
         .cps = 1800.0},
        {.name = "one tick",
         .gauges = {.FileSize = 100, .BytesDone = 91, .ElapsedTicks = 1},
         .cps = 91 * 18.2},
        {.name = "no time yet",
         .gauges = {.FileSize = 100, .BytesDone = 50, .ElapsedTicks = 0},
         .cps = 0.0},
        {.name = "a negative clock",
         .gauges = {.FileSize = 100, .BytesDone = 50, .ElapsedTicks = -5},
         .cps = 0.0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Start from a value none of the cases expects, so that a 0.0 must have been written by
        // the call.
        LastCps = -1;
        Show(row.gauges);
        EXPECT_NEAR(LastCps, row.cps, 1e-6);
    }
}

} // namespace
} // namespace tvx::test
