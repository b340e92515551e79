// The status screen of a running transfer, drawn whole from the engine's readers when it shows.
#include "driver/status_display.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>

#include "platform/console/console.h"
#include "support/errors.h"
#include "support/strings.h"
#include "support/timers.h"

namespace tvx {

thread_local constinit double LastCps = 0;
thread_local constinit TransferDirection RecordedDirection = Download;

namespace {

constexpr std::array<std::string_view, 6> CheckKindNames = {
    "No check ", "Checksum ", "Checksum2", "Crc16    ", "Crc32    ", "CrcKermit",
};
constexpr std::array<std::string_view, 2> DirectionNames = {"Upload", "Download"};

constexpr char LightShade = static_cast<char>(0xB0);
constexpr char DarkShade = static_cast<char>(0xB2);
constexpr int BarColumn = 13;
constexpr int BarLength = 50;
constexpr std::uint8_t FilledBarWidth = 49;
constexpr std::size_t NameWidth = 12;
constexpr double TicksPerSecond = 18.2;

constexpr std::array<char, BarLength> BarOf(char shade) {
    std::array<char, BarLength> bar{};
    bar.fill(shade);
    return bar;
}
constexpr std::array<char, BarLength> EmptyBar = BarOf(LightShade);
constexpr std::array<char, BarLength> FullBar = BarOf(DarkShade);
// The most ticks the seconds conversion takes without overflowing.
constexpr std::int32_t LargestElapsedTicks = std::numeric_limits<std::int32_t>::max() / 92 - 9;

// A row is built in one fixed buffer: the display is drawn from a render that may run in a
// signal handler, so drawing it must not allocate.
class RowText {
  public:
    static RowText& Fresh() {
        thread_local RowText row;
        row.length_ = 0;
        return row;
    }

    RowText& Add(std::string_view part) {
        const std::size_t taken = std::min(part.size(), Capacity - length_);
        part.copy(text_ + length_, taken);
        length_ += taken;
        return *this;
    }
    RowText& Decimal(std::int64_t number) {
        char digits[24];
        return Add(
            std::string_view(digits, std::to_chars(digits, digits + sizeof digits, number).ptr));
    }
    RowText& BlankIfZero(std::int64_t number) { return number == 0 ? *this : Decimal(number); }
    // Minutes and seconds as "m:ss" in a field of five, "0"-filled, cut to its first five.
    RowText& MinutesSeconds(std::int32_t seconds) {
        seconds = std::max(seconds, 0);
        char digits[24];
        char* end = std::to_chars(digits, digits + 16, seconds / 60).ptr;
        *end++ = ':';
        *end++ = static_cast<char>('0' + seconds % 60 / 10);
        *end++ = static_cast<char>('0' + seconds % 10);
        const auto length = static_cast<std::size_t>(end - digits);
        for (std::size_t fill = length; fill < TimeWidth; ++fill)
            Add("0");
        return Add(std::string_view(digits, std::min(length, TimeWidth)));
    }
    // The name part in upper case, control bytes shown as "?", blank-filled to twelve; a
    // longer one whole.
    RowText& FileName(std::string_view name) {
        for (char c : name) {
            const auto byte = static_cast<std::uint8_t>(c);
            const char shown = byte < 0x20 || byte == 0x7F ? '?'
                               : c >= 'a' && c <= 'z'      ? static_cast<char>(c - 'a' + 'A')
                                                           : c;
            Add(std::string_view(&shown, 1));
        }
        for (std::size_t fill = name.size(); fill < NameWidth; ++fill)
            Add(" ");
        return *this;
    }
    std::string_view Text() const { return {text_, length_}; }

  private:
    static constexpr std::size_t TimeWidth = 5;
    // A whole row: what lies past its last column never shows.
    static constexpr std::size_t Capacity = Screen::Columns;
    char text_[Capacity];
    std::size_t length_ = 0;
};

// Row 4 as a call with LastError `Code` writes it; a code of 0 leaves the row alone. The text
// is looked up once a code, and held here so that a later drawing needs no lookup.
struct StatusLine {
    ErrorCode Code = 0;
    // Room for the longest error text, or for a code named by its number.
    char Text[64] = {};
    std::uint8_t Length = 0;

    std::string_view TextPart() const { return {Text, Length}; }
};

// What one status call shows, worked out from the engine's readers when it is made: the
// drawing may come later, when the engine's fields have moved on or the engine is gone.
struct StatusFigures {
    std::uint8_t Kind = 0;
    TransferDirection Direction = Download;
    BlockCheck Check = NoCheck;
    std::int64_t BlockSize = 0;
    std::int32_t FileSize = 0;
    std::int32_t BytesDone = 0;
    std::int32_t BytesLeft = 0;
    std::uint16_t BlocksDone = 0;
    std::int32_t EstimatedSeconds = 0;
    std::int32_t ElapsedSeconds = 0;
    std::int32_t SecondsLeft = 0;
    // The dark cells of the bar this call fills.
    int BarCells = 0;
    StatusLine Line;
    char Name[MaxNameLength] = {};
    std::uint8_t NameLength = 0;

    std::string_view NamePart() const { return {Name, NameLength}; }
};

// The status calls not drawn yet: the last one, and what the calls before it left that the last
// one does not draw over: the bar only fills until a call with nothing done draws it empty
// again, and row 4 keeps the last error shown.
struct PendingStatus {
    bool Waiting = false;
    StatusFigures Last;
    bool EarlierEmptyBar = false;
    int EarlierBarCells = 0;
    StatusLine EarlierLine;
};

thread_local PendingStatus Pending;
// The path whose name part the figures hold, so that a call for the same file copies nothing.
thread_local std::string FiguresPath;
thread_local StatusFigures Figures;

std::string_view ProtocolName(std::uint8_t kind) {
    return kind < ProtocolNames.size() ? ProtocolNames[kind] : std::string_view();
}

std::string_view CheckKindName(BlockCheck check) {
    return check < CheckKindNames.size() ? CheckKindNames[check] : CheckKindNames[NoCheck];
}

void WriteRow(Screen& screen, int row, bool clear, std::string_view text) {
    screen.GotoXY(1, row);
    if (clear)
        screen.ClearToEndOfLine();
    screen.Write(text);
}

void DrawEmptyBar(Screen& screen) {
    screen.GotoXY(BarColumn, 3);
    screen.ClearToEndOfLine();
    screen.Write(std::string_view(EmptyBar.data(), EmptyBar.size()));
}

// The filled part of the bar: `fraction` (0 to 1) of `width` cells.
int BarCellsOf(std::uint8_t width, double fraction) {
    if (width == 0)
        return 0;
    // A fraction outside 0 to 1 (more left than the file holds) fills nothing or everything.
    fraction = std::clamp(fraction, 0.0, 1.0);
    const auto filled = static_cast<int>(fraction * 100 / (100.0 / width));
    return std::min<int>(filled, width);
}

void FillBar(Screen& screen, int cells) {
    if (cells <= 0)
        return;
    screen.GotoXY(BarColumn, 3);
    screen.Write(std::string_view(FullBar.data(), static_cast<std::size_t>(cells)));
}

// Row 5 names what the others count; written over, not cleared, so that a call with another
// protocol, direction or check must not be merged with one still pending.
bool SameProtocolRow(const StatusFigures& a, const StatusFigures& b) {
    return a.Kind == b.Kind && a.Direction == b.Direction && a.Check == b.Check;
}

// Row 4: "Status: " and the error's text, the whole row replaced.
void DrawStatusLine(Screen& screen, const StatusLine& line) {
    if (line.Code == 0)
        return;
    WriteRow(screen, 4, true, RowText::Fresh().Add("Status: ").Add(line.TextPart()).Text());
}

void TakeErrorText(StatusLine& line, ErrorCode code) {
    if (code == line.Code)
        return;
    line.Code = code;
    line.Length = 0;
    if (code != 0)
        line.Length = static_cast<std::uint8_t>(ErrorText(code).copy(line.Text, sizeof line.Text));
}

// One call's rows, in the order a call has always drawn them: the cursor ends where it did.
void DrawFigures(Screen& screen, const StatusFigures& figures) {
    // Not cleared: the nine-character check names overwrite one another exactly.
    WriteRow(screen, 5, false,
             RowText::Fresh()
                 .Add("Active Protocol: ")
                 .Add(ProtocolName(figures.Kind))
                 .Add(" ")
                 .Add(DirectionNames[figures.Direction == Upload ? 0 : 1])
                 .Add(" ")
                 .Add(CheckKindName(figures.Check))
                 .Text());
    WriteRow(screen, 1, true, RowText::Fresh().FileName(figures.NamePart()).Text());
    WriteRow(screen, 2, true,
             RowText::Fresh()
                 .Add("Byte Guage: ")
                 .BlankIfZero(figures.FileSize)
                 .Add(" / ")
                 .Decimal(figures.BytesDone)
                 .Add(" / ")
                 .BlankIfZero(figures.BytesLeft)
                 .Text());
    WriteRow(screen, 7, true,
             RowText::Fresh()
                 .Add("Time Guage: ")
                 .MinutesSeconds(figures.EstimatedSeconds)
                 .Add(" / ")
                 .MinutesSeconds(figures.ElapsedSeconds)
                 .Add(" / ")
                 .MinutesSeconds(figures.SecondsLeft)
                 .Text());

    const std::int64_t blockSize = figures.BlockSize;
    // Counted in 32 bits, so that a long file shows its true block counts.
    const std::int64_t totalBlocks =
        figures.FileSize == 0 || blockSize == 0 ? 0 : figures.FileSize / blockSize + 1;
    const std::int64_t blocksLeft =
        blockSize == 0 ? 0 : (figures.BytesLeft + blockSize - 1) / blockSize;
    WriteRow(screen, 6, true,
             RowText::Fresh()
                 .Add("Block Guage: ")
                 .Decimal(blockSize)
                 .Add(" / ")
                 .BlankIfZero(totalBlocks)
                 .Add(" / ")
                 .Decimal(figures.BlocksDone)
                 .Add(" / ")
                 .BlankIfZero(blocksLeft)
                 .Text());

    if (figures.BytesDone == 0)
        DrawEmptyBar(screen);
    FillBar(screen, figures.BarCells);
    DrawStatusLine(screen, figures.Line);
}

// The pending calls drawn: what the bar kept of the earlier ones, then the last one whole,
// which leaves every cell and the cursor as drawing each call at once would have.
void DrawPendingStatus(Screen& screen) {
    PendingStatus& pending = Pending;
    if (!pending.Waiting)
        return;
    if (pending.EarlierEmptyBar)
        DrawEmptyBar(screen);
    FillBar(screen, pending.EarlierBarCells);
    DrawStatusLine(screen, pending.EarlierLine);
    DrawFigures(screen, pending.Last);
    pending.Waiting = false;
    pending.EarlierEmptyBar = false;
    pending.EarlierBarCells = 0;
    pending.EarlierLine.Code = 0;
}

// A call joins those not drawn yet: the last one's bar goes into what the bar keeps.
void AddToPending(const StatusFigures& figures) {
    PendingStatus& pending = Pending;
    if (pending.Waiting) {
        const StatusFigures& last = pending.Last;
        if (last.BytesDone == 0) {
            pending.EarlierEmptyBar = true;
            pending.EarlierBarCells = last.BarCells;
        } else {
            pending.EarlierBarCells = std::max(pending.EarlierBarCells, last.BarCells);
        }
        if (last.Line.Code != 0)
            pending.EarlierLine = last.Line;
    }
    pending.Last = figures;
    pending.Waiting = true;
}

const StatusFigures& FiguresOf(TransferProtocol& protocol) {
    StatusFigures& figures = Figures;
    figures.Kind = protocol.GetProtocolKind();
    figures.Direction = RecordedDirection;
    figures.Check = protocol.GetCheckKind();
    figures.BlockSize = protocol.GetBlockSize();
    figures.FileSize = protocol.GetFileSize();
    // Asked once: the bytes left and the blocks done are counted from the same figure.
    figures.BytesDone = protocol.GetBytesDone();
    figures.BytesLeft = protocol.BytesLeftAfter(figures.BytesDone);
    figures.BlocksDone = protocol.BlockCountOf(figures.BytesDone);
    figures.EstimatedSeconds = protocol.EstimateSeconds(figures.FileSize);
    figures.ElapsedSeconds = TicksToSeconds(
        std::clamp<std::int32_t>(protocol.GetElapsedTicks(), 0, LargestElapsedTicks));
    figures.SecondsLeft = protocol.EstimateSeconds(figures.BytesLeft);
    const double fraction = figures.FileSize != 0 ? 1.0 - static_cast<double>(figures.BytesLeft) /
                                                              static_cast<double>(figures.FileSize)
                                                  : 0.0;
    figures.BarCells = BarCellsOf(FilledBarWidth, fraction);
    TakeErrorText(figures.Line, LastError);
    const std::string& path = protocol.GetFilePath();
    if (path != FiguresPath || figures.NameLength == 0) {
        FiguresPath = path;
        const std::string name = protocol.GetFileName();
        figures.NameLength =
            static_cast<std::uint8_t>(name.copy(figures.Name, sizeof figures.Name));
    }
    return figures;
}

} // namespace

std::string WithoutControlBytes(std::string_view text) {
    std::string safe(text);
    for (char& c : safe) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = '?';
    }
    return safe;
}

void RecordDirection(bool sending) {
    RecordedDirection = sending ? Upload : Download;
}

void ShowTransferStatus(TransferProtocol& protocol, bool starting, bool ending) {
    const StatusFigures& figures = FiguresOf(protocol);
    LastCps = protocol.GetElapsedTicks() > 0
                  ? (static_cast<double>(figures.BytesDone) - protocol.GetStartOffset()) /
                        (protocol.GetElapsedTicks() / TicksPerSecond)
                  : 0.0;

    // A block's call is drawn only when the screen shows it: at its next render, or when
    // anything reads or changes the screen first. The first and the last call of a transfer
    // are drawn at once.
    Screen& screen = TheScreen();
    if (Pending.Waiting && !SameProtocolRow(Pending.Last, figures))
        screen.DrawDeferred();
    AddToPending(figures);
    screen.Defer(DrawPendingStatus);
    if (starting || ending)
        screen.DrawDeferred();
    screen.RenderIfDue();
}

void ShowStatusLine() {
    if (LastError == 0)
        return;
    WriteRow(TheScreen(), 4, true, "Status: ");
    TheScreen().Write(ErrorText(LastError));
}

void DrawProgressBar(std::uint8_t width, double fraction) {
    FillBar(TheScreen(), BarCellsOf(width, fraction));
}

} // namespace tvx
