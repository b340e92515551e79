// The run sequence: start-up, the usage screen, the command line, the settings and the run.
#include "driver/program_entry.h"

#include <cstdlib>

#include "driver/command_line.h"
#include "driver/error_screens.h"
#include "driver/port_run.h"
#include "driver/transfer_settings.h"
#include "platform/console/console.h"
#include "platform/line/host_int14_driver.h"
#include "platform/line/int14.h"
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
    // The board driver: every COM port's line as TVX_COM<n> names it. It lives
    // to the end of the process; its own exit procedure shuts the lines down.
    static HostInt14Driver boardDriver;
    InstalledInt14Driver = &boardDriver;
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
    return RunPortAndTransfer();
}

} // namespace tvx
