// Xmodem: construction, the block operations on the wire, and the send machine.
#include "xymodem/xmodem_engine.h"

#include <algorithm>
#include <string>

#include "port/device_layer.h"
#include "support/block_checks.h"
#include "support/errors.h"
#include "support/memory.h"
#include "support/strings.h"
#include "support/timers.h"

namespace tvx {

thread_local constinit std::uint16_t SendCount = 0;
thread_local constinit std::uint8_t ReplyChar = 0;

namespace {

constexpr std::uint8_t FramingBytes = 5;
constexpr std::uint16_t TurnaroundMilliseconds = 1000;
constexpr std::int32_t BlockDrainTicks = 1092;
constexpr std::int32_t CancelOutputTicks = 3;
constexpr std::int32_t CancelDrainMinimum = 9;
constexpr std::uint32_t LookMilliseconds = 55;
constexpr std::uint8_t CancelSequence[] = {CAN, CAN, CAN, BS, BS, BS};

std::uint8_t LowByte(std::uint16_t value) {
    return static_cast<std::uint8_t>(value & 0xFF);
}

} // namespace

XmodemEngine::XmodemEngine(SerialPort& port, bool use1K, bool streaming)
    : TransferProtocol(port, 0) {
    Use1K = use1K;
    ReplyWait = 91;
    ErrorLimit = DefaultErrorLimit;
    BlockOverhead = FramingBytes;
    TurnaroundMs = TurnaroundMilliseconds;
    EotExtraWait = DefaultEotExtraWait;
    Streaming = streaming;
    if (Streaming) {
        EotNakLimit = 0;
        Use1K = true;
        TurnaroundMs = 0;
    }
    CheckKind = Crc16;
    ProtocolKind = 1;
    ApplyBlockSize();
}

XmodemEngine::~XmodemEngine() {
    FreeBlockBuffer();
}

void XmodemEngine::ApplyBlockSize() {
    if (Use1K) {
        BlockSize = 1024;
        BlockStartChar = STX;
        ProtocolKind = Streaming ? 3 : 2;
    } else {
        BlockSize = 128;
        BlockStartChar = SOH;
        ProtocolKind = 0;
    }
}

void XmodemEngine::FreeBlockBuffer() {
    FreeChecked(BlockBuffer, BlockBufferSize);
    BlockBufferSize = 0;
}

bool XmodemEngine::AllocateBlockBuffer(std::uint16_t size) {
    FreeBlockBuffer();
    if (!AllocChecked(BlockBuffer, size))
        return false;
    BlockBufferSize = size;
    return true;
}

// Block numbers count blocks, not bytes: had the receiver taken the 1024-byte block, it would
// take a 128-byte block of the same number for a repeat and the next one at the wrong place.
// Only a block every answer refused (NAK) is surely not taken; after a silence or a stray
// character the engine ends with 9920 instead.
bool XmodemEngine::MayFallBack() const {
    return Use1K && BlockSize == 1024 && !ReplyUnclear;
}

void XmodemEngine::FallBackTo128() {
    BlockSize = 128;
    BlockStartChar = SOH;
    ConsecutiveErrors = 0;
}

void XmodemEngine::CheckAdd(std::uint8_t byte) {
    if (CheckKind == Crc16)
        CheckValue = Crc16Step(byte, static_cast<std::uint16_t>(CheckValue));
    else
        CheckValue = ChecksumStep(byte, LowByte(static_cast<std::uint16_t>(CheckValue)));
}

void XmodemEngine::CheckTransmit() {
    if (CheckKind == Crc16) {
        CheckAdd(0);
        CheckAdd(0);
        Port.WriteChar(static_cast<std::uint8_t>((CheckValue >> 8) & 0xFF));
        if (LastError != 0)
            return;
    }
    Port.WriteChar(static_cast<std::uint8_t>(CheckValue & 0xFF));
}

bool XmodemEngine::CheckMatch() {
    std::uint16_t expected = 0;
    auto readOne = [this](std::uint8_t& c) {
        Port.ReadChar(c);
        if (LastError == UserAbort)
            AbortTransfer();
        return LastError == 0;
    };
    std::uint8_t c = 0;
    if (CheckKind == Crc16) {
        CheckAdd(0);
        CheckAdd(0);
        if (!readOne(c))
            return false;
        expected = static_cast<std::uint16_t>(c << 8);
        if (!readOne(c))
            return false;
        expected = static_cast<std::uint16_t>(expected | c);
        return expected == static_cast<std::uint16_t>(CheckValue);
    }
    if (!readOne(c))
        return false;
    return c == LowByte(static_cast<std::uint16_t>(CheckValue));
}

bool XmodemEngine::Transmitting() const {
    return XmodemState < ReceiveStart;
}

void XmodemEngine::SendCancelSequence() {
    const ErrorCode saved = LastError;
    // A sender's queue holds the rest of a block the peer is already reading: dropped, the
    // cancel would land inside that block as data and the peer would wait out its time-outs
    // for the rest; after the block it is where the peer looks for the next one. A receiver's
    // queue holds only a reply that the cancel replaces.
    if (!Transmitting())
        Port.PurgeOutput();
    Port.WriteString(std::string(std::begin(CancelSequence), std::end(CancelSequence)));
    TickTimer timer;
    StartTimer(timer, CancelOutputTicks);
    while (LastError == 0 && Port.OutputCount() != 0 && !Port.WaitEnded(timer))
        Port.WaitForOutput(LookMilliseconds);
    // Whatever the peer still sends is dropped, so that a later reader does not
    // take the tail of a block for a reply.
    std::int32_t drain = LineCps != 0 ? (BlockSize / LineCps) * 18 : 0;
    if (drain == 0)
        drain = CancelDrainMinimum;
    StartTimer(timer, drain);
    while (!TimerDone(timer)) {
        if (Port.CharWaiting()) {
            std::uint8_t c = 0;
            Port.ReadChar(c);
        } else {
            Port.WaitForLine(LookMilliseconds);
        }
    }
    LastError = saved != 0 ? saved : CancelRequested;
}

char XmodemEngine::StartRequestChar() {
    if (Streaming)
        return 'G';
    if (CheckKind == Crc16)
        return 'C';
    return static_cast<char>(NAK);
}

bool XmodemEngine::NextStartAttempt() {
    StartTimer(ReplyTimer, StartWait);
    ++StartAttempts;
    if (StartAttempts > StartRetries) {
        Port.ReportError(TimedOut);
        return false;
    }
    return true;
}

bool XmodemEngine::ReadStartRequest() {
    std::uint8_t c = 0;
    Port.ReadChar(c);
    if (LastError != 0) {
        ++ConsecutiveErrors;
        ++TotalErrors;
        return false;
    }
    switch (c) {
    case CAN:
        Port.ReportError(InitCanceled);
        return false;
    case NAK:
        CheckKind = Checksum;
        return true;
    case 'C':
        CheckKind = Crc16;
        if (ProtocolKind == 0)
            ProtocolKind = 1;
        return true;
    case 'G':
        Streaming = true;
        CheckKind = Crc16;
        return true;
    default:
        ++ConsecutiveErrors;
        ++TotalErrors;
        LastError = UnexpectedChar;
        return false;
    }
}

bool XmodemEngine::ReadBlockReply() {
    auto delivered = [this] {
        BytesDone += BlockSize;
        BytesLeft = std::max<std::int32_t>(BytesLeft - BlockSize, 0);
        ElapsedTicks = TicksSince(TransferClock);
        ++BlockNumber;
        FilePos += BlockSize;
    };
    if (Streaming) {
        LastError = 0;
        delivered();
        if (Port.CharWaiting()) {
            std::uint8_t c = 0;
            Port.ReadChar(c);
            if (LastError == 0 && c == CAN)
                Port.ReportError(CancelRequested);
            else
                LastError = 0;
        }
        return LastError == 0;
    }
    std::uint8_t c = 0;
    ReplyWasNoise = false;
    Port.ReadChar(c);
    const bool readFailed = LastError != 0;
    if (readFailed || c != CAN)
        CanCount = 0;
    if (readFailed) {
        ++ConsecutiveErrors;
        ++TotalErrors;
        ReplyUnclear = true;
        return false;
    }
    if (c == ACK) {
        delivered();
        return LastError == 0;
    }
    if (c == CAN) {
        // One CAN may be noise; the second in a row is the receiver's cancel.
        ++CanCount;
        if (CanCount >= 2)
            Port.ReportError(CancelRequested);
        return false;
    }
    ++TotalErrors;
    // Noise is not the receiver's answer: that may still come, and a resend now would take
    // it for the answer to the resend and fall one block behind. The reply timer bounds it.
    ReplyWasNoise = c != NAK;
    if (ReplyWasNoise)
        ReplyUnclear = true;
    else
        ++ConsecutiveErrors;
    Port.ReportError(Soft(UnexpectedChar));
    return false;
}

void XmodemEngine::SendDataBlock(const std::uint8_t* buffer, std::uint16_t /*size*/,
                                 std::uint8_t /*kind*/) {
    LastError = 0;
    if (ConsecutiveErrors > ErrorLimit) {
        if (MayFallBack()) {
            FallBackTo128();
        } else {
            SendCancelSequence();
            Port.ReportError(TooManyErrors);
            return;
        }
    }
    const std::uint8_t number = LowByte(BlockNumber);
    const std::uint8_t head[] = {BlockStartChar, number, static_cast<std::uint8_t>(~number)};
    for (std::uint8_t c : head) {
        Port.WriteChar(c);
        if (LastError != 0)
            return;
    }
    CheckValue = 0;
    std::uint16_t written = 0;
    Port.WriteBlock(buffer, BlockSize, written);
    if (LastError != 0)
        return;
    for (std::uint16_t i = 0; i < BlockSize; ++i)
        CheckAdd(buffer[i]);
    CheckTransmit();
}

void XmodemEngine::SendEot(bool first) {
    LastError = 0;
    if (first) {
        ConsecutiveErrors = 0;
        EotNakCount = 0;
        --BlockNumber;
    }
    Port.WriteChar(EOT);
}

bool XmodemEngine::ReadEotReply() {
    std::uint8_t c = 0;
    Port.ReadChar(c);
    if (LastError != 0) {
        ++ConsecutiveErrors;
        ++TotalErrors;
        return false;
    }
    switch (c) {
    case ACK:
        LastError = EndOfTransmittedFile;
        return true;
    case CAN:
        LastError = CancelRequested;
        return true;
    case NAK:
        // Receivers commonly refuse the first EOTs to be sure of the end.
        ++EotNakCount;
        if (EotNakCount >= 3) {
            ++ConsecutiveErrors;
            ++TotalErrors;
        }
        return false;
    default:
        ++ConsecutiveErrors;
        ++TotalErrors;
        return false;
    }
}

void XmodemEngine::BeginSend() {
    BeginSendBase();
    ClearCounters();
    CheckKind = Checksum;
    OpenStatus();
    if (!NextFile(FilePath)) {
        // No file and no reason given by the hook is still no transfer.
        if (LastError == 0)
            Port.ReportError(NoMatchingFiles);
        const ErrorCode reason = LastError;
        CloseStatus();
        Port.SetInProtocol(false);
        LastError = reason;
        return;
    }
    StatusDue = true;
    XmodemState = SendStart;
    FreeBlockBuffer();
}

std::int32_t XmodemEngine::LastBlockDrainTicks() {
    if (LineCps == 0)
        return TransmitWait;
    const std::int32_t outSize = Port.OutSize().value_or(SendBufferSize);
    return 2 * SecondsToTicks(outSize / LineCps);
}

StepResult XmodemEngine::SendStep() {
    if (XmodemState == SendDone)
        return StepFinished;
    if (PollAbort()) {
        XmodemState = SendFinish;
        StatusDue = false;
    }
    StatusHeartbeat();
    switch (static_cast<SendState>(XmodemState)) {
    case SendStart:
        StepSendStart();
        break;
    case SendWaitStartRequest:
        StepWaitStartRequest();
        break;
    case SendReadBlock:
        StepReadBlock();
        break;
    case SendWaitRoom:
        StepWaitRoom();
        break;
    case SendBlock:
        StepSendBlock();
        break;
    case SendWaitBlockGone:
        StepWaitBlockGone();
        break;
    case SendWaitReply:
        StepWaitReply();
        break;
    case SendWaitLastBlockGone:
        StepWaitLastBlockGone();
        break;
    case SendFirstEot:
        StepFirstEot();
        break;
    case SendRepeatEot:
        StepRepeatEot();
        break;
    case SendWaitEotReply:
        StepWaitEotReply();
        break;
    case SendFinish:
        StepSendFinish();
        break;
    case SendDone:
        break;
    }
    switch (static_cast<SendState>(XmodemState)) {
    case SendStart:
    case SendReadBlock:
    case SendBlock:
    case SendFirstEot:
    case SendRepeatEot:
    case SendFinish:
        return StepReady;
    // A wait for the port is over as soon as the port allows: then the next step comes at
    // once instead of after an idle tick.
    case SendWaitRoom:
        return Port.OutputFree() > BlockSize + FramingBytes ? StepReady : StepWaiting;
    case SendWaitBlockGone:
    case SendWaitLastBlockGone:
        return BlockLeftOrReplyCame() ? StepReady : StepWaiting;
    case SendWaitStartRequest:
    case SendWaitReply:
    case SendWaitEotReply:
        return StepWaiting;
    case SendDone:
        return StepFinished;
    }
    return StepFinished;
}

void XmodemEngine::StepSendStart() {
    ClearCounters();
    LastBlockRead = false;
    BlockReadError = 0;
    if (!AllocateBlockBuffer(SendBufferSize)) {
        Port.ReportError(NoMemory);
        CloseStatus();
        Port.SetInProtocol(false);
        LastError = NoMemory;
        XmodemState = SendDone;
        return;
    }
    FilePath = UpperCased(FilePath);
    LogHook(*this, LogSendStart);
    OpenSourceFile();
    if (LastError != 0) {
        // The receiver is told there is nothing to come, instead of waiting out its time-outs.
        const ErrorCode reason = LastError;
        SendCancelSequence();
        LastError = reason;
        XmodemState = SendFinish;
        return;
    }
    BlockNumber = FirstBlockNumber();
    if (Port.InputCount() > 1)
        Port.PurgeInput();
    StartAttempts = 0;
    XmodemState = NextStartAttempt() ? SendWaitStartRequest : SendFinish;
}

void XmodemEngine::StepWaitStartRequest() {
    if (Port.CharWaiting()) {
        if (ReadStartRequest()) {
            StartTimer(TransferClock, 1);
            FilePos = 0;
            if (Streaming)
                ErrorLimit = 0;
            XmodemState = SendReadBlock;
        } else if (LastError == InitCanceled) {
            XmodemState = SendFinish;
        } else if (!NextStartAttempt()) {
            XmodemState = SendFinish;
        }
        return;
    }
    if (TimerDone(ReplyTimer) && !NextStartAttempt())
        XmodemState = SendFinish;
}

void XmodemEngine::StepReadBlock() {
    SendCount = BlockSize;
    ConsecutiveErrors = 0;
    ReplyUnclear = false;
    LastBlockRead = ReadFileBlock(BlockBuffer, SendCount);
    // Kept apart: the port calls of the next states clear LastError.
    BlockReadError = LastError;
    StartTimer(ReplyTimer, TransmitWait);
    XmodemState = SendWaitRoom;
}

void XmodemEngine::StepWaitRoom() {
    if (Port.OutputFree() > BlockSize + FramingBytes) {
        XmodemState = SendBlock;
    } else if (TimerDone(ReplyTimer)) {
        Port.ReportError(NoRoom);
        XmodemState = SendFinish;
    }
}

void XmodemEngine::StepSendBlock() {
    // A failed read is never taken for the end of the file.
    if (BlockReadError != 0) {
        LastError = BlockReadError;
        SendCancelSequence();
        XmodemState = SendFinish;
        return;
    }
    if (SendCount == 0) {
        XmodemState = SendFirstEot;
        return;
    }
    if (ConsecutiveErrors > ErrorLimit && MayFallBack()) {
        // The block in hand was read, and its end of file decided, for 1024
        // bytes: read it again at the same place in the smaller size.
        FallBackTo128();
        SendCount = BlockSize;
        LastBlockRead = ReadFileBlock(BlockBuffer, SendCount);
        BlockReadError = LastError;
        if (BlockReadError != 0) {
            SendCancelSequence();
            XmodemState = SendFinish;
            return;
        }
    }
    SendDataBlock(BlockBuffer, BlockSize, 0);
    if (LastError != 0) {
        const ErrorCode reason = LastError;
        Port.PurgeOutput();
        LastError = reason;
        XmodemState = SendFinish;
        return;
    }
    if (Streaming) {
        XmodemState = SendWaitReply;
    } else {
        StartTimer(ReplyTimer, BlockDrainTicks);
        XmodemState = SendWaitBlockGone;
    }
    StatusDue = true;
}

// A character that waits ends a wait for the block to leave: it is the reply, or noise the
// reply state judges, and a wait for the line would return at once while it is unread.
bool XmodemEngine::BlockLeftOrReplyCame() {
    return Port.OutputCount() <= 1 || Port.CharWaiting();
}

void XmodemEngine::StepWaitBlockGone() {
    if (BlockLeftOrReplyCame() || TimerDone(ReplyTimer)) {
        StartTimer(ReplyTimer, ReplyWait);
        XmodemState = SendWaitReply;
    }
}

void XmodemEngine::StepWaitReply() {
    if (!Streaming && !Port.CharWaiting()) {
        if (TimerDone(ReplyTimer)) {
            ++ConsecutiveErrors;
            ++TotalErrors;
            ReplyUnclear = true;
            XmodemState = SendBlock;
        }
        return;
    }
    if (ReadBlockReply()) {
        if (LastBlockRead) {
            StartTimer(ReplyTimer, LastBlockDrainTicks());
            XmodemState = SendWaitLastBlockGone;
        } else {
            XmodemState = SendReadBlock;
        }
        return;
    }
    if (LastError == CancelRequested) {
        Port.PurgeOutput();
        LastError = CancelRequested;
        XmodemState = SendFinish;
    } else if (CanCount == 0) {
        LastError = 0;
        if (!ReplyWasNoise)
            XmodemState = SendWaitRoom;
    }
}

void XmodemEngine::StepWaitLastBlockGone() {
    if (BlockLeftOrReplyCame() || TimerDone(ReplyTimer))
        XmodemState = SendFirstEot;
}

void XmodemEngine::StepFirstEot() {
    SendEot(true);
    StartTimer(ReplyTimer, ReplyWait + (Streaming ? EotExtraWait : 0));
    XmodemState = SendWaitEotReply;
}

void XmodemEngine::StepRepeatEot() {
    SendEot(false);
    StartTimer(ReplyTimer, ReplyWait);
    if (ConsecutiveErrors > ErrorLimit) {
        Port.ReportError(TooManyErrors);
        XmodemState = SendFinish;
    } else {
        XmodemState = SendWaitEotReply;
    }
}

void XmodemEngine::StepWaitEotReply() {
    if (Port.CharWaiting()) {
        XmodemState = ReadEotReply() ? SendFinish : SendRepeatEot;
        return;
    }
    if (TimerDone(ReplyTimer)) {
        // A silent receiver costs an error each time, so the re-sends end.
        ++ConsecutiveErrors;
        ++TotalErrors;
        XmodemState = SendRepeatEot;
    }
}

void XmodemEngine::StepSendFinish() {
    const ErrorCode outcome = LastError;
    if (outcome == CancelRequested)
        Port.PurgeInput();
    CloseSourceFile();
    // Only the receiver's ACK of the EOT makes a good file.
    const bool delivered = outcome == EndOfTransmittedFile;
    const ErrorCode final = delivered ? 0 : outcome;
    LastError = final;
    LogHook(*this, delivered ? LogSendOk : LogSendFailed);
    CloseStatus();
    FreeBlockBuffer();
    LastError = final;
    XmodemState = SendDone;
}

} // namespace tvx
