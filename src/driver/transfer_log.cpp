// The transfer log: the caller's record of how every file ended.
#include "driver/transfer_log.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "driver/status_display.h"
#include "driver/transfer_settings.h"
#include "platform/files/dos_files.h"
#include "port/device_layer.h"

namespace tvx {

namespace {

std::string_view EventText(LogEvent event) {
    switch (event) {
    case LogReceiveStart:
    case LogSendStart:
        return {};
    case LogReceiveOk:
        return " receive ";
    case LogReceiveFailed:
        return " receive aborted ";
    case LogReceiveSkipped:
        return " receive skipped ";
    case LogSendOk:
        return " transmit ";
    case LogSendFailed:
        return " transmit aborted ";
    case LogSendSkipped:
        return " transmit skipped ";
    }
    return {};
}

// `number` and `suffix` right-justified in `width`. When the whole text is too long its end is
// cut, but never into the digits: a number too long for the field widens it instead, suffix
// and all, so that no reader takes a cut number for the true one.
std::string Field(std::int64_t number, std::string_view suffix, std::size_t width) {
    const std::string digits = std::to_string(number);
    std::string text = digits + std::string(suffix);
    if (digits.size() > width)
        return text;
    if (text.size() > width)
        return text.substr(0, width);
    return std::string(width - text.size(), ' ') + text;
}

// LastCps to the nearest whole number; a value no line could show counts as 0.
std::int64_t RoundedCps() {
    constexpr double Largest = 1e15;
    if (!std::isfinite(LastCps) || std::fabs(LastCps) > Largest)
        return 0;
    return std::llround(LastCps);
}

std::uint32_t LineRate(const TransferProtocol& protocol) {
    const PortState* state = protocol.GetPort().StateRecord();
    return state != nullptr ? state->Baud : 0;
}

std::string PlainRecord(const TransferProtocol& protocol, LogEvent event) {
    const std::uint8_t kind = protocol.GetProtocolKind();
    const std::string_view name =
        kind < ProtocolNames.size() ? ProtocolNames[kind] : std::string_view();
    return std::string(name) + std::string(EventText(event)) +
           WithoutControlBytes(protocol.GetFilePath());
}

// Empty when there is no log.
std::string LogName() {
    if (!TransferSettings.DszMode)
        return TransferSettings.LogNameGiven ? TransferSettings.LogName : std::string();
    const char* name = std::getenv("DSZLOG");
    return name != nullptr ? std::string(name) : std::string();
}

// A line that does not reach the disk whole (a full disk) is taken back, so the log keeps
// only complete lines; the transfer goes on without it.
void AppendLine(FileHandle handle, const std::string& text) {
    const std::string line = text + "\r\n";
    std::uint32_t written = 0;
    const DosError error =
        DosWrite(handle, line.data(), static_cast<std::uint32_t>(line.size()), written);
    std::int32_t length = 0;
    if ((error != NoError || written != line.size()) && written > 0 &&
        DosFileLength(handle, length) == NoError && length >= static_cast<std::int32_t>(written) &&
        DosSeek(handle, length - static_cast<std::int32_t>(written)) == NoError)
        DosTruncate(handle);
}

bool EndsAFile(LogEvent event) {
    return event != LogReceiveStart && event != LogSendStart;
}

} // namespace

std::string DszRecord(TransferProtocol& protocol) {
    std::string record = "Z";
    record += Field(protocol.GetFileSize(), "", 7);
    record += ' ';
    record += Field(LineRate(protocol), " bps ", 10);
    record += Field(RoundedCps(), " cps", 10);
    record += Field(protocol.GetTotalErrors(), " errors", 11);
    record += "     0 ";
    record += Field(protocol.GetBlockSize(), "", 5);
    record += ' ';
    record += WithoutControlBytes(protocol.GetFilePath());
    return record;
}

void WriteLogRecord(TransferProtocol& protocol, LogEvent event) {
    // Each file's claim to its target ends with the file, logged or not.
    const bool targetCreated = protocol.TargetCreated;
    if (EndsAFile(event))
        protocol.TargetCreated = false;

    // Opened for appending, so that several programs sharing the log (the nodes of a bulletin
    // board) each add whole lines, every line in one write.
    FileHandle handle = NoFileHandle;
    const std::string name = LogName();
    if (!name.empty() && DosAppend(name, handle) == NoError) {
        if (TransferSettings.DszMode && (event == LogReceiveOk || event == LogSendOk))
            AppendLine(handle, DszRecord(protocol));
        else if (EndsAFile(event))
            AppendLine(handle, PlainRecord(protocol, event));
        DosClose(handle);
    }
    // Only a partial file this receive made goes, log or no log: a file it refused to replace
    // is the user's.
    if (event == LogReceiveFailed && protocol.GetProtocolKind() != ProtocolKinds::Zmodem && targetCreated)
        DosDelete(protocol.GetFilePath());
}

bool AcceptTarget(TransferProtocol& protocol) {
    const std::string name = LogName();
    return name.empty() || !DosSameFile(protocol.GetFilePath(), name);
}

} // namespace tvx
