// The device layer: each port operation as requests to the board's INT 14h driver.
#pragma once

#include <cstdint>
#include <optional>

#include "support/errors.h"

namespace tvx {

class SerialPort;
struct PortState;

// Called with the port that installed it and a copy of the code being
// reported (the reporter has already put the code in LastError). Plain
// procedures, as the program installs: no state of their own, nothing to
// allocate or free.
using ErrorHandler = void (*)(SerialPort& port, ErrorCode& code);
using AbortCheck = bool (*)();
// The device layer's close, kept in each state for the registry's exit procedure.
using CloseRoutineProcedure = void (*)(PortState*& state);

// One per open port, from a successful open until close; held in one slot
// of OpenPorts all that time.
struct PortState {
    std::uint16_t Options = 0;
    // 65535 when the driver does not report the size.
    std::uint16_t InSize = 0;
    std::uint16_t OutSize = 0;
    // As last set or read from the driver; 0 until then.
    std::uint32_t Baud = 0;
    // Passed in DX with every request: the COM number minus 1.
    std::uint8_t PortIndex = 0;
    // 1 to 32.
    std::uint8_t SlotIndex = 0;
    // AL and AH of the last request that returned them.
    std::uint8_t ModemStatusByte = 0;
    // Bit 0 DTR, bit 1 RTS, as last set.
    std::uint8_t ModemLinesByte = 0;
    std::uint8_t LineStatusByte = 0;
    // Never changed from 0 by this layer.
    std::uint8_t AuxStatusByte = 0;
    bool XonXoffOn = false;
    // 0 none, 1 odd, 2 even.
    std::uint8_t Parity = 0;
    std::uint8_t DataBits = 0;
    std::uint8_t StopBits = 0;
    bool HandshakeOn = false;
    // Set by the protocol layer while a transfer runs.
    bool InProtocol = false;
    CloseRoutineProcedure CloseRoutine = nullptr;
    tvx::ErrorHandler ErrorHandler = nullptr;
    // The port object passed to the handler. The port object sets it when it
    // opens, so that a close from the exit chain can tell it its state is gone.
    SerialPort* HandlerPort = nullptr;
    // Empty answers false.
    tvx::AbortCheck AbortCheck = nullptr;
};

// The speed code (CL of functions 04h and 0Ch) of a rate, chosen by the
// rate's tenth; none for a rate whose tenth is not in the table.
std::optional<std::uint8_t> SpeedCodeOf(std::uint32_t baud);
// The rate of a speed code; none for a code not in the table.
std::optional<std::uint32_t> BaudOfSpeedCode(std::uint8_t code);

// Start-up, right after the registry's: replaces PortHardwareHook with one
// that does nothing, since the board's driver knows its hardware.
void DeviceLayerStart();

// Open: on success `state` refers to the new record and LastError is 0; on
// failure `state` is empty, nothing is allocated or held, and the code is in
// LastError (8900, 2960, 8, 2900). The sizes are not used: the driver reports
// its own.
void DeviceOpen(PortState*& state, std::uint8_t portIndex, std::uint16_t inSize,
                std::uint16_t outSize);
// Open, set the line, take the options (0x4000: the driver's flow control
// off). A line that cannot be set closes the port again, keeping the code.
void DeviceOpenWithLine(PortState*& state, std::uint8_t portIndex, std::uint32_t baud,
                        std::uint8_t parity, std::uint8_t dataBits, std::uint8_t stopBits,
                        std::uint16_t inSize, std::uint16_t outSize, std::uint16_t options);
// LastError := 0; empties the slot, tells the record's port object its state
// is gone, frees the record, empties the reference. No driver request: the
// driver keeps the line as it was.
void DeviceClose(PortState*& state);

// The port's error reporter: LastError := code; an installed handler sees the
// code, and while a transfer runs a soft code is then reduced to its base.
void ReportPortError(PortState& state, ErrorCode code);

// One routine per port operation, each issuing the requests of that operation.
void DeviceSetLineParams(PortState& state, std::uint32_t baud, std::uint8_t parity,
                         std::uint8_t dataBits, std::uint8_t stopBits);
// Reads the line format from the driver (function 0Ch) into the record.
void DeviceGetLineParams(PortState& state);
void DeviceSetModemLines(PortState& state, bool dtr, bool rts);
void DeviceGetModemLines(PortState& state, bool& dtr, bool& rts);
void DeviceReadChar(PortState& state, std::uint8_t& c);
void DeviceLookAhead(PortState& state, std::uint8_t& c, std::uint16_t index);
void DeviceWriteChar(PortState& state, std::uint8_t c);
// What DeviceWriteChar does for each byte in turn, in as few driver calls as
// the driver allows; `count` is how many were written.
void DeviceWriteBlock(PortState& state, const std::uint8_t* data, std::uint16_t length,
                      std::uint16_t& count);
// Received bytes without a line error, copied without taking them; 0 when
// the driver cannot look ahead in bulk.
std::uint16_t DevicePeekBlock(PortState& state, std::uint8_t* data, std::uint16_t length);
void DeviceDiscard(PortState& state, std::uint16_t count);
// The driver's waits outside its requests, by port index: a port object
// keeps waiting on its line after the exit chain has closed its state.
void DeviceWaitForLine(std::uint8_t portIndex, std::uint32_t milliseconds);
void DeviceWaitForOutput(std::uint8_t portIndex, std::uint32_t milliseconds);
bool DeviceCharWaiting(PortState& state);
bool DeviceTransmitterEmpty(PortState& state);
void DeviceSendLineBreak(PortState& state);
void DevicePurgeInput(PortState& state);
void DevicePurgeOutput(PortState& state);
std::uint16_t DeviceInputCount(PortState& state);
std::uint16_t DeviceOutputFree(PortState& state);
void DeviceXonXoffEnable(PortState& state, std::uint16_t fullMark, std::uint16_t resumeMark);
void DeviceXonXoffDisable(PortState& state);
void DeviceCommand17(PortState& state);
void DeviceSetXonXoffChars(PortState& state, std::uint8_t xon, std::uint8_t xoff);
void DeviceHandshakeEnable(PortState& state, std::uint16_t fullMark, std::uint16_t resumeMark,
                           std::uint16_t lines);
void DeviceHandshakeDisable(PortState& state);
std::uint8_t DeviceModemStatus(PortState& state, std::uint8_t keepMask);
std::uint8_t DeviceLineStatus(PortState& state);

} // namespace tvx
