// The status screen of a running transfer, redrawn whole from the engine's readers.
#include "driver/status_display.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>

#include "platform/console/console.h"
#include "support/errors.h"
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

// A row is built in one buffer that keeps its room from call to call: the display is
// redrawn after every block, so drawing it must not allocate.
class RowText {
  public:
    static RowText& Fresh() {
        thread_local RowText row;
        row.text_.clear();
        return row;
    }

    RowText& Add(std::string_view part) {
        text_.append(part);
        return *this;
    }
    RowText& Decimal(std::int64_t number) {
        char digits[24];
        text_.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
        return *this;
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
        if (length < TimeWidth)
            text_.append(TimeWidth - length, '0');
        text_.append(digits, std::min(length, TimeWidth));
        return *this;
    }
    // The name part in upper case, control bytes shown as "?", blank-filled to twelve; a
    // longer one whole.
    RowText& FileName(std::string_view name) {
        for (char c : name) {
            const auto byte = static_cast<std::uint8_t>(c);
            text_.push_back(byte < 0x20 || byte == 0x7F ? '?'
                            : c >= 'a' && c <= 'z'      ? static_cast<char>(c - 'a' + 'A')
                                                        : c);
        }
        if (name.size() < NameWidth)
            text_.append(NameWidth - name.size(), ' ');
        return *this;
    }
    std::string_view Text() const { return text_; }

  private:
    static constexpr std::size_t TimeWidth = 5;
    std::string text_;
};

std::string_view ProtocolName(std::uint8_t kind) {
    return kind < ProtocolNames.size() ? ProtocolNames[kind] : std::string_view();
}

std::string_view CheckKindName(BlockCheck check) {
    return check < CheckKindNames.size() ? CheckKindNames[check] : CheckKindNames[NoCheck];
}

void WriteRow(int row, bool clear, std::string_view text) {
    Screen& screen = TheScreen();
    screen.GotoXY(1, row);
    if (clear)
        screen.ClearToEndOfLine();
    screen.Write(text);
}

void DrawEmptyBar() {
    Screen& screen = TheScreen();
    screen.GotoXY(BarColumn, 3);
    screen.ClearToEndOfLine();
    screen.Write(std::string_view(EmptyBar.data(), EmptyBar.size()));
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

void ShowTransferStatus(TransferProtocol& protocol, bool /*starting*/, bool /*ending*/) {
    const std::int64_t blockSize = protocol.GetBlockSize();
    const std::int32_t fileSize = protocol.GetFileSize();
    const std::int32_t bytesLeft = protocol.GetBytesLeft();
    const std::int32_t bytesDone = protocol.GetBytesDone();
    const std::uint8_t kind = protocol.GetProtocolKind();
    const std::int32_t elapsed = protocol.GetElapsedTicks();
    const std::uint16_t blocksDone = protocol.GetBlockCount();
    const BlockCheck check = protocol.GetCheckKind();
    const ScreenUpdate update(TheScreen());

    // Not cleared: the nine-character check names overwrite one another exactly.
    WriteRow(5, false,
             RowText::Fresh()
                 .Add("Active Protocol: ")
                 .Add(ProtocolName(kind))
                 .Add(" ")
                 .Add(DirectionNames[RecordedDirection == Upload ? 0 : 1])
                 .Add(" ")
                 .Add(CheckKindName(check))
                 .Text());
    WriteRow(1, true, RowText::Fresh().FileName(protocol.GetFileName()).Text());
    WriteRow(2, true,
             RowText::Fresh()
                 .Add("Byte Guage: ")
                 .BlankIfZero(fileSize)
                 .Add(" / ")
                 .Decimal(bytesDone)
                 .Add(" / ")
                 .BlankIfZero(bytesLeft)
                 .Text());

    // Counted in 32 bits, so that a long file shows its true block counts.
    const std::int64_t totalBlocks = fileSize == 0 || blockSize == 0 ? 0 : fileSize / blockSize + 1;
    const std::int32_t elapsedSeconds =
        TicksToSeconds(std::clamp<std::int32_t>(elapsed, 0, LargestElapsedTicks));
    WriteRow(7, true,
             RowText::Fresh()
                 .Add("Time Guage: ")
                 .MinutesSeconds(protocol.EstimateSeconds(fileSize))
                 .Add(" / ")
                 .MinutesSeconds(elapsedSeconds)
                 .Add(" / ")
                 .MinutesSeconds(protocol.EstimateSeconds(bytesLeft))
                 .Text());

    const std::int64_t blocksLeft = blockSize == 0 ? 0 : (bytesLeft + blockSize - 1) / blockSize;
    WriteRow(6, true,
             RowText::Fresh()
                 .Add("Block Guage: ")
                 .Decimal(blockSize)
                 .Add(" / ")
                 .BlankIfZero(totalBlocks)
                 .Add(" / ")
                 .Decimal(blocksDone)
                 .Add(" / ")
                 .BlankIfZero(blocksLeft)
                 .Text());

    if (bytesDone == 0)
        DrawEmptyBar();
    const double fraction =
        fileSize != 0 ? 1.0 - static_cast<double>(bytesLeft) / static_cast<double>(fileSize) : 0.0;
    DrawProgressBar(FilledBarWidth, fraction);
    ShowStatusLine();

    LastCps = elapsed > 0 ? (static_cast<double>(bytesDone) - protocol.GetStartOffset()) /
                                (elapsed / TicksPerSecond)
                          : 0.0;
}

void ShowStatusLine() {
    if (LastError == 0)
        return;
    WriteRow(4, true, RowText::Fresh().Add("Status: ").Add(ErrorText(LastError)).Text());
}

void DrawProgressBar(std::uint8_t width, double fraction) {
    if (width == 0)
        return;
    // A fraction outside 0 to 1 (more left than the file holds) fills nothing or everything.
    fraction = std::clamp(fraction, 0.0, 1.0);
    const auto filled = static_cast<int>(fraction * 100 / (100.0 / width));
    const int count = std::min<int>(filled, width);
    if (count <= 0)
        return;
    Screen& screen = TheScreen();
    screen.GotoXY(BarColumn, 3);
    screen.Write(std::string_view(FullBar.data(), static_cast<std::size_t>(count)));
}

} // namespace tvx
