// The Zmodem wire format: headers, ZDLE escaping, data subpackets and the readers that find them.
#pragma once

#include <array>
#include <cstdint>

#include "port/serial_port.h"
#include "protocol/transfer_protocol.h"
#include "support/errors.h"

namespace tvx {

// Framing characters.
inline constexpr std::uint8_t ZPAD = 0x2A;
inline constexpr std::uint8_t ZDLE = 0x18;
// ZDLE as it goes out escaped.
inline constexpr std::uint8_t ZDLEE = ZDLE ^ 0x40;
inline constexpr std::uint8_t ZBIN = 0x41;   // "A": binary header, CRC-16
inline constexpr std::uint8_t ZHEX = 0x42;   // "B": hex header, always CRC-16
inline constexpr std::uint8_t ZBIN32 = 0x43; // "C": binary header, CRC-32
inline constexpr std::uint8_t XON = 0x11;
inline constexpr std::uint8_t XOFF = 0x13;
inline constexpr std::uint8_t ZRUB0 = 0x6C; // "l": stands for 0x7F
inline constexpr std::uint8_t ZRUB1 = 0x6D; // "m": stands for 0xFF

// Frame types.
inline constexpr std::uint8_t ZRQINIT = 0;
inline constexpr std::uint8_t ZRINIT = 1;
inline constexpr std::uint8_t ZSINIT = 2;
inline constexpr std::uint8_t ZACK = 3;
inline constexpr std::uint8_t ZFILE = 4;
inline constexpr std::uint8_t ZSKIP = 5;
inline constexpr std::uint8_t ZNAK = 6;
inline constexpr std::uint8_t ZABORT = 7;
inline constexpr std::uint8_t ZFIN = 8;
inline constexpr std::uint8_t ZRPOS = 9;
inline constexpr std::uint8_t ZDATA = 10;
inline constexpr std::uint8_t ZEOF = 11;
inline constexpr std::uint8_t ZFERR = 12;
inline constexpr std::uint8_t ZCRC = 13;
inline constexpr std::uint8_t ZCHALLENGE = 14;
inline constexpr std::uint8_t ZCOMPL = 15;
inline constexpr std::uint8_t ZCAN = 16;
inline constexpr std::uint8_t ZFREECNT = 17;
inline constexpr std::uint8_t ZCOMMAND = 18;
inline constexpr std::uint8_t ZSTDERR = 19;

// Subpacket end characters.
inline constexpr std::uint8_t ZCRCE = 0x68; // "h" CrcE: end of frame, no answer
inline constexpr std::uint8_t ZCRCG = 0x69; // "i" CrcG: frame goes on, no answer
inline constexpr std::uint8_t ZCRCQ = 0x6A; // "j" CrcQ: frame goes on, ZACK expected
inline constexpr std::uint8_t ZCRCW = 0x6B; // "k" CrcW: end of frame, ZACK expected

// Capability flags in ZF0 of ZRINIT.
inline constexpr std::uint8_t CANFDX = 0x01;
inline constexpr std::uint8_t CANOVIO = 0x02;
inline constexpr std::uint8_t CANBRK = 0x04;
inline constexpr std::uint8_t CANFC32 = 0x20;
inline constexpr std::uint8_t ESCCTL = 0x40; // the receiver wants every control character escaped
inline constexpr std::uint8_t ESC8 = 0x80;   // ... and those with the eighth bit set

// Attention string commands.
inline constexpr std::uint8_t AttentionBreak = 0xDD;
inline constexpr std::uint8_t AttentionPause = 0xDE;
inline constexpr std::uint16_t AttentionPauseTicks = 18;

// Codes the readers leave in LastError.

inline constexpr std::uint32_t Crc32Residue = 0xDEBB20E3u;
// The cancel sequence: eight CAN, then ten backspaces to wipe them from a screen.
inline constexpr std::array<std::uint8_t, 18> CancelSequence = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18,
                                                                0x18, 0x18, 0x08, 0x08, 0x08, 0x08,
                                                                0x08, 0x08, 0x08, 0x08, 0x08, 0x08};
inline constexpr std::uint8_t AttentionSize = 32;

enum HuntStates : std::uint8_t {
    HuntSeek = 0,
    HuntPadSeen = 1,
    HuntEscapeSeen = 2,
    HuntBinary16 = 3,
    HuntBinary32 = 4,
    HuntHex = 5,
    HuntComplete = 6,
};

// The encoder and the non-blocking decoders of one engine. Holds every partial
// state between calls, so input split anywhere reads the same. The counters
// (running check, block size, byte and error counts) are the engine's own.
class ZmodemCodec {
  public:
    ZmodemCodec(SerialPort& port, TransferProtocol& counters);
    ZmodemCodec(const ZmodemCodec&) = delete;
    ZmodemCodec& operator=(const ZmodemCodec&) = delete;

    // The engine's buffers: `encodeBuffer` must hold twice `dataBufferSize`.
    void SetBuffers(std::uint8_t* dataBuffer, std::uint16_t dataBufferSize,
                    std::uint8_t* encodeBuffer);

    // Sending.
    void SendHexHeader(std::uint8_t type);
    void SendBinaryHeader(std::uint8_t type);
    void SendEscaped(std::uint8_t b);
    // Writes the escaped form of `b` to `out`; gives the number of bytes (1 or 2).
    std::uint8_t EscapeByte(std::uint8_t b, std::uint8_t* out);
    void EncodeData(const std::uint8_t* buffer, std::uint16_t length);
    void SendEncodedSubpacket();
    void SendAttention();
    void SendCancelSequence();

    // The running block check, over UseCrc32.
    void CheckAdd(std::uint8_t b);
    void CheckTransmit();
    bool CheckMatch();

    // Receiving.
    void CheckForHeader();
    // True when a subpacket is complete or has failed; `capacity` bounds the data.
    bool ReadSubpacket(std::uint8_t* buffer, std::uint16_t capacity);
    void ReadHuntChar(std::uint8_t& c);
    void ReadHexByte(std::uint8_t& b);
    // False while no byte is complete: an escape waits for its second half, only flow
    // control was waiting, or a cancel came (LastError says which).
    bool ReadEscaped(std::uint8_t& b);

    // Header bytes as a position, byte 0 least significant.
    static std::uint32_t HeaderPosition(const std::array<std::uint8_t, 4>& header);
    static void SetPosition(std::array<std::uint8_t, 4>& header, std::uint32_t position);

    SerialPort& Port;
    TransferProtocol& Counters;

    std::uint8_t* DataBuffer = nullptr;
    std::uint16_t DataBufferSize = 0;
    std::uint8_t* EncodeBuffer = nullptr;

    // The kind of check of the header or subpacket being read (its running value is the
    // engine's CheckValue).
    bool UseCrc32 = true;
    bool Crc32Agreed = true;
    // The check of the subpacket being sent: kept apart from the one being read, since a
    // header from the peer can arrive in pieces while a subpacket goes out.
    bool TxCrc32 = true;
    std::uint32_t TxCheck = 0;
    // Escapes every control character as well, both halves (0x00-0x1F, 0x80-0x9F); off
    // unless the receiver asks for it.
    bool EscapeAllControls = false;
    std::uint8_t CancelCount = 0;
    // The cancel sequence waits in the port: what ends the transfer must not throw it away.
    bool CancelQueued = false;
    std::uint8_t LastSent = 0;
    std::uint8_t HuntState = HuntSeek;
    std::uint8_t HexIndex = 0;
    std::uint8_t BinIndex = 0;
    std::uint8_t HexHigh = 0;
    bool HexPending = false;
    bool EscapePending = false;
    // The line end of the hex header just read that may still precede its subpacket:
    // 2 for CR then LF, 1 for LF alone.
    std::uint8_t HexLineEnd = 0;
    bool CrcPhase = false;
    std::uint8_t RxType = 0;
    std::uint8_t LastType = 0;
    std::array<std::uint8_t, 4> RxHeader{};
    std::array<std::uint8_t, 4> TxHeader{};
    std::uint32_t RxPosition = 0;
    std::uint16_t DataLength = 0;
    std::uint16_t EncodedLength = 0;
    ErrorCode SubpacketEnd = 0;
    std::uint8_t CrcBytesRead = 0;
    std::uint8_t EndKind = ZCRCG;
    std::array<std::uint8_t, AttentionSize> Attention{};

  private:
    // Escapes the data into EncodeBuffer; gives the encoded length.
    std::uint16_t EncodeRuns(const std::uint8_t* buffer, std::uint16_t length);
    // Takes the data bytes waiting, escapes decoded, up to an end or a cancel, in one look
    // at the port; false when it took none.
    bool TakePlainRun(std::uint8_t* buffer, std::uint16_t limit);
    bool SkipHexLineEnd();
    bool ReadDataChar(std::uint8_t& b);
    bool MustEscape(std::uint8_t b) const;
    std::uint8_t Digit();
    void CountCancel(std::uint8_t limit);
    void CollectHeaderByte(bool hex);
    void WriteAll(const std::uint8_t* bytes, std::uint16_t length);
    std::uint8_t AppendCheck(std::uint8_t* out, bool crc32, std::uint32_t& check);

    // What TakePlainRun looks at.
    std::array<std::uint8_t, 2048> Run{};
};

} // namespace tvx
