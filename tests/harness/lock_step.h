// The lock-step runner: both sides of a test transfer, one at a time, on the line's virtual clock.
//
//   MemoryLine line;
//   LockStepResult result = RunLockStep(line, [&] { ...side A on SerialPort 0... }, peer);
//   EXPECT_TRUE(result) << result;
//
// Each side runs on its own thread, so it has its own program-wide values
// (LastError and the rest are thread_local), with its end of the line as the
// thread's InstalledInt14Driver. Only one side runs at a time. A side gives up
// the turn when its program waits (WaitForLine, which returns at once while
// input waits in its ring); when both sides wait, the runner moves the clock on
// by the smaller of their waits, at most one tick, moves bytes along the cable
// and wakes the side whose wait ended (input arrived, output can flow, carrier
// changed, or its time passed). A is first; then the turn goes round in order,
// so the same test runs the same way every time. A side that returns leaves the
// other running alone, time still passing on its waits. A run that would last
// too long in virtual time or in turns, or whose side polls without ever
// waiting, is stopped: its sides are unwound from their next wait and the
// result says why. The sides may use gtest assertions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/memory_line.h"

namespace tvx::test {

using Side = std::function<void()>;

struct LockStepLimits {
    // Virtual time a run may take: one hour.
    LineTick MaxTicks = 65543;
    // Turns a run may take.
    std::uint64_t MaxRounds = 5'000'000;
    // Driver requests without a wait that count as one tick spent polling: the
    // clock moves on as though the side had waited (its input is left unread).
    std::uint64_t BusyRequests = 100'000;
    // Ticks a side may spend polling without a wait before the run is stopped:
    // 30 s, far more than any delay during which a program leaves input unread.
    LineTick MaxBusyTicks = 546;
    // After both sides returned: ticks the cable gets to deliver what is left.
    LineTick SettleTicks = 1092;
};

enum class SideOutcome {
    NeverRan, // the run was stopped before the side's turn came
    Returned, // the side function returned
    Stopped,  // the runner unwound it (time or turn limit, the other side's stop)
    Threw,    // it let an exception out (the run is stopped)
};
const char* SideOutcomeName(SideOutcome outcome);

struct LockStepResult {
    // Both sides returned by themselves.
    bool Completed = false;
    // Why the run was stopped; empty when it completed.
    std::string Failure;
    // Things worth knowing that are not failures (polling without waiting).
    std::vector<std::string> Notes;
    SideOutcome A = SideOutcome::NeverRan;
    SideOutcome B = SideOutcome::NeverRan;
    // Virtual time from the start until both sides had ended (settling not counted).
    LineTick Ticks = 0;
    std::uint64_t Rounds = 0;
    // Digest of the order of turns and the ticks they ran at: equal for equal runs.
    std::uint64_t ScheduleHash = 0;

    explicit operator bool() const { return Completed; }
};
std::ostream& operator<<(std::ostream& out, const LockStepResult& result);

// Unwinds a side the runner stops. Deliberately not a std::exception, so that
// code catching those lets it pass.
struct LockStepStopped {};

// From inside a side: ends the whole run with this failure. The calling side is
// unwound at once, the other at its next wait.
[[noreturn]] void StopLockStep(const std::string& reason);
// Whether the calling thread is a side of a running lock-step run, and which ('A', 'B').
bool InLockStep();
char CurrentSideName();

class LockStep final : private LineScheduler {
  public:
    explicit LockStep(MemoryLine& line, LockStepLimits limits = {});
    ~LockStep() override;
    LockStep(const LockStep&) = delete;
    LockStep& operator=(const LockStep&) = delete;

    // Runs side `a` on end A and side `b` on end B until both have ended.
    [[nodiscard]] LockStepResult Run(Side a, Side b);

  private:
    enum class State { Ready, Running, Waiting, Finished };
    struct Pending {
        MemoryLineEnd* End = nullptr;
        std::uint64_t DeadlineNanoseconds = 0;
        WaitKind Kind = WaitKind::ForLine;
        std::size_t OutputFreeAtStart = 0;
        bool CarrierAtStart = true;
        LineTick SinceTick = 0;
    };
    struct Slot {
        char Name = 'A';
        MemoryLineEnd* End = nullptr;
        Side Body;
        State Now = State::Ready;
        SideOutcome Outcome = SideOutcome::NeverRan;
        Pending Wait;
        LineTick BusyTicks = 0;      // in a row, since the last real wait
        std::uint64_t BusyTotal = 0; // over the run
        std::thread Thread;
    };
    static constexpr int Scheduler = -1;

    // On a side's thread.
    void Wait(MemoryLineEnd& end, std::uint32_t milliseconds, WaitKind kind) override;
    void Busy(MemoryLineEnd& end) override;
    void Park(int side, MemoryLineEnd& end, std::uint32_t milliseconds, WaitKind kind);
    void SideThread(int side);

    // On the runner's thread.
    void Schedule();
    void Resume(int side, bool countTurn = true);
    void WakeWaiters();
    int PickReady() const;
    std::uint32_t NextAdvanceMilliseconds() const;
    void StopRemaining();
    void Settle();
    LockStepResult Result() const;
    std::string DescribeSides() const;

    friend void StopLockStep(const std::string& reason);
    void StopWith(const std::string& reason);

    MemoryLine& line_;
    LockStepLimits limits_;
    Slot slots_[2];
    std::mutex mutex_;
    std::condition_variable turn_;
    int active_ = Scheduler;
    int lastRan_ = 1;
    std::atomic<bool> stopping_{false};
    std::string failure_;
    LineTick startTick_ = 0;
    LineTick endTick_ = 0;
    std::uint64_t rounds_ = 0;
    std::uint64_t hash_ = 0xCBF29CE484222325ull;
};

[[nodiscard]] LockStepResult RunLockStep(MemoryLine& line, Side a, Side b,
                                         LockStepLimits limits = {});

} // namespace tvx::test
