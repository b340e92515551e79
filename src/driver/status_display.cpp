// The status screen of a running transfer, redrawn whole from the engine's readers.
#include "driver/status_display.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>

#include "platform/console.h"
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
// The most ticks the seconds conversion takes without overflowing.
constexpr std::int32_t LargestElapsedTicks = std::numeric_limits<std::int32_t>::max() / 92 - 9;

std::string Decimal(std::int64_t number) {
    return std::to_string(number);
}

std::string BlankIfZero(std::int64_t number) {
    return number == 0 ? std::string() : Decimal(number);
}

// Minutes and seconds as "m:ss" in a field of five, "0"-filled, cut to its first five.
std::string MinutesSeconds(std::int32_t seconds) {
    seconds = std::max(seconds, 0);
    const std::int32_t rest = seconds % 60;
    std::string text = Decimal(seconds / 60) + ":" + (rest < 10 ? "0" : "") + Decimal(rest);
    return PadLeft(text, 5, '0');
}

std::string_view ProtocolName(std::uint8_t kind) {
    return kind < ProtocolNames.size() ? ProtocolNames[kind] : std::string_view();
}

std::string_view CheckKindName(BlockCheck check) {
    return check < CheckKindNames.size() ? CheckKindNames[check] : CheckKindNames[NoCheck];
}

// The name part in upper case, blank-filled to twelve; a longer one whole.
std::string ShownFileName(const TransferProtocol& protocol) {
    std::string name = WithoutControlBytes(UpperCased(protocol.GetFileName()));
    if (name.size() < NameWidth)
        name.append(NameWidth - name.size(), ' ');
    return name;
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
    screen.Write(std::string(BarLength, LightShade));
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

    // Not cleared: the nine-character check names overwrite one another exactly.
    WriteRow(5, false,
             std::string("Active Protocol: ") + std::string(ProtocolName(kind)) + " " +
                 std::string(DirectionNames[RecordedDirection == Upload ? 0 : 1]) + " " +
                 std::string(CheckKindName(check)));
    WriteRow(1, true, ShownFileName(protocol));
    WriteRow(2, true,
             "Byte Guage: " + BlankIfZero(fileSize) + " / " + Decimal(bytesDone) + " / " +
                 BlankIfZero(bytesLeft));

    // Counted in 32 bits, so that a long file shows its true block counts.
    const std::int64_t totalBlocks = fileSize == 0 || blockSize == 0 ? 0 : fileSize / blockSize + 1;
    const std::int32_t elapsedSeconds =
        TicksToSeconds(std::clamp<std::int32_t>(elapsed, 0, LargestElapsedTicks));
    WriteRow(7, true,
             "Time Guage: " + MinutesSeconds(protocol.EstimateSeconds(fileSize)) + " / " +
                 MinutesSeconds(elapsedSeconds) + " / " +
                 MinutesSeconds(protocol.EstimateSeconds(bytesLeft)));

    const std::int64_t blocksLeft = blockSize == 0 ? 0 : (bytesLeft + blockSize - 1) / blockSize;
    WriteRow(6, true,
             "Block Guage: " + Decimal(blockSize) + " / " + BlankIfZero(totalBlocks) + " / " +
                 Decimal(blocksDone) + " / " + BlankIfZero(blocksLeft));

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
    WriteRow(4, true, "Status: " + ErrorText(LastError));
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
    screen.Write(std::string(static_cast<std::size_t>(count), DarkShade));
}

} // namespace tvx
