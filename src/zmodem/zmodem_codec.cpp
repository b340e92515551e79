// The Zmodem wire format: headers, ZDLE escaping, data subpackets and the readers that find them.
#include "zmodem/zmodem_codec.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

#include "support/block_checks.h"
#include "support/timers.h"
#include "zmodem/zmodem_runs.h"

namespace tvx {

namespace {

constexpr char HexDigits[] = "0123456789abcdef";

bool CarriesPosition(std::uint8_t type) {
    return type == ZRPOS || type == ZACK || type == ZDATA || type == ZEOF;
}

bool IsFlowControl(std::uint8_t b) {
    return (b & 0x7F) == XON || (b & 0x7F) == XOFF;
}

// The subpacket end an end character after ZDLE stands for; NeedMore for any other byte.
SubpacketResult EndKind(std::uint8_t b) {
    switch (b) {
    case ZCRCE:
        return SubpacketResult::EndE;
    case ZCRCG:
        return SubpacketResult::EndG;
    case ZCRCQ:
        return SubpacketResult::EndQ;
    case ZCRCW:
        return SubpacketResult::EndW;
    }
    return SubpacketResult::NeedMore;
}

} // namespace

ZmodemCodec::ZmodemCodec(SerialPort& port) : Port(port) {}

void ZmodemCodec::SetBuffers(std::uint8_t* dataBuffer, std::uint16_t dataBufferSize,
                             std::uint8_t* encodeBuffer) {
    dataBuffer_ = dataBuffer;
    dataBufferSize_ = dataBufferSize;
    EncodeBuffer = encodeBuffer;
}

void ZmodemCodec::SetAttention(const std::uint8_t* bytes, std::size_t length) {
    Attention.fill(0);
    std::memcpy(Attention.data(), bytes, std::min<std::size_t>(length, Attention.size()));
}

bool ZmodemCodec::AttentionEmpty() const {
    return std::all_of(Attention.begin(), Attention.end(), [](std::uint8_t b) { return b == 0; });
}

std::uint32_t ZmodemCodec::HeaderPosition(const HeaderBytes& header) {
    return static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
           static_cast<std::uint32_t>(header[2]) << 16 |
           static_cast<std::uint32_t>(header[3]) << 24;
}

void ZmodemCodec::SetPosition(HeaderBytes& header, std::uint32_t position) {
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

std::uint32_t ZmodemCodec::AddToCheck(std::uint32_t check, std::uint8_t b) const {
    return CheckStep(UseCrc32, b, check);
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

void ZmodemCodec::TransmitCheck(std::uint32_t& check) {
    std::uint8_t out[8];
    WriteAll(out, AppendCheck(out, UseCrc32, check));
}

bool ZmodemCodec::CheckMatches(std::uint32_t& check) const {
    if (UseCrc32)
        return check == Crc32Residue;
    check = AddToCheck(AddToCheck(check, 0), 0);
    return (check & 0xFFFF) == 0;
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

} // namespace

void ZmodemCodec::EncodeData(const std::uint8_t* buffer, std::uint16_t length) {
    TxCrc32 = Crc32Agreed;
    TxCheck = CheckStart(TxCrc32);
    encodedLength_ = 0;
    // Twice the data buffer is the worst case of the escaper.
    assert(EncodeBuffer != nullptr && length <= dataBufferSize_);
    if (EncodeBuffer == nullptr || length > dataBufferSize_)
        return;
    std::uint16_t n = 0;
    if (EscapeAllControls) {
        for (std::uint16_t i = 0; i < length; ++i)
            n += EscapeByte(buffer[i], EncodeBuffer + n);
    } else {
        n = EncodeRuns(buffer, length);
    }
    TxCheck = CheckOf(TxCrc32, buffer, length, TxCheck);
    encodedLength_ = n;
}

// Bytes that need no look go out in runs copied whole; only the few others go
// through EscapeByte, which needs the byte before them in LastSent. Each byte yields at most
// two, so a run copied whole never reaches past the buffer of twice the data.
std::uint16_t ZmodemCodec::EncodeRuns(const std::uint8_t* buffer, std::uint16_t length) {
    const std::uint8_t* in = buffer;
    const std::uint8_t* const end = buffer + length;
    std::uint8_t* out = EncodeBuffer;
#if defined(__SSE2__)
    if (runs::UseShuffles) {
        const runs::Moved moved = runs::EscapeBySixteen(in, length, out, LastSent);
        in += moved.taken;
        out += moved.stored;
        if (moved.stored > 0)
            LastSent = out[-1];
    }
#endif
    while (in < end) {
        const std::size_t plain =
            runs::CopyPlain<runs::EncoderLooks>(in, out, static_cast<std::size_t>(end - in));
        in += plain;
        out += plain;
        if (plain > 0)
            LastSent = in[-1];
        if (in == end)
            break;
        out += EscapeByte(*in, out);
        ++in;
    }
    return static_cast<std::uint16_t>(out - EncodeBuffer);
}

void ZmodemCodec::SendEncodedSubpacket(std::uint8_t endKind) {
    WriteAll(EncodeBuffer, encodedLength_);
    // ZDLE, end character, the check escaped, XON.
    std::uint8_t out[2 + 8 + 1];
    std::uint8_t n = 0;
    TxCheck = CheckStep(TxCrc32, endKind, TxCheck);
    out[n++] = ZDLE;
    out[n++] = endKind;
    // The check follows the end character on the line, not the last data byte.
    LastSent = endKind;
    n += AppendCheck(out + n, TxCrc32, TxCheck);
    if (endKind == ZCRCW)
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
    Port.PurgeOutput();
    WriteAll(CancelSequence.data(), CancelSequence.size());
    cancelQueued_ = true;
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

bool ZmodemCodec::ReadEscaped(std::uint8_t& b, SubpacketResult& end) {
    end = SubpacketResult::NeedMore;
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
    end = EndKind(b);
    if (end == SubpacketResult::NeedMore)
        b = runs::Unescape(b);
    return true;
}

bool ZmodemCodec::CollectHeaderByte(bool hex) {
    if (!Port.CharWaiting())
        return true;
    std::uint8_t b = 0;
    std::uint8_t& index = hex ? HexIndex : BinIndex;
    if (hex) {
        ReadHexByte(b);
        if (HexPending || LastError == CancelRequested)
            return true;
    } else {
        SubpacketResult end = SubpacketResult::NeedMore;
        if (!ReadEscaped(b, end))
            return true;
        // A subpacket end inside a header is damage; the check will say so.
        if (end != SubpacketResult::NeedMore)
            LastError = 0;
    }
    if (index == 0) {
        UseCrc32 = !hex && HuntState == HuntStates::Binary32;
        RxCheck = CheckStart(UseCrc32);
    }
    RxCheck = AddToCheck(RxCheck, b);
    const std::uint8_t lastIndex = HuntState == HuntStates::Binary32 ? 8 : 6;
    bool checked = true;
    if (index == 0) {
        RxType = b;
    } else if (index <= 4) {
        RxHeader[index - 1] = b;
    } else if (index == lastIndex) {
        checked = CheckMatches(RxCheck);
        if (checked) {
            HuntState = HuntStates::Complete;
            HexLineEnd = hex ? 2 : 0;
        } else {
            Port.ReportError(Soft(BadCheck));
            HuntState = HuntStates::Seek;
        }
    }
    ++index;
    return checked;
}

// One character of the lead-in: pads, ZDLE, then the kind of header, whose first byte follows
// at once when it is there. False when that byte ended a failed check.
bool ZmodemCodec::TakeHuntChar(std::uint8_t c) {
    switch (HuntState) {
    case HuntStates::Seek:
        if (c == ZPAD)
            HuntState = HuntStates::PadSeen;
        return true;
    case HuntStates::PadSeen:
        if (c == ZDLE)
            HuntState = HuntStates::EscapeSeen;
        else if (c != ZPAD)
            HuntState = HuntStates::Seek;
        return true;
    case HuntStates::EscapeSeen:
        if (c == ZBIN || c == ZBIN32) {
            HuntState = c == ZBIN ? HuntStates::Binary16 : HuntStates::Binary32;
            BinIndex = 0;
            EscapePending = false;
            return CollectHeaderByte(false);
        }
        if (c == ZHEX) {
            HuntState = HuntStates::Hex;
            HexIndex = 0;
            HexPending = false;
            return CollectHeaderByte(true);
        }
        HuntState = HuntStates::Seek;
        return true;
    case HuntStates::Binary16:
    case HuntStates::Binary32:
    case HuntStates::Hex:
    case HuntStates::Complete:
        return true;
    }
    return true;
}

HeaderResult ZmodemCodec::HeaderFound() {
    // A position rides on ZRPOS, ZACK, ZDATA and ZEOF, and on the answer to one of them.
    if (CarriesPosition(LastType) || CarriesPosition(RxType))
        RxPosition = HeaderPosition(RxHeader);
    LastType = RxType;
    LastError = 0;
    return HeaderResult::Header;
}

HeaderResult ZmodemCodec::CheckForHeader() {
    // The header found last has been taken.
    if (HuntState == HuntStates::Complete)
        HuntState = HuntStates::Seek;
    LastError = 0;
    while (Port.CharWaiting()) {
        bool checked = true;
        if (HuntState <= HuntStates::EscapeSeen) {
            std::uint8_t c = 0;
            ReadHuntChar(c);
            if (LastError == CancelRequested)
                return HeaderResult::Cancelled;
            if (LastError == NoCharacters) {
                LastError = 0;
                return HeaderResult::NeedMore;
            }
            LastError = 0;
            checked = TakeHuntChar(c);
        } else {
            LastError = 0;
            checked = CollectHeaderByte(HuntState == HuntStates::Hex);
        }
        if (HuntState == HuntStates::Complete)
            return HeaderFound();
        if (!checked)
            return HeaderResult::CheckFailed;
        if (LastError != 0)
            return LastError == CancelRequested ? HeaderResult::Cancelled : HeaderResult::LineError;
    }
    return HeaderResult::NeedMore;
}

// The data of a subpacket in bulk: plain bytes and escapes whose meaning is a data byte, as
// ReadEscaped would give them one by one. It stops before a ZDLE that ends the subpacket, may
// start a cancel, or waits for its second byte; ReadEscaped takes those, except a subpacket
// end that waits whole, which is taken here too.
bool ZmodemCodec::TakePlainRun(std::uint8_t* buffer, std::uint16_t limit) {
    const std::uint16_t seen = Port.PeekBlock(Run.data(), static_cast<std::uint16_t>(Run.size()));
    const std::uint16_t start = DataLength;
    const runs::Unescaped done = runs::UnescapeData(Run.data(), seen, buffer + DataLength,
                                                    static_cast<std::size_t>(limit - DataLength));
    DataLength = static_cast<std::uint16_t>(done.tooLong ? limit + 1 : DataLength + done.stored);
    const auto stored = static_cast<std::uint16_t>(std::min(DataLength, limit) - start);
    RxCheck = CheckOf(UseCrc32, buffer + start, stored, RxCheck);
    std::size_t taken = done.taken;
    if (!done.tooLong)
        taken += TakeWholeEnd(Run.data() + taken, seen - taken);
    if (taken == 0)
        return false;
    CancelCount = 0;
    HexLineEnd = 0;
    Port.Discard(static_cast<std::uint16_t>(taken));
    if (done.tooLong)
        Port.ReportError(Soft(LongPacket));
    return true;
}

// What ReadEscaped and the check phase of ReadSubpacket would make of the same bytes.
std::size_t ZmodemCodec::TakeWholeEnd(const std::uint8_t* in, std::size_t count) {
    const std::uint8_t checkLength = UseCrc32 ? 4 : 2;
    const runs::WholeEnd end = runs::FindWholeEnd(in, count, checkLength);
    if (end.taken == 0)
        return 0;
    RxCheck = AddToCheck(RxCheck, end.character);
    for (std::uint8_t i = 0; i < checkLength; ++i)
        RxCheck = AddToCheck(RxCheck, end.check[i]);
    SubpacketEnd = LastEndRead = EndKind(end.character);
    CrcPhase = true;
    CrcBytesRead = checkLength;
    return end.taken;
}

SubpacketResult ZmodemCodec::CheckedEnd() {
    if (CheckMatches(RxCheck))
        return SubpacketEnd;
    Port.ReportError(Soft(BadCheck));
    return SubpacketResult::CheckFailed;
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

SubpacketResult ZmodemCodec::ReadSubpacket(std::uint8_t* buffer, std::uint16_t capacity) {
    SubpacketResult waiting = SubpacketResult::NeedMore;
    while (Port.CharWaiting()) {
        waiting = SubpacketResult::NeedMore;
        if (DataLength == 0 && !CrcPhase) {
            if (HexLineEnd != 0 && SkipHexLineEnd())
                continue;
            RxCheck = CheckStart(UseCrc32);
        }
        // Plain data goes in runs, not a port request a byte.
        if (!EscapePending && !CrcPhase && TakePlainRun(buffer, capacity)) {
            if (DataLength > capacity)
                return SubpacketResult::TooLong;
            LastError = 0;
            if (CrcPhase)
                return CheckedEnd();
            continue;
        }
        std::uint8_t b = 0;
        SubpacketResult end = SubpacketResult::NeedMore;
        if (!ReadEscaped(b, end))
            return LastError == CancelRequested ? SubpacketResult::Cancelled
                                                : SubpacketResult::NeedMore;
        HexLineEnd = 0;
        RxCheck = AddToCheck(RxCheck, b);
        const bool ended = end != SubpacketResult::NeedMore;
        // A byte that came with a line error is still a byte of the subpacket, for the
        // check to judge: dropped, it would leave a short subpacket that passes.
        LastError = 0;
        if (ended) {
            LastEndRead = end;
            waiting = SubpacketResult::EndPending;
        }
        if (!CrcPhase) {
            if (!ended) {
                ++DataLength;
                if (DataLength > capacity) {
                    Port.ReportError(Soft(LongPacket));
                    return SubpacketResult::TooLong;
                }
                buffer[DataLength - 1] = b;
            } else {
                CrcPhase = true;
                CrcBytesRead = 0;
                SubpacketEnd = end;
            }
            continue;
        }
        ++CrcBytesRead;
        if (CrcBytesRead == (UseCrc32 ? 4 : 2))
            return CheckedEnd();
    }
    return waiting;
}

} // namespace tvx
