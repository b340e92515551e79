// The Zmodem receiver: invitation, file offers and their management rules, data, end of batch.
#include "zmodem/zmodem_engine.h"

#include <algorithm>
#include <cstring>

#include "platform/files/dos_files.h"
#include "protocol/batch_values.h"
#include "protocol/received_names.h"
#include "support/memory.h"
#include "support/strings.h"

namespace tvx {

namespace {

// Errors in a row the data phase takes before it gives up.
constexpr std::uint16_t DataErrorLimit = 20;

// The code of a subpacket's end in the state tables; 0 for what is no end.
ErrorCode EndCode(SubpacketResult end) {
    switch (end) {
    case SubpacketResult::EndE:
        return GotCrcE;
    case SubpacketResult::EndW:
        return GotCrcW;
    case SubpacketResult::EndQ:
        return GotCrcQ;
    case SubpacketResult::EndG:
        return GotCrcG;
    case SubpacketResult::NeedMore:
    case SubpacketResult::EndPending:
    case SubpacketResult::CheckFailed:
    case SubpacketResult::TooLong:
    case SubpacketResult::Cancelled:
        return 0;
    }
    return 0;
}

bool IsEnd(SubpacketResult result) {
    return EndCode(result) != 0;
}

// A whole subpacket, good or bad: its reading is over.
bool IsComplete(SubpacketResult result) {
    return IsEnd(result) || result == SubpacketResult::CheckFailed ||
           result == SubpacketResult::TooLong;
}

} // namespace

void ZmodemEngine::BeginReceive() {
    Port.SetInProtocol(true);
    EndOfFileSeen = false;
    ClearCounters();
    OpenStatus();
    StartTimer(StatusTimer, StatusPeriod);
    Port.PurgeInput();
    InviteType = ZRINIT;
    AnswerAwaited = false;
    AnswerTicks = -1;
    State = RxInvite;
    Codec.BeginHunt();
    SavedStatus = 0;
    LastError = 0;
}

const ZmodemEngine::StepSide ZmodemEngine::ReceiveSide = {
    .Done = RxDone,
    .Abort = RxAbort,
    .Heartbeat = &ZmodemEngine::ReceiveHeartbeat,
    .WaitsForHeader = &ZmodemEngine::ReceiveWaitsForHeader,
    .RunState = &ZmodemEngine::RunReceiveState,
    .Result = &ZmodemEngine::ReceiveStepResult,
};

StepResult ZmodemEngine::ReceiveStep() {
    return RunStep(ReceiveSide);
}

void ZmodemEngine::ReceiveHeartbeat() {
    if (!StatusDue && !TimerDone(StatusTimer))
        return;
    ShowStatus(false, false);
    StartTimer(StatusTimer, StatusPeriod);
    StatusDue = false;
}

bool ZmodemEngine::ReceiveWaitsForHeader() const {
    return State == RxWaitFile || State == RxWaitData || State == RxFrameEnded;
}

StepResult ZmodemEngine::ReceiveStepResult() {
    switch (ReceiveState()) {
    case RxDone:
        return StepFinished;
    case RxInvitePause:
        // A delay of 0 is no pause: the invitation goes out in the next step, with no idle wait.
        return ReceiveStartDelay == 0 ? StepReady : StepWaiting;
    case RxWaitFile:
    case RxFileInfo:
    case RxAttentionData:
    case RxWaitData:
    case RxData:
    case RxFrameEnded:
    case RxWaitOO: // waits up to FinWait for the closing "OO": idle meanwhile
    case RxDrain:
        return StepWaiting;
    case RxInvite:
    case RxAttentionGot:
    case RxRequestPosition:
    case RxFileOffered:
    case RxEndOfFile:
    case RxSendFin:
    case RxAbort:
    case RxFinish:
        return StepReady;
    }
    return StepReady;
}

void ZmodemEngine::RunReceiveState() {
    switch (ReceiveState()) {
    case RxInvite:
        return Invite();
    case RxInvitePause:
        return InvitePause();
    case RxWaitFile:
        return WaitFile();
    case RxFileInfo:
        return ReadStartSubpacket(RxFileOffered, false);
    case RxAttentionGot:
        return AttentionGot();
    case RxAttentionData:
        return ReadStartSubpacket(RxAttentionGot, true);
    case RxRequestPosition:
        return RequestPosition();
    case RxFileOffered:
        return FileOffered();
    case RxWaitData:
        return WaitData();
    case RxData:
        return Data();
    case RxFrameEnded:
        return FrameEnded();
    case RxEndOfFile:
        return EndOfFile();
    case RxSendFin:
        return SendFin();
    case RxWaitOO:
        return WaitOO();
    case RxAbort:
        return AbortReceive();
    case RxDrain:
        return Drain();
    case RxFinish:
        return Finish();
    case RxDone:
        return;
    }
}

void ZmodemEngine::RestartReplyTimer() {
    StartTimer(ReplyTimer, StartWait);
}

void ZmodemEngine::Invite() {
    Codec.ForgetCancels();
    Codec.SetTxHeader({0, 0, 0, CANFDX | CANOVIO | CANBRK | CANFC32});
    StartTimer(ReplyTimer, ReceiveStartDelay);
    State = RxInvitePause;
}

void ZmodemEngine::InvitePause() {
    // What cannot begin a header (the line end of the last hex header, noise) is dropped
    // now, as the hunt would drop it: left unread it ends every idle wait at once.
    const ErrorCode code = LastError;
    std::uint8_t c = 0;
    LastError = 0;
    while (Port.CharWaiting()) {
        Port.LookAhead(c, 1);
        if (LastError != 0 || (c & 0x7F) == ZPAD || (c & 0x7F) == ZDLE)
            break;
        Port.ReadChar(c);
    }
    LastError = code;
    // A header already on its way ends the pause: the sender is ready. A delay of 0 asks for no
    // pause at all, not for a wait to the next tick.
    if (ReceiveStartDelay != 0 && !TimerDone(ReplyTimer) && !Port.CharWaiting())
        return;
    Codec.SendHexHeader(InviteType);
    // The refusal has been said once; later files are invited afresh.
    InviteType = ZRINIT;
    State = RxWaitFile;
    Codec.BeginHunt();
    RestartReplyTimer();
}

void ZmodemEngine::WaitFile() {
    if (LastError == HeaderReceived) {
        const auto& header = Codec.ReceivedHeader();
        switch (Codec.ReceivedType()) {
        case ZRQINIT:
        case ZEOF:
            // A ZEOF again: the invitation after the last file was lost.
            State = RxInvite;
            break;
        case ZFILE:
            ConversionOption = header[3];
            TransportOption = header[1];
            if (!OverrideSender) {
                // Only 1 to 7 name an option; anything else protects the local file.
                std::uint8_t option = header[2] & 0x1F;
                if (option < 1 || option > 7)
                    option = 7;
                ManagementOption = static_cast<std::uint8_t>((header[2] & SkipNoLocal) | option);
            }
            ConsecutiveErrors = 0;
            Codec.BeginSubpacket();
            State = RxFileInfo;
            break;
        case ZSINIT:
            ConsecutiveErrors = 0;
            Codec.BeginSubpacket();
            State = RxAttentionData;
            break;
        case ZFREECNT: {
            const std::int64_t free = std::clamp<std::int64_t>(DiskFree(), 0, 0xFFFFFFFF);
            Codec.SetTxPosition(static_cast<std::uint32_t>(free));
            Codec.SendHexHeader(ZACK);
            break;
        }
        case ZCOMMAND:
            Codec.SendHexHeader(ZNAK);
            break;
        case ZFIN:
        case ZCOMPL:
            ConsecutiveErrors = 0;
            State = RxSendFin;
            break;
        default:
            break;
        }
        RestartReplyTimer();
        return;
    }
    if (LastError == BadCheck || LastError == TimedOut) {
        ++ConsecutiveErrors;
        if (ConsecutiveErrors < StartRetries) {
            State = RxInvite;
        } else {
            Port.ReportError(Soft(NoHandshake));
            State = RxFinish;
        }
    }
}

// The subpacket's result in the codes the state handlers take, its failures counted. An end
// just read keeps its code while its check is on the way; what is still awaited leaves the
// line's code.
SubpacketResult ZmodemEngine::ReadSubpacket() {
    const SubpacketResult result = Codec.ReadSubpacket(Codec.DataBuffer(), ReceiveCapacity);
    switch (result) {
    case SubpacketResult::NeedMore:
    case SubpacketResult::Cancelled:
        break;
    case SubpacketResult::EndPending:
        LastError = EndCode(Codec.PendingEnd());
        break;
    case SubpacketResult::CheckFailed:
    case SubpacketResult::TooLong:
        CountError();
        break;
    case SubpacketResult::EndE:
    case SubpacketResult::EndW:
    case SubpacketResult::EndQ:
    case SubpacketResult::EndG:
        LastError = EndCode(result);
        break;
    }
    return result;
}

// The subpacket of a ZFILE or a ZSINIT: a whole, checked one goes to `complete`, any other
// asks for the offer afresh. A wait without it is asked again with ZNAK, from the wait for a
// file when `backToWaitFile`.
void ZmodemEngine::ReadStartSubpacket(ReceiveStates complete, bool backToWaitFile) {
    if (Port.CharWaiting()) {
        const SubpacketResult result = ReadSubpacket();
        if (IsComplete(result)) {
            State = IsEnd(result) ? complete : RxInvite;
            return;
        }
        if (result == SubpacketResult::Cancelled) {
            State = RxAbort;
            return;
        }
    }
    if (!TimerDone(ReplyTimer))
        return;
    ++ConsecutiveErrors;
    if (ConsecutiveErrors < StartRetries) {
        Codec.SendHexHeader(ZNAK);
        RestartReplyTimer();
        if (backToWaitFile) {
            State = RxWaitFile;
            Codec.BeginHunt();
        }
    } else {
        Port.ReportError(Soft(NoHandshake));
        State = RxFinish;
    }
}

void ZmodemEngine::AttentionGot() {
    Codec.SetAttention(Codec.DataBuffer(), Codec.ReceivedLength());
    Codec.SendHexHeader(ZACK);
    State = RxWaitFile;
    RestartReplyTimer();
}

void ZmodemEngine::RequestPosition() {
    // Never ask for a place outside the announced file.
    if (FilePos < 0)
        FilePos = 0;
    if (FileSize > 0 && FilePos > FileSize)
        FilePos = FileSize;
    Codec.SetTxPosition(static_cast<std::uint32_t>(FilePos));
    Codec.SendHexHeader(ZRPOS);
    BytesLeft = FileSize - FilePos;
    BytesDone = FilePos;
    // The first request of a file finds the sender idle; only later ones meet data in flight.
    AnswerAwaited = !FirstData;
    RequestFailed = false;
    StartTimer(PositionClock, 1);
    if (FirstData) {
        FirstData = false;
        StartTimer(TransferClock, 1);
    }
    State = RxWaitData;
    Codec.BeginHunt();
    RestartReplyTimer();
}

void ZmodemEngine::SkipOffered(LogEvent event) {
    InviteType = ZSKIP;
    LogHook(*this, event);
    State = RxInvite;
    StatusDue = true;
}

void ZmodemEngine::FileOffered() {
    TotalErrors = 0;
    ParseFileInfo(Codec.DataBuffer(), Codec.ReceivedLength());
    LogHook(*this, LogReceiveStart);
    if (NameRefused || !AcceptHook(*this)) {
        SkipOffered(LogReceiveSkipped);
        LastError = MayNotOverwrite;
        return;
    }
    CreateTargetFile();
    switch (LastError % SoftErrorOffset) {
    case 0:
        State = RxRequestPosition;
        StatusDue = true;
        FirstData = true;
        return;
    case NoLocalFile:
    case MayNotOverwrite:
        SkipOffered(LogReceiveSkipped);
        return;
    default: {
        const ErrorCode code = LastError;
        SendCancelSequence();
        LastError = code;
        // The file could not be made: the log says so, not only that it began.
        LogHook(*this, LogReceiveFailed);
        State = RxAbort;
        return;
    }
    }
}

// A header that is not the data awaited: the sender is stopped and asked again, until too
// many errors in a row end the transfer.
void ZmodemEngine::DataError() {
    AskAgain(true);
}

// The position is asked for again, until too many errors in a row end the transfer.
void ZmodemEngine::AskAgain(bool interrupt) {
    CountError();
    if (ConsecutiveErrors > DataErrorLimit) {
        SendCancelSequence();
        Port.ReportError(TooManyErrors);
        State = RxAbort;
        return;
    }
    LastError = 0;
    if (interrupt)
        Codec.SendAttention();
    State = RxRequestPosition;
}

void ZmodemEngine::HeaderFailure() {
    if (CountHeaderError())
        State = RxRequestPosition;
}

// False, with the transfer ended, once there have been too many in a row. A request that went
// unanswered counts once, however many false headers came while it was awaited.
bool ZmodemEngine::CountHeaderError() {
    if (RequestFailed)
        return true;
    RequestFailed = true;
    CountError();
    if (ConsecutiveErrors <= StartRetries)
        return true;
    // The sender must hear that this receiver has stopped.
    SendCancelSequence();
    Port.ReportError(NoHandshake);
    State = RxAbort;
    return false;
}

// While the data the sender streamed before it heard our request is still arriving,
// judged by how long the last answer took, and half as long again.
std::int32_t ZmodemEngine::AnswerWindowLeft() const {
    if (!AnswerAwaited || AnswerTicks < 0)
        return 0;
    return AnswerTicks + AnswerTicks / 2 + 2 - TicksSince(PositionClock);
}

bool ZmodemEngine::BeforeTheAnswer() const {
    return AnswerWindowLeft() > 0;
}

// A header of the stale data (a bad check, or data or an end elsewhere) is not asked about
// again: the sender would cut its answer short to start once more, and the answer would be
// lost in turn. A lost answer is asked for when the wait for it ends.
void ZmodemEngine::PassOverStale(bool counted) {
    if (counted && !CountHeaderError())
        return;
    LastError = 0;
    StartTimer(ReplyTimer, AnswerWindowLeft());
}

void ZmodemEngine::WaitData() {
    if (LastError == HeaderReceived) {
        const bool stale = BeforeTheAnswer() &&
                           (Codec.ReceivedType() == ZDATA || Codec.ReceivedType() == ZEOF) &&
                           static_cast<std::uint32_t>(FilePos) != Codec.ReceivedPosition();
        if (stale)
            return PassOverStale(Codec.ReceivedType() == ZDATA);
        switch (Codec.ReceivedType()) {
        case ZDATA:
            if (static_cast<std::uint32_t>(FilePos) == Codec.ReceivedPosition()) {
                if (AnswerAwaited)
                    AnswerTicks = TicksSince(PositionClock);
                AnswerAwaited = false;
                RequestFailed = false;
                Codec.BeginSubpacket();
                RestartReplyTimer();
                State = RxData;
            } else {
                DataError();
            }
            return;
        case ZNAK:
            ElapsedTicks = TicksSince(TransferClock);
            AskAgain(false);
            return;
        case ZFILE:
            // The offer again: our ZRPOS was lost.
            AskAgain(false);
            return;
        case ZEOF:
            EndOfFileSeen = true;
            ElapsedTicks = TicksSince(TransferClock);
            LastError = EndOfTransmittedFile;
            State = RxEndOfFile;
            return;
        default:
            DataError();
            return;
        }
    }
    if (LastError == BadCheck && BeforeTheAnswer())
        return PassOverStale(true);
    if (LastError == BadCheck || LastError == TimedOut)
        HeaderFailure();
}

void ZmodemEngine::Data() {
    if (Port.CharWaiting()) {
        RestartReplyTimer();
        const SubpacketResult result = ReadSubpacket();
        if (IsComplete(result))
            DataSubpacketRead(result);
        else if (result == SubpacketResult::Cancelled)
            State = RxAbort;
        return;
    }
    if (!TimerDone(ReplyTimer))
        return;
    ++ConsecutiveErrors;
    if (ConsecutiveErrors < DataErrorLimit) {
        Codec.SendAttention();
        CountError();
        State = RxRequestPosition;
    } else {
        SendCancelSequence();
        Port.ReportError(TooManyErrors);
        State = RxAbort;
    }
}

// A whole subpacket of data: stored when good, with the answer its end asks for; the position
// asked again when bad. The step ends with the subpacket's code unless something failed.
void ZmodemEngine::DataSubpacketRead(SubpacketResult result) {
    const ErrorCode code = LastError;
    switch (result) {
    case SubpacketResult::EndW:
    case SubpacketResult::EndQ:
        StoreData();
        if (LastError != 0) {
            State = RxAbort;
            break;
        }
        Codec.SetTxPosition(static_cast<std::uint32_t>(FilePos));
        Codec.SendHexHeader(ZACK);
        if (result == SubpacketResult::EndW) {
            State = RxWaitData;
            Codec.BeginHunt();
        }
        break;
    case SubpacketResult::EndG:
        StoreData();
        if (LastError != 0)
            State = RxAbort;
        break;
    case SubpacketResult::EndE:
        StoreData();
        if (LastError != 0) {
            State = RxAbort;
            break;
        }
        State = RxFrameEnded;
        Codec.BeginHunt();
        break;
    case SubpacketResult::CheckFailed:
    case SubpacketResult::TooLong:
        if (ConsecutiveErrors < DataErrorLimit) {
            LastError = 0;
            Codec.SendAttention();
            State = RxRequestPosition;
        } else {
            // The sender must hear that this receiver has stopped.
            SendCancelSequence();
            Port.ReportError(GotGarbage);
            State = RxAbort;
        }
        break;
    case SubpacketResult::NeedMore:
    case SubpacketResult::EndPending:
    case SubpacketResult::Cancelled:
        // Not a whole subpacket: never passed here.
        return;
    }
    if (LastError == 0)
        LastError = State == RxRequestPosition ? 0 : code;
    StatusDue = true;
    Codec.BeginSubpacket();
}

void ZmodemEngine::AcceptEndOfFile() {
    FileSize = FilePos;
    CloseTargetFile();
    if (LastError == EndOfTransmittedFile) {
        LogHook(*this, LogReceiveOk);
        State = RxInvite;
        return;
    }
    // The buffered end of the data failed to reach the disk: as a write that fails during the
    // data, the sender hears that the file failed, and the transfer ends with the disk's code.
    const ErrorCode code = LastError;
    SendCancelSequence();
    LastError = code;
    LogHook(*this, LogReceiveFailed);
    State = RxAbort;
}

void ZmodemEngine::FrameEnded() {
    if (LastError == HeaderReceived) {
        if (Codec.ReceivedType() == ZEOF &&
            static_cast<std::uint32_t>(FilePos) == Codec.ReceivedPosition()) {
            EndOfFileSeen = true;
            ElapsedTicks = TicksSince(TransferClock);
            LastError = EndOfTransmittedFile;
            ShowStatus(false, false);
            AcceptEndOfFile();
            return;
        }
        // An end of file elsewhere than where the data ended is asked for again, as is any
        // other header.
        DataError();
        return;
    }
    if (LastError == BadCheck || LastError == TimedOut)
        HeaderFailure();
}

void ZmodemEngine::EndOfFile() {
    if (static_cast<std::uint32_t>(FilePos) == Codec.ReceivedPosition())
        AcceptEndOfFile();
    else
        State = RxRequestPosition;
}

void ZmodemEngine::SendFin() {
    Codec.SetTxPosition(static_cast<std::uint32_t>(FilePos));
    Codec.SendHexHeader(ZFIN);
    State = RxWaitOO;
    StartTimer(ReplyTimer, FinWait);
    OCount = 0;
}

void ZmodemEngine::WaitOO() {
    while (Port.CharWaiting()) {
        std::uint8_t c = 0;
        Port.ReadChar(c);
        if (c == 'O' && ++OCount == 2) {
            LastError = 0;
            State = RxFinish;
            return;
        }
    }
    LastError = 0;
    if (!TimerDone(ReplyTimer))
        return;
    ++ConsecutiveErrors;
    State = ConsecutiveErrors < FinTries ? RxSendFin : RxFinish;
}

void ZmodemEngine::AbortReceive() {
    if (FileIsOpen) {
        const ErrorCode code = LastError;
        CloseTargetFile();
        LastError = code;
        LogHook(*this, LogReceiveFailed);
    }
    if (Port.OutputCount() > 0) {
        StartTimer(ReplyTimer, TransmitWait);
        State = RxDrain;
    } else {
        State = RxFinish;
    }
}

void ZmodemEngine::Drain() {
    // The finish throws input away; unread, it would end every idle wait at once.
    Port.PurgeInput();
    if (Port.OutputCount() <= 1 || TimerDone(ReplyTimer))
        State = RxFinish;
}

void ZmodemEngine::Finish() {
    const ErrorCode code = LastError;
    CloseStatus();
    Port.PurgeInput();
    Port.SetInProtocol(false);
    LastError = code;
    State = RxDone;
}

void ZmodemEngine::ParseFileInfo(const std::uint8_t* data, std::size_t length) {
    std::size_t i = 0;
    std::string name;
    NameRefused = false;
    while (i < length && data[i] != 0) {
        const std::uint8_t c = data[i++];
        if (c < 0x20 || c == 0x7F)
            NameRefused = true;
        if (name.size() < 254)
            name += static_cast<char>(c == '/' ? '\\' : c);
    }
    name = UpperCased(name);
    ++i;
    auto field = [&] {
        std::string text;
        while (i < length && data[i] != 0 && data[i] != ' ') {
            if (text.size() < 255)
                text += static_cast<char>(data[i]);
            ++i;
        }
        ++i;
        return text;
    };
    FileSize = DecimalField(field());
    BytesLeft = FileSize;
    BytesDone = 0;
    const std::string date = TrimNumber(field());
    FileDate = date.empty() ? static_cast<std::uint32_t>(CurrentUnixTime()) : OctalToLong(date);

    FilePath = ReceivedFilePath(name, OptionFlags, TargetDir);
    if (FilePath.empty())
        NameRefused = true;
    // A refused name is logged as offered; the log replaces its control bytes.
    if (NameRefused)
        FilePath = name.substr(0, MaxFilePath);
}

void ZmodemEngine::CreateTargetFile() {
    LastError = 0;
    ReleaseFile();
    if (!AllocChecked(DiskBuffer, DiskBufferSize)) {
        Port.ReportError(NoMemory);
        ShowStatus(false, false);
        return;
    }
    auto fail = [this](ErrorCode code) {
        ReleaseFile();
        Port.ReportError(code);
    };
    const bool skipNoLocal = (ManagementOption & SkipNoLocal) != 0;
    const std::uint8_t option = ManagementOption & 7;
    if (Recover)
        ConversionOption |= 3;

    // A symbolic link in the way is a file that may not be written, whatever the options.
    if (DosIsLink(FilePath))
        return fail(MayNotOverwrite);
    FileHandle probe = NoFileHandle;
    const DosError found = DosOpen(FilePath, OpenMode::Read, probe);
    if (found != NoError && found != FileNotFound)
        return fail(found);
    const bool exists = found == NoError;
    std::int32_t localSize = 0;
    std::int32_t localDate = 0;
    if (exists) {
        // The options judge the local file by its size and date: unread, they would judge
        // another.
        std::uint32_t packed = 0;
        DosError error = DosFileLength(probe, localSize);
        if (error == NoError)
            error = DosGetFileTime(probe, packed);
        DosClose(probe);
        if (error != NoError)
            return fail(error);
        localDate = PackedToUnix(packed);
    }

    std::int32_t writePos = 0;
    StartOffset = 0;
    if (exists && FileSize > localSize && (ConversionOption & 3) == 3) {
        writePos = localSize;
        StartOffset = localSize;
    } else {
        if (skipNoLocal && !exists)
            return fail(NoLocalFile);
        const auto offeredDate = static_cast<std::int32_t>(FileDate);
        bool refused = false;
        if (exists) {
            switch (option) {
            case 1:
                refused = offeredDate <= localDate && FileSize <= localSize;
                break;
            case 2:
            case 5:
                refused = offeredDate <= localDate;
                break;
            case 3:
                writePos = localSize;
                break;
            case 6:
                refused = offeredDate == localDate && FileSize == localSize;
                break;
            case 7:
                refused = true;
                break;
            default:
                break;
            }
        }
        if (refused)
            return fail(MayNotOverwrite);
    }

    const DosError opened = writePos == 0 ? DosCreate(FilePath, DataFile)
                                          : DosOpen(FilePath, OpenMode::ReadWrite, DataFile);
    if (opened != NoError)
        return fail(opened);
    if (writePos != 0) {
        if (DosError error = DosSeek(DataFile, writePos))
            return fail(error);
    }
    FilePos = StartOffset;
    WriteOffset = writePos - StartOffset;
    BufferStart = writePos;
    BufferEnd = static_cast<std::int32_t>(
        std::min<std::int64_t>(std::int64_t{writePos} + DiskBufferSize, LargestFileSize));
    LastPos = writePos;
    FileIsOpen = true;
}

void ZmodemEngine::StoreData() {
    // The base writer works in disk positions.
    FilePos += WriteOffset;
    const bool failed = WriteFileBlock(Codec.DataBuffer(), Codec.ReceivedLength());
    FilePos -= WriteOffset;
    if (failed) {
        const ErrorCode code = LastError;
        SendCancelSequence();
        LastError = code;
        return;
    }
    FilePos += Codec.ReceivedLength();
    BytesLeft -= Codec.ReceivedLength();
    BytesDone += Codec.ReceivedLength();
    ElapsedTicks = TicksSince(TransferClock);
    ConsecutiveErrors = 0;
}

// The base writes out the buffer, with RTS low meanwhile when the options ask for it. Every
// byte placed goes, wherever a request has moved the position since. The file takes the date
// offered, and the engine keeps the size and date offered, which the base would read back.
void ZmodemEngine::CloseTargetFile() {
    if (!FileIsOpen)
        return;
    const std::int32_t streamPosition = FilePos;
    const std::int32_t offeredSize = FileSize;
    const std::uint32_t offeredDate = FileDate;
    FilePos = LastPos;
    CloseTargetFileDated(UnixToPacked(static_cast<std::int32_t>(offeredDate)));
    FilePos = streamPosition;
    FileSize = offeredSize;
    FileDate = offeredDate;
}

} // namespace tvx
