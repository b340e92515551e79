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

bool IsEndCode(ErrorCode code) {
    return code >= GotCrcE && code <= GotCrcG;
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
    Codec.HuntState = HuntSeek;
    SavedStatus = 0;
    LastError = 0;
}

StepResult ZmodemEngine::ReceiveStep() {
    LastError = SavedStatus;
    if (State != RxDone) {
        if (SavedStatus != CancelRequested && PollAbort()) {
            LastError = CancelRequested;
            State = RxAbort;
        }
        if (StatusDue || TimerDone(StatusTimer)) {
            ShowStatus(false, false);
            StartTimer(StatusTimer, StatusPeriod);
            StatusDue = false;
        }
        if (State == RxWaitFile || State == RxWaitData || State == RxFrameEnded) {
            if (Port.CharWaiting()) {
                Codec.CheckForHeader();
                if (LastError == CancelRequested)
                    State = RxAbort;
            } else {
                LastError = NoHeaderYet;
            }
            // A wait ends with its timer, however much noise keeps arriving.
            if (LastError == NoHeaderYet && TimerDone(ReplyTimer))
                LastError = TimedOut;
        }
        RunReceiveState();
    }
    StepResult result = StepReady;
    switch (State) {
    case RxDone:
        result = StepFinished;
        break;
    case RxInvitePause:
    case RxWaitFile:
    case RxFileInfo:
    case RxAttentionData:
    case RxWaitData:
    case RxData:
    case RxFrameEnded:
    case RxWaitOO: // waits up to FinWait for the closing "OO": idle meanwhile
    case RxDrain:
        result = StepWaiting;
        break;
    default:
        break;
    }
    if (LastError == HeaderReceived || LastError == NoHeaderYet)
        LastError = 0;
    if (Codec.HuntState == HuntComplete)
        Codec.HuntState = HuntSeek;
    SavedStatus = LastError;
    return result;
}

void ZmodemEngine::RunReceiveState() {
    switch (static_cast<ReceiveStates>(State)) {
    case RxInvite:
        return Invite();
    case RxInvitePause:
        return InvitePause();
    case RxWaitFile:
        return WaitFile();
    case RxFileInfo:
        return FileInfo();
    case RxAttentionGot:
        return AttentionGot();
    case RxAttentionData:
        return AttentionData();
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
    Codec.CancelCount = 0;
    Codec.TxHeader = {0, 0, 0, CANFDX | CANOVIO | CANBRK | CANFC32};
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
    // A header already on its way ends the pause: the sender is ready.
    if (!TimerDone(ReplyTimer) && !Port.CharWaiting())
        return;
    Codec.SendHexHeader(InviteType);
    // The refusal has been said once; later files are invited afresh.
    InviteType = ZRINIT;
    State = RxWaitFile;
    Codec.HuntState = HuntSeek;
    RestartReplyTimer();
}

void ZmodemEngine::WaitFile() {
    if (LastError == HeaderReceived) {
        const auto& header = Codec.RxHeader;
        switch (Codec.RxType) {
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
            Codec.DataLength = 0;
            Codec.CrcPhase = false;
            State = RxFileInfo;
            break;
        case ZSINIT:
            ConsecutiveErrors = 0;
            Codec.DataLength = 0;
            Codec.CrcPhase = false;
            State = RxAttentionData;
            break;
        case ZFREECNT: {
            const std::int64_t free = std::clamp<std::int64_t>(DiskFree(), 0, 0xFFFFFFFF);
            ZmodemCodec::SetPosition(Codec.TxHeader, static_cast<std::uint32_t>(free));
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

void ZmodemEngine::FileInfo() {
    if (Port.CharWaiting()) {
        if (Codec.ReadSubpacket(Codec.DataBuffer, ReceiveCapacity)) {
            // Only a whole, checked subpacket is a file offer.
            State = IsEndCode(LastError) ? RxFileOffered : RxInvite;
            return;
        }
        if (LastError == CancelRequested) {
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
    } else {
        Port.ReportError(Soft(NoHandshake));
        State = RxFinish;
    }
}

void ZmodemEngine::AttentionGot() {
    const std::uint16_t length = std::min<std::uint16_t>(Codec.DataLength, AttentionSize);
    Codec.Attention.fill(0);
    std::memcpy(Codec.Attention.data(), Codec.DataBuffer, length);
    Codec.SendHexHeader(ZACK);
    State = RxWaitFile;
    RestartReplyTimer();
}

void ZmodemEngine::AttentionData() {
    if (Port.CharWaiting()) {
        if (Codec.ReadSubpacket(Codec.DataBuffer, ReceiveCapacity)) {
            State = IsEndCode(LastError) ? RxAttentionGot : RxInvite;
            return;
        }
        if (LastError == CancelRequested) {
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
        State = RxWaitFile;
        Codec.HuntState = HuntSeek;
    } else {
        Port.ReportError(Soft(NoHandshake));
        State = RxFinish;
    }
}

void ZmodemEngine::RequestPosition() {
    // Never ask for a place outside the announced file.
    if (FilePos < 0)
        FilePos = 0;
    if (FileSize > 0 && FilePos > FileSize)
        FilePos = FileSize;
    ZmodemCodec::SetPosition(Codec.TxHeader, static_cast<std::uint32_t>(FilePos));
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
    Codec.HuntState = HuntSeek;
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
    ParseFileInfo();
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
    ++ConsecutiveErrors;
    ++TotalErrors;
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
    ++ConsecutiveErrors;
    ++TotalErrors;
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
        const bool stale = BeforeTheAnswer() && (Codec.RxType == ZDATA || Codec.RxType == ZEOF) &&
                           static_cast<std::uint32_t>(FilePos) != Codec.RxPosition;
        if (stale)
            return PassOverStale(Codec.RxType == ZDATA);
        switch (Codec.RxType) {
        case ZDATA:
            if (static_cast<std::uint32_t>(FilePos) == Codec.RxPosition) {
                if (AnswerAwaited)
                    AnswerTicks = TicksSince(PositionClock);
                AnswerAwaited = false;
                RequestFailed = false;
                Codec.DataLength = 0;
                Codec.CrcPhase = false;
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
        if (Codec.ReadSubpacket(Codec.DataBuffer, ReceiveCapacity)) {
            const ErrorCode result = LastError;
            switch (result) {
            case CancelRequested:
                State = RxAbort;
                break;
            case GotCrcW:
            case GotCrcQ:
                StoreData();
                if (LastError != 0) {
                    State = RxAbort;
                    break;
                }
                ZmodemCodec::SetPosition(Codec.TxHeader, static_cast<std::uint32_t>(FilePos));
                Codec.SendHexHeader(ZACK);
                if (result == GotCrcW) {
                    State = RxWaitData;
                    Codec.HuntState = HuntSeek;
                }
                break;
            case GotCrcG:
                StoreData();
                if (LastError != 0)
                    State = RxAbort;
                break;
            case GotCrcE:
                StoreData();
                if (LastError != 0) {
                    State = RxAbort;
                    break;
                }
                State = RxFrameEnded;
                Codec.HuntState = HuntSeek;
                break;
            default:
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
            }
            if (LastError == 0)
                LastError = State == RxRequestPosition ? 0 : result;
            StatusDue = true;
            Codec.DataLength = 0;
            Codec.CrcPhase = false;
            return;
        }
        if (LastError == CancelRequested)
            State = RxAbort;
        return;
    }
    if (!TimerDone(ReplyTimer))
        return;
    ++ConsecutiveErrors;
    if (ConsecutiveErrors < DataErrorLimit) {
        Codec.SendAttention();
        ++TotalErrors;
        ++ConsecutiveErrors;
        State = RxRequestPosition;
    } else {
        SendCancelSequence();
        Port.ReportError(TooManyErrors);
        State = RxAbort;
    }
}

void ZmodemEngine::AcceptEndOfFile() {
    FileSize = FilePos;
    CloseTargetFile();
    LogHook(*this, LastError == EndOfTransmittedFile ? LogReceiveOk : LogReceiveFailed);
    State = RxInvite;
}

void ZmodemEngine::FrameEnded() {
    if (LastError == HeaderReceived) {
        if (Codec.RxType == ZEOF && static_cast<std::uint32_t>(FilePos) == Codec.RxPosition) {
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
    if (static_cast<std::uint32_t>(FilePos) == Codec.RxPosition)
        AcceptEndOfFile();
    else
        State = RxRequestPosition;
}

void ZmodemEngine::SendFin() {
    ZmodemCodec::SetPosition(Codec.TxHeader, static_cast<std::uint32_t>(FilePos));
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

void ZmodemEngine::ParseFileInfo() {
    const std::uint8_t* data = Codec.DataBuffer;
    const std::size_t length = Codec.DataLength;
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
        std::uint32_t packed = 0;
        DosFileLength(probe, localSize);
        DosGetFileTime(probe, packed);
        localDate = PackedToUnix(packed);
        DosClose(probe);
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
    const bool failed = WriteFileBlock(Codec.DataBuffer, Codec.DataLength);
    FilePos -= WriteOffset;
    if (failed) {
        const ErrorCode code = LastError;
        SendCancelSequence();
        LastError = code;
        return;
    }
    FilePos += Codec.DataLength;
    BytesLeft -= Codec.DataLength;
    BytesDone += Codec.DataLength;
    ElapsedTicks = TicksSince(TransferClock);
    ConsecutiveErrors = 0;
}

void ZmodemEngine::CloseTargetFile() {
    if (!FileIsOpen)
        return;
    const std::int32_t count = LastPos - BufferStart;
    if (count > 0) {
        std::uint32_t written = 0;
        DosError error = DosSeek(DataFile, BufferStart);
        if (error == NoError)
            error = DosWrite(DataFile, DiskBuffer, static_cast<std::uint32_t>(count), written);
        if (error != NoError)
            Port.ReportError(error);
        else if (written < static_cast<std::uint32_t>(count))
            Port.ReportError(DiskFull);
    }
    DosSetFileTime(DataFile, UnixToPacked(static_cast<std::int32_t>(FileDate)));
    ReleaseFile();
    FileIsOpen = false;
}

} // namespace tvx
