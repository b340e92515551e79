// The Zmodem transmitter: wakes the receiver, offers each file, streams its data from where the
// receiver asks, and closes the batch.
#include "zmodem/zmodem_engine.h"

#include <algorithm>
#include <cstring>

#include "protocol/offered_names.h"
#include "support/strings.h"

namespace tvx {

namespace {

// Failed waits for a ZACK before the send gives up.
constexpr std::uint16_t SendErrorLimit = 20;
// The smallest subpacket that repositioning halves the length to.
constexpr std::uint16_t SmallestBlock = 256;
// Subpackets at the lowered length before the full length comes back.
constexpr std::uint16_t RecoveryBlocks = 4;
// Room a queued subpacket leaves in the output buffer for the end and a header.
constexpr std::uint16_t SubpacketSlack = 30;
constexpr std::uint16_t DrainStatusTicks = 18;
constexpr char WakeReceiver[] = "rz\r";

// The receiver's position, never outside the file.
std::int32_t ClampedPosition(std::uint32_t position, std::int32_t fileSize) {
    return static_cast<std::int32_t>(
        std::min<std::uint32_t>(position, static_cast<std::uint32_t>(std::max(fileSize, 0))));
}

// Whether the line may still be carrying the stream, so that dropping what is queued cuts it
// anywhere, even between a ZDLE and the byte it escapes. A wait for the receiver that ran out
// (a consecutive error) leaves the line idle, with everything sent before it long delivered.
bool StreamMayBeCut(ZmodemEngine& engine) {
    return engine.ConsecutiveErrors == 0 || engine.Port.OutputCount() != 0;
}

// Drops what is queued for the line. Where that may cut the stream a ZPAD follows: taken for
// the byte of a ZDLE left without one, it keeps the next header's lead-in whole, and to a
// receiver already hunting it is one more pad of that lead-in.
void CutStream(ZmodemEngine& engine, bool mayBeCut) {
    engine.Port.PurgeOutput();
    if (mayBeCut)
        engine.Port.WriteChar(ZPAD);
}

// After a damaged header, most likely the receiver's request for a position: what is queued is
// stale. ZNAK asks for the request again; a receiver that passes over a ZNAK while it hunts
// asks again at once for the ZDATA that follows, when it is not where the receiver stands.
void AskForTheRequestAgain(ZmodemEngine& engine) {
    CutStream(engine, true);
    engine.Codec.SendBinaryHeader(ZNAK);
}

// An empty frame just short of the end, for ZEOF to follow: a receiver that hunts elsewhere asks
// for its position at once, one that has all the data takes the ZEOF. Never at the end itself:
// a receiver hunting short of the end that sees a ZDATA there may hang once the rest has come.
void EmptyFrameShortOfTheEnd(ZmodemEngine& engine) {
    engine.Codec.SetTxPosition(static_cast<std::uint32_t>(std::max(engine.FilePos - 1, 0)));
    engine.Codec.SendBinaryHeader(ZDATA);
    engine.Codec.EncodeData(engine.Codec.DataBuffer(), 0);
    engine.Codec.SendEncodedSubpacket(ZCRCE);
}

} // namespace

void ZmodemEngine::BeginSend() {
    BeginSendBase();
    Codec.BeginHunt();
    Codec.ForgetQueuedCancel();
    ClearCounters();
    OpenStatus();
    StartTimer(StatusTimer, StatusPeriod);
    StatusDue = false;
    BlockSize = Codec.DataBufferSize();
    Recovering = false;
    GoodCount = 0;
    State = TxStart;
    AnyFileSent = false;
    SavedStatus = 0;
    LastError = 0;
}

bool ZmodemEngine::WaitsForHeader() const {
    switch (SendState()) {
    case TxWaitInvite:
    case TxWaitFileReply:
    case TxQueueBlock:
    case TxWaitAck:
    case TxWaitEofReply:
    case TxWaitFin:
        return true;
    case TxStart:
    case TxNextFile:
    case TxOfferFile:
    case TxStartData:
    case TxReadBlock:
    case TxSendEof:
    case TxDrainEof:
    case TxSendFin:
    case TxAbort:
    case TxFinish:
    case TxDone:
        return false;
    }
    return false;
}

const ZmodemEngine::StepSide ZmodemEngine::SendSide = {
    .Done = TxDone,
    .Abort = TxAbort,
    .Heartbeat = &ZmodemEngine::SendHeartbeat,
    .WaitsForHeader = &ZmodemEngine::WaitsForHeader,
    .RunState = &ZmodemEngine::RunSendState,
    .Result = &ZmodemEngine::SendStepResult,
};

StepResult ZmodemEngine::SendStep() {
    return RunStep(SendSide);
}

void ZmodemEngine::SendHeartbeat() {
    if (!StatusDue && !TimerDone(StatusTimer))
        return;
    ElapsedTicks = TicksSince(TransferClock);
    ShowStatus(false, false);
    StartTimer(StatusTimer, State == TxDrainEof ? DrainStatusTicks : StatusPeriod);
    StatusDue = false;
}

StepResult ZmodemEngine::SendStepResult() {
    switch (SendState()) {
    case TxDone:
        return StepFinished;
    case TxReadBlock:
    case TxQueueBlock:
        // The stream waits only for room in the port, never for a tick between subpackets.
        return SubpacketFits() ? StepReady : StepWaiting;
    case TxWaitInvite:
    case TxWaitFileReply:
    case TxWaitAck:
    case TxDrainEof:
    case TxWaitEofReply:
    case TxWaitFin:
        return StepWaiting;
    case TxStart:
    case TxNextFile:
    case TxOfferFile:
    case TxStartData:
    case TxSendEof:
    case TxSendFin:
    case TxAbort:
    case TxFinish:
        return StepReady;
    }
    return StepReady;
}

void ZmodemEngine::RunSendState() {
    switch (SendState()) {
    case TxStart:
        return Start();
    case TxWaitInvite:
        return WaitInvite();
    case TxNextFile:
        return NextFileToSend();
    case TxOfferFile:
        return OfferFile();
    case TxWaitFileReply:
        return WaitFileReply();
    case TxStartData:
        return StartData();
    case TxReadBlock:
        return ReadBlock();
    case TxQueueBlock:
        return QueueBlock();
    case TxSendEof:
        return SendEof();
    case TxWaitAck:
        return WaitAck();
    case TxDrainEof:
        return DrainEof();
    case TxWaitEofReply:
        return WaitEofReply();
    case TxSendFin:
        return EndBatch();
    case TxWaitFin:
        return WaitFin();
    case TxAbort:
        return AbortSend();
    case TxFinish:
        return FinishSend();
    case TxDone:
        return;
    }
}

void ZmodemEngine::TakeReceiverCaps() {
    const auto& header = Codec.ReceivedHeader();
    RxBufferSize = static_cast<std::uint16_t>(header[0] + 256 * header[1]);
    Codec.AgreeCrc32((header[3] & CANFC32) != 0);
    CheckKind = Codec.Crc32IsAgreed() ? Crc32 : Crc16;
    // A receiver that drops bare control characters asks for them escaped. The eighth bit
    // itself cannot be escaped (an escaped byte keeps it), so ESC8 asks for the same: the
    // controls with that bit set are escaped either way.
    Codec.SetEscapeAllControls((header[3] & (ESCCTL | ESC8)) != 0);
}

void ZmodemEngine::BuildFileInfo() {
    std::memset(Codec.DataBuffer(), 0, Codec.DataBufferSize());
    const std::string text = FileInfoText(FilePath, OptionFlags, FileSize, FileDate);
    // The closing zero byte is already in place.
    const std::size_t length = std::min<std::size_t>(text.size() + 1, Codec.DataBufferSize());
    std::memcpy(Codec.DataBuffer(), text.data(), length - 1);
    BlockLength = static_cast<std::uint16_t>(length);
    BytesLeft = FileSize;
    BytesDone = 0;
}

// Stops the receiver with the cancel sequence and ends the batch with `code`.
void ZmodemEngine::CancelWith(ErrorCode code) {
    SendCancelSequence();
    LastError = code;
}

void ZmodemEngine::Start() {
    Codec.ForgetCancels();
    // Starts a receiver program waiting at a command prompt.
    Codec.SetAttention(reinterpret_cast<const std::uint8_t*>(WakeReceiver),
                       sizeof WakeReceiver - 1);
    Codec.SendAttention();
    Codec.ClearAttention();
    Codec.SetTxHeader({0, 0, 0, 0});
    Codec.SendHexHeader(ZRQINIT);
    StartTimer(ReplyTimer, StartWait);
    State = TxWaitInvite;
    Codec.BeginHunt();
}

void ZmodemEngine::WaitInvite() {
    if (LastError == HeaderReceived) {
        switch (Codec.ReceivedType()) {
        case ZRINIT:
            TakeReceiverCaps();
            State = TxNextFile;
            return;
        case ZCHALLENGE:
            Codec.SetTxHeader(Codec.ReceivedHeader());
            Codec.SendHexHeader(ZACK);
            return;
        case ZRQINIT:
            return;
        default:
            // ZCOMMAND among them: a command from the line is never run.
            Codec.SendHexHeader(ZNAK);
            return;
        }
    }
    if (LastError != BadCheck && LastError != TimedOut)
        return;
    CountError();
    if (ConsecutiveErrors <= StartRetries) {
        Codec.SetTxHeader({0, 0, 0, 0});
        Codec.SendHexHeader(ZRQINIT);
        StartTimer(ReplyTimer, StartWait);
    } else {
        Port.ReportError(NoHandshake);
        State = TxAbort;
    }
}

void ZmodemEngine::NextFileToSend() {
    if (!NextFile(FilePath)) {
        State = TxSendFin;
        return;
    }
    AnyFileSent = true;
    FilePath = UpperCased(FilePath);
    // Until the file is open its size is unknown, not the last file's.
    FileSize = 0;
    LogHook(*this, LogSendStart);
    OpenSourceFile();
    if (LastError != 0) {
        CancelWith(LastError);
        LogHook(*this, LogSendFailed);
        State = TxFinish;
        return;
    }
    StartTimer(TransferClock, 1);
    Codec.SetTxHeader({0, 0, ManagementOption, static_cast<std::uint8_t>(Recover ? 3 : 0)});
    BuildFileInfo();
    StatusDue = true;
    ConsecutiveErrors = 0;
    // The errors of this file alone.
    TotalErrors = 0;
    State = TxOfferFile;
}

void ZmodemEngine::OfferFile() {
    Codec.SendBinaryHeader(ZFILE);
    Codec.EncodeData(Codec.DataBuffer(), BlockLength);
    Codec.SendEncodedSubpacket(ZCRCW);
    BytesDone = 0;
    BytesLeft = 0;
    StartTimer(ReplyTimer, StartWait);
    State = TxWaitFileReply;
    Codec.BeginHunt();
}

void ZmodemEngine::WaitFileReply() {
    if (LastError == HeaderReceived) {
        switch (Codec.ReceivedType()) {
        case ZRPOS:
            FilePos = ClampedPosition(Codec.ReceivedPosition(), FileSize);
            BytesDone = FilePos;
            StartOffset = FilePos;
            BytesLeft = FileSize - BytesDone;
            State = TxStartData;
            return;
        case ZSKIP:
            LastError = SkipFile;
            ShowStatus(false, false);
            LastError = 0;
            CloseSourceFile();
            LogHook(*this, LogSendSkipped);
            State = TxNextFile;
            return;
        case ZCRC: {
            const std::uint32_t check = FileCheckValue(FilePath, 0);
            if (LastError != 0) {
                State = TxAbort;
                return;
            }
            Codec.SetTxPosition(check);
            Codec.SendHexHeader(ZCRC);
            return;
        }
        default:
            return;
        }
    }
    if (LastError != BadCheck && LastError != TimedOut)
        return;
    CountError();
    if (ConsecutiveErrors <= StartRetries) {
        State = TxOfferFile;
    } else {
        Port.ReportError(TimedOut);
        State = TxAbort;
    }
}

void ZmodemEngine::StartData() {
    WindowCount = 0;
    ConsecutiveErrors = 0;
    Codec.SetTxPosition(static_cast<std::uint32_t>(FilePos));
    Codec.SendBinaryHeader(ZDATA);
    State = TxReadBlock;
}

void ZmodemEngine::ReadBlock() {
    if (Recovering && ++GoodCount > RecoveryBlocks) {
        Recovering = false;
        BlockSize = std::max(BlockSize, Codec.DataBufferSize());
    }
    BlockLength = BlockSize;
    AtEof = ReadFileBlock(Codec.DataBuffer(), BlockLength);
    if (LastError != 0) {
        CancelWith(LastError);
        State = TxAbort;
        return;
    }
    if (RxBufferSize != 0)
        WindowCount += BlockLength;
    if (AtEof)
        EndKind = ZCRCE;
    else if (RxBufferSize != 0 && WindowCount >= RxBufferSize)
        EndKind = ZCRCW;
    else
        EndKind = ZCRCG;
    Codec.EncodeData(Codec.DataBuffer(), BlockLength);
    StartTimer(ReplyTimer, TransmitWait);
    ConsecutiveErrors = 0;
    State = TxQueueBlock;
}

bool ZmodemEngine::SubpacketFits() {
    return Codec.EncodedLength() + SubpacketSlack < Port.OutputFree();
}

void ZmodemEngine::QueueBlock() {
    switch (LastError) {
    case NoHeaderYet:
        if (!SubpacketFits())
            return;
        Codec.SendEncodedSubpacket(EndKind);
        FilePos += BlockLength;
        BytesDone += BlockLength;
        BytesLeft -= BlockLength;
        if (AtEof) {
            State = TxSendEof;
            ConsecutiveErrors = 0;
        } else if (EndKind == ZCRCW) {
            StartTimer(ReplyTimer, TransmitWait);
            State = TxWaitAck;
        } else {
            State = TxReadBlock;
        }
        StatusDue = true;
        return;
    case HeaderReceived:
        switch (Codec.ReceivedType()) {
        case ZCAN:
        case ZABORT:
            Port.ReportError(CancelRequested);
            State = TxAbort;
            return;
        case ZRPOS:
            return Reposition();
        case ZACK:
        case ZSKIP:
        case ZRINIT:
            return;
        default:
            Codec.SendBinaryHeader(ZNAK);
            return;
        }
    case BadCheck:
        // The stream starts again where this side has got to, or ends if that is the end.
        AskForTheRequestAgain(*this);
        if (FilePos < FileSize) {
            State = TxStartData;
            return;
        }
        EmptyFrameShortOfTheEnd(*this);
        State = TxSendEof;
        return;
    case TimedOut:
        Port.ReportError(NoRoom);
        State = TxAbort;
        return;
    default:
        return;
    }
}

void ZmodemEngine::SendEof() {
    Codec.SetTxPosition(static_cast<std::uint32_t>(FilePos));
    Codec.SendBinaryHeader(ZEOF);
    StartTimer(ReplyTimer, TransmitWait);
    State = TxDrainEof;
    StartTimer(StatusTimer, DrainStatusTicks);
}

void ZmodemEngine::WaitAck() {
    if (LastError == HeaderReceived) {
        switch (Codec.ReceivedType()) {
        case ZCAN:
        case ZABORT:
            Port.ReportError(CancelRequested);
            State = TxAbort;
            return;
        case ZACK:
            State = TxStartData;
            return;
        case ZRPOS:
            return Reposition();
        default:
            Codec.SendBinaryHeader(ZNAK);
            return;
        }
    }
    if (LastError != BadCheck && LastError != TimedOut)
        return;
    // The error stays the result when too many end the send.
    ++TotalErrors;
    State = TotalErrors > SendErrorLimit ? TxAbort : TxStartData;
}

void ZmodemEngine::DrainEof() {
    // An answer arriving early is read at once, not left to end every idle wait.
    if (Port.OutputCount() <= 1 || Port.CharWaiting()) {
        // The hunt goes on: a request read in part while the data was queued is read whole.
        State = TxWaitEofReply;
        // A receiver that has gone quiet gets the patience of the start, no more.
        StartTimer(ReplyTimer, StartWait);
    } else if (TimerDone(ReplyTimer)) {
        LastError = TimedOut;
        State = TxAbort;
    }
}

void ZmodemEngine::WaitEofReply() {
    if (LastError == HeaderReceived) {
        switch (Codec.ReceivedType()) {
        case ZCAN:
        case ZABORT:
            Port.ReportError(CancelRequested);
            State = TxAbort;
            return;
        case ZRPOS:
            return Reposition();
        case ZACK:
            return;
        case ZRINIT:
        case ZSKIP:
            CloseSourceFile();
            LogHook(*this, LogSendOk);
            State = TxNextFile;
            return;
        default:
            Codec.SendBinaryHeader(ZNAK);
            return;
        }
    }
    if (LastError != BadCheck && LastError != TimedOut)
        return;
    const bool damaged = LastError == BadCheck;
    CountError();
    State = ConsecutiveErrors > StartRetries ? TxAbort : TxSendEof;
    if (damaged && State == TxSendEof) {
        AskForTheRequestAgain(*this);
        EmptyFrameShortOfTheEnd(*this);
    }
}

void ZmodemEngine::EndBatch() {
    Codec.SetTxPosition(static_cast<std::uint32_t>(FilePos));
    Codec.SendHexHeader(ZFIN);
    StartTimer(ReplyTimer, StartWait);
    ConsecutiveErrors = 0;
    State = TxWaitFin;
    Codec.BeginHunt();
}

void ZmodemEngine::WaitFin() {
    if (LastError == HeaderReceived) {
        if (Codec.ReceivedType() == ZFIN) {
            Port.WriteChar('O');
            Port.WriteChar('O');
        } else {
            LastError = 0;
        }
        State = TxFinish;
        return;
    }
    // The receiver has had every file; a lost ZFIN costs nothing.
    if (LastError == BadCheck || LastError == TimedOut) {
        LastError = 0;
        State = TxFinish;
    }
}

void ZmodemEngine::AbortSend() {
    if (FileIsOpen) {
        const ErrorCode code = LastError;
        CloseSourceFile();
        LastError = code;
        LogHook(*this, LogSendFailed);
    }
    // Queued data is dropped, but never the cancel sequence queued after it: the receiver
    // must hear that the transfer ended.
    if (!Codec.CancelQueued())
        Port.PurgeOutput();
    State = TxFinish;
}

void ZmodemEngine::FinishSend() {
    const ErrorCode code = LastError;
    CloseStatus();
    Port.PurgeInput();
    Port.SetInProtocol(false);
    LastError = code;
    State = TxDone;
    if (LastError == 0 && !AnyFileSent)
        LastError = NoMatchingFiles;
}

// The receiver lost data: the stream starts again where it asks, in shorter subpackets for a
// while.
void ZmodemEngine::Reposition() {
    FilePos = ClampedPosition(Codec.ReceivedPosition(), FileSize);
    BytesDone = FilePos;
    BytesLeft = FileSize - BytesDone;
    ++TotalErrors;
    if (BlockSize > SmallestBlock)
        BlockSize /= 2;
    Recovering = true;
    GoodCount = 0;
    CutStream(*this, StreamMayBeCut(*this));
    State = TxStartData;
}

} // namespace tvx
