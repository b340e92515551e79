// Ymodem batches: block 0 headers sent and read, the Xmodem machines for each file's data, and
// the fix-up of every received file to the size and date its header announced.
#include "xymodem/ymodem_engine.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/files/dos_files.h"
#include "protocol/batch_values.h"
#include "protocol/offered_names.h"
#include "protocol/received_names.h"
#include "support/errors.h"
#include "support/memory.h"
#include "support/strings.h"
#include "support/timers.h"

namespace tvx {

namespace {

// A received file longer than its header said by less than one long block
// carries fill bytes only; a larger surplus is data and stays.
constexpr std::int32_t FillLimit = XmodemEngine::LongBlockSize;
constexpr std::size_t MaxHeaderName = 254;

// The header field that starts at `pos` and ends before the next 0 or blank.
std::string_view HeaderField(const std::uint8_t* data, std::size_t limit, std::size_t& pos) {
    std::size_t start = pos;
    while (pos < limit && data[pos] != 0 && data[pos] != ' ')
        ++pos;
    return {reinterpret_cast<const char*>(data) + start, pos - start};
}

// A refused name as the log and the screen may show it.
std::string Printable(std::string_view name) {
    std::string shown(name);
    std::replace_if(shown.begin(), shown.end(), IsControlByte, '?');
    return shown;
}

} // namespace

YmodemEngine::YmodemEngine(SerialPort& port, bool use1K, bool streaming)
    : XmodemEngine(port, use1K, streaming) {
    if (!AllocChecked(HeaderBuffer, HeaderBufferSize))
        return;
    // A streaming batch keeps short data blocks unless long ones were allowed.
    Use1K = use1K;
    Streaming = streaming;
    ApplyBlockSize();
    ProtocolKind = streaming ? ProtocolKinds::YmodemG : ProtocolKinds::Ymodem;
    if (streaming)
        TurnaroundMs = 0;
    EotNakLimit = 0;
    ExistingFileAction = ExistingRename;
}

YmodemEngine* YmodemEngine::Create(SerialPort& port, bool use1K, bool streaming) {
    YmodemEngine* engine = nullptr;
    if (MemoryRequestAllowed())
        engine = new (std::nothrow) YmodemEngine(port, use1K, streaming);
    if (engine != nullptr && engine->HeaderBuffer == nullptr) {
        delete engine;
        engine = nullptr;
    }
    if (engine == nullptr)
        port.ReportError(NoMemory);
    return engine;
}

YmodemEngine::~YmodemEngine() {
    FreeChecked(HeaderBuffer, HeaderBufferSize);
}

bool YmodemEngine::Transmitting() const {
    return YmodemState < static_cast<std::uint8_t>(BatchReceiveState::NextHeader);
}

std::uint16_t YmodemEngine::BuildHeader(std::uint8_t* buffer, std::string_view name,
                                        std::uint16_t options, std::int32_t size,
                                        std::uint32_t packedDate) {
    std::memset(buffer, 0, LongBlockSize);
    const std::string text = FileInfoText(name, options, size, packedDate);
    std::memcpy(buffer, text.data(), std::min<std::size_t>(text.size(), LongBlockSize));
    return text.size() > ShortBlockSize ? LongBlockSize : ShortBlockSize;
}

// ---- Sending ----

void YmodemEngine::BeginSend() {
    BeginSendBase();
    HeaderSent = false;
    FileOffered = false;
    OpenFailure = 0;
    ClearCounters();
    LastError = HandshakeInProgress;
    OpenStatus();
    LastError = 0;
    SetBatchState(BatchSendState::NextHeader);
}

StepResult YmodemEngine::SendStep() {
    if (CurrentBatchSendState() == BatchSendState::Done)
        return StepFinished;
    // The Xmodem machine polls and shows the status itself during the data.
    if (CurrentBatchSendState() != BatchSendState::SendData) {
        if (PollAbort())
            SetBatchState(BatchSendState::SendEnd);
        StatusHeartbeat();
    }
    switch (CurrentBatchSendState()) {
    case BatchSendState::NextHeader:
        SendNextHeader();
        break;
    case BatchSendState::WaitStartRequest:
        SendWaitStartRequest();
        break;
    case BatchSendState::BuildHeader:
        SendBuildHeader();
        break;
    case BatchSendState::SendHeader:
        SendHeader();
        break;
    case BatchSendState::WaitHeaderGone:
        SendWaitHeaderGone();
        break;
    case BatchSendState::WaitHeaderReply:
        SendWaitHeaderReply();
        break;
    case BatchSendState::StartData:
        SendStartData();
        break;
    case BatchSendState::SendData:
        return SendData();
    case BatchSendState::SendEnd:
        SendEnd();
        break;
    case BatchSendState::Done:
        break;
    }
    return SendResult();
}

StepResult YmodemEngine::SendResult() {
    switch (CurrentBatchSendState()) {
    case BatchSendState::WaitHeaderGone:
        // Over as soon as the header has left: the reply wait comes at once.
        return BlockLeftOrReplyCame() ? StepReady : StepWaiting;
    case BatchSendState::WaitStartRequest:
    case BatchSendState::WaitHeaderReply:
        return StepWaiting;
    case BatchSendState::Done:
        return StepFinished;
    case BatchSendState::NextHeader:
    case BatchSendState::BuildHeader:
    case BatchSendState::SendHeader:
    case BatchSendState::StartData:
    case BatchSendState::SendData:
    case BatchSendState::SendEnd:
        return StepReady;
    }
    return StepReady;
}

void YmodemEngine::SendNextHeader() {
    StartAttempts = 0;
    SetBatchState(NextStartAttempt() ? BatchSendState::WaitStartRequest : BatchSendState::SendEnd);
}

void YmodemEngine::SendWaitStartRequest() {
    if (Port.CharWaiting()) {
        if (ReadStartRequest()) {
            StartTimer(TransferClock, 1);
            ConsecutiveErrors = 0;
            if (Streaming)
                ErrorLimit = 0;
            SetBatchState(BatchSendState::BuildHeader);
            return;
        }
        if (LastError == InitCanceled || !NextStartAttempt())
            SetBatchState(BatchSendState::SendEnd);
        return;
    }
    if (TimerDone(ReplyTimer) && !NextStartAttempt())
        SetBatchState(BatchSendState::SendEnd);
}

void YmodemEngine::SendBuildHeader() {
    std::string name;
    if (!NextFile(name)) {
        // The receiver asked for a header: it gets the empty one that ends the
        // batch, even when no file could be sent.
        HeaderSent = true;
        SetBatchState(BatchSendState::SendEnd);
        return;
    }
    NextName = name;
    FilePath = UpperCased(NextName);
    OpenSourceFile();
    // A file that cannot be opened is logged and passed over; the next step takes the next
    // name. When no file at all could be offered, its error is the batch's outcome.
    if (LastError != 0) {
        OpenFailure = LastError;
        FileSize = 0;
        LogHook(*this, LogSendFailed);
        LastError = 0;
        return;
    }
    HeaderSize = FileSize;
    UseBlockSize(BuildHeader(HeaderBuffer, NextName, OptionFlags, HeaderSize, FileDate));
    // The display shows the header as a small transfer of its own.
    FileSize = BlockSize;
    BytesLeft = BlockSize;
    BytesDone = 0;
    ElapsedTicks = 0;
    FilePath.clear();
    SetBatchState(BatchSendState::SendHeader);
}

void YmodemEngine::SendHeader() {
    BlockNumber = 0;
    LastError = 0;
    SendDataBlock(HeaderBuffer, BlockSize, 0);
    if (LastError != 0) {
        SetBatchState(BatchSendState::SendEnd);
        return;
    }
    HeaderSent = true;
    FileOffered = true;
    StartTimer(ReplyTimer, BlockDrainTicks);
    SetBatchState(BatchSendState::WaitHeaderGone);
}

void YmodemEngine::SendWaitHeaderGone() {
    if (BlockLeftOrReplyCame() || TimerDone(ReplyTimer)) {
        StartTimer(ReplyTimer, ReplyWait);
        SetBatchState(BatchSendState::WaitHeaderReply);
    }
}

void YmodemEngine::SendWaitHeaderReply() {
    if (Port.CharWaiting()) {
        // Streaming: what comes is the receiver's start request for the data.
        if (Streaming || ReadBlockReply()) {
            SetBatchState(BatchSendState::StartData);
            return;
        }
        if (LastError == CancelRequested) {
            SetBatchState(BatchSendState::SendEnd);
            return;
        }
        // One CAN: the next character decides.
        if (CanCount > 0)
            return;
        // Noise (an echo, text from the receiver) is not the answer, which may still come
        // within the reply timer; sent again now, the header would restart that wait for ever.
        if (ReplyWasNoise) {
            LastError = 0;
            return;
        }
        // The reply already counted its error.
        if (PastErrorLimit()) {
            Port.ReportError(TooManyErrors);
            SetBatchState(BatchSendState::SendEnd);
            return;
        }
        LastError = 0;
        SetBatchState(BatchSendState::SendHeader);
        return;
    }
    if (!TimerDone(ReplyTimer))
        return;
    if (CountErrorPastLimit()) {
        Port.ReportError(TimedOut);
        SetBatchState(BatchSendState::SendEnd);
        return;
    }
    SetBatchState(BatchSendState::SendHeader);
}

void YmodemEngine::SendStartData() {
    BytesDone = 0;
    ElapsedTicks = 0;
    ++StatusDepth;
    FilePath = UpperCased(NextName);
    FileSize = HeaderSize;
    BytesLeft = HeaderSize;
    UseBlockSize(Use1K ? LongBlockSize : ShortBlockSize);
    DataBlockStart = 1;
    // The data's own start request sets the check again.
    CheckKind = Checksum;
    StatusDue = true;
    FreeBlockBuffer();
    SetState(SendState::Start);
    SetBatchState(BatchSendState::SendData);
}

StepResult YmodemEngine::SendData() {
    StepResult result = XmodemEngine::SendStep();
    if (result != StepFinished)
        return result;
    SetBatchState(LastError == 0 ? BatchSendState::NextHeader : BatchSendState::SendEnd);
    Port.SetInProtocol(true);
    // The file is done, the batch is not.
    return StepReady;
}

void YmodemEngine::SendEnd() {
    // A file whose header was never taken ends here, not in a data phase: it is logged.
    if (FileIsOpen) {
        const ErrorCode outcome = LastError;
        CloseSourceFile();
        FilePath = UpperCased(NextName);
        // The log sees the batch's outcome, whatever closing the file left.
        LastError = outcome;
        LogHook(*this, LogSendFailed);
        LastError = outcome;
    }
    if (LastError == 0 && !FileOffered)
        LastError = OpenFailure;
    // After a cancel, either way, nobody reads a closing header.
    if (HeaderSent && LastError != CancelRequested) {
        // Sent once, unanswered; the batch's outcome stays in LastError, and the
        // errors of the last file do not turn the closing block into a cancel.
        ErrorCode outcome = LastError;
        std::memset(HeaderBuffer, 0, ShortBlockSize);
        BlockNumber = 0;
        UseBlockSize(ShortBlockSize);
        ConsecutiveErrors = 0;
        LastError = 0;
        SendDataBlock(HeaderBuffer, ShortBlockSize, 0);
        LastError = outcome;
    }
    CloseStatus();
    Port.SetInProtocol(false);
    SetBatchState(BatchSendState::Done);
}

// ---- Receiving ----

void YmodemEngine::BeginReceive() {
    XmodemEngine::BeginReceive();
    ClearCounters();
    OpenStatus();
    SetBatchState(BatchReceiveState::NextHeader);
}

StepResult YmodemEngine::ReceiveStep() {
    if (CurrentBatchReceiveState() == BatchReceiveState::Done)
        return StepFinished;
    // The Xmodem machine polls and shows the status itself during the data.
    if (CurrentBatchReceiveState() != BatchReceiveState::Data) {
        if (PollAbort())
            SetBatchState(BatchReceiveState::End);
        if (StatusDepth > 0)
            StatusHeartbeat();
    }
    switch (CurrentBatchReceiveState()) {
    case BatchReceiveState::NextHeader:
        ReceiveNextHeader();
        break;
    case BatchReceiveState::Pause:
        ReceivePause();
        break;
    case BatchReceiveState::WaitSender:
        ReceiveWaitSender();
        break;
    case BatchReceiveState::WaitHeader:
        ReceiveWaitHeader();
        break;
    case BatchReceiveState::CollectHeader:
        ReceiveCollectHeader();
        break;
    case BatchReceiveState::JudgeHeader:
        ReceiveJudgeHeader();
        break;
    case BatchReceiveState::StartData:
        ReceiveStartData();
        break;
    case BatchReceiveState::Data:
        return ReceiveData();
    case BatchReceiveState::End:
        ReceiveEnd();
        break;
    case BatchReceiveState::Done:
        break;
    }
    return ReceiveResult();
}

StepResult YmodemEngine::ReceiveResult() const {
    switch (CurrentBatchReceiveState()) {
    case BatchReceiveState::Pause:
        return StartPauseOver() ? StepReady : StepWaiting;
    case BatchReceiveState::WaitSender:
    case BatchReceiveState::WaitHeader:
    case BatchReceiveState::CollectHeader:
        return StepWaiting;
    case BatchReceiveState::Done:
        return StepFinished;
    case BatchReceiveState::NextHeader:
    case BatchReceiveState::JudgeHeader:
    case BatchReceiveState::StartData:
    case BatchReceiveState::Data:
    case BatchReceiveState::End:
        return StepReady;
    }
    return StepReady;
}

void YmodemEngine::ReceiveNextHeader() {
    FileSize = 0;
    BytesLeft = 0;
    BytesDone = 0;
    ElapsedTicks = 0;
    BlockNumber = 0;
    FilePath.clear();
    std::memset(HeaderBuffer, 0, LongBlockSize);
    CheckKind = Crc16;
    Use1K = false;
    StartTimer(ReplyTimer, ReceiveStartDelay);
    SetBatchState(BatchReceiveState::Pause);
}

// A delay of 0 asks for no pause at all, not for a wait to the next tick.
bool YmodemEngine::StartPauseOver() const {
    return ReceiveStartDelay == 0 || TimerDone(ReplyTimer);
}

void YmodemEngine::ReceivePause() {
    if (!StartPauseOver())
        return;
    HeaderReply = static_cast<std::uint8_t>(StartRequestChar());
    Port.WriteChar(HeaderReply);
    EotCount = 0;
    CanCount = 0;
    StartTimer(ReplyTimer, StartWait);
    AwaitingFirstBlock = true;
    SetBatchState(BatchReceiveState::WaitSender);
}

void YmodemEngine::ReceiveWaitSender() {
    if (Port.CharWaiting()) {
        SetBatchState(BatchReceiveState::WaitHeader);
        if (Streaming)
            ErrorLimit = 0;
        return;
    }
    if (TimerDone(ReplyTimer))
        HeaderWaitTimedOut();
}

void YmodemEngine::HeaderWaitTimedOut() {
    if (CountErrorPastLimit()) {
        Port.ReportError(TimedOut);
        SetBatchState(BatchReceiveState::End);
        return;
    }
    // A sender that never answers "C" may know only the checksum; the header is
    // then judged with the check its request asked for.
    if (HeaderReply == 'C' && ConsecutiveErrors > CrcRequestTimeouts) {
        HeaderReply = NAK;
        CheckKind = Checksum;
    }
    Port.WriteChar(HeaderReply);
    StartTimer(ReplyTimer, StartWait);
    SetBatchState(BatchReceiveState::WaitSender);
}

void YmodemEngine::ReceiveWaitHeader() {
    const BlockStart start = Port.CharWaiting() ? WaitBlockStart() : BlockStart::Nothing;
    switch (start) {
    case BlockStart::Nothing:
        // Noise alone does not hold the wait open.
        if (TimerDone(ReplyTimer))
            HeaderWaitTimedOut();
        return;
    case BlockStart::ShortBlock:
    case BlockStart::LongBlock:
        BlockSize = BlockSizeOf(start);
        if (AwaitingFirstBlock) {
            StartTimer(TransferClock, 1);
            AwaitingFirstBlock = false;
        }
        Collected = 0;
        StartTimer(ReplyTimer, ReplyWait);
        SetBatchState(BatchReceiveState::CollectHeader);
        return;
    case BlockStart::Cancel:
        EotCount = 0;
        if (++CanCount > NoiseCans) {
            SendCancelSequence();
            SetBatchState(BatchReceiveState::End);
        }
        return;
    case BlockStart::Eot:
        CanCount = 0;
        if (++EotCount == 1) {
            Port.WriteChar(NAK);
            return;
        }
        // The end of the last file again (our reply was lost): settle it and
        // ask once more for the header that the sender still has to send.
        Port.WriteChar(ACK);
        Port.WriteChar(HeaderReply);
        EotCount = 0;
        StartTimer(ReplyTimer, StartWait);
        SetBatchState(BatchReceiveState::WaitSender);
        return;
    }
}

void YmodemEngine::ReceiveCollectHeader() {
    const std::uint16_t needed = static_cast<std::uint16_t>(BlockSize + TrailerLength(CheckKind));
    for (int taken = 0; taken < CollectPerStep && Collected < needed && Port.CharWaiting();
         ++taken) {
        std::uint8_t c = 0;
        Port.ReadChar(c);
        HeaderBuffer[Collected++] = c;
    }
    LastError = 0;
    if (Collected >= needed) {
        SetBatchState(BatchReceiveState::JudgeHeader);
        return;
    }
    if (!TimerDone(ReplyTimer))
        return;
    Port.ReportError(Soft(TimedOut));
    SetBatchState(CountErrorPastLimit() ? BatchReceiveState::End : BatchReceiveState::NextHeader);
}

void YmodemEngine::ReceiveJudgeHeader() {
    std::uint16_t size = 0;
    ValidateBlock(HeaderBuffer, size, HeaderReply);
    const ErrorCode saved = LastError;
    SendReply(HeaderReply);
    LastError = saved;
    if (saved != 0) {
        // A wrong number has already cancelled; a streaming sender cannot resend.
        if (Streaming && saved != WrongBlockNumber)
            SendCancelSequence();
        if (Streaming || saved == WrongBlockNumber) {
            LastError = saved;
            SetBatchState(BatchReceiveState::End);
            return;
        }
        StartTimer(ReplyTimer, StartWait);
        SetBatchState(BatchReceiveState::WaitSender);
        return;
    }
    // An empty name ends the batch, whatever else the block holds: senders leave
    // stray bytes after it.
    if (HeaderBuffer[0] == 0) {
        SetBatchState(BatchReceiveState::End);
        return;
    }
    SetBatchState(ReadHeader() ? BatchReceiveState::StartData : BatchReceiveState::End);
}

bool YmodemEngine::ReadHeader() {
    const std::uint8_t* data = HeaderBuffer;
    const std::size_t limit = BlockSize;
    std::size_t pos = 0;
    while (pos < limit && data[pos] != 0)
        ++pos;
    const std::string_view name(reinterpret_cast<const char*>(data), pos);
    std::string path;
    if (pos < limit && pos <= MaxHeaderName)
        path = ReceivedFilePath(name, OptionFlags, TargetDir);
    if (path.empty()) {
        RefuseHeader(name);
        return false;
    }
    FilePath = path;
    ++pos;
    FileSize = DecimalField(HeaderField(data, limit, pos));
    BytesLeft = FileSize;
    HeaderDate = 0;
    if (pos < limit && data[pos] == ' ') {
        ++pos;
        std::string_view date = HeaderField(data, limit, pos);
        if (!date.empty()) {
            HeaderDate = OctalToLong(date);
            if (HeaderDate == 0) {
                // Only a warning: the file is received and dated on arrival.
                Port.ReportError(Soft(BadHeaderDate));
                ShowStatus(false, false);
                LastError = 0;
            }
        }
    }
    BytesDone = 0;
    ElapsedTicks = 0;
    CheckKind = Crc16;
    Use1K = true;
    BlockSize = LongBlockSize;
    DataBlockStart = 1;
    HeaderSize = FileSize;
    return true;
}

void YmodemEngine::RefuseHeader(std::string_view name) {
    FilePath = Printable(name);
    FileSize = 0;
    BytesLeft = 0;
    Port.ReportError(FileRejected);
    SendCancelSequence();
    LogHook(*this, LogReceiveFailed);
}

void YmodemEngine::ReceiveStartData() {
    FileFixedUp = false;
    FixUpError = 0;
    BatchLogHook = LogHook;
    LogHook = FixUpThenLog;
    XmodemEngine::BeginReceive();
    SetBatchState(BatchReceiveState::Data);
}

StepResult YmodemEngine::ReceiveData() {
    StepResult result = XmodemEngine::ReceiveStep();
    if (result != StepFinished)
        return result;
    LogHook = BatchLogHook;
    if (LastError != 0) {
        SetBatchState(BatchReceiveState::End);
        return StepReady;
    }
    // Only a file that ended well is fixed up; it was, as it was logged.
    if (!FileFixedUp)
        FixUpError = FixUpReceivedFile();
    if (FixUpError != 0) {
        // As after a failed write: the sender is told, and the batch ends with the error.
        LastError = FixUpError;
        SendCancelSequence();
        SetBatchState(BatchReceiveState::End);
        return StepReady;
    }
    SetBatchState(BatchReceiveState::NextHeader);
    StartTimer(ReplyTimer, StartWait);
    StatusDue = true;
    // The file is done, the batch is not.
    return StepReady;
}

void YmodemEngine::FixUpThenLog(TransferProtocol& protocol, LogEvent event) {
    auto& engine = static_cast<YmodemEngine&>(protocol);
    if (event == LogReceiveOk && !engine.FileFixedUp) {
        engine.FixUpError = engine.FixUpReceivedFile();
        // A file left longer than its header said is not the file sent: a failed receive,
        // whose partial file the log hook may delete.
        if (engine.FixUpError != 0) {
            event = LogReceiveFailed;
            LastError = engine.FixUpError;
        }
    }
    engine.BatchLogHook(protocol, event);
}

ErrorCode YmodemEngine::FixUpReceivedFile() {
    FileFixedUp = true;
    const ErrorCode saved = LastError;
    FileHandle handle = NoFileHandle;
    DosError error = DosOpen(FilePath, OpenMode::ReadWrite, handle);
    if (error == NoError) {
        error = CutToHeaderSize(handle);
        if (error == NoError)
            DateFromHeader(handle);
        DosClose(handle);
    }
    // Without a size in the header the file stays as it arrived: a failure costs the date only.
    if (error != NoError && HeaderSize != 0) {
        Port.ReportError(error);
        LastError = saved;
        return error;
    }
    LastError = saved;
    return 0;
}

DosError YmodemEngine::CutToHeaderSize(FileHandle handle) {
    std::int32_t length = 0;
    if (DosError error = DosFileLength(handle, length); error != NoError)
        return HeaderSize != 0 ? error : NoError;
    if (HeaderSize != 0 && length > HeaderSize && length - HeaderSize < FillLimit) {
        DosError error = DosSeek(handle, HeaderSize);
        if (error == NoError)
            error = DosTruncate(handle);
        if (error == NoError)
            length = HeaderSize;
        FileSize = length;
        return error;
    }
    FileSize = length;
    return NoError;
}

void YmodemEngine::DateFromHeader(FileHandle handle) {
    if (HeaderDate == 0)
        return;
    const std::uint32_t packed = UnixToPacked(static_cast<std::int32_t>(HeaderDate));
    // A file with the wrong date still holds the right data: only a warning.
    if (DosError error = DosSetFileTime(handle, packed); error != NoError)
        Port.ReportError(Soft(error));
    else
        FileDate = packed;
}

void YmodemEngine::ReceiveEnd() {
    CloseStatus();
    Port.SetInProtocol(false);
    SetBatchState(BatchReceiveState::Done);
}

} // namespace tvx
