// The Zmodem engine object: construction, buffers, defaults, options and abort.
#include "zmodem/zmodem_engine.h"

#include "support/memory.h"

namespace tvx {

thread_local constinit std::uint16_t DefaultOptions = 0;

namespace {} // namespace

ZmodemEngine::ZmodemEngine(SerialPort& port, std::uint16_t options)
    : TransferProtocol(port, options), Codec(port, *this) {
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

void ZmodemEngine::AbortTransfer() {
    SendCancelSequence();
    Port.ReportError(CancelRequested);
}

} // namespace tvx
