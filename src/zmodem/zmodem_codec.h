// The Zmodem wire format: headers, ZDLE escaping, data subpackets and the readers that find them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "port/serial_port.h"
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

inline constexpr std::uint32_t Crc32Residue = 0xDEBB20E3u;
// The cancel sequence: eight CAN, then ten backspaces to wipe them from a screen.
inline constexpr std::array<std::uint8_t, 18> CancelSequence = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18,
                                                                0x18, 0x18, 0x08, 0x08, 0x08, 0x08,
                                                                0x08, 0x08, 0x08, 0x08, 0x08, 0x08};
inline constexpr std::uint8_t AttentionSize = 32;

// Where the header hunt stands; a byte, as it is kept between calls.
enum class HuntStates : std::uint8_t {
    Seek = 0,
    PadSeen = 1,
    EscapeSeen = 2,
    Binary16 = 3,
    Binary32 = 4,
    Hex = 5,
    Complete = 6,
};

// What a look for a header found. Failures leave their code in LastError: BadCheck, reported
// through the port, CancelRequested, or the line's own error.
enum class HeaderResult : std::uint8_t {
    NeedMore,
    Header,
    CheckFailed,
    Cancelled,
    LineError,
};

// What a look at a data subpacket found. NeedMore leaves the line's code in LastError;
// EndPending is NeedMore right after the end character, before any byte of its check.
enum class SubpacketResult : std::uint8_t {
    NeedMore,
    EndPending,
    CheckFailed,
    TooLong,
    Cancelled,
    EndE,
    EndW,
    EndQ,
    EndG,
};

using HeaderBytes = std::array<std::uint8_t, 4>;

// The encoder and the non-blocking decoders of one engine. Holds every partial state between
// calls, so input split anywhere reads the same. It counts nothing: the engine judges what the
// readers report.
class ZmodemCodec {
  public:
    explicit ZmodemCodec(SerialPort& port);
    ZmodemCodec(const ZmodemCodec&) = delete;
    ZmodemCodec& operator=(const ZmodemCodec&) = delete;

    // The engine's buffers: `encodeBuffer` must hold twice `dataBufferSize`.
    void SetBuffers(std::uint8_t* dataBuffer, std::uint16_t dataBufferSize,
                    std::uint8_t* encodeBuffer);
    std::uint8_t* DataBuffer() const { return dataBuffer_; }
    std::uint16_t DataBufferSize() const { return dataBufferSize_; }

    // What goes out: the header bytes of the next header, the agreed check, the escaping.
    void SetTxHeader(const HeaderBytes& header) { TxHeader = header; }
    void SetTxPosition(std::uint32_t position) { SetPosition(TxHeader, position); }
    void AgreeCrc32(bool on) { Crc32Agreed = on; }
    bool Crc32IsAgreed() const { return Crc32Agreed; }
    void SetEscapeAllControls(bool on) { EscapeAllControls = on; }
    // Up to AttentionSize bytes; the rest of the string is zero.
    void SetAttention(const std::uint8_t* bytes, std::size_t length);
    void ClearAttention() { Attention.fill(0); }
    bool AttentionEmpty() const;

    // Sending.
    void SendHexHeader(std::uint8_t type);
    void SendBinaryHeader(std::uint8_t type);
    void SendEscaped(std::uint8_t b);
    // Writes the escaped form of `b` to `out`; gives the number of bytes (1 or 2).
    std::uint8_t EscapeByte(std::uint8_t b, std::uint8_t* out);
    std::uint8_t LastByteSent() const { return LastSent; }
    // The type of the last header sent or read.
    std::uint8_t LastHeaderType() const { return LastType; }
    void EncodeData(const std::uint8_t* buffer, std::uint16_t length);
    std::uint16_t EncodedLength() const { return encodedLength_; }
    // The encoded data, then `endKind` and the check.
    void SendEncodedSubpacket(std::uint8_t endKind);
    void SendAttention();
    void SendCancelSequence();
    // The cancel sequence waits in the port: what ends the transfer must not throw it away.
    bool CancelQueued() const { return cancelQueued_; }
    void ForgetQueuedCancel() { cancelQueued_ = false; }

    // A check kept by the caller, of the kind of the last header read.
    std::uint32_t AddToCheck(std::uint32_t check, std::uint8_t b) const;
    void TransmitCheck(std::uint32_t& check);
    bool CheckMatches(std::uint32_t& check) const;

    // Receiving.
    // A fresh hunt: a partial header is dropped; so is a run of CANs.
    void BeginHunt() { HuntState = HuntStates::Seek; }
    void ForgetCancels() { CancelCount = 0; }
    HeaderResult CheckForHeader();
    HuntStates Hunt() const { return HuntState; }
    bool HoldsPartialInput() const { return HexPending || EscapePending; }
    // The header just read.
    std::uint8_t ReceivedType() const { return RxType; }
    const HeaderBytes& ReceivedHeader() const { return RxHeader; }
    std::uint32_t ReceivedPosition() const { return RxPosition; }
    bool ReceivesCrc32() const { return UseCrc32; }
    // The check kind of a subpacket read with no header before it.
    void ExpectCrc32(bool on) { UseCrc32 = on; }

    // A fresh subpacket, of the check kind of the header just read.
    void BeginSubpacket() {
        DataLength = 0;
        CrcPhase = false;
    }
    // `capacity` bounds the data.
    SubpacketResult ReadSubpacket(std::uint8_t* buffer, std::uint16_t capacity);
    std::uint16_t ReceivedLength() const { return DataLength; }
    // After EndPending: the end character just read.
    SubpacketResult PendingEnd() const { return LastEndRead; }
    // False while no byte is complete: an escape waits for its second half, only flow
    // control was waiting, or a cancel came (LastError says which). An end character sets
    // `end` to its kind.
    bool ReadEscaped(std::uint8_t& b, SubpacketResult& end);

    // Header bytes as a position, byte 0 least significant.
    static std::uint32_t HeaderPosition(const HeaderBytes& header);
    static void SetPosition(HeaderBytes& header, std::uint32_t position);

  private:
    // Escapes the data into EncodeBuffer; gives the encoded length.
    std::uint16_t EncodeRuns(const std::uint8_t* buffer, std::uint16_t length);
    // Takes the data bytes waiting, escapes decoded, up to an end or a cancel, in one look
    // at the port, and the end with its check when it waits whole; false when it took none.
    bool TakePlainRun(std::uint8_t* buffer, std::uint16_t limit);
    // The subpacket end at `in` when it is all there; gives the bytes taken, or 0.
    std::size_t TakeWholeEnd(const std::uint8_t* in, std::size_t count);
    // The check's verdict on the subpacket just read.
    SubpacketResult CheckedEnd();
    bool SkipHexLineEnd();
    bool ReadDataChar(std::uint8_t& b);
    void ReadHuntChar(std::uint8_t& c);
    void ReadHexByte(std::uint8_t& b);
    bool MustEscape(std::uint8_t b) const;
    std::uint8_t Digit();
    void CountCancel(std::uint8_t limit);
    // False when the header's check failed.
    bool CollectHeaderByte(bool hex);
    bool TakeHuntChar(std::uint8_t c);
    HeaderResult HeaderFound();
    void WriteAll(const std::uint8_t* bytes, std::uint16_t length);
    std::uint8_t AppendCheck(std::uint8_t* out, bool crc32, std::uint32_t& check);

    SerialPort& Port;

    std::uint8_t* dataBuffer_ = nullptr;
    std::uint16_t dataBufferSize_ = 0;
    std::uint8_t* EncodeBuffer = nullptr;

    // The kind and running value of the check of the header or subpacket being read.
    bool UseCrc32 = true;
    std::uint32_t RxCheck = 0;
    bool Crc32Agreed = true;
    // The check of the subpacket being sent: kept apart from the one being read, since a
    // header from the peer can arrive in pieces while a subpacket goes out.
    bool TxCrc32 = true;
    std::uint32_t TxCheck = 0;
    // Escapes every control character as well, both halves (0x00-0x1F, 0x80-0x9F); off
    // unless the receiver asks for it.
    bool EscapeAllControls = false;
    std::uint8_t CancelCount = 0;
    bool cancelQueued_ = false;
    std::uint8_t LastSent = 0;
    HuntStates HuntState = HuntStates::Seek;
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
    HeaderBytes RxHeader{};
    HeaderBytes TxHeader{};
    std::uint32_t RxPosition = 0;
    std::uint16_t DataLength = 0;
    std::uint16_t encodedLength_ = 0;
    SubpacketResult SubpacketEnd = SubpacketResult::NeedMore;
    // The end character read last, while no byte has followed it.
    SubpacketResult LastEndRead = SubpacketResult::NeedMore;
    std::uint8_t CrcBytesRead = 0;
    std::array<std::uint8_t, AttentionSize> Attention{};

    // What TakePlainRun looks at.
    std::array<std::uint8_t, 2048> Run{};
};

} // namespace tvx
