// The fuzz targets' line, scratch drive and bounded receive runs.
#include "fuzz/fuzz_line.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/files/dos_files.h"
#include "protocol/received_names.h"
#include "support/errors.h"

namespace tvx::fuzz {

namespace {

// Virtual ticks a receiver may spend after the stream ended: far more than
// any chain of retries (about 10 waits of 10 s, some 1,800 ticks).
constexpr test::LineTick TicksAfterStream = 30000;

// A soft code must reach LastError in its base form, as the driver's handler leaves it.
void IgnoreError(SerialPort& /*port*/, ErrorCode& /*code*/) {}

void NoStatus(TransferProtocol& /*protocol*/, bool /*starting*/, bool /*ending*/) {}

void CheckLoggedName(TransferProtocol& protocol, LogEvent /*event*/) {
    if (HasControlBytes(protocol.GetFilePath()))
        Fail("a logged file name holds control bytes");
}

void RemoveRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(ScratchDrive::Root(), ignored);
}

} // namespace

void Fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

const std::string& ScratchDrive::Root() {
    // Never destroyed: the exit handler that removes the directory still needs its name.
    static const std::string* root = [] {
        char pattern[] = "/tmp/tvx-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            Fail("cannot make a scratch directory");
        setenv("TVX_DRIVE_C", pattern, 1);
        std::atexit(RemoveRoot);
        return new std::string(pattern);
    }();
    return *root;
}

void ScratchDrive::Empty() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::directory_iterator(Root(), ignored))
        fs::remove_all(entry.path(), ignored);
    if (ChangeDir("C:\\") != 0)
        Fail("cannot enter the scratch drive");
}

std::uintmax_t ScratchDrive::TotalFileBytes() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    std::uintmax_t total = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(Root(), ignored))
        if (entry.is_regular_file(ignored))
            total += entry.file_size(ignored);
    return total;
}

void InstallQuietHooks(TransferProtocol& engine) {
    engine.SetStatusHook(NoStatus);
    engine.SetLogHook(CheckLoggedName);
}

PassingTime::PassingTime(test::MemoryLine& line)
    : line_(line), spinFails_(std::getenv("TVX_FUZZ_NO_SPIN") != nullptr) {}

void PassingTime::Wait(test::MemoryLineEnd& /*end*/, std::uint32_t milliseconds,
                       test::WaitKind /*kind*/) {
    line_.AdvanceAtMost(milliseconds);
}

void PassingTime::Busy(test::MemoryLineEnd& /*end*/) {
    if (spinFails_)
        Fail("our side polled the line a thousand times without waiting: busy spinning");
    line_.AdvanceAtMost(test::MillisecondsPerTick);
}

FuzzLine::FuzzLine() {
    // A thousand requests without a wait stand for a tick of polling.
    Line.A().AttachScheduler(&Time, 1000);
    LastError = 0;
    Port = SerialPort::Open(0, 8192, 8192);
    if (Port == nullptr)
        Fail("the port on the memory line did not open");
    Port->InstallErrorHandler(IgnoreError);
}

FuzzLine::~FuzzLine() {
    delete Port;
}

std::size_t FuzzLine::Deliver(std::span<const std::uint8_t> bytes) {
    std::size_t taken = 0;
    while (taken < bytes.size() && Line.B().WriteByte(bytes[taken]))
        ++taken;
    Line.Pump();
    return taken;
}

void RunReceiver(FuzzLine& line, TransferProtocol& engine, std::span<const std::uint8_t> stream,
                 ReceiveRun& run) {
    // Every step takes input, waits for a tick or polls, and a thousand polls
    // make a tick; so this bounds a run that makes progress, and more is a
    // receiver spinning without end.
    const std::uint64_t stepLimit = 1000 * (stream.size() + TicksAfterStream + 1000);
    std::size_t sent = 0;
    test::LineTick streamEnded = -1;
    engine.BeginReceive();
    if (LastError != 0)
        return;
    for (;;) {
        sent += line.Deliver(stream.subspan(sent));
        if (sent == stream.size() && streamEnded < 0) {
            streamEnded = line.Line.Now();
            if (run.CutAtEnd)
                line.Line.Cut();
        }
        const StepResult result = engine.ReceiveStep();
        if (result == StepFinished)
            return;
        if (++run.Steps > stepLimit)
            Fail("the receiver neither finished nor waited: a busy loop");
        if (streamEnded >= 0 && line.Line.Now() - streamEnded > TicksAfterStream)
            Fail("the receiver never gave up after the stream ended");
        // An idle tick, whether or not input waits: the engine said it has nothing to do.
        if (result == StepWaiting)
            line.Line.AdvanceAtMost(test::MillisecondsPerTick);
    }
}

int FuzzReceive(const std::uint8_t* data, std::size_t size,
                const std::function<void(FuzzLine& line, std::uint8_t setup, ReceiveRun& run,
                                         std::span<const std::uint8_t> stream)>& receive) {
    if (size < 1)
        return 0;
    const std::uint8_t setup = data[0];
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    ScratchDrive::Empty();
    {
        FuzzLine line;
        ReceiveRun run{.CutAtEnd = (setup & 0x01) != 0};
        receive(line, setup, run, stream);
    }
    if (ScratchDrive::TotalFileBytes() > stream.size())
        Fail("the files hold more data than the stream carried");
    return 0;
}

} // namespace tvx::fuzz
