// The device layer: each port operation as requests to the board's INT 14h driver.
#include "port/device_layer.h"

#include <array>

#include "platform/line/int14.h"
#include "port/port_options.h"
#include "port/port_registry.h"
#include "port/serial_port.h"
#include "support/memory.h"

namespace tvx {

namespace {

// Carries out port operations by filling a register record, handing it to the installed INT 14h
// driver and reading the reply from the same record; block transfers, discards and waits call the
// driver's own methods instead. DeviceOpen creates the PortState that the later operations need,
// and DeviceClose destroys it. Between calls that record keeps the latest status bytes and the
// line and flow settings. Failures after opening go through ReportPortError, which sets LastError
// and may run the port's handler, while DeviceOpen sets LastError directly because no record
// exists yet for a handler.
constexpr std::uint16_t SizeNotReported = 65535;
using LineBits = Int14LineStatus;

// Tenth is the baud rate divided by ten, so 115200 is held as 11520 with code 12.
struct SpeedCode {
    std::uint32_t Tenth;
    std::uint8_t Code;
};

constexpr std::array<SpeedCode, 10> SpeedCodes{{
    {30, 2},
    {60, 3},
    {120, 4},
    {240, 5},
    {480, 6},
    {960, 7},
    {1920, 8},
    {3840, 9},
    {5760, 10},
    {11520, 12},
}};

// A request for `function` on the port: everything else zero.
Int14Registers Request(Int14Function function, std::uint8_t portIndex) {
    Int14Registers registers;
    registers.SetFunction(function);
    registers.SetDX(portIndex);
    return registers;
}

// No driver installed is a driver that serves no port: the registers come
// back as they went, so an open finds CX unchanged.
void Issue(Int14Registers& registers) {
    if (InstalledInt14Driver != nullptr)
        InstalledInt14Driver->Call(registers);
}

Int14Registers Issue(Int14Function function, const PortState& state) {
    Int14Registers registers = Request(function, state.PortIndex);
    Issue(registers);
    return registers;
}

// Reads AH as line status and AL as modem status. Callers that test AH for a refusal do so before
// storing, since a refusal code is not a status.
void StoreStatus(PortState& state, const Int14Registers& registers) {
    state.LineStatusByte = registers.AH;
    state.ModemStatusByte = registers.AL;
}

// The abort check a new record starts with, so that AbortCheck is set from the moment of opening.
bool NeverAbort() {
    return false;
}

void IgnoreHardware(std::uint8_t, std::uint8_t, std::uint16_t, std::uint8_t) {}

// The buffer size function 1Bh reports, or SizeNotReported.
std::uint16_t BufferSize(std::uint8_t portIndex, std::uint8_t which, std::uint16_t current) {
    // `which` 0 asks for the output buffer and 1 for the input buffer. A refusal shows in DH here,
    // not AH, and then the caller's current value is returned unchanged.
    Int14Registers registers = Request(Int14Function::BufferSize, portIndex);
    registers.AL = which;
    registers.SetBX(0);
    Issue(registers);
    return registers.DH == Int14Refused ? current : registers.BX();
}

// Both flow-control kinds need ResumeMark < FullMark < both buffer sizes.
bool MarksValid(const PortState& state, std::uint16_t fullMark, std::uint16_t resumeMark) {
    // With an input size of 4096 and an output size of 2048, a full mark of 3000 fails because it
    // must fit under the smaller buffer. A size left at SizeNotReported admits any full mark below
    // 65535.
    return resumeMark < fullMark && fullMark < state.InSize && fullMark < state.OutSize;
}

// Sends the full mark with AL 2, then the resume mark with AL 1. The replies are not examined;
// callers judge success by the flow-control request that follows.
void SendFlowMarks(PortState& state, std::uint16_t fullMark, std::uint16_t resumeMark) {
    Int14Registers full = Request(Int14Function::FlowMarks, state.PortIndex);
    full.AL = 2;
    full.SetBX(fullMark);
    Issue(full);
    Int14Registers resume = Request(Int14Function::FlowMarks, state.PortIndex);
    resume.AL = 1;
    resume.SetBX(resumeMark);
    Issue(resume);
}

// Function 1Eh with BH and BL; true when the driver accepted it.
bool SetFlowControl(PortState& state, std::uint8_t bh, std::uint8_t bl) {
    Int14Registers registers = Request(Int14Function::FlowControl, state.PortIndex);
    registers.BH = bh;
    registers.BL = bl;
    Issue(registers);
    return registers.AH != Int14Refused;
}

// Handshake line bits 0 DTR, 1 RTS, 2 DSR, 3 CTS, at their places in the
// 8250's modem-control and modem-status registers.
std::uint8_t HandshakeLineByte(std::uint16_t lines) {
    // The bits do not keep their positions, so each is mapped by itself: `lines` 0x0A, RTS and
    // CTS, becomes 0x12.
    std::uint8_t lineByte = 0;
    if (lines & 0x01)
        lineByte |= Int14ModemLines::Dtr;
    if (lines & 0x02)
        lineByte |= Int14ModemLines::Rts;
    if (lines & 0x04)
        lineByte |= Int14ModemLines::Dsr;
    if (lines & 0x08)
        lineByte |= Int14ModemLines::Cts;
    return lineByte;
}

} // namespace

// Integer division drops the last digit, so 9600 to 9609 all find code 7. Zero matches no row,
// which is why DeviceSetLineParams treats baud 0 separately.
std::optional<std::uint8_t> SpeedCodeOf(std::uint32_t baud) {
    for (const SpeedCode& row : SpeedCodes)
        if (row.Tenth == baud / 10)
            return row.Code;
    return std::nullopt;
}

// The inverse of SpeedCodeOf, except that it yields the round rate: code 7 gives 9600. A code
// without a row, such as 11, gives nothing.
std::optional<std::uint32_t> BaudOfSpeedCode(std::uint8_t code) {
    for (const SpeedCode& row : SpeedCodes)
        if (row.Code == code)
            return row.Tenth * 10;
    return std::nullopt;
}

// Points the hook at a function that does nothing, so calling it has no effect under this layer.
void DeviceLayerStart() {
    PortHardwareHook = IgnoreHardware;
}

// The requested buffer sizes are ignored; the record takes the sizes the driver reports. `state`
// is emptied first and assigned last, so after any failure the caller holds null and LastError
// gives the reason.
void DeviceOpen(PortState*& state, std::uint8_t portIndex, std::uint16_t /*inSize*/,
                std::uint16_t /*outSize*/) {
    state = nullptr;
    LastError = 0;

    Int14Registers open = Request(Int14Function::Open, portIndex);
    open.AL = 1;
    open.SetCX(Int14OpenProbe);
    Issue(open);
    // CX still holding the probe value means that no driver answered for this port. This is tested
    // before AH, which says nothing about a refusal when the registers came back untouched.
    if (open.CX() == Int14OpenProbe) {
        LastError = PortNotServed;
        return;
    }
    if (open.AH == Int14Refused) {
        LastError = OpenRefused;
        return;
    }

    PortState* record = NewChecked<PortState>();
    if (record == nullptr) {
        LastError = NoMemory;
        return;
    }
    // The slot table takes the record's pointer, so the record has to exist first. When no slot is
    // free the record has no other owner and is deleted here.
    std::uint8_t slot = TakePortSlot(record);
    if (slot == 0) {
        delete record;
        LastError = NoSlots;
        return;
    }
    record->SlotIndex = slot;
    record->PortIndex = portIndex;
    record->Options = DefaultPortOptions;
    // Provisional sizes: BufferSize hands these back when the driver refuses the query, so the
    // record never carries an unset size.
    record->InSize = SizeNotReported;
    record->OutSize = SizeNotReported;
    record->CloseRoutine = DeviceClose;
    record->AbortCheck = NeverAbort;

    record->OutSize = BufferSize(portIndex, 0, record->OutSize);
    record->InSize = BufferSize(portIndex, 1, record->InSize);
    // AL is bit 15 of the flag word the driver returned for the request
    // before: always 0 on every processor since the 80286.
    Int14Registers finish = Request(Int14Function::Command20, portIndex);
    finish.AL = 0;
    Issue(finish);

    state = record;
}

void DeviceOpenWithLine(PortState*& state, std::uint8_t portIndex, std::uint32_t baud,
                        std::uint8_t parity, std::uint8_t dataBits, std::uint8_t stopBits,
                        std::uint16_t inSize, std::uint16_t outSize, std::uint16_t options) {
    DeviceOpen(state, portIndex, inSize, outSize);
    if (LastError != 0)
        return;
    // The parameters go through the same routine as a later change, so a bad parity or baud is
    // caught there and undoes the open.
    DeviceSetLineParams(*state, baud, parity, dataBits, stopBits);
    if (LastError != 0) {
        // DeviceClose resets LastError, so the reason is saved around it. The caller ends with a
        // null `state` and the original code.
        ErrorCode failure = LastError;
        DeviceClose(state);
        LastError = failure;
        return;
    }
    // Replaces the defaults DeviceOpen stored, once the line format has been accepted.
    state->Options = options;
    if (options & SerialPort::OptionFlowControlOff)
        SetFlowControl(*state, 0, 0);
}

// Closing a null state is allowed and leaves LastError at 0. Otherwise the record is deleted, so
// other copies of the pointer become invalid.
void DeviceClose(PortState*& state) {
    LastError = 0;
    PortState* record = state;
    if (record == nullptr)
        return;
    // `state` may be the slot itself (the exit procedure passes it), so it
    // is emptied through the slot and only then through the reference.
    if (record->SlotIndex >= 1 && record->SlotIndex <= PortSlotCount &&
        PortSlot(record->SlotIndex) == record)
        ReleasePortSlot(record->SlotIndex);
    // The port object is told while the record is still alive, because it receives a reference to
    // it.
    if (record->HandlerPort != nullptr)
        record->HandlerPort->StateClosed(*record);
    delete record;
    state = nullptr;
}

// LastError is set before the handler runs, so the handler can read it, and a value it stores
// there survives. Without both a handler and a port, setting the code is all that happens.
void ReportPortError(PortState& state, ErrorCode code) {
    LastError = code;
    if (state.ErrorHandler == nullptr || state.HandlerPort == nullptr)
        return;
    ErrorCode reported = code;
    state.ErrorHandler(*state.HandlerPort, reported);
    // During a protocol the remainder strips the soft offset: SoftErrorOffset + 5 becomes 5. It
    // works on LastError as the handler left it, not on `code`.
    if (state.InProtocol)
        LastError = LastError % SoftErrorOffset;
}

// The record's baud, parity and bit counts change after the driver has accepted the request, so a
// failure leaves the old values in place.
void DeviceSetLineParams(PortState& state, std::uint32_t baud, std::uint8_t parity,
                         std::uint8_t dataBits, std::uint8_t stopBits) {
    LastError = 0;
    if (parity > 2) {
        ReportPortError(state, GeneralProgrammingError);
        return;
    }
    Int14Registers registers = Request(Int14Function::SetLine, state.PortIndex);
    registers.AL = 0;
    registers.BH = parity;
    // The registers carry offsets: 8 data bits and 1 stop bit go out as CH 3 and BL 0.
    registers.BL = static_cast<std::uint8_t>(stopBits - 1);
    registers.CH = static_cast<std::uint8_t>(dataBits - 5);
    // Baud 0 means keep the speed. The recorded rate is sent again, or code 0 if that rate has no
    // code, and the recorded rate is left as it is below.
    if (baud == 0) {
        registers.CL = SpeedCodeOf(state.Baud).value_or(0);
    } else {
        std::optional<std::uint8_t> code = SpeedCodeOf(baud);
        if (!code) {
            ReportPortError(state, BadBaud);
            return;
        }
        registers.CL = *code;
    }
    Issue(registers);
    if (registers.AH == Int14Refused) {
        ReportPortError(state, Soft(OpenRefused));
        return;
    }
    StoreStatus(state, registers);
    if (baud != 0)
        state.Baud = baud;
    state.Parity = parity;
    state.DataBits = dataBits;
    state.StopBits = stopBits;
}

// Refreshes the record from the driver. A parity above 2 or a speed code without a row leaves the
// recorded value, while the stop and data bits are always taken. LastError is not cleared on
// success.
void DeviceGetLineParams(PortState& state) {
    Int14Registers registers = Issue(Int14Function::GetLine, state);
    if (registers.AH == Int14Refused) {
        ReportPortError(state, Soft(OpenRefused));
        return;
    }
    if (registers.BH <= 2)
        state.Parity = registers.BH;
    state.StopBits = static_cast<std::uint8_t>(registers.BL + 1);
    state.DataBits = static_cast<std::uint8_t>(registers.CH + 5);
    if (std::optional<std::uint32_t> baud = BaudOfSpeedCode(registers.CL))
        state.Baud = *baud;
}

// AL 1 makes the request a write of both lines together, so a caller who wants to change one must
// pass the current value of the other. ModemLinesByte records what was asked for.
void DeviceSetModemLines(PortState& state, bool dtr, bool rts) {
    std::uint8_t lines = static_cast<std::uint8_t>((dtr ? Int14ModemLines::Dtr : 0) |
                                                   (rts ? Int14ModemLines::Rts : 0));
    Int14Registers registers = Request(Int14Function::ModemLines, state.PortIndex);
    registers.AL = 1;
    registers.BL = lines;
    Issue(registers);
    state.ModemLinesByte = lines;
    StoreStatus(state, registers);
}

// AL 0 asks without changing anything. The line states come back in BL, while AH and AL carry the
// two status bytes.
void DeviceGetModemLines(PortState& state, bool& dtr, bool& rts) {
    Int14Registers registers = Request(Int14Function::ModemLines, state.PortIndex);
    registers.AL = 0;
    Issue(registers);
    dtr = (registers.BL & Int14ModemLines::Dtr) != 0;
    rts = (registers.BL & Int14ModemLines::Rts) != 0;
    StoreStatus(state, registers);
}

void DeviceReadChar(PortState& state, std::uint8_t& c) {
    LastError = 0;
    Int14Registers registers = Issue(Int14Function::ReadChar, state);
    if (registers.AH & LineBits::NothingReceived) {
        // The caller's byte gets 0xFF when nothing was received. That is also a valid data byte,
        // so LastError has to tell the two apart.
        c = 0xFF;
        ReportPortError(state, Soft(NoCharacters));
        return;
    }
    // Stored before the error bits are examined, so a character received with an error still
    // reaches the caller alongside the error code.
    c = registers.AL;
    state.LineStatusByte = registers.AH;
    if ((registers.AH & (LineBits::Overrun | LineBits::ParityError | LineBits::FramingError)) == 0)
        return;
    // With several bits set one error is reported: overrun comes before parity, and parity before
    // framing.
    ErrorCode base = (registers.AH & LineBits::Overrun)       ? Overrun
                     : (registers.AH & LineBits::ParityError) ? ParityError
                                                              : FramingError;
    LastError = base;
    ReportPortError(state, Soft(base));
}

// Just index 1, the next character, is supported. On failure `c` is left untouched, unlike in
// DeviceReadChar, and success does not clear an earlier LastError.
void DeviceLookAhead(PortState& state, std::uint8_t& c, std::uint16_t index) {
    if (index != 1) {
        ReportPortError(state, Soft(GeneralProgrammingError));
        return;
    }
    Int14Registers registers = Issue(Int14Function::LookAhead, state);
    if (registers.AH == Int14Refused) {
        ReportPortError(state, NoCharacters);
        return;
    }
    c = registers.AL;
    state.LineStatusByte = registers.AH;
}

void DeviceWriteChar(PortState& state, std::uint8_t c) {
    LastError = 0;
    Int14Registers registers = Request(Int14Function::WriteChar, state.PortIndex);
    registers.AL = c;
    Issue(registers);
    // AH is compared with the refusal code before its bits are read as line status; in the other
    // order a refusal could pass for a full buffer.
    if (registers.AH == Int14Refused) {
        ReportPortError(state, Soft(OpenRefused));
        return;
    }
    if (registers.AH & LineBits::NoRoom) {
        ReportPortError(state, Soft(NoRoom));
        return;
    }
    StoreStatus(state, registers);
}

// On return `count` is the number of bytes accepted, also after an error. If the driver takes 6 of
// 10, data[6] is tried as a single write: success moves on to data[7], while failure leaves
// `count` at 6 with LastError set and the port's error handler already called.
void DeviceWriteBlock(PortState& state, const std::uint8_t* data, std::uint16_t length,
                      std::uint16_t& count) {
    LastError = 0;
    count = InstalledInt14Driver != nullptr
                ? InstalledInt14Driver->WriteBlock(state.PortIndex, data, length)
                : 0;
    // The byte that did not go says why, as a single write would.
    while (count < length) {
        DeviceWriteChar(state, data[count]);
        if (LastError != 0)
            return;
        ++count;
    }
    // Reached when every byte went, or when `length` is 0; it brings the status bytes up to date
    // after the block.
    StoreStatus(state, Issue(Int14Function::Status, state));
}

// Returns how many bytes were copied, 0 without a driver. Neither LastError nor the status bytes
// change.
std::uint16_t DevicePeekBlock(PortState& state, std::uint8_t* data, std::uint16_t length) {
    return InstalledInt14Driver != nullptr
               ? InstalledInt14Driver->PeekBlock(state.PortIndex, data, length)
               : 0;
}

void DeviceDiscard(PortState& state, std::uint16_t count) {
    if (InstalledInt14Driver != nullptr)
        InstalledInt14Driver->Discard(state.PortIndex, count);
}

// Takes a port index rather than a record, so it needs no open state. Without a driver it returns
// at once instead of waiting.
void DeviceWaitForLine(std::uint8_t portIndex, std::uint32_t milliseconds) {
    if (InstalledInt14Driver != nullptr)
        InstalledInt14Driver->WaitForLine(portIndex, milliseconds);
}

void DeviceWaitForOutput(std::uint8_t portIndex, std::uint32_t milliseconds) {
    if (InstalledInt14Driver != nullptr)
        InstalledInt14Driver->WaitForOutput(portIndex, milliseconds);
}

// Asks the driver afresh and does not rely on the stored byte; as a side effect both status bytes
// in the record are replaced.
bool DeviceCharWaiting(PortState& state) {
    Int14Registers registers = Issue(Int14Function::Status, state);
    StoreStatus(state, registers);
    return (registers.AH & LineBits::DataReady) != 0;
}

bool DeviceTransmitterEmpty(PortState& state) {
    Int14Registers registers = Issue(Int14Function::Status, state);
    StoreStatus(state, registers);
    return (registers.AH & LineBits::TransmitterEmpty) != 0;
}

void DeviceSendLineBreak(PortState& state) {
    Int14Registers registers = Request(Int14Function::Break, state.PortIndex);
    registers.AL = 0;
    Issue(registers);
}

// Success leaves LastError as it was, so a caller who tests it must clear it beforehand.
void DevicePurgeInput(PortState& state) {
    if (Issue(Int14Function::PurgeInput, state).AH == Int14Refused)
        ReportPortError(state, Soft(OpenRefused));
}

void DevicePurgeOutput(PortState& state) {
    if (Issue(Int14Function::PurgeOutput, state).AH == Int14Refused)
        ReportPortError(state, Soft(OpenRefused));
}

std::uint16_t DeviceInputCount(PortState& state) {
    Int14Registers registers = Issue(Int14Function::InputCount, state);
    // The count fills all of AX, so AH cannot signal a refusal and DH does. The 0 returned then is
    // told from an empty buffer by LastError.
    if (registers.DH == Int14Refused) {
        ReportPortError(state, Soft(OpenRefused));
        return 0;
    }
    return registers.AX();
}

std::uint16_t DeviceOutputFree(PortState& state) {
    return Issue(Int14Function::OutputFree, state).AX();
}

// The marks are sent before flow control is switched on, so the driver has them when it starts.
// Bad marks are reported before any request goes out. Success also marks the handshake as off in
// the record.
void DeviceXonXoffEnable(PortState& state, std::uint16_t fullMark, std::uint16_t resumeMark) {
    LastError = 0;
    if (!MarksValid(state, fullMark, resumeMark)) {
        ReportPortError(state, Soft(GeneralProgrammingError));
        return;
    }
    SendFlowMarks(state, fullMark, resumeMark);
    if (!SetFlowControl(state, 3, 0)) {
        ReportPortError(state, Soft(OpenRefused));
        state.XonXoffOn = false;
        return;
    }
    state.XonXoffOn = true;
    state.HandshakeOn = false;
}

void DeviceXonXoffDisable(PortState& state) {
    LastError = 0;
    SetFlowControl(state, 0, 0);
    state.XonXoffOn = false;
}

void DeviceCommand17(PortState& state) {
    Int14Registers registers = Request(Int14Function::Command17, state.PortIndex);
    registers.AL = 1;
    Issue(registers);
}

// Builds its own request because SetFlowControl does not carry CL and CH. BH 2 changes the
// characters alone, so XonXoffOn stays as it is.
void DeviceSetXonXoffChars(PortState& state, std::uint8_t xon, std::uint8_t xoff) {
    Int14Registers registers = Request(Int14Function::FlowControl, state.PortIndex);
    registers.BH = 2;
    registers.CL = xon;
    registers.CH = xoff;
    Issue(registers);
    if (registers.AH == Int14Refused)
        ReportPortError(state, Soft(OpenRefused));
}

void DeviceHandshakeEnable(PortState& state, std::uint16_t fullMark, std::uint16_t resumeMark,
                           std::uint16_t lines) {
    LastError = 0;
    // Bits above 0x00FF are not examined.
    if (lines & 0x00F0) {
        ReportPortError(state, Soft(GeneralProgrammingError));
        return;
    }
    if (!MarksValid(state, fullMark, resumeMark)) {
        ReportPortError(state, Soft(GeneralProgrammingError));
        return;
    }
    SendFlowMarks(state, fullMark, resumeMark);
    // Uses BH 0 with the chosen lines in BL, where the XON/XOFF call uses BH 3. Success clears
    // XonXoffOn in the record.
    if (!SetFlowControl(state, 0, HandshakeLineByte(lines))) {
        ReportPortError(state, Soft(OpenRefused));
        state.HandshakeOn = false;
        return;
    }
    state.HandshakeOn = true;
    state.XonXoffOn = false;
}

void DeviceHandshakeDisable(PortState& state) {
    LastError = 0;
    if (!SetFlowControl(state, 0, 0))
        ReportPortError(state, Soft(OpenRefused));
    state.HandshakeOn = false;
}

std::uint8_t DeviceModemStatus(PortState& state, std::uint8_t keepMask) {
    Int14Registers registers = Issue(Int14Function::Status, state);
    StoreStatus(state, registers);
    // Overwrites what StoreStatus just saved, so the record keeps the masked byte while the caller
    // gets the full one: AL 0xB1 with mask 0xF0 stores 0xB0 and returns 0xB1.
    state.ModemStatusByte = static_cast<std::uint8_t>(registers.AL & keepMask);
    return registers.AL;
}

// Returns the unmasked line status and, through StoreStatus, also replaces a modem status byte
// that DeviceModemStatus had masked.
std::uint8_t DeviceLineStatus(PortState& state) {
    Int14Registers registers = Issue(Int14Function::Status, state);
    StoreStatus(state, registers);
    return registers.AH;
}

} // namespace tvx
