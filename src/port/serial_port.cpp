// The serial port: the one object through which the program and every engine use the line.
#include "port/serial_port.h"

#include <array>

#include "platform/line/int14.h"
#include "support/memory.h"

namespace tvx {

namespace {

// Gives callers one object per line, passing most work to the device layer through the port's
// state record and building string transfers and block reads out of its single-byte calls. An open
// creates the object, has the device layer fill in the state, then ties the two together. Results
// come back in LastError, which the transfer routines clear on entry and, where they go byte by
// byte, test after each one. The state can disappear before the object does, because the exit
// chain may close it; the pointer is then emptied, and destruction, error reports and line waits
// still work without it.
constexpr std::size_t MaxStringLength = 255;
// One clock tick, the pause between looks at a draining transmit buffer.
constexpr std::uint32_t TickMilliseconds = 55;

// Every letter in both cases, and the punctuation pairs 64/96 ... 96/128 the
// same way. Two passes, the second seeing what the first added.
CharSet FoldCase(CharSet set) {
    // Upward pass: 'Q' (81) in the set adds 'q' (113). The downward pass below does the reverse,
    // so 'q' alone adds 'Q'.
    for (int c = 64; c <= 96; ++c)
        if (set.Contains(static_cast<std::uint8_t>(c)))
            set.Add(static_cast<std::uint8_t>(c + 32));
    for (int c = 96; c <= 128; ++c)
        if (set.Contains(static_cast<std::uint8_t>(c)))
            set.Add(static_cast<std::uint8_t>(c - 32));
    return set;
}

} // namespace

// Returns null with NoMemory in LastError; both open routines then return at once, so that code
// reaches their caller.
SerialPort* SerialPort::NewPort() {
    SerialPort* port = NewChecked<SerialPort>(OpenKey{});
    if (port == nullptr)
        LastError = NoMemory;
    return port;
}

// Run only after a successful open, since it writes into the state. The object keeps its own copy
// of the index because the waits must still name the line once the state is gone; HandlerPort is
// the way back by which a close reaches this object.
void SerialPort::Adopt(std::uint8_t portIndex) {
    portIndex_ = portIndex;
    stateRecord_->HandlerPort = this;
}

SerialPort* SerialPort::Open(std::uint8_t portIndex, std::uint16_t inSize, std::uint16_t outSize) {
    SerialPort* port = NewPort();
    if (port == nullptr)
        return nullptr;
    // Cleared after the allocation, not before it, so NoMemory survives and an older code cannot
    // be mistaken for a failed open.
    LastError = 0;
    DeviceOpen(port->stateRecord_, portIndex, inSize, outSize);
    if (LastError != 0) {
        // No state: the object's Close has nothing to do and keeps the code.
        delete port;
        return nullptr;
    }
    port->Adopt(portIndex);
    return port;
}

SerialPort* SerialPort::OpenWithLine(std::uint8_t portIndex, std::uint32_t baud,
                                     std::uint8_t parity, std::uint8_t dataBits,
                                     std::uint8_t stopBits, std::uint16_t inSize,
                                     std::uint16_t outSize, std::uint16_t options) {
    SerialPort* port = NewPort();
    if (port == nullptr)
        return nullptr;
    LastError = 0;
    DeviceOpenWithLine(port->stateRecord_, portIndex, baud, parity, dataBits, stopBits, inSize,
                       outSize, options);
    if (LastError != 0) {
        // A failed open leaves the state empty, even when the line settings were what failed, so
        // the destructor skips DeviceClose, which would reset LastError to 0.
        delete port;
        return nullptr;
    }
    port->Adopt(portIndex);
    return port;
}

// The state is already empty after a failed open or a close from the exit chain. Otherwise
// DeviceClose sets LastError to 0, so a caller that wants the last code must read it before
// deleting the port.
SerialPort::~SerialPort() {
    if (stateRecord_ != nullptr)
        DeviceClose(stateRecord_);
}

void SerialPort::SetLineParams(std::uint32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                               std::uint8_t stopBits) {
    DeviceSetLineParams(State(), baud, parity, dataBits, stopBits);
}

void SerialPort::GetLineParams(std::uint32_t& baud, std::uint8_t& parity, std::uint8_t& dataBits,
                               std::uint8_t& stopBits, bool fromDriver) {
    // Without fromDriver the answer is what the record holds, with no request made; with it the
    // record is refreshed first and then copied out.
    if (fromDriver)
        DeviceGetLineParams(State());
    baud = State().Baud;
    parity = State().Parity;
    dataBits = State().DataBits;
    stopBits = State().StopBits;
}

void SerialPort::SetModemLines(bool dtr, bool rts) {
    DeviceSetModemLines(State(), dtr, rts);
}

void SerialPort::GetModemLines(bool& dtr, bool& rts) {
    DeviceGetModemLines(State(), dtr, rts);
}

void SerialPort::ReadChar(std::uint8_t& c) {
    DeviceReadChar(State(), c);
}

void SerialPort::LookAhead(std::uint8_t& c, std::uint16_t index) {
    DeviceLookAhead(State(), c, index);
}

void SerialPort::WriteChar(std::uint8_t c) {
    DeviceWriteChar(State(), c);
}

// The driver sends on its own.
void SerialPort::StartTransmit() {}

bool SerialPort::CharWaiting() {
    return DeviceCharWaiting(State());
}

bool SerialPort::TransmitterEmpty() {
    return DeviceTransmitterEmpty(State());
}

void SerialPort::SendLineBreak() {
    DeviceSendLineBreak(State());
}

void SerialPort::ReservedByte1(std::uint8_t /*value*/) {}
void SerialPort::ReservedByte2(std::uint8_t /*value*/) {}
void SerialPort::ReservedLong1(std::uint32_t /*value*/) {}
void SerialPort::ReservedLong2(std::uint32_t /*value*/) {}

void SerialPort::ReportError(ErrorCode code) {
    // With no state there is no handler to call, so the code is only stored. Otherwise
    // ReportPortError stores it, runs the handler and may reduce a soft code.
    if (stateRecord_ == nullptr) {
        LastError = code;
        return;
    }
    ReportPortError(State(), code);
}

void SerialPort::PurgeInput() {
    DevicePurgeInput(State());
}

void SerialPort::PurgeOutput() {
    DevicePurgeOutput(State());
}

std::uint16_t SerialPort::InputCount() {
    return DeviceInputCount(State());
}

// Worked out from the free room: an OutSize of 2048 with 2000 bytes free gives 48 waiting to be
// sent.
std::uint16_t SerialPort::OutputCount() {
    return static_cast<std::uint16_t>(State().OutSize - OutputFree());
}

std::uint16_t SerialPort::InputFree() {
    return static_cast<std::uint16_t>(State().InSize - InputCount());
}

std::uint16_t SerialPort::OutputFree() {
    return DeviceOutputFree(State());
}

// Takes bytes until a terminator, maxLen bytes or the 255-byte limit; maxLen 0 means no length
// limit of its own, so a terminator set is then required. It does not wait: when input runs out,
// the bytes already taken are handed over in s with StringShort.
void SerialPort::ReadString(std::string& s, std::uint8_t maxLen, CharSet terminators) {
    LastError = 0;
    s.clear();
    if (maxLen == 0 && terminators.Empty()) {
        ReportError(Soft(GeneralProgrammingError));
        return;
    }
    if (!terminators.Empty() && (State().Options & OptionFoldTerminators))
        terminators = FoldCase(terminators);

    std::array<std::uint8_t, MaxStringLength> received{};
    // Counts from 1 and names the byte being read, so on an early exit i - 1 bytes are complete.
    std::size_t i = 1;
    bool onTerminator = false;
    for (;;) {
        if (!CharWaiting()) {
            ReportError(Soft(StringShort));
            s.assign(received.begin(), received.begin() + (i - 1));
            return;
        }
        std::uint8_t c = 0;
        ReadChar(c);
        if (LastError != 0) {
            s.assign(received.begin(), received.begin() + (i - 1));
            return;
        }
        received[i - 1] = c;
        onTerminator = terminators.Contains(c);
        if (onTerminator || (maxLen != 0 && i == maxLen))
            break;
        // Reached only when the byte just stored did not end the string. After the 255th, i
        // becomes 256 and the full buffer is returned with StringTooLong; a maxLen of 255 has
        // already left the loop normally.
        if (++i > MaxStringLength) {
            ReportError(Soft(StringTooLong));
            s.assign(received.begin(), received.end());
            return;
        }
    }
    // For "AB" and a terminating CR, i is 3: s gets 2 bytes, or 3 with OptionCountTerminator. The
    // terminator has been taken from the line in both cases.
    std::size_t length = i;
    if (onTerminator && !(State().Options & OptionCountTerminator))
        length = i - 1;
    s.assign(received.begin(), received.begin() + length);
}

void SerialPort::ReadBlock(std::uint8_t* buf, std::uint16_t len, std::uint16_t& count,
                           CharSet terminators) {
    LastError = 0;
    if (len == 0 && terminators.Empty()) {
        // Count is left as it was.
        ReportError(Soft(GeneralProgrammingError));
        return;
    }
    if (!terminators.Empty() && (State().Options & OptionFoldTerminators))
        terminators = FoldCase(terminators);

    std::uint16_t n = 0;
    bool onTerminator = false;
    for (;;) {
        if (!CharWaiting()) {
            // Tells an empty line from a block cut short: 0 bytes gives NoCharacters, 5 of 10
            // gives BlockShort with count 5.
            ReportError(n == 0 ? Soft(NoCharacters) : Soft(BlockShort));
            count = n;
            return;
        }
        std::uint8_t c = 0;
        ReadChar(c);
        if (LastError != 0) {
            count = n;
            return;
        }
        // Stored only after the error test, so a byte whose read failed is neither kept nor
        // counted.
        buf[n] = c;
        ++n;
        onTerminator = terminators.Contains(c);
        if (onTerminator || (len != 0 && n == len))
            break;
    }
    count = n;
    // The terminator stays in the buffer but is not counted.
    if (onTerminator && !(State().Options & OptionCountTerminator))
        count = static_cast<std::uint16_t>(n - 1);
}

// Differs from ReadBlock when there is neither a length nor a terminator: count becomes 0 here
// instead of keeping its old value.
void SerialPort::ReadBlockDirect(std::uint8_t* buf, std::uint16_t len, std::uint16_t& count,
                                 CharSet terminators) {
    LastError = 0;
    if (len == 0 && terminators.Empty()) {
        ReportError(Soft(GeneralProgrammingError));
        count = 0;
        return;
    }
    ReadBlock(buf, len, count, terminators);
}

void SerialPort::WriteString(const std::string& s) {
    LastError = 0;
    // Checks room for the whole string first, so 300 bytes with 200 free sends nothing. An empty
    // string passes and leaves LastError at 0, unlike an empty block, which is an error.
    if (!(State().Options & OptionSkipRoomCheck) && s.size() > OutputFree()) {
        ReportError(Soft(NoRoom));
        return;
    }
    for (char c : s) {
        WriteChar(static_cast<std::uint8_t>(c));
        // Bytes before the failing one have already gone to the driver, and the caller gets no
        // count of them.
        if (LastError != 0)
            return;
    }
}

void SerialPort::WriteBlock(const std::uint8_t* buf, std::uint16_t len, std::uint16_t& count) {
    LastError = 0;
    // Zeroed before the checks, so a refused call reports 0 bytes written.
    count = 0;
    if (len == 0) {
        ReportError(Soft(GeneralProgrammingError));
        return;
    }
    if (!(State().Options & OptionSkipRoomCheck) && OutputFree() < len) {
        ReportError(Soft(NoRoom));
        return;
    }
    DeviceWriteBlock(State(), buf, len, count);
}

void SerialPort::WriteBlockDirect(const std::uint8_t* buf, std::uint16_t len,
                                  std::uint16_t& count) {
    LastError = 0;
    count = 0;
    if (len == 0) {
        ReportError(Soft(GeneralProgrammingError));
        return;
    }
    WriteBlock(buf, len, count);
}

// Ends when the buffer is empty, the ticks run out or the user aborts. The timer and abort check
// come first in each round, so an expired timer gives TimedOut even if the last bytes have just
// left.
void SerialPort::DrainOutput(std::uint16_t ticks) {
    TickTimer timer;
    StartTimer(timer, ticks);
    // Sleeps on the line between looks instead of spinning, even while input waits.
    while (!WaitEnded(timer) && OutputCount() != 0)
        WaitForOutput(TickMilliseconds);
}

void SerialPort::XonXoffEnable(std::uint16_t fullMark, std::uint16_t resumeMark) {
    DeviceXonXoffEnable(State(), fullMark, resumeMark);
}

void SerialPort::XonXoffDisable() {
    DeviceXonXoffDisable(State());
}

// Reads the flag in the record; the driver is not asked.
bool SerialPort::XonXoffActive() {
    return State().XonXoffOn;
}

void SerialPort::DriverCommand17() {
    DeviceCommand17(State());
}

void SerialPort::SetXonXoffChars(std::uint8_t xon, std::uint8_t xoff) {
    DeviceSetXonXoffChars(State(), xon, xoff);
}

void SerialPort::HandshakeEnable(std::uint16_t fullMark, std::uint16_t resumeMark,
                                 std::uint16_t lines) {
    DeviceHandshakeEnable(State(), fullMark, resumeMark, lines);
}

void SerialPort::HandshakeDisable() {
    DeviceHandshakeDisable(State());
}

bool SerialPort::HandshakeActive() {
    return State().HandshakeOn;
}

std::uint8_t SerialPort::ModemLinesSet() {
    return State().ModemLinesByte;
}

std::uint8_t SerialPort::ModemStatus(std::uint8_t keepMask) {
    return DeviceModemStatus(State(), keepMask);
}

std::uint8_t SerialPort::AuxStatus() {
    return State().AuxStatusByte;
}

std::uint8_t SerialPort::LineStatus() {
    return DeviceLineStatus(State());
}

bool SerialPort::AbortRequested() {
    AbortCheck check = State().AbortCheck;
    return check != nullptr && check();
}

bool SerialPort::WaitAbortRequested() {
    AbortCheck check = State().AbortCheck;
    return check != nullptr && check();
}

// The device call sets both lines at once, so the other one is passed again as last set. With both
// on, SetDtr(false) passes DTR off and RTS on.
void SerialPort::SetDtr(bool on) {
    SetModemLines(on, (ModemLinesSet() & Int14ModemLines::Rts) != 0);
}

void SerialPort::SetRts(bool on) {
    SetModemLines((ModemLinesSet() & Int14ModemLines::Dtr) != 0, on);
}

bool SerialPort::CarrierPresent() {
    return (ModemStatus(0xFF) & Int14ModemStatus::CarrierDetect) != 0;
}

std::uint16_t SerialPort::PeekBlock(std::uint8_t* data, std::uint16_t length) {
    return stateRecord_ != nullptr ? DevicePeekBlock(State(), data, length) : 0;
}

void SerialPort::Discard(std::uint16_t count) {
    if (stateRecord_ != nullptr)
        DeviceDiscard(State(), count);
}

void SerialPort::InstallErrorHandler(ErrorHandler handler) {
    State().ErrorHandler = handler;
    State().HandlerPort = this;
}

void SerialPort::InstallAbortCheck(AbortCheck check) {
    State().AbortCheck = check;
}

void SerialPort::ClearOptions(std::uint16_t mask) {
    // Protected bits are taken out of the mask first, so they stay set whatever the caller passes.
    // If neither low bit is protected, mask 0x0003 turns 0x0077 into 0x0074.
    State().Options &= static_cast<std::uint16_t>(~(mask & ~OptionProtected));
}

bool SerialPort::InProtocol() const {
    return stateRecord_->InProtocol;
}

// Affects error reporting too: while this is on, ReportPortError reduces soft codes to their base
// after the handler has seen them.
void SerialPort::SetInProtocol(bool on) {
    State().InProtocol = on;
}

// Time-out wins over abort, and the abort check is not called once the timer is done. The codes go
// straight into LastError, so the error handler does not see them.
bool SerialPort::WaitEnded(const TickTimer& timer) {
    if (TimerDone(timer)) {
        LastError = TimedOut;
        return true;
    }
    if (WaitAbortRequested()) {
        LastError = UserAbort;
        return true;
    }
    return false;
}

void SerialPort::WaitForOutput(std::uint32_t milliseconds) {
    DeviceWaitForOutput(portIndex_, milliseconds);
}

void SerialPort::WaitForLine(std::uint32_t milliseconds) {
    DeviceWaitForLine(portIndex_, milliseconds);
}

// No value means the state is gone, which differs from 65535, an open port whose driver does not
// report the size.
std::optional<std::uint16_t> SerialPort::OutSize() const {
    if (stateRecord_ == nullptr)
        return std::nullopt;
    return stateRecord_->OutSize;
}

// Compares addresses only, so notice of another record's close leaves this port open. Emptying the
// pointer keeps the destructor from closing a freed record.
void SerialPort::StateClosed(const PortState& state) {
    if (stateRecord_ == &state)
        stateRecord_ = nullptr;
}

} // namespace tvx
