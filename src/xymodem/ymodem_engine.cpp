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

constexpr std::uint8_t YmodemKind = 4;
constexpr std::uint8_t YmodemGKind = 5;
constexpr std::uint16_t ShortBlock = 128;
constexpr std::uint16_t LongBlock = 1024;
constexpr std::int32_t HeaderDrainWait = 1092;
// A received file longer than its header said by less than one long block
// carries fill bytes only; a larger surplus is data and stays.
constexpr std::int32_t FillLimit = 1024;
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
    for (char& c : shown) {
        auto b = static_cast<std::uint8_t>(c);
        if (b < 0x20 || b == 0x7F)
            c = '?';
    }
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
    ProtocolKind = streaming ? YmodemGKind : YmodemKind;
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
    return YmodemState < BatchReceiveNextHeader;
}

bool YmodemEngine::CountHeaderError() {
    ++ConsecutiveErrors;
    ++TotalErrors;
    return ConsecutiveErrors > ErrorLimit;
}

std::uint16_t YmodemEngine::BuildHeader(std::uint8_t* buffer, std::string_view name,
                                        std::uint16_t options, std::int32_t size,
                                        std::uint32_t packedDate) {
    std::memset(buffer, 0, LongBlock);
    const std::string text = FileInfoText(name, options, size, packedDate);
    std::memcpy(buffer, text.data(), std::min<std::size_t>(text.size(), LongBlock));
    return text.size() > ShortBlock ? LongBlock : ShortBlock;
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
    YmodemState = BatchNextHeader;
}

StepResult YmodemEngine::SendStep() {
    if (YmodemState == BatchSendDone)
        return StepFinished;
    // The Xmodem machine polls and shows the status itself during the data.
    if (YmodemState != BatchSendData) {
        if (PollAbort())
            YmodemState = BatchSendEnd;
        StatusHeartbeat();
    }
    switch (static_cast<BatchSendState>(YmodemState)) {
    case BatchNextHeader:
        SendNextHeader();
        break;
    case BatchWaitStartRequest:
        SendWaitStartRequest();
        break;
    case BatchBuildHeader:
        SendBuildHeader();
        break;
    case BatchSendHeader:
        SendHeader();
        break;
    case BatchWaitHeaderGone:
        SendWaitHeaderGone();
        break;
    case BatchWaitHeaderReply:
        SendWaitHeaderReply();
        break;
    case BatchStartData:
        SendStartData();
        break;
    case BatchSendData:
        return SendData();
    case BatchSendEnd:
        SendEnd();
        break;
    case BatchSendDone:
        break;
    }
    return SendResult();
}

StepResult YmodemEngine::SendResult() {
    switch (static_cast<BatchSendState>(YmodemState)) {
    case BatchWaitHeaderGone:
        // Over as soon as the header has left: the reply wait comes at once.
        return BlockLeftOrReplyCame() ? StepReady : StepWaiting;
    case BatchWaitStartRequest:
    case BatchWaitHeaderReply:
        return StepWaiting;
    case BatchSendDone:
        return StepFinished;
    case BatchNextHeader:
    case BatchBuildHeader:
    case BatchSendHeader:
    case BatchStartData:
    case BatchSendData:
    case BatchSendEnd:
        return StepReady;
    }
    return StepReady;
}

void YmodemEngine::SendNextHeader() {
    StartAttempts = 0;
    YmodemState = NextStartAttempt() ? BatchWaitStartRequest : BatchSendEnd;
}

void YmodemEngine::SendWaitStartRequest() {
    if (Port.CharWaiting()) {
        if (ReadStartRequest()) {
            StartTimer(TransferClock, 1);
            ConsecutiveErrors = 0;
            if (Streaming)
                ErrorLimit = 0;
            YmodemState = BatchBuildHeader;
            return;
        }
        if (LastError == InitCanceled || !NextStartAttempt())
            YmodemState = BatchSendEnd;
        return;
    }
    if (TimerDone(ReplyTimer) && !NextStartAttempt())
        YmodemState = BatchSendEnd;
}

void YmodemEngine::SendBuildHeader() {
    std::string name;
    if (!NextFile(name)) {
        // The receiver asked for a header: it gets the empty one that ends the
        // batch, even when no file could be sent.
        HeaderSent = true;
        YmodemState = BatchSendEnd;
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
    BlockSize = BuildHeader(HeaderBuffer, NextName, OptionFlags, HeaderSize, FileDate);
    BlockStartChar = BlockSize == LongBlock ? STX : SOH;
    // The display shows the header as a small transfer of its own.
    FileSize = BlockSize;
    BytesLeft = BlockSize;
    BytesDone = 0;
    ElapsedTicks = 0;
    FilePath.clear();
    YmodemState = BatchSendHeader;
}

void YmodemEngine::SendHeader() {
    BlockNumber = 0;
    LastError = 0;
    SendDataBlock(HeaderBuffer, BlockSize, 0);
    if (LastError != 0) {
        YmodemState = BatchSendEnd;
        return;
    }
    HeaderSent = true;
    FileOffered = true;
    StartTimer(ReplyTimer, HeaderDrainWait);
    YmodemState = BatchWaitHeaderGone;
}

void YmodemEngine::SendWaitHeaderGone() {
    if (BlockLeftOrReplyCame() || TimerDone(ReplyTimer)) {
        StartTimer(ReplyTimer, ReplyWait);
        YmodemState = BatchWaitHeaderReply;
    }
}

void YmodemEngine::SendWaitHeaderReply() {
    if (Port.CharWaiting()) {
        // Streaming: what comes is the receiver's start request for the data.
        if (Streaming || ReadBlockReply()) {
            YmodemState = BatchStartData;
            return;
        }
        if (LastError == CancelRequested) {
            YmodemState = BatchSendEnd;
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
        if (ConsecutiveErrors > ErrorLimit) {
            Port.ReportError(TooManyErrors);
            YmodemState = BatchSendEnd;
            return;
        }
        LastError = 0;
        YmodemState = BatchSendHeader;
        return;
    }
    if (!TimerDone(ReplyTimer))
        return;
    if (CountHeaderError()) {
        Port.ReportError(TimedOut);
        YmodemState = BatchSendEnd;
        return;
    }
    YmodemState = BatchSendHeader;
}

void YmodemEngine::SendStartData() {
    BytesDone = 0;
    ElapsedTicks = 0;
    ++StatusDepth;
    FilePath = UpperCased(NextName);
    FileSize = HeaderSize;
    BytesLeft = HeaderSize;
    BlockSize = Use1K ? LongBlock : ShortBlock;
    BlockStartChar = Use1K ? STX : SOH;
    DataBlockStart = 1;
    // The data's own start request sets the check again.
    CheckKind = Checksum;
    StatusDue = true;
    FreeBlockBuffer();
    XmodemState = SendStart;
    YmodemState = BatchSendData;
}

StepResult YmodemEngine::SendData() {
    StepResult result = XmodemEngine::SendStep();
    if (result != StepFinished)
        return result;
    YmodemState = LastError == 0 ? BatchNextHeader : BatchSendEnd;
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
        std::memset(HeaderBuffer, 0, ShortBlock);
        BlockNumber = 0;
        BlockSize = ShortBlock;
        BlockStartChar = SOH;
        ConsecutiveErrors = 0;
        LastError = 0;
        SendDataBlock(HeaderBuffer, ShortBlock, 0);
        LastError = outcome;
    }
    CloseStatus();
    Port.SetInProtocol(false);
    YmodemState = BatchSendDone;
}

// ---- Receiving ----

void YmodemEngine::BeginReceive() {
    XmodemEngine::BeginReceive();
    ClearCounters();
    OpenStatus();
    YmodemState = BatchReceiveNextHeader;
}

StepResult YmodemEngine::ReceiveStep() {
    if (YmodemState == BatchReceiveDone)
        return StepFinished;
    // The Xmodem machine polls and shows the status itself during the data.
    if (YmodemState != BatchReceiveData) {
        if (PollAbort())
            YmodemState = BatchReceiveEnd;
        if (StatusDepth > 0)
            StatusHeartbeat();
    }
    switch (static_cast<BatchReceiveState>(YmodemState)) {
    case BatchReceiveNextHeader:
        ReceiveNextHeader();
        break;
    case BatchReceivePause:
        ReceivePause();
        break;
    case BatchReceiveWaitSender:
        ReceiveWaitSender();
        break;
    case BatchReceiveWaitHeader:
        ReceiveWaitHeader();
        break;
    case BatchReceiveCollectHeader:
        ReceiveCollectHeader();
        break;
    case BatchReceiveJudgeHeader:
        ReceiveJudgeHeader();
        break;
    case BatchReceiveStartData:
        ReceiveStartData();
        break;
    case BatchReceiveData:
        return ReceiveData();
    case BatchReceiveEnd:
        ReceiveEnd();
        break;
    case BatchReceiveDone:
        break;
    }
    return ReceiveResult();
}

StepResult YmodemEngine::ReceiveResult() const {
    switch (static_cast<BatchReceiveState>(YmodemState)) {
    case BatchReceivePause:
    case BatchReceiveWaitSender:
    case BatchReceiveWaitHeader:
    case BatchReceiveCollectHeader:
        return StepWaiting;
    case BatchReceiveDone:
        return StepFinished;
    case BatchReceiveNextHeader:
    case BatchReceiveJudgeHeader:
    case BatchReceiveStartData:
    case BatchReceiveData:
    case BatchReceiveEnd:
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
    std::memset(HeaderBuffer, 0, LongBlock);
    CheckKind = Crc16;
    Use1K = false;
    StartTimer(ReplyTimer, ReceiveStartDelay);
    YmodemState = BatchReceivePause;
}

void YmodemEngine::ReceivePause() {
    if (!TimerDone(ReplyTimer))
        return;
    HeaderReply = static_cast<std::uint8_t>(StartRequestChar());
    Port.WriteChar(HeaderReply);
    EotCount = 0;
    CanCount = 0;
    StartTimer(ReplyTimer, StartWait);
    AwaitingFirstBlock = true;
    YmodemState = BatchReceiveWaitSender;
}

void YmodemEngine::ReceiveWaitSender() {
    if (Port.CharWaiting()) {
        YmodemState = BatchReceiveWaitHeader;
        if (Streaming)
            ErrorLimit = 0;
        return;
    }
    if (TimerDone(ReplyTimer))
        HeaderWaitTimedOut();
}

void YmodemEngine::HeaderWaitTimedOut() {
    if (CountHeaderError()) {
        Port.ReportError(TimedOut);
        YmodemState = BatchReceiveEnd;
        return;
    }
    // A sender that never answers "C" may know only the checksum; the header is
    // then judged with the check its request asked for.
    if (HeaderReply == 'C' && ConsecutiveErrors > 3) {
        HeaderReply = NAK;
        CheckKind = Checksum;
    }
    Port.WriteChar(HeaderReply);
    StartTimer(ReplyTimer, StartWait);
    YmodemState = BatchReceiveWaitSender;
}

void YmodemEngine::ReceiveWaitHeader() {
    std::uint8_t c = 0;
    if (!Port.CharWaiting() || !WaitBlockStart(c)) {
        // Noise alone does not hold the wait open.
        if (TimerDone(ReplyTimer))
            HeaderWaitTimedOut();
        return;
    }
    switch (c) {
    case SOH:
    case STX:
        BlockSize = c == STX ? LongBlock : ShortBlock;
        if (AwaitingFirstBlock) {
            StartTimer(TransferClock, 1);
            AwaitingFirstBlock = false;
        }
        Collected = 0;
        StartTimer(ReplyTimer, ReplyWait);
        YmodemState = BatchReceiveCollectHeader;
        return;
    case CAN:
        EotCount = 0;
        if (++CanCount > 2) {
            SendCancelSequence();
            YmodemState = BatchReceiveEnd;
        }
        return;
    case EOT:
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
        YmodemState = BatchReceiveWaitSender;
        return;
    default:
        return;
    }
}

void YmodemEngine::ReceiveCollectHeader() {
    const std::uint16_t trailer = CheckKind == Crc16 ? 4 : 3;
    const std::uint16_t needed = static_cast<std::uint16_t>(BlockSize + trailer);
    for (int taken = 0; taken < 9 && Collected < needed && Port.CharWaiting(); ++taken) {
        std::uint8_t c = 0;
        Port.ReadChar(c);
        HeaderBuffer[Collected++] = c;
    }
    LastError = 0;
    if (Collected >= needed) {
        YmodemState = BatchReceiveJudgeHeader;
        return;
    }
    if (!TimerDone(ReplyTimer))
        return;
    Port.ReportError(Soft(TimedOut));
    YmodemState = CountHeaderError() ? BatchReceiveEnd : BatchReceiveNextHeader;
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
            YmodemState = BatchReceiveEnd;
            return;
        }
        StartTimer(ReplyTimer, StartWait);
        YmodemState = BatchReceiveWaitSender;
        return;
    }
    // An empty name ends the batch, whatever else the block holds: senders leave
    // stray bytes after it.
    if (HeaderBuffer[0] == 0) {
        YmodemState = BatchReceiveEnd;
        return;
    }
    YmodemState = ReadHeader() ? BatchReceiveStartData : BatchReceiveEnd;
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
    BlockSize = LongBlock;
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
    BatchLogHook = LogHook;
    LogHook = FixUpThenLog;
    XmodemEngine::BeginReceive();
    YmodemState = BatchReceiveData;
}

StepResult YmodemEngine::ReceiveData() {
    StepResult result = XmodemEngine::ReceiveStep();
    if (result != StepFinished)
        return result;
    LogHook = BatchLogHook;
    if (LastError != 0) {
        YmodemState = BatchReceiveEnd;
        return StepReady;
    }
    // Only a file that ended well is fixed up; it was, as it was logged.
    if (!FileFixedUp)
        FixUpReceivedFile();
    YmodemState = BatchReceiveNextHeader;
    StartTimer(ReplyTimer, StartWait);
    StatusDue = true;
    // The file is done, the batch is not.
    return StepReady;
}

void YmodemEngine::FixUpThenLog(TransferProtocol& protocol, LogEvent event) {
    auto& engine = static_cast<YmodemEngine&>(protocol);
    if (event == LogReceiveOk && !engine.FileFixedUp)
        engine.FixUpReceivedFile();
    engine.BatchLogHook(protocol, event);
}

void YmodemEngine::FixUpReceivedFile() {
    FileFixedUp = true;
    const ErrorCode saved = LastError;
    FileHandle handle = NoFileHandle;
    if (DosOpen(FilePath, OpenMode::ReadWrite, handle) != NoError) {
        LastError = saved;
        return;
    }
    std::int32_t length = 0;
    const bool known = DosFileLength(handle, length) == NoError;
    if (known && HeaderSize != 0 && length > HeaderSize && length - HeaderSize < FillLimit) {
        DosError error = DosSeek(handle, HeaderSize);
        if (error == NoError)
            error = DosTruncate(handle);
        if (error != NoError)
            Port.ReportError(static_cast<ErrorCode>(SoftErrorOffset + error));
        else
            length = HeaderSize;
    }
    if (HeaderDate != 0) {
        const std::uint32_t packed = UnixToPacked(static_cast<std::int32_t>(HeaderDate));
        if (DosError error = DosSetFileTime(handle, packed); error != NoError)
            Port.ReportError(static_cast<ErrorCode>(SoftErrorOffset + error));
        else
            FileDate = packed;
    }
    DosClose(handle);
    if (known)
        FileSize = length;
    LastError = saved;
}

void YmodemEngine::ReceiveEnd() {
    CloseStatus();
    Port.SetInProtocol(false);
    YmodemState = BatchReceiveDone;
}

} // namespace tvx
