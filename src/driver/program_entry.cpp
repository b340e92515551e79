// The run sequence: start-up, the usage screen, the command line and the completed settings.
#include "driver/program_entry.h"

#include <cstdlib>

#include "driver/command_line.h"
#include "driver/error_screens.h"
#include "driver/transfer_settings.h"
#include "platform/console.h"
#include "port/device_layer.h"
#include "port/port_registry.h"
#include "support/timers.h"

namespace tvx {

namespace {

constexpr std::uint16_t RtsAndCts = 10;

bool DszLogMissing() {
    const char* log = std::getenv("DSZLOG");
    return log == nullptr || *log == '\0';
}

// The settings the command line leaves open.
void CompleteSettings() {
    if (TransferSettings.DszMode && DszLogMissing())
        ReportCommandLineError(50);
    if (TransferSettings.HandshakeLines == 0)
        TransferSettings.HandshakeLines = RtsAndCts;
    if (TransferSettings.ComPort > 36)
        TransferSettings.ComPort = 1;
}

} // namespace

void StartSubsystems() {
    // The console also puts the stop signals on the exit chain.
    ConsoleStart();
    // Memory requests already yield an empty reference instead of throwing.
    CalibrateWait();
    PortRegistryStart();
    DeviceLayerStart();
}

int RunProgram(std::span<const std::string> arguments) {
    TheScreen().Clear();
    if (arguments.empty() || arguments[0] == "?") {
        ShowUsage();
        return 0;
    }
    ResetSettings();
    ParseCommandLine(arguments);
    CompleteSettings();
    // The port set-up and the transfer follow here.
    return UserAborted ? 255 : 0;
}

} // namespace tvx
