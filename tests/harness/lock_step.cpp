// The lock-step runner: two side threads, one turn at a time, the clock moved only between turns.
#include "harness/lock_step.h"

#include "support/timers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <ostream>

namespace tvx::test {

namespace {

// Runs two functions as the two ends of a simulated line, each on its own thread, with only one
// thread at a time doing the run's work. active_ says whose turn it is, and mutex_ with turn_
// passes it on: the runner gives a turn in Resume, and a side gives it back in Park or at the end
// of SideThread. Between turns the runner pumps the line, wakes sides whose wait is over and, when
// neither is ready, moves the clock. To stop a run, StopWith sets stopping_, and the sides still
// left are resumed until LockStepStopped has unwound them.
thread_local LockStep* CurrentRun = nullptr;
thread_local int CurrentSide = -1;

// A stop that a side keeps swallowing would hang the test; this many turns is proof enough.
constexpr int StopAttempts = 100000;

// Multiplying after each byte makes the digest depend on the order of the values too, so the same
// turns taken in another order give another digest.
void Mix(std::uint64_t& hash, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        hash ^= (value >> (8 * i)) & 0xFF;
        hash *= 0x100000001B3ull;
    }
}

// Ends the whole process, since some callers are not sides of the run, and only SideThread has the
// handlers that turn an exception into a result.
[[noreturn]] void Misuse(const char* what) {
    std::fprintf(stderr, "lock-step runner: %s\n", what);
    std::abort();
}

} // namespace

const char* SideOutcomeName(SideOutcome outcome) {
    switch (outcome) {
    case SideOutcome::NeverRan:
        return "never ran";
    case SideOutcome::Returned:
        return "returned";
    case SideOutcome::Stopped:
        return "stopped";
    case SideOutcome::Threw:
        return "threw";
    }
    return "?";
}

// A good run prints like "completed (side A returned, side B returned; 40 ticks, 12 turns)"; each
// note follows on a line of its own.
std::ostream& operator<<(std::ostream& out, const LockStepResult& result) {
    if (result.Completed)
        out << "completed";
    else
        out << "stopped: " << result.Failure;
    out << " (side A " << SideOutcomeName(result.A) << ", side B " << SideOutcomeName(result.B)
        << "; " << result.Ticks << " ticks, " << result.Rounds << " turns)";
    for (const std::string& note : result.Notes)
        out << "\n  note: " << note;
    return out;
}

LockStep::LockStep(MemoryLine& line, LockStepLimits limits) : line_(line), limits_(limits) {
    slots_[0].Name = 'A';
    slots_[1].Name = 'B';
}

// Run joins both threads itself, so after a finished run nothing is joinable here. Destroying a
// std::thread that is still joinable would terminate the program.
LockStep::~LockStep() {
    for (Slot& slot : slots_)
        if (slot.Thread.joinable())
            slot.Thread.join();
}

LockStepResult LockStep::Run(Side a, Side b) {
    if (CurrentRun)
        Misuse("Run called from inside a side");
    MemoryLineEnd* ends[2] = {&line_.A(), &line_.B()};
    Side bodies[2] = {std::move(a), std::move(b)};
    for (int i = 0; i < 2; ++i) {
        Slot& slot = slots_[i];
        slot.End = ends[i];
        slot.Body = std::move(bodies[i]);
        slot.Now = State::Ready;
        slot.Outcome = SideOutcome::NeverRan;
        slot.BusyTicks = 0;
        slot.BusyTotal = 0;
        slot.End->AttachScheduler(this, limits_.BusyRequests);
    }
    active_ = Scheduler;
    lastRan_ = 1; // so that A has the first turn
    stopping_ = false;
    failure_.clear();
    rounds_ = 0;
    hash_ = 0xCBF29CE484222325ull;
    startTick_ = line_.Now();
    // Bytes queued on an end before the run start moving now, before either side has had a turn.
    line_.Pump();

    // The order in which the threads really start does not matter: each one blocks in SideThread
    // until Resume names it.
    for (int i = 0; i < 2; ++i)
        slots_[i].Thread = std::thread(&LockStep::SideThread, this, i);
    Schedule();
    for (Slot& slot : slots_)
        slot.Thread.join();
    Settle();
    // The ends outlive this runner, which RunLockStep destroys on return, so they must not keep a
    // pointer to it.
    for (Slot& slot : slots_)
        slot.End->AttachScheduler(nullptr, 0);
    return Result();
}

// ---------------------------------------------------------------- side threads

void LockStep::SideThread(int side) {
    Slot& slot = slots_[side];
    CurrentRun = this;
    CurrentSide = side;
    InstalledInt14Driver = slot.End;
    {
        std::unique_lock lock(mutex_);
        // Resume may have set active_ before this thread gets here; the predicate is checked
        // first, so that early notification is not lost.
        turn_.wait(lock, [&] { return active_ == side; });
    }
    SideOutcome outcome = SideOutcome::NeverRan;
    // The run can be stopped before this side's first turn. The body is then skipped and the
    // outcome stays NeverRan.
    if (!stopping_) {
        std::string name(1, slot.Name);
        try {
            slot.Body();
            outcome = SideOutcome::Returned;
        } catch (const LockStepStopped&) {
            outcome = SideOutcome::Stopped;
        } catch (const std::exception& error) {
            outcome = SideOutcome::Threw;
            // A side that throws something else while it is being unwound still ends as Threw, but
            // StopWith keeps the earlier reason.
            StopWith("side " + name + " threw: " + error.what());
        } catch (...) {
            outcome = SideOutcome::Threw;
            StopWith("side " + name + " threw an exception");
        }
    }
    InstalledInt14Driver = nullptr;
    CurrentRun = nullptr;
    CurrentSide = -1;
    std::unique_lock lock(mutex_);
    // Outcome and state are written under the same lock as the hand-over, so the runner sees both
    // as soon as it sees active_ change.
    slot.Outcome = outcome;
    slot.Now = State::Finished;
    active_ = Scheduler;
    turn_.notify_all();
}

void LockStep::Wait(MemoryLineEnd& end, std::uint32_t milliseconds, WaitKind kind) {
    if (CurrentRun != this)
        Misuse("an end of the line was waited on from a thread that is not one of its sides");
    // A real wait ends the row of polled ticks; BusyTotal keeps counting for the note in the
    // result.
    slots_[CurrentSide].BusyTicks = 0;
    Park(CurrentSide, end, milliseconds, kind);
}

void LockStep::Busy(MemoryLineEnd& end) {
    if (CurrentRun != this)
        Misuse("an end of the line was used from a thread that is not one of its sides");
    if (stopping_)
        return;
    Slot& slot = slots_[CurrentSide];
    ++slot.BusyTotal;
    // With MaxBusyTicks at 546, 546 polled ticks in a row are allowed and the 547th stops the run.
    if (++slot.BusyTicks > limits_.MaxBusyTicks) {
        StopWith("side " + std::string(1, slot.Name) + " polled the line for " +
                 std::to_string(slot.BusyTicks) + " ticks without waiting (" +
                 std::to_string(limits_.BusyRequests) +
                 " requests a tick): a loop that never waits, or that waits while unread "
                 "input is waiting");
        throw LockStepStopped{};
    }
    // ForTime matters here: a ForLine wait would end at once on the unread input, and the clock
    // would never move for a side that ignores it.
    Park(CurrentSide, end, MillisecondsPerTick, WaitKind::ForTime);
}

void LockStep::Park(int side, MemoryLineEnd& end, std::uint32_t milliseconds, WaitKind kind) {
    if (stopping_) {
        // Unwinding code that waits (a destructor) carries on without waiting.
        if (std::uncaught_exceptions() == 0)
            throw LockStepStopped{};
        return;
    }
    {
        std::unique_lock lock(mutex_);
        Slot& slot = slots_[side];
        slot.Now = State::Waiting;
        // Free output space and carrier are recorded so that WakeWaiters can tell a change from
        // the state the side already knew. The deadline is computed in 64 bits, as 5000 ms is
        // 5,000,000,000 ns and would overflow 32.
        slot.Wait = {&end,
                     line_.Clock().Nanoseconds() + std::uint64_t{milliseconds} * 1'000'000,
                     kind,
                     end.OutputFree(),
                     end.CarrierPresent(),
                     line_.Now()};
        active_ = Scheduler;
        turn_.notify_all();
        turn_.wait(lock, [&] { return active_ == side; });
    }
    // The run may have been stopped while this side was parked. During unwinding a second
    // exception leaving a destructor would terminate the program, so the wait just returns.
    if (stopping_ && std::uncaught_exceptions() == 0)
        throw LockStepStopped{};
}

// Only the first caller sets the reason, so failures that follow from the stop do not hide its
// cause. Called from a side that has the turn or from the runner, never from both at once.
void LockStep::StopWith(const std::string& reason) {
    if (!stopping_.exchange(true))
        failure_ = reason;
    // A dead line ends loops that only look at the carrier.
    line_.Cut();
}

void StopLockStep(const std::string& reason) {
    if (!CurrentRun)
        Misuse("StopLockStep called outside a side of a run");
    CurrentRun->StopWith(reason);
    throw LockStepStopped{};
}

bool InLockStep() {
    return CurrentRun != nullptr;
}

char CurrentSideName() {
    return CurrentSide == 0 ? 'A' : CurrentSide == 1 ? 'B' : '-';
}

// ---------------------------------------------------------------- the runner's thread

void LockStep::Schedule() {
    for (;;) {
        // Checked before stopping_, so a side that stops the run as the other has already finished
        // needs no further turns.
        if (slots_[0].Now == State::Finished && slots_[1].Now == State::Finished)
            break;
        if (stopping_) {
            StopRemaining();
            break;
        }
        WakeWaiters();
        int next = PickReady();
        if (next != Scheduler) {
            // Checked before the turn is given, so exactly MaxRounds turns can run. The continue
            // leads to the stopping_ branch above, which unwinds the sides.
            if (rounds_ >= limits_.MaxRounds) {
                StopWith("turn limit reached: " + std::to_string(rounds_) + " turns in " +
                         std::to_string(line_.Now() - startTick_) + " ticks; " + DescribeSides());
                continue;
            }
            Resume(next);
            // The clock has not moved, but what the side just wrote can leave within this tick's
            // rate, and with no latency it can wake the other side at once.
            line_.Pump();
            continue;
        }
        // Every side still running waits: time passes.
        if (line_.Now() - startTick_ >= limits_.MaxTicks) {
            StopWith("virtual time limit reached: " + std::to_string(limits_.MaxTicks) +
                     " ticks (" +
                     std::to_string(TicksToSeconds(static_cast<std::int32_t>(limits_.MaxTicks))) +
                     " s) passed; " + DescribeSides());
            continue;
        }
        line_.AdvanceAtMost(NextAdvanceMilliseconds());
    }
    endTick_ = line_.Now();
}

// Turns given only to unwind a side pass countTurn as false, so Rounds and the digest describe the
// run up to its stop. The digest takes the line's own tick, not one counted from startTick_, so
// the same turns later on the same line give a different value.
void LockStep::Resume(int side, bool countTurn) {
    if (countTurn) {
        ++rounds_;
        Mix(hash_, static_cast<std::uint64_t>(side));
        Mix(hash_, static_cast<std::uint64_t>(line_.Now()));
    }
    lastRan_ = side;
    std::unique_lock lock(mutex_);
    slots_[side].Now = State::Running;
    active_ = side;
    // The runner and both sides wait on the same condition variable. Waking just one could pick a
    // thread whose turn it is not, and nobody would go on.
    turn_.notify_all();
    turn_.wait(lock, [&] { return active_ == Scheduler; });
}

void LockStep::WakeWaiters() {
    std::uint64_t now = line_.Clock().Nanoseconds();
    for (Slot& slot : slots_) {
        if (slot.Now != State::Waiting)
            continue;
        const Pending& wait = slot.Wait;
        bool ready = now >= wait.DeadlineNanoseconds;
        // Any of the three ends a ForLine wait before its deadline. Output counts only when there
        // is more room than at the start, so a side waiting on a full ring sleeps until something
        // has left it.
        if (wait.Kind == WaitKind::ForLine)
            ready = ready || wait.End->InputCount() > 0 ||
                    wait.End->OutputFree() > wait.OutputFreeAtStart ||
                    wait.End->CarrierPresent() != wait.CarrierAtStart;
        if (ready)
            slot.Now = State::Ready;
    }
}

int LockStep::PickReady() const {
    // Tries the other side first and the last one again after it: with lastRan_ 0 the order is 1,
    // 0. A side that is always ready therefore cannot starve the other.
    for (int k = 1; k <= 2; ++k) {
        int side = (lastRan_ + k) % 2;
        if (slots_[side].Now == State::Ready)
            return side;
    }
    return Scheduler;
}

std::uint32_t LockStep::NextAdvanceMilliseconds() const {
    std::uint64_t now = line_.Clock().Nanoseconds();
    std::uint64_t shortest = std::uint64_t{MillisecondsPerTick} * 1'000'000;
    for (const Slot& slot : slots_)
        if (slot.Now == State::Waiting && slot.Wait.DeadlineNanoseconds > now)
            shortest = std::min(shortest, slot.Wait.DeadlineNanoseconds - now);
    // Rounded up, so the step does not fall short of the deadline: 1,500,000 ns left gives 2 ms.
    // The result is never 0, which would leave the clock to stand still.
    return static_cast<std::uint32_t>(std::max<std::uint64_t>((shortest + 999'999) / 1'000'000, 1));
}

// Each turn makes the side's parked wait throw again, so a side that catches LockStepStopped and
// waits once more gets another throw. A side that never began finishes in its first turn without
// running its body.
void LockStep::StopRemaining() {
    for (int side = 0; side < 2; ++side) {
        for (int attempt = 0; slots_[side].Now != State::Finished; ++attempt) {
            if (attempt == StopAttempts)
                Misuse("a side keeps running after the run was stopped (it catches everything?)");
            Resume(side, false);
        }
    }
}

void LockStep::Settle() {
    // A stopped run has cut the line, so there is nothing left to deliver.
    if (stopping_)
        return;
    for (LineTick tick = 0; tick < limits_.SettleTicks && !line_.Quiet(); ++tick)
        line_.AdvanceTicks(1);
}

std::string LockStep::DescribeSides() const {
    std::string text;
    for (const Slot& slot : slots_) {
        if (!text.empty())
            text += ", ";
        text += "side " + std::string(1, slot.Name) + " ";
        switch (slot.Now) {
        case State::Ready:
        case State::Running:
            text += "ready";
            break;
        case State::Waiting:
            text += slot.Wait.Kind == WaitKind::ForLine ? "waits for the line" : "waits for time";
            // This is the line's tick, not one counted from the start of the run.
            text += " since tick " + std::to_string(slot.Wait.SinceTick);
            break;
        case State::Finished:
            text += SideOutcomeName(slot.Outcome);
            break;
        }
    }
    return text;
}

LockStepResult LockStep::Result() const {
    LockStepResult result;
    result.A = slots_[0].Outcome;
    result.B = slots_[1].Outcome;
    // stopping_ is tested as well, because a side may swallow LockStepStopped and return normally;
    // that run did not complete.
    result.Completed =
        !stopping_ && result.A == SideOutcome::Returned && result.B == SideOutcome::Returned;
    result.Failure = failure_;
    result.Ticks = endTick_ - startTick_;
    result.Rounds = rounds_;
    result.ScheduleHash = hash_;
    for (const Slot& slot : slots_)
        if (slot.BusyTotal)
            result.Notes.push_back("side " + std::string(1, slot.Name) +
                                   " polled without waiting " + std::to_string(slot.BusyTotal) +
                                   " times (" + std::to_string(limits_.BusyRequests) +
                                   " requests each); the clock moved on as though it had waited");
    return result;
}

LockStepResult RunLockStep(MemoryLine& line, Side a, Side b, LockStepLimits limits) {
    LockStep run(line, limits);
    return run.Run(std::move(a), std::move(b));
}

} // namespace tvx::test
