// The Zmodem wire format: headers, ZDLE escaping, data subpackets and the readers that find them.
#include "zmodem/zmodem_codec.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

#include "support/block_checks.h"
#include "support/timers.h"

namespace tvx {

namespace {

constexpr char HexDigits[] = "0123456789abcdef";

bool CarriesPosition(std::uint8_t type) {
    return type == ZRPOS || type == ZACK || type == ZDATA || type == ZEOF;
}

bool IsEndCode(ErrorCode code) {
    return code >= GotCrcE && code <= GotCrcG;
}

bool IsFlowControl(std::uint8_t b) {
    return (b & 0x7F) == XON || (b & 0x7F) == XOFF;
}

} // namespace

ZmodemCodec::ZmodemCodec(SerialPort& port, TransferProtocol& counters)
    : Port(port), Counters(counters) {}

void ZmodemCodec::SetBuffers(std::uint8_t* dataBuffer, std::uint16_t dataBufferSize,
                             std::uint8_t* encodeBuffer) {
    DataBuffer = dataBuffer;
    DataBufferSize = dataBufferSize;
    EncodeBuffer = encodeBuffer;
}

std::uint32_t ZmodemCodec::HeaderPosition(const std::array<std::uint8_t, 4>& header) {
    return static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
           static_cast<std::uint32_t>(header[2]) << 16 |
           static_cast<std::uint32_t>(header[3]) << 24;
}

void ZmodemCodec::SetPosition(std::array<std::uint8_t, 4>& header, std::uint32_t position) {
    for (std::size_t i = 0; i < header.size(); ++i)
        header[i] = static_cast<std::uint8_t>(position >> (8 * i));
}

// The writers leave the port's result alone: a short write shows up as a bad
// check or a time-out at the far end, and the state machines retry.
void ZmodemCodec::WriteAll(const std::uint8_t* bytes, std::uint16_t length) {
    if (length == 0)
        return;
    std::uint16_t count = 0;
    Port.WriteBlock(bytes, length, count);
}

// ---- the block check

namespace {

std::uint32_t CheckStep(bool crc32, std::uint8_t b, std::uint32_t check) {
    return crc32 ? Crc32Step(b, check) : Crc16Step(b, static_cast<std::uint16_t>(check));
}

std::uint32_t CheckStart(bool crc32) {
    return crc32 ? 0xFFFFFFFFu : 0;
}

} // namespace

void ZmodemCodec::CheckAdd(std::uint8_t b) {
    Counters.CheckValue = CheckStep(UseCrc32, b, Counters.CheckValue);
}

// Finishes a check and appends it escaped: CRC-32 complemented, low byte
// first; CRC-16 after its two zero bytes, high byte first.
std::uint8_t ZmodemCodec::AppendCheck(std::uint8_t* out, bool crc32, std::uint32_t& check) {
    std::uint8_t n = 0;
    if (crc32) {
        check = ~check;
        for (int i = 0; i < 4; ++i)
            n += EscapeByte(static_cast<std::uint8_t>(check >> (8 * i)), out + n);
        return n;
    }
    check = CheckStep(false, 0, CheckStep(false, 0, check));
    n += EscapeByte(static_cast<std::uint8_t>(check >> 8), out + n);
    n += EscapeByte(static_cast<std::uint8_t>(check), out + n);
    return n;
}

void ZmodemCodec::CheckTransmit() {
    std::uint8_t out[8];
    WriteAll(out, AppendCheck(out, UseCrc32, Counters.CheckValue));
}

bool ZmodemCodec::CheckMatch() {
    if (UseCrc32)
        return Counters.CheckValue == Crc32Residue;
    CheckAdd(0);
    CheckAdd(0);
    return (Counters.CheckValue & 0xFFFF) == 0;
}

// ---- sending

bool ZmodemCodec::MustEscape(std::uint8_t b) const {
    if (EscapeAllControls && (b & 0x60) == 0)
        return true;
    // Most bytes leave here without a further look.
    if ((b & 0x11) == 0)
        return false;
    switch (b) {
    case 0x10:
    case 0x11:
    case 0x13:
    case 0x18:
    case 0x90:
    case 0x91:
    case 0x93:
        return true;
    }
    // CR after "@" would read as the Telenet escape on some networks.
    return (b & 0x7F) == 0x0D && (LastSent & 0x7F) == 0x40;
}

std::uint8_t ZmodemCodec::EscapeByte(std::uint8_t b, std::uint8_t* out) {
    if (!MustEscape(b)) {
        out[0] = b;
        LastSent = b;
        return 1;
    }
    out[0] = ZDLE;
    out[1] = b ^ 0x40;
    LastSent = out[1];
    return 2;
}

void ZmodemCodec::SendEscaped(std::uint8_t b) {
    std::uint8_t out[2];
    WriteAll(out, EscapeByte(b, out));
}

// What is sent is checked apart from what is being read (CheckValue, UseCrc32): a header
// often arrives in pieces while a subpacket or a header goes out.
void ZmodemCodec::SendHexHeader(std::uint8_t type) {
    std::uint32_t check = CheckStart(false);
    std::uint8_t out[21] = {ZPAD, ZPAD, ZDLE, ZHEX};
    std::uint8_t n = 4;
    auto putHex = [&](std::uint8_t b) {
        out[n++] = static_cast<std::uint8_t>(HexDigits[b >> 4]);
        out[n++] = static_cast<std::uint8_t>(HexDigits[b & 0x0F]);
    };
    putHex(type);
    check = CheckStep(false, type, check);
    for (std::uint8_t b : TxHeader) {
        putHex(b);
        check = CheckStep(false, b, check);
    }
    check = CheckStep(false, 0, CheckStep(false, 0, check));
    putHex(static_cast<std::uint8_t>(check >> 8));
    putHex(static_cast<std::uint8_t>(check));
    out[n++] = 0x0D;
    out[n++] = 0x8A;
    // The closing XON would be taken for data by a peer about to exit.
    if (type != ZACK && type != ZFIN)
        out[n++] = XON;
    WriteAll(out, n);
    LastType = type;
}

void ZmodemCodec::SendBinaryHeader(std::uint8_t type) {
    const bool crc32 = Crc32Agreed;
    // Lead-in, kind, five escaped bytes and an escaped check of up to four bytes.
    std::uint8_t out[3 + 10 + 8];
    std::uint8_t n = 0;
    out[n++] = ZPAD;
    out[n++] = ZDLE;
    out[n++] = crc32 ? ZBIN32 : ZBIN;
    std::uint32_t check = CheckStep(crc32, type, CheckStart(crc32));
    n += EscapeByte(type, out + n);
    for (std::uint8_t b : TxHeader) {
        n += EscapeByte(b, out + n);
        check = CheckStep(crc32, b, check);
    }
    n += AppendCheck(out + n, crc32, check);
    WriteAll(out, n);
    LastType = type;
}

namespace {

// The check of a whole run of data, one kind chosen once for the run.
template <bool Crc32>
std::uint32_t CheckOf(const std::uint8_t* data, std::uint16_t length, std::uint32_t check) {
    if constexpr (Crc32)
        return Crc32Run(data, length, check);
    for (std::uint16_t i = 0; i < length; ++i)
        check = Crc16Step(data[i], static_cast<std::uint16_t>(check));
    return check;
}

std::uint32_t CheckOf(bool crc32, const std::uint8_t* data, std::uint16_t length,
                      std::uint32_t check) {
    return crc32 ? CheckOf<true>(data, length, check) : CheckOf<false>(data, length, check);
}

// The bytes the encoder looks at twice: those it always escapes, and CR, escaped after '@'.
// Nine values in 256, so on any data the test of the common byte is one the processor
// predicts, where a test of the bits left it guessing on three bytes in four.
constexpr std::array<bool, 256> NeedsLook = [] {
    std::array<bool, 256> table{};
    for (std::uint8_t b : {0x10, 0x11, 0x13, 0x18, 0x90, 0x91, 0x93, 0x0D, 0x8D})
        table[b] = true;
    return table;
}();

// Where a run of plain received data stops: at a ZDLE, and at flow control, which is dropped.
constexpr std::array<bool, 256> EndsPlainRun = [] {
    std::array<bool, 256> table{};
    for (std::uint8_t b : {ZDLE, XON, XOFF, static_cast<std::uint8_t>(XON | 0x80),
                           static_cast<std::uint8_t>(XOFF | 0x80)})
        table[b] = true;
    return table;
}();

} // namespace

void ZmodemCodec::EncodeData(const std::uint8_t* buffer, std::uint16_t length) {
    TxCrc32 = Crc32Agreed;
    TxCheck = CheckStart(TxCrc32);
    EncodedLength = 0;
    // Twice the data buffer is the worst case of the escaper.
    assert(EncodeBuffer != nullptr && length <= DataBufferSize);
    if (EncodeBuffer == nullptr || length > DataBufferSize)
        return;
    std::uint16_t n = 0;
    if (EscapeAllControls) {
        for (std::uint16_t i = 0; i < length; ++i)
            n += EscapeByte(buffer[i], EncodeBuffer + n);
    } else {
        n = EncodeRuns(buffer, length);
    }
    TxCheck = CheckOf(TxCrc32, buffer, length, TxCheck);
    EncodedLength = n;
}

// Bytes that need no look go out in runs copied whole; only the few others go
// through EscapeByte, which needs the byte before them in LastSent.
std::uint16_t ZmodemCodec::EncodeRuns(const std::uint8_t* buffer, std::uint16_t length) {
    const std::uint8_t* in = buffer;
    const std::uint8_t* const end = buffer + length;
    std::uint8_t* out = EncodeBuffer;
    while (in < end) {
        const std::uint8_t* look = in;
        while (look < end && !NeedsLook[*look])
            ++look;
        const auto plain = static_cast<std::size_t>(look - in);
        std::memcpy(out, in, plain);
        out += plain;
        if (plain > 0)
            LastSent = look[-1];
        if (look == end)
            break;
        out += EscapeByte(*look, out);
        in = look + 1;
    }
    return static_cast<std::uint16_t>(out - EncodeBuffer);
}

void ZmodemCodec::SendEncodedSubpacket() {
    WriteAll(EncodeBuffer, EncodedLength);
    // ZDLE, end character, the check escaped, XON.
    std::uint8_t out[2 + 8 + 1];
    std::uint8_t n = 0;
    TxCheck = CheckStep(TxCrc32, EndKind, TxCheck);
    out[n++] = ZDLE;
    out[n++] = EndKind;
    // The check follows the end character on the line, not the last data byte.
    LastSent = EndKind;
    n += AppendCheck(out + n, TxCrc32, TxCheck);
    if (EndKind == ZCRCW)
        out[n++] = XON;
    WriteAll(out, n);
}

void ZmodemCodec::SendAttention() {
    for (std::uint8_t b : Attention) {
        if (b == 0)
            return;
        if (b == AttentionBreak) {
            Port.SendLineBreak();
        } else if (b == AttentionPause) {
            TickTimer pause;
            StartTimer(pause, AttentionPauseTicks);
            while (!TimerDone(pause))
                WaitMilliseconds(55);
        } else {
            Port.WriteChar(b);
            if (LastError != 0)
                return;
        }
    }
}

void ZmodemCodec::SendCancelSequence() {
    const std::uint16_t queued = Port.OutputCount();
    if (Counters.BlockSize != 0 && queued > Counters.BlockSize) {
        const auto framing =
            static_cast<std::uint16_t>((queued / Counters.BlockSize) * Counters.BlockOverhead);
        const auto unsent = static_cast<std::uint16_t>(queued - framing);
        // Never below nothing sent: the queue may hold more than this file's data.
        Counters.BytesDone = Counters.BytesDone > unsent ? Counters.BytesDone - unsent : 0;
    }
    Port.PurgeOutput();
    WriteAll(CancelSequence.data(), CancelSequence.size());
    CancelQueued = true;
    LastError = CancelRequested;
}

// ---- receiving

void ZmodemCodec::CountCancel(std::uint8_t limit) {
    ++CancelCount;
    if (CancelCount >= limit)
        Port.ReportError(CancelRequested);
}

void ZmodemCodec::ReadHuntChar(std::uint8_t& c) {
    c = 0;
    do {
        if (Port.CharWaiting()) {
            Port.ReadChar(c);
        } else {
            // Only flow control was waiting: nothing to hunt with yet.
            LastError = NoCharacters;
            return;
        }
    } while ((c == XON || c == XOFF) && LastError == 0);
    c &= 0x7F;
    if (c == ZDLE)
        CountCancel(5);
    else
        CancelCount = 0;
}

std::uint8_t ZmodemCodec::Digit() {
    std::uint8_t c = 0;
    Port.ReadChar(c);
    if (c == ZDLE) {
        const ErrorCode lineError = LastError;
        CountCancel(5);
        if (LastError != CancelRequested)
            LastError = lineError;
        return 0;
    }
    CancelCount = 0;
    for (std::uint8_t i = 0; i < 16; ++i)
        if (static_cast<std::uint8_t>(HexDigits[i]) == c)
            return i;
    return 0;
}

void ZmodemCodec::ReadHexByte(std::uint8_t& b) {
    if (!HexPending) {
        HexHigh = static_cast<std::uint8_t>(16 * Digit());
        if (LastError == CancelRequested)
            return;
    }
    if (Port.CharWaiting()) {
        HexPending = false;
        b = static_cast<std::uint8_t>(HexHigh + Digit());
    } else {
        HexPending = true;
    }
}

// XON and XOFF without a ZDLE are the line's flow control, dropped with any line error they
// came with: every sender escapes them in what it means as data, and ZDLE XON escapes nothing.
bool ZmodemCodec::ReadDataChar(std::uint8_t& b) {
    Port.ReadChar(b);
    while (IsFlowControl(b)) {
        LastError = 0;
        if (!Port.CharWaiting())
            return false;
        Port.ReadChar(b);
    }
    return true;
}

bool ZmodemCodec::ReadEscaped(std::uint8_t& b) {
    if (!EscapePending) {
        if (!ReadDataChar(b))
            return false;
        if (b != ZDLE) {
            CancelCount = 0;
            return true;
        }
        CountCancel(6);
        if (LastError == CancelRequested)
            return false;
        EscapePending = true;
    }
    if (!Port.CharWaiting() || !ReadDataChar(b))
        return false;
    EscapePending = false;
    if (b == ZDLE) {
        CountCancel(5);
        return LastError != CancelRequested;
    }
    CancelCount = 0;
    switch (b) {
    case ZCRCE:
        LastError = GotCrcE;
        return true;
    case ZCRCG:
        LastError = GotCrcG;
        return true;
    case ZCRCQ:
        LastError = GotCrcQ;
        return true;
    case ZCRCW:
        LastError = GotCrcW;
        return true;
    case ZRUB0:
        b = 0x7F;
        return true;
    case ZRUB1:
        b = 0xFF;
        return true;
    }
    b ^= 0x40;
    return true;
}

void ZmodemCodec::CollectHeaderByte(bool hex) {
    if (!Port.CharWaiting())
        return;
    std::uint8_t b = 0;
    std::uint8_t& index = hex ? HexIndex : BinIndex;
    if (hex) {
        ReadHexByte(b);
        if (HexPending || LastError == CancelRequested)
            return;
    } else {
        if (!ReadEscaped(b))
            return;
        // A subpacket end inside a header is damage; the check will say so.
        if (IsEndCode(LastError))
            LastError = 0;
    }
    if (index == 0) {
        UseCrc32 = !hex && HuntState == HuntBinary32;
        Counters.CheckValue = CheckStart(UseCrc32);
    }
    CheckAdd(b);
    const std::uint8_t lastIndex = HuntState == HuntBinary32 ? 8 : 6;
    if (index == 0) {
        RxType = b;
    } else if (index <= 4) {
        RxHeader[index - 1] = b;
    } else if (index == lastIndex) {
        if (CheckMatch()) {
            HuntState = HuntComplete;
            HexLineEnd = hex ? 2 : 0;
        } else {
            Port.ReportError(SoftErrorOffset + BadCheck);
            ++Counters.TotalErrors;
            HuntState = HuntSeek;
        }
    }
    ++index;
}

void ZmodemCodec::CheckForHeader() {
    LastError = NoHeaderYet;
    while (Port.CharWaiting()) {
        if (HuntState <= HuntEscapeSeen) {
            std::uint8_t c = 0;
            ReadHuntChar(c);
            if (LastError == CancelRequested)
                return;
            if (LastError == NoCharacters) {
                LastError = NoHeaderYet;
                return;
            }
            LastError = NoHeaderYet;
            switch (HuntState) {
            case HuntSeek:
                if (c == ZPAD)
                    HuntState = HuntPadSeen;
                break;
            case HuntPadSeen:
                if (c == ZDLE)
                    HuntState = HuntEscapeSeen;
                else if (c != ZPAD)
                    HuntState = HuntSeek;
                break;
            case HuntEscapeSeen:
                if (c == ZBIN || c == ZBIN32) {
                    HuntState = c == ZBIN ? HuntBinary16 : HuntBinary32;
                    BinIndex = 0;
                    EscapePending = false;
                    CollectHeaderByte(false);
                } else if (c == ZHEX) {
                    HuntState = HuntHex;
                    HexIndex = 0;
                    HexPending = false;
                    CollectHeaderByte(true);
                } else {
                    HuntState = HuntSeek;
                }
                break;
            }
        } else if (HuntState != HuntComplete) {
            LastError = NoHeaderYet;
            CollectHeaderByte(HuntState == HuntHex);
        }
        if (HuntState == HuntComplete) {
            LastError = HeaderReceived;
            // A position rides on ZRPOS, ZACK, ZDATA and ZEOF, and on the
            // answer to one of them.
            if (CarriesPosition(LastType) || CarriesPosition(RxType))
                RxPosition = HeaderPosition(RxHeader);
            LastType = RxType;
            return;
        }
        if (LastError == 0)
            LastError = NoHeaderYet;
        if (LastError != NoHeaderYet)
            return;
    }
}

// The data of a subpacket in bulk: plain bytes and escapes whose meaning is a data byte, as
// ReadEscaped would give them one by one. It stops before a ZDLE that ends the subpacket, may
// start a cancel, or waits for its second byte; ReadEscaped takes those.
bool ZmodemCodec::TakePlainRun(std::uint8_t* buffer, std::uint16_t limit) {
    const std::uint16_t seen = Port.PeekBlock(Run.data(), static_cast<std::uint16_t>(Run.size()));
    const std::uint16_t start = DataLength;
    const std::uint8_t* in = Run.data();
    const std::uint8_t* const end = in + seen;
    bool tooLong = false;
    while (in < end) {
        const std::uint8_t* plainEnd = in;
        while (plainEnd < end && !EndsPlainRun[*plainEnd])
            ++plainEnd;
        const auto plain = static_cast<std::size_t>(plainEnd - in);
        const std::size_t room = limit - DataLength;
        // One more than fits is taken, so that an overlong subpacket is seen here too.
        if (plain > room) {
            std::memcpy(buffer + DataLength, in, room);
            DataLength = static_cast<std::uint16_t>(limit + 1);
            in += room + 1;
            tooLong = true;
            break;
        }
        std::memcpy(buffer + DataLength, in, plain);
        DataLength = static_cast<std::uint16_t>(DataLength + plain);
        in = plainEnd;
        if (in == end)
            break;
        if (*in != ZDLE) {
            ++in; // flow control, never data
            continue;
        }
        if (in + 1 == end)
            break;
        const std::uint8_t next = in[1];
        if (EndsPlainRun[next] || next == ZCRCE || next == ZCRCG || next == ZCRCQ || next == ZCRCW)
            break;
        in += 2;
        if (DataLength >= limit) {
            ++DataLength;
            tooLong = true;
            break;
        }
        buffer[DataLength++] = next == ZRUB0   ? 0x7F
                               : next == ZRUB1 ? 0xFF
                                               : static_cast<std::uint8_t>(next ^ 0x40);
    }
    const auto taken = static_cast<std::uint16_t>(in - Run.data());
    if (taken == 0)
        return false;
    const auto stored = static_cast<std::uint16_t>(std::min(DataLength, limit) - start);
    Counters.CheckValue = CheckOf(UseCrc32, buffer + start, stored, Counters.CheckValue);
    CancelCount = 0;
    HexLineEnd = 0;
    Port.Discard(taken);
    if (tooLong) {
        Port.ReportError(SoftErrorOffset + LongPacket);
        ++Counters.TotalErrors;
        ++Counters.ConsecutiveErrors;
    }
    return true;
}

// A hex header ends in CR and LF (with or without bit 7) before a subpacket that follows it;
// they belong to the header, never to the data.
bool ZmodemCodec::SkipHexLineEnd() {
    std::uint8_t c = 0;
    LastError = 0;
    Port.LookAhead(c, 1);
    const bool lineEnd =
        LastError == 0 && (HexLineEnd == 2 ? (c & 0x7F) == 0x0D : (c & 0x7F) == 0x0A);
    LastError = 0;
    if (!lineEnd) {
        HexLineEnd = 0;
        return false;
    }
    Port.Discard(1);
    --HexLineEnd;
    return true;
}

bool ZmodemCodec::ReadSubpacket(std::uint8_t* buffer, std::uint16_t capacity) {
    while (Port.CharWaiting()) {
        if (DataLength == 0 && !CrcPhase) {
            if (HexLineEnd != 0 && SkipHexLineEnd())
                continue;
            Counters.CheckValue = CheckStart(UseCrc32);
        }
        // Plain data goes in runs, not a port request a byte.
        if (!EscapePending && !CrcPhase && TakePlainRun(buffer, capacity)) {
            if (DataLength > capacity)
                return true;
            LastError = 0;
            continue;
        }
        std::uint8_t b = 0;
        if (!ReadEscaped(b))
            return false;
        HexLineEnd = 0;
        CheckAdd(b);
        const bool ended = IsEndCode(LastError);
        // A byte that came with a line error is still a byte of the subpacket, for the
        // check to judge: dropped, it would leave a short subpacket that passes.
        if (!ended)
            LastError = 0;
        if (!CrcPhase) {
            if (!ended) {
                ++DataLength;
                if (DataLength > capacity) {
                    Port.ReportError(SoftErrorOffset + LongPacket);
                    ++Counters.TotalErrors;
                    ++Counters.ConsecutiveErrors;
                    return true;
                }
                buffer[DataLength - 1] = b;
            } else {
                CrcPhase = true;
                CrcBytesRead = 0;
                SubpacketEnd = LastError;
            }
            continue;
        }
        ++CrcBytesRead;
        if (CrcBytesRead == (UseCrc32 ? 4 : 2)) {
            if (CheckMatch()) {
                LastError = SubpacketEnd;
            } else {
                ++Counters.ConsecutiveErrors;
                ++Counters.TotalErrors;
                Port.ReportError(SoftErrorOffset + BadCheck);
            }
            return true;
        }
    }
    return false;
}

} // namespace tvx
