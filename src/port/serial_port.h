// The serial port: the one object through which the program and every engine use the line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "port/char_set.h"
#include "port/device_layer.h"
#include "support/errors.h"
#include "support/timers.h"

namespace tvx {

// Keeps no buffers of its own: every operation goes down to the device layer
// and from there to the board's driver. Reads and writes never block; a read
// with nothing waiting fails at once with a code in LastError.
//
// The virtual operations stand in their fixed slot order; the destructor is
// the port's Close. Construct through Open or OpenWithLine, which yield no
// object (null) when the port cannot be opened, with the reason in LastError;
// give the object back with delete.
class SerialPort {
    // Only Open and OpenWithLine make port objects.
    struct OpenKey {
        explicit OpenKey() = default;
    };

  public:
    // Option bits acted on by the port.
    static constexpr std::uint16_t OptionCountTerminator = 0x0002;
    static constexpr std::uint16_t OptionSkipRoomCheck = 0x0004;
    static constexpr std::uint16_t OptionFoldTerminators = 0x0008;
    static constexpr std::uint16_t OptionProtected = 0x1000;
    static constexpr std::uint16_t OptionFlowControlOff = 0x4000;

    static SerialPort* Open(std::uint8_t portIndex, std::uint16_t inSize, std::uint16_t outSize);
    static SerialPort* OpenWithLine(std::uint8_t portIndex, std::uint32_t baud, std::uint8_t parity,
                                    std::uint8_t dataBits, std::uint8_t stopBits,
                                    std::uint16_t inSize, std::uint16_t outSize,
                                    std::uint16_t options);

    explicit SerialPort(OpenKey) {}
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // 0: Close. LastError := 0, the slot is released and the state freed; no
    // driver request, so the driver keeps the line as it was.
    virtual ~SerialPort();
    // 1 to 4: line settings and modem lines.
    virtual void SetLineParams(std::uint32_t baud, std::uint8_t parity, std::uint8_t dataBits,
                               std::uint8_t stopBits);
    virtual void GetLineParams(std::uint32_t& baud, std::uint8_t& parity, std::uint8_t& dataBits,
                               std::uint8_t& stopBits, bool fromDriver);
    virtual void SetModemLines(bool dtr, bool rts);
    virtual void GetModemLines(bool& dtr, bool& rts);
    // 5 to 11: characters and status.
    virtual void ReadChar(std::uint8_t& c);
    virtual void LookAhead(std::uint8_t& c, std::uint16_t index);
    virtual void WriteChar(std::uint8_t c);
    virtual void StartTransmit();
    virtual bool CharWaiting();
    virtual bool TransmitterEmpty();
    virtual void SendLineBreak();
    // 12 to 15: nothing.
    virtual void ReservedByte1(std::uint8_t value);
    virtual void ReservedByte2(std::uint8_t value);
    virtual void ReservedLong1(std::uint32_t value);
    virtual void ReservedLong2(std::uint32_t value);
    // 16.
    virtual void ReportError(ErrorCode code);
    // 17 to 22: the driver's buffers.
    virtual void PurgeInput();
    virtual void PurgeOutput();
    virtual std::uint16_t InputCount();
    virtual std::uint16_t OutputCount();
    virtual std::uint16_t InputFree();
    virtual std::uint16_t OutputFree();
    // 23 to 29: strings and blocks. Strings hold up to 255 characters.
    virtual void ReadString(std::string& s, std::uint8_t maxLen, CharSet terminators);
    virtual void ReadBlock(std::uint8_t* buf, std::uint16_t len, std::uint16_t& count,
                           CharSet terminators);
    virtual void ReadBlockDirect(std::uint8_t* buf, std::uint16_t len, std::uint16_t& count,
                                 CharSet terminators);
    virtual void WriteString(const std::string& s);
    virtual void WriteBlock(const std::uint8_t* buf, std::uint16_t len, std::uint16_t& count);
    virtual void WriteBlockDirect(const std::uint8_t* buf, std::uint16_t len, std::uint16_t& count);
    virtual void DrainOutput(std::uint16_t ticks);
    // 30 to 37: flow control.
    virtual void XonXoffEnable(std::uint16_t fullMark, std::uint16_t resumeMark);
    virtual void XonXoffDisable();
    virtual bool XonXoffActive();
    virtual void DriverCommand17();
    virtual void SetXonXoffChars(std::uint8_t xon, std::uint8_t xoff);
    virtual void HandshakeEnable(std::uint16_t fullMark, std::uint16_t resumeMark,
                                 std::uint16_t lines);
    virtual void HandshakeDisable();
    virtual bool HandshakeActive();
    // 38 to 43: modem and line status, the abort check.
    virtual std::uint8_t ModemLinesSet();
    virtual std::uint8_t ModemStatus(std::uint8_t keepMask);
    virtual std::uint8_t AuxStatus();
    virtual std::uint8_t LineStatus();
    virtual bool AbortRequested();
    virtual bool WaitAbortRequested();

    void SetDtr(bool on);
    void SetRts(bool on);
    bool CarrierPresent();
    // The handler is called with this port.
    void InstallErrorHandler(ErrorHandler handler);
    void InstallAbortCheck(AbortCheck check);
    // Never clears the protected bit 0x1000.
    void ClearOptions(std::uint16_t mask);
    bool InProtocol() const;
    void SetInProtocol(bool on);
    // True with LastError 2923 once the timer has run out, or with 2926 when
    // the abort check asks to stop; these are set directly, without the handler.
    bool WaitEnded(const TickTimer& timer);

    // Outside the driver's requests: sleeps until input arrives, output can
    // flow again or about `milliseconds` have passed; at once when input waits.
    void WaitForLine(std::uint32_t milliseconds);
    // The same for a caller that waits for its output to leave: input that
    // waits does not end the wait.
    void WaitForOutput(std::uint32_t milliseconds);
    // Outside the driver's requests: up to `length` received bytes, copied
    // without taking them, for a reader that scans a run at once; 0 when the
    // driver cannot, and the reader goes byte by byte. Discard then takes
    // the bytes it used.
    std::uint16_t PeekBlock(std::uint8_t* data, std::uint16_t length);
    void Discard(std::uint16_t count);

    std::uint8_t PortIndex() const { return portIndex_; }
    // Empty only once the exit procedures have closed the port behind the
    // object's back; the object may then only be destroyed.
    PortState* StateRecord() const { return stateRecord_; }
    // The transmit buffer's size as the driver reported it (65535: not
    // reported); none once the port was closed behind the object's back.
    std::optional<std::uint16_t> OutSize() const;
    // The device layer's close of `state`: when it is this object's, the
    // object no longer has one.
    void StateClosed(const PortState& state);

  private:
    static SerialPort* NewPort();
    // Makes this object the owner of a freshly opened state.
    void Adopt(std::uint8_t portIndex);
    PortState& State() { return *stateRecord_; }

    PortState* stateRecord_ = nullptr;
    std::uint8_t portIndex_ = 0;
};

} // namespace tvx
