// The serial board's driver interface: one call per request, a register block in and out.
#pragma once

#include <cstdint>

namespace tvx {

// The requests a driver serves, by AH, named as the table below has them.
// The table gives each request's registers and results.
enum class Int14Function : std::uint8_t {
    WriteChar = 0x01,
    ReadChar = 0x02,
    Status = 0x03,
    SetLine = 0x04,
    ModemLines = 0x05,
    Open = 0x06,
    Break = 0x07,
    LookAhead = 0x08,
    InputCount = 0x0A,
    GetLine = 0x0C,
    PurgeInput = 0x10,
    PurgeOutput = 0x11,
    OutputFree = 0x12,
    Command17 = 0x17,
    BufferSize = 0x1B,
    FlowMarks = 0x1C,
    FlowControl = 0x1E,
    Command20 = 0x20,
};

// AH (DH for InputCount and BufferSize) of a request the driver refused or
// could not answer; AH of a LookAhead with nothing waiting.
inline constexpr std::uint8_t Int14Refused = 0xFF;
// CX as an Open sends it; still so in the answer: the port is not served.
inline constexpr std::uint16_t Int14OpenProbe = 0x00FF;

// The line status bits, in AH.
struct Int14LineStatus {
    static constexpr std::uint8_t DataReady = 0x01;
    static constexpr std::uint8_t Overrun = 0x02;
    static constexpr std::uint8_t ParityError = 0x04;
    static constexpr std::uint8_t FramingError = 0x08;
    static constexpr std::uint8_t TransmitRoom = 0x20;
    static constexpr std::uint8_t TransmitterEmpty = 0x40;
    // Bit 7 of a WriteChar's answer: the byte found no room.
    static constexpr std::uint8_t NoRoom = 0x80;
    // Bit 7 of a ReadChar's answer: nothing was received.
    static constexpr std::uint8_t NothingReceived = 0x80;
};

// The modem status bits, in AL.
struct Int14ModemStatus {
    static constexpr std::uint8_t ClearToSend = 0x10;
    static constexpr std::uint8_t DataSetReady = 0x20;
    static constexpr std::uint8_t RingIndicator = 0x40;
    static constexpr std::uint8_t CarrierDetect = 0x80;
};

// The modem lines (BL of ModemLines), and the line byte of a handshake
// (BL of FlowControl with BH 0), which has the lines at their places in the
// modem status.
struct Int14ModemLines {
    static constexpr std::uint8_t Dtr = 0x01;
    static constexpr std::uint8_t Rts = 0x02;
    static constexpr std::uint8_t Cts = Int14ModemStatus::ClearToSend;
    static constexpr std::uint8_t Dsr = Int14ModemStatus::DataSetReady;
};

// The registers of one request. AH holds the function, DX the port index
// (the COM number minus 1). 8-bit halves are fields; the 16-bit pairs are
// read and written through the accessors.
struct Int14Registers {
    std::uint8_t AL = 0, AH = 0;
    std::uint8_t BL = 0, BH = 0;
    std::uint8_t CL = 0, CH = 0;
    std::uint8_t DL = 0, DH = 0;

    std::uint16_t AX() const { return Pair(AH, AL); }
    std::uint16_t BX() const { return Pair(BH, BL); }
    std::uint16_t CX() const { return Pair(CH, CL); }
    std::uint16_t DX() const { return Pair(DH, DL); }
    // AH as the request left the caller (the answer overwrites it).
    Int14Function Function() const { return static_cast<Int14Function>(AH); }
    void SetFunction(Int14Function function) { AH = static_cast<std::uint8_t>(function); }
    void SetAX(std::uint16_t value) { Split(value, AH, AL); }
    void SetBX(std::uint16_t value) { Split(value, BH, BL); }
    void SetCX(std::uint16_t value) { Split(value, CH, CL); }
    void SetDX(std::uint16_t value) { Split(value, DH, DL); }

  private:
    static std::uint16_t Pair(std::uint8_t high, std::uint8_t low) {
        return static_cast<std::uint16_t>(high << 8 | low);
    }
    static void Split(std::uint16_t value, std::uint8_t& high, std::uint8_t& low) {
        high = static_cast<std::uint8_t>(value >> 8);
        low = static_cast<std::uint8_t>(value & 0xFF);
    }
};

// The requests a driver serves, by AH. Results, where the request has them:
//   01h write char AL          AH 0xFF refused; else AH bit 7 no room; else AH line, AL modem
//                              status
//   02h read char              AH bit 7 nothing received; else AL char, AH line status
//                              (bit 1 overrun, 2 parity, 3 framing)
//   03h status                 AH line status (bit 0 data ready, bit 6 transmitter empty),
//                              AL modem status (bit 7 carrier detect)
//   04h set line, AL 0         BH parity (0 none 1 odd 2 even), BL stop bits - 1,
//                              CH data bits - 5, CL speed code; AH 0xFF refused, else status
//   05h modem lines            AL 1 write BL (bit 0 DTR, bit 1 RTS), AL 0 read into BL;
//                              AH, AL status
//   06h open, AL 1, CX 0x00FF  CX still 0x00FF: port not served; else AH 0xFF refused
//   07h break, AL 0
//   08h look ahead             AH 0xFF nothing waiting; else AL next char (kept), AH line status
//   0Ah input count            DH 0xFF refused; else AX characters waiting
//   0Ch get line               AH 0xFF refused; else BH, BL, CH, CL as for 04h
//   10h purge input            AH 0xFF refused
//   11h purge output           AH 0xFF refused
//   12h output free            AX free space in the transmit buffer
//   17h AL 1                   (no result)
//   1Bh buffer size            AL 0 and BX 0 transmit, AL 1 receive; DH 0xFF not reported,
//                              else BX the size
//   1Ch flow marks             AL 2 BX buffer-full mark, AL 1 BX resume mark
//   1Eh flow control           BX 0 all off; BH 3 BL 0 XON/XOFF on; BH 0 BL line byte
//                              (0x01 DTR, 0x02 RTS, 0x10 CTS, 0x20 DSR) handshake on;
//                              BH 2 CL XON CH XOFF characters; AH 0xFF refused
//   20h AL 0                   (no result)
class Int14Driver {
  public:
    virtual ~Int14Driver() = default;

    // One software interrupt 14h: never blocks.
    virtual void Call(Int14Registers& registers) = 0;

    // Outside INT 14h: lets a waiting transfer sleep instead of spinning.
    // Returns at once when input waits on the port; otherwise waits until
    // input arrives, output can flow again, or about `milliseconds` passed.
    virtual void WaitForLine(std::uint8_t portIndex, std::uint32_t milliseconds) = 0;
    // Outside INT 14h: for a caller that waits for its output to leave and
    // leaves the input for later: waits until output can flow again or
    // about `milliseconds` passed, whether or not input waits; at once when
    // nothing waits to go out. A driver without it falls back on WaitForLine.
    virtual void WaitForOutput(std::uint8_t portIndex, std::uint32_t milliseconds);

    // Outside INT 14h: what function 01h does for each of `length` bytes in
    // turn, in one call; gives how many were taken before the transmit
    // buffer filled or the port refused one. A driver that can copy a block
    // at once replaces it.
    virtual std::uint16_t WriteBlock(std::uint8_t portIndex, const std::uint8_t* data,
                                     std::uint16_t length);

    // Outside INT 14h: copies up to `length` of the received bytes, oldest
    // first and without taking them, as function 02h would give them one by
    // one with no line error; gives how many. 0 says nothing: a driver that
    // cannot look ahead in bulk leaves its callers to read byte by byte.
    virtual std::uint16_t PeekBlock(std::uint8_t portIndex, std::uint8_t* data,
                                    std::uint16_t length);
    // Takes `count` bytes that PeekBlock has shown.
    virtual void Discard(std::uint8_t portIndex, std::uint16_t count);
};

// The driver the device layer talks to. Each side of a test transfer has
// its own, like every program-wide value.
extern thread_local constinit Int14Driver* InstalledInt14Driver;

} // namespace tvx
