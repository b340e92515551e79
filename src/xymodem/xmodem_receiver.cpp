// Xmodem receiving: asks the sender to start, collects blocks without blocking, judges and writes
// them.
#include "xymodem/xmodem_engine.h"

#include <algorithm>
#include <cstring>

#include "support/errors.h"
#include "support/strings.h"
#include "support/timers.h"

namespace tvx {

void XmodemEngine::BeginReceive() {
    BeginReceiveBase();
    SetState(ReceiveState::Start);
    FreeBlockBuffer();
}

XmodemEngine::BlockStart XmodemEngine::WaitBlockStart() {
    // The error count is left alone: only a good block clears it, or noise
    // would keep the error limit from ever being reached.
    LastError = 0;
    while (Port.CharWaiting()) {
        std::uint8_t c = 0;
        Port.ReadChar(c);
        if (LastError != 0)
            continue;
        switch (c) {
        case SOH:
            return BlockStart::ShortBlock;
        case STX:
            return BlockStart::LongBlock;
        case EOT:
            return BlockStart::Eot;
        case CAN:
            return BlockStart::Cancel;
        default:
            break;
        }
        Port.ReportError(Soft(UnexpectedChar));
        EotCount = 0;
        CanCount = 0;
    }
    return BlockStart::Nothing;
}

void XmodemEngine::ValidateBlock(std::uint8_t* buffer, std::uint16_t& size, std::uint8_t& reply) {
    LastError = 0;
    reply = NAK;
    const std::uint8_t number = buffer[0];
    // A number that does not match its complement was damaged on the line: the block is
    // refused like one with a bad check and comes again, instead of ending the transfer.
    if (buffer[1] != static_cast<std::uint8_t>(~number)) {
        CountError();
        Port.PurgeInput();
        Port.ReportError(Soft(BadCheck));
        return;
    }
    const std::uint8_t* data = buffer + BlockNumberBytes;
    const std::uint8_t* check = data + BlockSize;
    CheckValue = 0;
    for (std::uint16_t i = 0; i < BlockSize; ++i)
        CheckAdd(data[i]);
    bool match = false;
    if (CheckKind == Crc16) {
        CheckAdd(0);
        CheckAdd(0);
        match = static_cast<std::uint16_t>(CheckValue) ==
                static_cast<std::uint16_t>((check[0] << 8) | check[1]);
    } else {
        match = LowByte(static_cast<std::uint16_t>(CheckValue)) == check[0];
    }
    if (!match) {
        CountError();
        Port.PurgeInput();
        Port.ReportError(Soft(BadCheck));
        return;
    }
    if (number == LowByte(static_cast<std::uint16_t>(BlockNumber - 1))) {
        // Our ACK was lost and the sender repeats the block: it is written once.
        reply = ACK;
        ConsecutiveErrors = 0;
        Port.ReportError(Soft(DuplicateBlock));
        return;
    }
    if (number != LowByte(BlockNumber)) {
        SendCancelSequence();
        Port.ReportError(WrongBlockNumber);
        return;
    }
    reply = ACK;
    LastError = 0;
    std::memmove(buffer, data, BlockSize);
    CountBlockDone();
    ConsecutiveErrors = 0;
    size = BlockSize;
}

bool XmodemEngine::CountErrorPastLimit() {
    CountError();
    return PastErrorLimit();
}

void XmodemEngine::SendReply(std::uint8_t reply) {
    // A streaming sender waits for no acknowledgement.
    if (reply == ACK && Streaming)
        return;
    Port.WriteChar(reply);
}

StepResult XmodemEngine::ReceiveStep() {
    if (CurrentReceiveState() == ReceiveState::Done)
        return StepFinished;
    // A refused file has ended already: a sender that hangs up on its cancel does not make
    // it a failed one.
    if (CurrentReceiveState() != ReceiveState::Rejected && PollAbort())
        SetState(ReceiveState::Finish);
    bool heartbeat = false;
    switch (CurrentReceiveState()) {
    case ReceiveState::Start:
        heartbeat = StepReceiveStart();
        break;
    case ReceiveState::WaitSender:
        heartbeat = StepWaitSender();
        break;
    case ReceiveState::WaitBlock:
        heartbeat = StepWaitBlock();
        break;
    case ReceiveState::Collect:
        heartbeat = StepCollect();
        break;
    case ReceiveState::Judge:
        heartbeat = StepJudge();
        break;
    case ReceiveState::Quiet:
        heartbeat = StepQuiet();
        break;
    case ReceiveState::Rejected:
        StepRejected();
        break;
    case ReceiveState::Finish:
        StepReceiveFinish();
        break;
    case ReceiveState::Done:
        break;
    }
    if (heartbeat)
        StatusHeartbeat();
    switch (CurrentReceiveState()) {
    case ReceiveState::Start:
    case ReceiveState::Judge:
    case ReceiveState::Rejected:
    case ReceiveState::Finish:
        return StepReady;
    case ReceiveState::WaitSender:
    case ReceiveState::WaitBlock:
    case ReceiveState::Collect:
    case ReceiveState::Quiet:
        return StepWaiting;
    case ReceiveState::Done:
        return StepFinished;
    }
    return StepFinished;
}

bool XmodemEngine::StepReceiveStart() {
    ClearCounters();
    LastError = HandshakeInProgress;
    OpenStatus();
    if (!AllocateBlockBuffer(ReceiveBufferSize)) {
        Port.ReportError(NoMemory);
        CloseStatus();
        LastError = NoMemory;
        SetState(ReceiveState::Done);
        return false;
    }
    if (FilePath.empty()) {
        Port.ReportError(NoReceiveName);
        FreeBlockBuffer();
        CloseStatus();
        LastError = NoReceiveName;
        SetState(ReceiveState::Done);
        return false;
    }
    FilePath = UpperCased(FilePath);
    LogHook(*this, LogReceiveStart);
    if (!AcceptHook(*this)) {
        SendCancelSequence();
        Port.ReportError(Soft(FileRejected));
        SetState(ReceiveState::Rejected);
        return false;
    }
    CreateTargetFile();
    if (LastError != 0) {
        SendCancelSequence();
        SetState(ReceiveState::Finish);
        return false;
    }
    FilePos = 0;
    ReplyChar = static_cast<std::uint8_t>(StartRequestChar());
    SendReply(ReplyChar);
    BlockNumber = 1;
    EotCount = 0;
    CanCount = 0;
    StartTimer(ReplyTimer, StartWait);
    AwaitingFirstBlock = true;
    TrailerBytes = TrailerLength(CheckKind);
    SetState(ReceiveState::WaitSender);
    return true;
}

void XmodemEngine::ReportGivingUp() {
    Port.ReportError(CanCount != 0 ? CancelRequested : TimedOut);
}

bool XmodemEngine::StepWaitSender() {
    if (Port.CharWaiting()) {
        SetState(ReceiveState::WaitBlock);
        return true;
    }
    if (!TimerDone(ReplyTimer))
        return true;
    if (CountErrorPastLimit()) {
        ReportGivingUp();
        SetState(ReceiveState::Finish);
        return true;
    }
    if (ReplyChar == 'C' && ConsecutiveErrors > CrcRequestTimeouts) {
        // The sender does not answer "C": it may know only the checksum.
        ReplyChar = NAK;
        ConsecutiveErrors = 0;
        CheckKind = Checksum;
        TrailerBytes = TrailerLength(CheckKind);
    }
    SendReply(ReplyChar);
    StartTimer(ReplyTimer, StartWait);
    return true;
}

bool XmodemEngine::StepWaitBlock() {
    if (Port.CharWaiting()) {
        if (AwaitingFirstBlock) {
            StartTimer(TransferClock, 0);
            AwaitingFirstBlock = false;
            if (Streaming)
                ErrorLimit = 0;
        }
        if (const BlockStart start = WaitBlockStart(); start != BlockStart::Nothing)
            TakeBlockStart(start);
    }
    // The wait ends on time even while noise keeps arriving.
    if (CurrentReceiveState() == ReceiveState::WaitBlock && TimerDone(ReplyTimer))
        BlockWaitTimedOut();
    return true;
}

void XmodemEngine::TakeBlockStart(BlockStart start) {
    switch (start) {
    case BlockStart::ShortBlock:
    case BlockStart::LongBlock:
        BlockSize = BlockSizeOf(start);
        // A block start ends any run of CANs or EOTs: they were noise.
        EotCount = 0;
        CanCount = 0;
        Collected = 0;
        StartTimer(ReplyTimer, ReplyWait);
        SetState(ReceiveState::Collect);
        return;
    case BlockStart::Cancel:
        EotCount = 0;
        ++CanCount;
        if (CanCount > NoiseCans) {
            SendCancelSequence();
            SetState(ReceiveState::Finish);
        }
        return;
    case BlockStart::Eot:
        CanCount = 0;
        ++EotCount;
        if (EotCount > EotLimit()) {
            Port.WriteChar(ACK);
            LastError = EndOfTransmittedFile;
            SetState(ReceiveState::Finish);
        } else {
            // A real EOT comes alone; one among the bytes of a block whose start was lost is
            // noise, and answering each such byte would give the sender several NAKs for one
            // block. So the NAK, like that of a refused block, waits for a quiet line.
            WaitForQuietLine(true);
        }
        return;
    case BlockStart::Nothing:
        return;
    }
}

void XmodemEngine::WaitForQuietLine(bool eot) {
    QuietAnswersEot = eot;
    StartTimer(QuietTimer, QuietTicks);
    StartTimer(ReplyTimer, ReplyWait);
    SetState(ReceiveState::Quiet);
}

// Short of the size the sender announced, a lone EOT may be noise: it is refused, and the end
// is taken only when the EOT comes again, never from the silence after it.
bool XmodemEngine::EndsShort() const {
    return FileSize > 0 && FilePos < FileSize;
}

std::uint8_t XmodemEngine::EotLimit() const {
    return EndsShort() ? std::max<std::uint8_t>(EotNakLimit, 1) : EotNakLimit;
}

void XmodemEngine::BlockWaitTimedOut() {
    if (EotCount != 0 && !EndsShort()) {
        // An EOT was refused once and nothing followed: the sender is done.
        Port.WriteChar(ACK);
        LastError = EndOfTransmittedFile;
        SetState(ReceiveState::Finish);
        return;
    }
    const bool givingUp = CountErrorPastLimit() || CanCount != 0;
    SendReply(ReplyChar);
    StartTimer(ReplyTimer, ReplyWait);
    if (givingUp) {
        ReportGivingUp();
        SetState(ReceiveState::Finish);
    } else {
        SetState(ReceiveState::WaitSender);
    }
}

bool XmodemEngine::StepCollect() {
    const std::uint16_t wanted = BlockSize + TrailerBytes;
    for (int taken = 0; taken < CollectPerStep && Collected < wanted && Port.CharWaiting();
         ++taken) {
        std::uint8_t c = 0;
        Port.ReadChar(c);
        // A byte with a line error is kept: the block check rejects it.
        if (LastError % SoftErrorOffset == NoCharacters)
            break;
        BlockBuffer[Collected++] = c;
    }
    if (Collected >= wanted) {
        SetState(ReceiveState::Judge);
        return true;
    }
    if (!TimerDone(ReplyTimer))
        return true;
    Port.ReportError(Soft(TimedOut));
    if (Streaming) {
        // A streaming sender never repeats a block: the part missing is lost.
        SendCancelSequence();
        SetState(ReceiveState::Finish);
        return true;
    }
    Port.WriteChar(NAK);
    StartTimer(ReplyTimer, ReplyWait);
    SetState(ReceiveState::WaitBlock);
    return true;
}

bool XmodemEngine::StepJudge() {
    std::uint16_t size = 0;
    ValidateBlock(BlockBuffer, size, ReplyChar);
    const ErrorCode saved = LastError;
    if (ReplyChar == NAK && saved != WrongBlockNumber && !Streaming) {
        // A refused block is answered once the line is quiet: noise that spoiled it, or the
        // rest of a block it hid, would each earn a NAK of its own, and a sender that hears
        // two for one block falls an answer behind until a sequence error ends the transfer.
        WaitForQuietLine(false);
        StatusDue = true;
        return false;
    }
    SendReply(ReplyChar);
    if (saved == 0) {
        WriteFileBlock(BlockBuffer, size);
        if (LastError != 0) {
            SendCancelSequence();
            SetState(ReceiveState::Finish);
            return false;
        }
        FilePos += size;
        SetState(ReceiveState::WaitBlock);
        // A lost ACK is the sender's to recover: it sends the block again when its own reply
        // wait is over. Repeating the ACK at that same moment would answer the block twice,
        // and a sender that hears two answers for one block falls a block behind until a
        // sequence error ends the transfer; so the ACK is repeated only after twice the wait.
        StartTimer(ReplyTimer, 2 * ReplyWait);
        StatusDue = true;
        return true;
    }
    LastError = saved;
    if (saved == WrongBlockNumber || Streaming) {
        if (saved != WrongBlockNumber)
            SendCancelSequence();
        Port.PurgeOutput();
        LastError = saved;
        SetState(ReceiveState::Finish);
        return false;
    }
    SetState(ReceiveState::WaitSender);
    StatusDue = true;
    StartTimer(ReplyTimer, StartWait);
    return false;
}

bool XmodemEngine::StepQuiet() {
    if (Port.CharWaiting()) {
        Port.PurgeInput();
        StartTimer(QuietTimer, QuietTicks);
    }
    // A line that never falls quiet is answered when the reply wait is over.
    if (!TimerDone(QuietTimer) && !TimerDone(ReplyTimer))
        return true;
    if (QuietAnswersEot) {
        Port.WriteChar(NAK);
        StartTimer(ReplyTimer, ReplyWait);
        SetState(ReceiveState::WaitBlock);
        return true;
    }
    SendReply(ReplyChar);
    StartTimer(ReplyTimer, StartWait);
    SetState(ReceiveState::WaitSender);
    return true;
}

void XmodemEngine::StepRejected() {
    const ErrorCode outcome = LastError;
    CloseTargetFile();
    LastError = outcome;
    LogHook(*this, LogReceiveSkipped);
    FreeBlockBuffer();
    CloseStatus();
    LastError = outcome;
    SetState(ReceiveState::Done);
}

void XmodemEngine::StepReceiveFinish() {
    ErrorCode outcome = LastError;
    LastError = 0;
    CloseTargetFile();
    // A file whose last bytes did not reach the disk is no good file.
    if (LastError != 0 && outcome == EndOfTransmittedFile)
        outcome = LastError;
    const bool good = outcome == EndOfTransmittedFile;
    const ErrorCode final = good ? 0 : outcome;
    LastError = final;
    LogHook(*this, good ? LogReceiveOk : LogReceiveFailed);
    FreeBlockBuffer();
    CloseStatus();
    LastError = final;
    SetState(ReceiveState::Done);
}

} // namespace tvx
