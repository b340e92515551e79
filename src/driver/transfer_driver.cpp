// The transfer driver: which engine, with which options, hooks and timing, and the file list.
#include "driver/transfer_driver.h"

#include <algorithm>
#include <memory>

#include "driver/error_screens.h"
#include "driver/status_display.h"
#include "driver/transfer_log.h"
#include "driver/transfer_settings.h"
#include "platform/files/dos_files.h"
#include "support/memory.h"
#include "xymodem/xmodem_engine.h"
#include "xymodem/ymodem_engine.h"
#include "zmodem/zmodem_engine.h"

namespace tvx {

namespace {

constexpr std::uint8_t ProtocolSetupFailed = 42;
constexpr std::uint8_t DestinationRefused = 26;
constexpr std::uint8_t FileListRefused = 43;
constexpr std::uint8_t DszFileListRefused = 48;
constexpr std::uint16_t ListCapacity = 500;
constexpr std::size_t LongestListLine = 255;
constexpr std::uint8_t ReplyWaitTicks = 91;
constexpr std::uint8_t RelaxedReplyWaitTicks = 182;
constexpr std::uint8_t ProtectExisting = 7;

TransferProtocol* BuildXmodem(SerialPort& port, const TransferSettingsRecord& settings) {
    auto* engine = NewChecked<XmodemEngine>(port, settings.Protocol == 2, settings.Protocol == 3);
    if (engine == nullptr) {
        LastError = NoMemory;
        return nullptr;
    }
    engine->SetReceiveName(settings.FileNames.empty() ? std::string() : settings.FileNames.front());
    if (settings.Relaxed)
        engine->SetReplyWait(RelaxedReplyWaitTicks);
    return engine;
}

TransferProtocol* BuildYmodem(SerialPort& port, const TransferSettingsRecord& settings) {
    YmodemEngine* engine = YmodemEngine::Create(port, settings.Use1K, settings.Protocol == 5);
    if (engine != nullptr)
        engine->SetReplyWait(settings.Relaxed ? RelaxedReplyWaitTicks : ReplyWaitTicks);
    return engine;
}

TransferProtocol* BuildZmodem(SerialPort& port, const TransferSettingsRecord& settings) {
    ZmodemEngine* engine =
        ZmodemEngine::Create(port, settings.ZmodemBigBlocks ? ZmodemBigBuffers : 0);
    if (engine == nullptr)
        return nullptr;
    const std::uint8_t option =
        settings.ZmodemOption == NoByteSetting ? ProtectExisting : settings.ZmodemOption;
    engine->SetFileManagement(settings.ZmodemOverride, settings.ZmodemSkipNoLocal, option);
    engine->SetRecover(settings.ZmodemRecover);
    engine->SetBigBlocks(settings.ZmodemBigBlocks);
    return engine;
}

// Every engine starts with "DHW=" ticks (10 s by default) between its start attempts and
// "DHR=" attempts (10): Zmodem's own minute a wait would keep a user waiting eleven minutes
// for a receiver that never answers. 0 keeps the engine's own value.
void ApplyStartTiming(TransferProtocol& engine, const TransferSettingsRecord& settings) {
    engine.SetStartTiming(
        settings.DefaultStartWait,
        static_cast<std::uint8_t>(std::min<std::uint16_t>(settings.DefaultStartRetries, 255)));
}

// The list file's text, or false when it cannot be opened or read.
bool ReadListFile(const std::string& path, std::string& text) {
    FileHandle file = NoFileHandle;
    if (DosOpen(path, OpenMode::Read, file) != NoError)
        return false;
    char chunk[4096];
    bool ok = true;
    for (;;) {
        std::uint32_t got = 0;
        if (DosRead(file, chunk, sizeof chunk, got) != NoError) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
        text.append(chunk, got);
    }
    DosClose(file);
    return ok;
}

// The names to send, or the one name to receive under; raises 43 (48 in DSZ mode) for a list
// file that cannot be read.
std::vector<std::string> TransferNames(const TransferSettingsRecord& settings) {
    if (!settings.UseFileList)
        return settings.FileNames;
    std::string text;
    if (!ReadListFile(settings.ListFile, text))
        ReportCommandLineError(settings.DszMode ? DszFileListRefused : FileListRefused);
    return ListFileEntries(text);
}

// The name list of one run, given back however the run ends.
struct OwnedNameList {
    NameList List;
    OwnedNameList() { CreateNameList(List, ListCapacity); }
    ~OwnedNameList() { ReleaseNameList(List, ListCapacity); }
    OwnedNameList(const OwnedNameList&) = delete;
    OwnedNameList& operator=(const OwnedNameList&) = delete;
};

} // namespace

std::vector<std::string> ListFileEntries(std::string_view text) {
    std::vector<std::string> entries;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        entries.emplace_back(line.substr(0, LongestListLine));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return entries;
}

TransferProtocol* BuildEngine(SerialPort& port) {
    const TransferSettingsRecord& settings = TransferSettings;
    LastError = 0;
    TransferProtocol* engine = nullptr;
    switch (settings.Protocol) {
    case 0:
    case 1:
    case 2:
    case 3:
        engine = BuildXmodem(port, settings);
        break;
    case 4:
    case 5:
        engine = BuildYmodem(port, settings);
        break;
    case 6:
        engine = BuildZmodem(port, settings);
        break;
    default:
        return nullptr;
    }
    if (engine == nullptr)
        return nullptr;

    if (settings.ProtocolOptions > 0)
        engine->AddOptions(settings.ProtocolOptions);
    RecordDirection(settings.Sending);
    engine->SetStatusHook(ShowTransferStatus);
    engine->SetExistingFileAction(settings.ExistingAction);
    engine->TransmitWait = settings.TransmitWaitTicks;
    engine->StatusPeriod = settings.StatusPeriodTicks;
    if (settings.ReceiveDelay != 9)
        ReceiveStartDelay = settings.ReceiveDelay;
    // A directory too long to hold a file is refused, never cut to another one.
    if (!settings.DestinationDir.empty() && !engine->SetTargetDir(settings.DestinationDir)) {
        delete engine;
        ReportCommandLineError(DestinationRefused);
    }
    if (settings.ZoneHours > 0)
        TimeZoneHours = settings.ZoneHours;
    if (settings.BlockFill < NoByteSetting)
        BlockFillChar = settings.BlockFill;
    // Also without a log: the hook deletes the partial file of a failed receive, and a received
    // file may never land on the log.
    engine->SetLogHook(WriteLogRecord);
    engine->SetAcceptHook(AcceptTarget);
    ApplyStartTiming(*engine, settings);
    if (settings.Overhead < NoWordSetting)
        engine->SetEfficiency(settings.Overhead, settings.Turnaround);
    if (settings.ActualBps < NoRate)
        engine->SetLineRate(settings.ActualBps);
    return engine;
}

void RunTransfer(SerialPort& port) {
    // Read once, up front: the settings stay as they are for the whole run.
    const bool sending = TransferSettings.Sending;
    std::unique_ptr<TransferProtocol> engine(BuildEngine(port));
    if (engine == nullptr)
        ReportCommandLineError(ProtocolSetupFailed);
    const std::vector<std::string> names = TransferNames(TransferSettings);
    OwnedNameList list;
    for (const std::string& name : names) {
        AppendName(list.List, name);
        // A name that does not fit is left out, and said so; the rest still go.
        if (LastError != 0)
            port.ReportError(LastError);
    }
    engine->SetNameList(&list.List);
    engine->SetNextFileHook(NextFromList);
    if (sending)
        engine->RunSend();
    else
        engine->RunReceive();
    // The outcome outlives the clean-up.
    const ErrorCode outcome = LastError;
    engine.reset();
    LastError = outcome;
}

} // namespace tvx
