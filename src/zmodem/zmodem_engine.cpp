// The Zmodem engine object: construction, buffers, defaults, options and abort.
#include "zmodem/zmodem_engine.h"

#include "support/memory.h"

namespace tvx {

thread_local constinit std::uint16_t DefaultOptions = 0;

ZmodemEngine::ZmodemEngine(SerialPort& port, std::uint16_t options)
    : TransferProtocol(port, options), Codec(port) {
    ProtocolKind = 6;
    CheckKind = Crc32;
    BlockSize = SmallDataBufferSize;
    StartWait = 1092;
    SetEfficiency(20, 0);
    FileDate = 0;
    FilePos = 0;
    FileIsOpen = false;
}

ZmodemEngine* ZmodemEngine::Create(SerialPort& port, std::uint16_t options) {
    // A request of the checked memory like any other, so that tests can fail it.
    ZmodemEngine* engine =
        MemoryRequestAllowed() ? new (std::nothrow) ZmodemEngine(port, options) : nullptr;
    if (engine == nullptr) {
        port.ReportError(NoMemory);
        return nullptr;
    }
    if (!engine->AllocateBuffers()) {
        delete engine;
        port.ReportError(NoMemory);
        return nullptr;
    }
    return engine;
}

bool ZmodemEngine::AllocateBuffers() {
    // The buffers keep their size for the object's life. Received subpackets may always be as
    // long as the longest a sender may send, since our invitation sets no limit; what this
    // side sends is 8K only with the big buffers chosen at construction.
    const std::uint16_t sendSize =
        (OptionFlags & ZmodemBigBuffers) != 0 ? BigDataBufferSize : SmallDataBufferSize;
    allocatedEncodeSize_ = static_cast<std::uint16_t>(2u * sendSize);
    if (!AllocChecked(ownedData_, ReceiveCapacity) ||
        !AllocChecked(ownedEncode_, allocatedEncodeSize_))
        return false;
    Codec.SetBuffers(ownedData_, SmallDataBufferSize, ownedEncode_);
    return true;
}

ZmodemEngine::~ZmodemEngine() {
    FreeChecked(ownedEncode_, allocatedEncodeSize_);
    FreeChecked(ownedData_, ReceiveCapacity);
}

void ZmodemEngine::SetFileManagement(bool overrideSender, bool skipNoLocal, std::uint8_t option) {
    OverrideSender = overrideSender;
    ManagementOption = static_cast<std::uint8_t>((skipNoLocal ? SkipNoLocal : 0) | (option & 7));
}

void ZmodemEngine::SetBigBlocks(bool on) {
    if ((OptionFlags & ZmodemBigBuffers) == 0)
        return;
    BigBlocks = on;
    BlockSize = on ? BigDataBufferSize : SmallDataBufferSize;
    Codec.SetBuffers(ownedData_, BlockSize, ownedEncode_);
}

void ZmodemEngine::TakeBackUnsent() {
    const std::uint16_t queued = Port.OutputCount();
    if (BlockSize == 0 || queued <= BlockSize)
        return;
    const auto framing = static_cast<std::uint16_t>((queued / BlockSize) * BlockOverhead);
    const auto unsent = static_cast<std::uint16_t>(queued - framing);
    // Never below nothing sent: the queue may hold more than this file's data.
    BytesDone = BytesDone > unsent ? BytesDone - unsent : 0;
}

void ZmodemEngine::SendCancelSequence() {
    TakeBackUnsent();
    Codec.SendCancelSequence();
}

// The lines around every step's state handler: the status saved by the last step, the
// abort poll, the heartbeat and the wait for a header before; the status saved after.
// Finished states stay put.
StepResult ZmodemEngine::RunStep(const StepSide& side) {
    LastError = SavedStatus;
    if (State != side.Done) {
        if (SavedStatus != CancelRequested && PollAbort()) {
            LastError = CancelRequested;
            State = side.Abort;
        }
        (this->*side.Heartbeat)();
        if ((this->*side.WaitsForHeader)())
            AwaitHeader(side.Abort);
        (this->*side.RunState)();
    }
    const StepResult result = (this->*side.Result)();
    if (LastError == HeaderReceived || LastError == NoHeaderYet)
        LastError = 0;
    SavedStatus = LastError;
    return result;
}

// The look for a header, in the codes the state handlers take: HeaderReceived, NoHeaderYet,
// TimedOut, BadCheck, CancelRequested or the line's own error. A wait ends with its timer,
// however much noise keeps arriving.
void ZmodemEngine::AwaitHeader(std::uint8_t abortState) {
    const HeaderResult heard = Port.CharWaiting() ? Codec.CheckForHeader() : HeaderResult::NeedMore;
    switch (heard) {
    case HeaderResult::Header:
        LastError = HeaderReceived;
        return;
    case HeaderResult::NeedMore:
        LastError = TimerDone(ReplyTimer) ? TimedOut : NoHeaderYet;
        return;
    case HeaderResult::CheckFailed:
        // A damaged header counts once here, whatever its state makes of it.
        ++TotalErrors;
        return;
    case HeaderResult::Cancelled:
        State = abortState;
        return;
    case HeaderResult::LineError:
        return;
    }
}

void ZmodemEngine::AbortTransfer() {
    SendCancelSequence();
    Port.ReportError(CancelRequested);
}

} // namespace tvx
