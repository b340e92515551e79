// What the fuzz targets stand on: a port on the in-memory line, a scratch drive C:, and a
// bounded run of a receiver fed a hostile stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "harness/memory_line.h"
#include "port/serial_port.h"
#include "protocol/transfer_protocol.h"

namespace tvx::fuzz {

// Stops the run with a message that libFuzzer records with the input.
[[noreturn]] void Fail(const char* what);

// A scratch directory as drive C: and the current directory, made once per
// process and removed at exit. Emptied before each input, so every input
// starts from the same disk.
class ScratchDrive {
  public:
    static const std::string& Root();
    static void Empty();
    // The bytes of every file below the root.
    static std::uintmax_t TotalFileBytes();
};

// Lets virtual time pass for our side: a wait moves the clock, and so does a
// long run of requests without one, as real time passes while a program polls.
// With TVX_FUZZ_NO_SPIN set in the environment such a run fails instead: that
// hunts for busy spinning, which otherwise only costs time.
class PassingTime final : public test::LineScheduler {
  public:
    explicit PassingTime(test::MemoryLine& line);
    void Wait(test::MemoryLineEnd& end, std::uint32_t milliseconds, test::WaitKind kind) override;
    void Busy(test::MemoryLineEnd& end) override;

  private:
    test::MemoryLine& line_;
    bool spinFails_ = false;
};

// Our port on end A of a fresh line on its own virtual clock; the hostile
// peer is end B.
class FuzzLine {
  public:
    FuzzLine();
    ~FuzzLine();
    FuzzLine(const FuzzLine&) = delete;
    FuzzLine& operator=(const FuzzLine&) = delete;

    // Queues as much of `bytes` on the peer's end as its ring takes and moves
    // it to our side; gives the number taken.
    std::size_t Deliver(std::span<const std::uint8_t> bytes);

    test::MemoryLine Line;
    PassingTime Time{Line};
    test::ScopedInt14Driver Driver{Line.A()};
    SerialPort* Port = nullptr;
};

// Hooks for a run without a screen or a log file. The log hook checks that a
// name about to be logged cannot forge a log line or reach a screen.
void InstallQuietHooks(TransferProtocol& engine);

struct ReceiveRun {
    // The stream ends with the carrier lost, instead of with silence.
    bool CutAtEnd = false;
    std::uint64_t Steps = 0;
};

// Steps `engine` from BeginReceive to StepFinished while the stream goes out
// as the line takes it. A receiver must finish on its own time-outs once the
// stream has ended; a run that does not is reported as a hang.
void RunReceiver(FuzzLine& line, TransferProtocol& engine, std::span<const std::uint8_t> stream,
                 ReceiveRun& run);

// One input of a receiver target: its first byte picks the receiver's settings, the rest is
// the hostile stream. `receive` makes the engine from `setup` and runs it with RunReceiver;
// afterwards the files on the scratch drive may hold no more than the stream carried.
int FuzzReceive(const std::uint8_t* data, std::size_t size,
                const std::function<void(FuzzLine& line, std::uint8_t setup, ReceiveRun& run,
                                         std::span<const std::uint8_t> stream)>& receive);

} // namespace tvx::fuzz
