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
constexpr std::int32_t CancelOutputTicks = 3;
// EOTs a receiver may refuse before each further refusal counts as an error.
constexpr std::uint8_t EotNaksExpected = 3;
constexpr std::int32_t CancelDrainMinimum = 9;
constexpr std::uint32_t LookMilliseconds = 55;
constexpr std::uint8_t CancelSequence[] = {CAN, CAN, CAN, BS, BS, BS};

} // namespace

XmodemEngine::XmodemEngine(SerialPort& port, bool use1K, bool streaming)
    : TransferProtocol(port, 0) {
    Use1K = use1K;
    BlockOverhead = FramingBytes;
    TurnaroundMs = TurnaroundMilliseconds;
    Streaming = streaming;
    if (Streaming) {
        EotNakLimit = 0;
        Use1K = true;
        TurnaroundMs = 0;
    }
    CheckKind = Crc16;
    ProtocolKind = ProtocolKinds::XmodemCrc;
    ApplyBlockSize();
}

XmodemEngine::~XmodemEngine() {
    FreeBlockBuffer();
}

void XmodemEngine::ApplyBlockSize() {
    UseBlockSize(Use1K ? LongBlockSize : ShortBlockSize);
    if (Use1K)
        ProtocolKind = Streaming ? ProtocolKinds::Xmodem1KG : ProtocolKinds::Xmodem1K;
    else
        ProtocolKind = ProtocolKinds::Xmodem;
}

void XmodemEngine::UseBlockSize(std::uint16_t size) {
    BlockSize = size;
    BlockStartChar = size == LongBlockSize ? STX : SOH;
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
    return Use1K && BlockSize == LongBlockSize && !ReplyUnclear;
}

void XmodemEngine::FallBackTo128() {
    UseBlockSize(ShortBlockSize);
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
    return XmodemState < static_cast<std::uint8_t>(ReceiveState::Start);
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
        CountError();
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
        if (ProtocolKind == ProtocolKinds::Xmodem)
            ProtocolKind = ProtocolKinds::XmodemCrc;
        return true;
    case 'G':
        Streaming = true;
        CheckKind = Crc16;
        return true;
    default:
        CountError();
        LastError = UnexpectedChar;
        return false;
    }
}

void XmodemEngine::CountBlockDone() {
    ++BlockNumber;
    BytesDone += BlockSize;
    BytesLeft = std::max<std::int32_t>(BytesLeft - BlockSize, 0);
    ElapsedTicks = TicksSince(TransferClock);
}

bool XmodemEngine::ReadBlockReply() {
    auto delivered = [this] {
        CountBlockDone();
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
        CountError();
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
    // Noise is not the receiver's answer: that may still come, and a resend now would take
    // it for the answer to the resend and fall one block behind. The reply timer bounds it.
    // So noise costs the transfer's total, not the run of refusals.
    ReplyWasNoise = c != NAK;
    if (ReplyWasNoise) {
        ++TotalErrors;
        ReplyUnclear = true;
    } else {
        CountError();
    }
    Port.ReportError(Soft(UnexpectedChar));
    return false;
}

void XmodemEngine::SendDataBlock(const std::uint8_t* buffer, std::uint16_t /*size*/,
                                 std::uint8_t /*kind*/) {
    LastError = 0;
    if (PastErrorLimit()) {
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

XmodemEngine::EotReply XmodemEngine::ReadEotReply() {
    std::uint8_t c = 0;
    Port.ReadChar(c);
    if (LastError != 0) {
        CountError();
        return EotReply::NotTaken;
    }
    switch (c) {
    case ACK:
        return EotReply::Acknowledged;
    case CAN:
        return EotReply::Canceled;
    case NAK:
        // Receivers commonly refuse the first EOTs to be sure of the end.
        ++EotNakCount;
        if (EotNakCount >= EotNaksExpected)
            CountError();
        return EotReply::NotTaken;
    default:
        CountError();
        return EotReply::NotTaken;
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
    SetState(SendState::Start);
    FreeBlockBuffer();
}

std::int32_t XmodemEngine::LastBlockDrainTicks() {
    if (LineCps == 0)
        return TransmitWait;
    const std::int32_t outSize = Port.OutSize().value_or(SendBufferSize);
    return 2 * SecondsToTicks(outSize / LineCps);
}

StepResult XmodemEngine::SendStep() {
    if (CurrentSendState() == SendState::Done)
        return StepFinished;
    if (PollAbort()) {
        SetState(SendState::Finish);
        StatusDue = false;
    }
    StatusHeartbeat();
    switch (CurrentSendState()) {
    case SendState::Start:
        StepSendStart();
        break;
    case SendState::WaitStartRequest:
        StepWaitStartRequest();
        break;
    case SendState::ReadBlock:
        StepReadBlock();
        break;
    case SendState::WaitRoom:
        StepWaitRoom();
        break;
    case SendState::Block:
        StepSendBlock();
        break;
    case SendState::WaitBlockGone:
        StepWaitBlockGone();
        break;
    case SendState::WaitReply:
        StepWaitReply();
        break;
    case SendState::WaitLastBlockGone:
        StepWaitLastBlockGone();
        break;
    case SendState::FirstEot:
        StepFirstEot();
        break;
    case SendState::RepeatEot:
        StepRepeatEot();
        break;
    case SendState::WaitEotReply:
        StepWaitEotReply();
        break;
    case SendState::Finish:
        StepSendFinish();
        break;
    case SendState::Done:
        break;
    }
    switch (CurrentSendState()) {
    case SendState::Start:
    case SendState::ReadBlock:
    case SendState::Block:
    case SendState::FirstEot:
    case SendState::RepeatEot:
    case SendState::Finish:
        return StepReady;
    // A wait for the port is over as soon as the port allows: then the next step comes at
    // once instead of after an idle tick.
    case SendState::WaitRoom:
        return Port.OutputFree() > BlockSize + FramingBytes ? StepReady : StepWaiting;
    case SendState::WaitBlockGone:
    case SendState::WaitLastBlockGone:
        return BlockLeftOrReplyCame() ? StepReady : StepWaiting;
    case SendState::WaitStartRequest:
    case SendState::WaitReply:
    case SendState::WaitEotReply:
        return StepWaiting;
    case SendState::Done:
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
        SetState(SendState::Done);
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
        SetState(SendState::Finish);
        return;
    }
    BlockNumber = FirstBlockNumber();
    if (Port.InputCount() > 1)
        Port.PurgeInput();
    StartAttempts = 0;
    SetState(NextStartAttempt() ? SendState::WaitStartRequest : SendState::Finish);
}

void XmodemEngine::StepWaitStartRequest() {
    if (Port.CharWaiting()) {
        if (ReadStartRequest()) {
            StartTimer(TransferClock, 1);
            FilePos = 0;
            if (Streaming)
                ErrorLimit = 0;
            SetState(SendState::ReadBlock);
        } else if (LastError == InitCanceled) {
            SetState(SendState::Finish);
        } else if (!NextStartAttempt()) {
            SetState(SendState::Finish);
        }
        return;
    }
    if (TimerDone(ReplyTimer) && !NextStartAttempt())
        SetState(SendState::Finish);
}

void XmodemEngine::StepReadBlock() {
    SendCount = BlockSize;
    ConsecutiveErrors = 0;
    ReplyUnclear = false;
    LastBlockRead = ReadFileBlock(BlockBuffer, SendCount);
    // Kept apart: the port calls of the next states clear LastError.
    BlockReadError = LastError;
    StartTimer(ReplyTimer, TransmitWait);
    SetState(SendState::WaitRoom);
}

void XmodemEngine::StepWaitRoom() {
    if (Port.OutputFree() > BlockSize + FramingBytes) {
        SetState(SendState::Block);
    } else if (TimerDone(ReplyTimer)) {
        Port.ReportError(NoRoom);
        SetState(SendState::Finish);
    }
}

void XmodemEngine::StepSendBlock() {
    // A failed read is never taken for the end of the file.
    if (BlockReadError != 0) {
        LastError = BlockReadError;
        SendCancelSequence();
        SetState(SendState::Finish);
        return;
    }
    if (SendCount == 0) {
        SetState(SendState::FirstEot);
        return;
    }
    if (PastErrorLimit() && MayFallBack()) {
        // The block in hand was read, and its end of file decided, for 1024
        // bytes: read it again at the same place in the smaller size.
        FallBackTo128();
        SendCount = BlockSize;
        LastBlockRead = ReadFileBlock(BlockBuffer, SendCount);
        BlockReadError = LastError;
        if (BlockReadError != 0) {
            SendCancelSequence();
            SetState(SendState::Finish);
            return;
        }
    }
    SendDataBlock(BlockBuffer, BlockSize, 0);
    if (LastError != 0) {
        const ErrorCode reason = LastError;
        Port.PurgeOutput();
        LastError = reason;
        SetState(SendState::Finish);
        return;
    }
    if (Streaming) {
        SetState(SendState::WaitReply);
    } else {
        StartTimer(ReplyTimer, BlockDrainTicks);
        SetState(SendState::WaitBlockGone);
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
        SetState(SendState::WaitReply);
    }
}

void XmodemEngine::StepWaitReply() {
    if (!Streaming && !Port.CharWaiting()) {
        if (TimerDone(ReplyTimer)) {
            CountError();
            ReplyUnclear = true;
            SetState(SendState::Block);
        }
        return;
    }
    if (ReadBlockReply()) {
        if (LastBlockRead) {
            StartTimer(ReplyTimer, LastBlockDrainTicks());
            SetState(SendState::WaitLastBlockGone);
        } else {
            SetState(SendState::ReadBlock);
        }
        return;
    }
    if (LastError == CancelRequested) {
        Port.PurgeOutput();
        LastError = CancelRequested;
        SetState(SendState::Finish);
    } else if (CanCount == 0) {
        LastError = 0;
        if (!ReplyWasNoise)
            SetState(SendState::WaitRoom);
    }
}

void XmodemEngine::StepWaitLastBlockGone() {
    if (BlockLeftOrReplyCame() || TimerDone(ReplyTimer))
        SetState(SendState::FirstEot);
}

void XmodemEngine::StepFirstEot() {
    SendEot(true);
    StartTimer(ReplyTimer, ReplyWait + (Streaming ? EotExtraWait : 0));
    SetState(SendState::WaitEotReply);
}

void XmodemEngine::StepRepeatEot() {
    SendEot(false);
    StartTimer(ReplyTimer, ReplyWait);
    if (PastErrorLimit()) {
        Port.ReportError(TooManyErrors);
        SetState(SendState::Finish);
    } else {
        SetState(SendState::WaitEotReply);
    }
}

void XmodemEngine::StepWaitEotReply() {
    if (Port.CharWaiting()) {
        switch (ReadEotReply()) {
        case EotReply::Acknowledged:
            LastError = EndOfTransmittedFile;
            SetState(SendState::Finish);
            return;
        case EotReply::Canceled:
            LastError = CancelRequested;
            SetState(SendState::Finish);
            return;
        case EotReply::NotTaken:
            SetState(SendState::RepeatEot);
            return;
        }
    }
    if (TimerDone(ReplyTimer)) {
        // A silent receiver costs an error each time, so the re-sends end.
        CountError();
        SetState(SendState::RepeatEot);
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
    SetState(SendState::Done);
}

} // namespace tvx
