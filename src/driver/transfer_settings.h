// Every run setting, filled once from the command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvx {

// Sentinels for a value not given; users test for them before applying one.
inline constexpr std::uint8_t NoProtocol = 255;
inline constexpr std::uint8_t NoComPort = 37;
inline constexpr std::uint8_t NoIrq = 16;
inline constexpr std::int32_t NoRate = 115201;
inline constexpr std::uint8_t NoByteSetting = 255;
inline constexpr std::uint16_t NoWordSetting = 255;

struct TransferSettingsRecord {
    std::uint8_t Protocol = NoProtocol; // the ProtocolNames index: 0 Xmodem ... 6 Zmodem
    bool Sending = false;
    bool Relaxed = false;
    bool Use1K = true;
    bool DszMode = false;
    bool UseFileList = false;
    // Each bare name and "FNM=" value, in order: the files to send, or (the first) the name an
    // Xmodem receive stores under.
    std::vector<std::string> FileNames;
    // The list file named by "@FL=" or, in DSZ mode, "@".
    std::string ListFile;
    std::string DestinationDir;
    std::string LogName = "TVX.LOG";
    bool LogNameGiven = false;
    std::uint8_t ComPort = NoComPort;
    std::uint8_t Irq = NoIrq;
    std::int32_t BaseAddress = 0;
    std::int32_t Baud = NoRate;
    std::uint8_t Parity = 0; // 0 None, 1 Odd, 2 Even, 3 Mark, 4 Space
    std::uint8_t DataBits = 8;
    std::uint8_t StopBits = 1;
    bool LineGiven = false;
    std::uint16_t InSize = 4096;
    std::uint16_t OutSize = 4096;
    std::uint16_t HandshakeLines = 0;
    std::uint16_t PortClearMask = 0;
    bool RaiseDtr = true;
    bool RaiseRts = true;
    std::uint16_t ProtocolOptions = 0;
    std::uint16_t DefaultStartWait = 182;
    std::uint16_t DefaultStartRetries = 10;
    std::uint16_t TransmitWaitTicks = 1092;
    std::uint16_t StatusPeriodTicks = 91;
    std::uint8_t BlockFill = NoByteSetting;
    std::uint8_t ZoneHours = 0;
    std::uint8_t ReceiveDelay = 9;
    std::uint16_t Overhead = NoWordSetting;
    std::uint16_t Turnaround = 255;
    std::int32_t ActualBps = NoRate;
    std::uint8_t ExistingAction = 1; // 0 fail, 1 rename, 2 overwrite
    std::uint8_t ZmodemOption = NoByteSetting;
    bool ZmodemOverride = false;
    bool ZmodemSkipNoLocal = false;
    bool ZmodemRecover = false;
    bool ZmodemBigBlocks = false;

    bool operator==(const TransferSettingsRecord&) const = default;
};

// The run's settings, one per side of a test transfer like every program-wide value.
extern thread_local TransferSettingsRecord TransferSettings;
// Set when the user pressed Esc during the transfer; decides the exit code.
extern thread_local constinit bool UserAborted;

void ResetSettings();

} // namespace tvx
