// The port's set-up around the transfer, the user-abort check and the port error handler.
#include "driver/port_run.h"

#include <csignal>
#include <string>

#include "driver/error_screens.h"
#include "driver/transfer_driver.h"
#include "driver/transfer_settings.h"
#include "platform/console/console.h"
#include "platform/console/keyboard.h"
#include "platform/exit_chain.h"
#include "port/port_options.h"
#include "port/port_registry.h"

namespace tvx {

namespace {

constexpr std::uint8_t NoCarrierError = 45;
constexpr std::uint16_t StandardClearMask = 0x0030;
constexpr std::uint8_t EscKey = 27;

void RunExitProcedure();
thread_local constinit ExitLink RunExitLink{RunExitProcedure};

// Leaves the chain as it was, so that the port registry's clean-up still runs.
void RunExitProcedure() {
    RunExitLink.Unlink();
}

SerialPort* OpenPort(const TransferSettingsRecord& settings) {
    const auto portIndex = static_cast<std::uint8_t>(settings.ComPort - 1);
    if (settings.LineGiven)
        return SerialPort::OpenWithLine(portIndex, static_cast<std::uint32_t>(settings.Baud),
                                        settings.Parity, settings.DataBits, settings.StopBits,
                                        settings.InSize, settings.OutSize, DefaultPortOptions);
    return SerialPort::Open(portIndex, settings.InSize, settings.OutSize);
}

void SetUpPort(SerialPort& port, const TransferSettingsRecord& settings) {
    port.ClearOptions(settings.PortClearMask > 0 ? settings.PortClearMask : StandardClearMask);
    port.SetDtr(settings.RaiseDtr);
    port.SetRts(settings.RaiseRts);
    // Without hardware flow control the transfer still runs.
    port.HandshakeEnable(static_cast<std::uint16_t>((settings.InSize / 10) * 9),
                         static_cast<std::uint16_t>(settings.InSize / 10), settings.HandshakeLines);
    port.InstallAbortCheck(CheckUserAbort);
    port.InstallErrorHandler(ShowPortError);
}

// The one port of the run, for the abort check, which the port calls without arguments.
thread_local constinit SerialPort* RunPort = nullptr;
thread_local constinit bool CarrierLossShown = false;

} // namespace

std::uint8_t IrqVector(std::uint8_t irq) {
    return static_cast<std::uint8_t>(irq < 8 ? 0x08 + irq : 0x70 + (irq - 8));
}

namespace {

// True when the line is gone: no carrier, and nothing left of what came before the hang-up
// (a peer that answers and hangs up at once has still answered).
bool LineGone() {
    return RunPort != nullptr && !RunPort->CarrierPresent() && !RunPort->CharWaiting();
}

void ShowCarrierLoss() {
    // Said once: the engine asks again at every step until it has cancelled.
    if (!CarrierLossShown) {
        CarrierLossShown = true;
        TheScreen().Clear();
        ShowLine("No Carrier....");
    }
}

bool AbortWanted() {
    // A hang-up signal is the caller's line gone; an interrupt or a termination ends the
    // transfer as Esc does, and the program ends with the signal afterwards.
    if (const int signalNumber = StopSignalPending()) {
        if (signalNumber == SIGHUP)
            ShowCarrierLoss();
        return true;
    }
    if (LineGone()) {
        ShowCarrierLoss();
        return true;
    }
    if (!KeyWaiting())
        return false;
    std::uint8_t key = ReadKey();
    if (key == 0)
        key = ReadKey();
    if (key != EscKey)
        return false;
    UserAborted = true;
    return true;
}

} // namespace

bool CheckUserAbort() {
    // Asked between the engine's steps: the engine's own code stays as it was.
    const ErrorCode saved = LastError;
    const bool abort = AbortWanted();
    LastError = saved;
    return abort;
}

void ShowPortError(SerialPort& port, ErrorCode& code) {
    if (port.InProtocol() || code % SoftErrorOffset == 0)
        return;
    ShowText("Error during processing (" + std::to_string(code) + "): " + ErrorText(code));
}

int RunPortAndTransfer() {
    const TransferSettingsRecord& settings = TransferSettings;
    if (settings.Irq < NoIrq)
        PortHardwareHook(IrqVector(settings.Irq), settings.Irq,
                         static_cast<std::uint16_t>(settings.BaseAddress),
                         static_cast<std::uint8_t>(settings.ComPort - 1));
    SerialPort* port = OpenPort(settings);
    if (port == nullptr) {
        ReportPortOpenFailure();
        return 0;
    }
    RunPort = port;
    SetUpPort(*port, settings);
    RunExitLink.Link();
    if (!port->CarrierPresent())
        ReportCommandLineError(NoCarrierError);
    RunTransfer(*port);
    // The last status drawn covered the message: the screen ends as the carrier loss left it.
    if (CarrierLossShown && HasTerminal()) {
        TheScreen().Clear();
        TheScreen().WriteLine("No Carrier....");
    }
    RunPort = nullptr;
    delete port;
    return UserAborted ? 255 : 0;
}

} // namespace tvx
