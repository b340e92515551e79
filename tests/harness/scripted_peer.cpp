// The scripted peer: its steps, played in virtual time on one end of the line.
#include "harness/scripted_peer.h"

#include <gtest/gtest.h>

#include "harness/lock_step.h"

namespace tvx::test {

namespace {

// Builder calls queue named closures, and playing runs them one after another on the end of the
// line, timing each from the tick at which it began. Step bodies read through Next(), which also
// logs what was read, and wait in short slices so that they can recheck their deadlines. A body
// that fails throws through Fail(); Play() catches it, has Report() add the place in the script,
// and leaves the remaining steps unplayed. Time-outs are copied into a closure when its step is
// added, while captured or computed bytes are settled only when it runs.
std::string Described(const std::string& verb, const std::string& what, const Bytes& bytes) {
    return verb + " " + (what.empty() ? HexLine(bytes, 16) : what);
}

// For steps with no bytes to show in place of a missing name: an empty `what` leaves the verb
// alone, so Do(action) is reported as plain "Do".
std::string Described(const std::string& verb, const std::string& what) {
    return verb + (what.empty() ? "" : " " + what);
}

} // namespace

ScriptedPeer::ScriptedPeer(MemoryLineEnd& end) : end_(end) {}

ScriptedPeer& ScriptedPeer::Add(std::string what, std::function<void()> run) {
    steps_.push_back({std::move(what), std::move(run)});
    return *this;
}

ScriptedPeer& ScriptedPeer::Expect(Bytes expected, std::string what) {
    LineTick within = timeout_;
    // Built before the Add() call, because the lambda moves `expected` away and the order in which
    // call arguments are evaluated is unspecified.
    std::string name = Described("Expect", what, expected);
    return Add(name,
               [this, expected = std::move(expected), within] { DoExpect(expected, within); });
}

ScriptedPeer& ScriptedPeer::Expect(std::function<Bytes()> expected, std::string what) {
    LineTick within = timeout_;
    // expected() is called inside the step, after stepStart_ was taken, so any ticks it uses count
    // against the time-out.
    return Add(Described("Expect", what.empty() ? "(computed)" : what),
               [this, expected = std::move(expected), within] { DoExpect(expected(), within); });
}

ScriptedPeer& ScriptedPeer::ExpectWithin(LineTick ticks, Bytes expected, std::string what) {
    std::string name =
        Described("Expect", what, expected) + " within " + std::to_string(ticks) + " ticks";
    return Add(name, [this, expected = std::move(expected), ticks] { DoExpect(expected, ticks); });
}

ScriptedPeer& ScriptedPeer::Send(Bytes bytes, std::string what) {
    LineTick timeout = timeout_;
    std::string name = Described("Send", what, bytes);
    return Add(name, [this, bytes = std::move(bytes), timeout] { DoSend(bytes, timeout); });
}

ScriptedPeer& ScriptedPeer::Send(std::function<Bytes()> bytes, std::string what) {
    LineTick timeout = timeout_;
    return Add(Described("Send", what.empty() ? "(computed)" : what),
               [this, bytes = std::move(bytes), timeout] { DoSend(bytes(), timeout); });
}

ScriptedPeer& ScriptedPeer::Silence(LineTick ticks) {
    return Add("Silence for " + std::to_string(ticks) + " ticks",
               [this, ticks] { DoSilence(ticks); });
}

ScriptedPeer& ScriptedPeer::Wait(LineTick ticks) {
    return Add("Wait " + std::to_string(ticks) + " ticks", [this, ticks] { DoWait(ticks); });
}

ScriptedPeer& ScriptedPeer::Capture(std::size_t count, Bytes& into, std::string what) {
    LineTick timeout = timeout_;
    // Only the address of `into` is kept, so the caller's Bytes must outlive the playing. It is
    // assigned after a complete read; a time-out throws first and leaves it as it was.
    return Add(
        Described("Capture " + std::to_string(count) + " bytes", what),
        [this, count, into = &into, timeout] { *into = DoRead(count, timeout, "captured"); });
}

ScriptedPeer& ScriptedPeer::ReadUntil(Bytes terminator, Bytes& into, std::string what) {
    LineTick timeout = timeout_;
    // The empty name makes Described() show the terminator's bytes, so `what` is added in brackets
    // instead of replacing them.
    std::string name =
        Described("Read until", "", terminator) + (what.empty() ? "" : " (" + what + ")");
    return Add(name, [this, terminator = std::move(terminator), into = &into, timeout] {
        *into = DoReadUntil(terminator, timeout);
    });
}

ScriptedPeer& ScriptedPeer::Skip(std::size_t count) {
    LineTick timeout = timeout_;
    return Add("Skip " + std::to_string(count) + " bytes",
               [this, count, timeout] { DoRead(count, timeout, "skipped"); });
}

ScriptedPeer& ScriptedPeer::Discard() {
    return Add("Discard", [this] {
        // Stops at the first negative result without waiting, so bytes that arrive later are left
        // to the next step. Discarded bytes still appear in Read().
        while (Next() >= 0) {
        }
    });
}

ScriptedPeer& ScriptedPeer::CutLine() {
    return Add("Cut the line", [this] { end_.Line().Cut(); });
}

ScriptedPeer& ScriptedPeer::StopReading(LineTick ticks) {
    return Add("Stop reading for " + std::to_string(ticks) + " ticks",
               [this, ticks] { end_.StopReading(ticks); });
}

ScriptedPeer& ScriptedPeer::SendBreak() {
    return Add("Send a break", [this] { end_.SendBreak(); });
}

ScriptedPeer& ScriptedPeer::Do(std::function<void()> action, std::string what) {
    // An action that throws anything but StepFailed or LockStepStopped goes straight through
    // Play() with no report. That includes an empty std::function, which throws
    // std::bad_function_call when run.
    return Add(Described("Do", what), std::move(action));
}

ScriptedPeer& ScriptedPeer::Timeout(LineTick ticks) {
    timeout_ = ticks;
    return *this;
}

ScriptedPeer& ScriptedPeer::Quiet() {
    quiet_ = true;
    return *this;
}

// ---------------------------------------------------------------- playing

void ScriptedPeer::Play() {
    failures_.clear();
    read_.clear();
    stepsDone_ = 0;
    // With an index past the last step, Report() leaves out the step number and name instead of
    // blaming step 1.
    current_ = steps_.size(); // no step yet
    if (InLockStep() && InstalledInt14Driver != &end_) {
        std::string message = std::string("a scripted peer of end ") + end_.Name() +
                              " runs as side " + CurrentSideName();
        Report(message);
        StopLockStep(message);
    }
    for (current_ = 0; current_ < steps_.size(); ++current_) {
        // Each step gets its full time-out from here, however long the earlier ones took.
        stepStart_ = end_.Line().Now();
        try {
            steps_[current_].Run();
        } catch (const StepFailed& failure) {
            Report(failure.Detail);
            // Report() has just pushed the full text, so the run is stopped with the same message
            // that Failures() holds.
            if (InLockStep())
                StopLockStep(failures_.back());
            return;
        } catch (const LockStepStopped&) {
            // A stop from elsewhere also counts as a failure of this script, so Passed() is false;
            // the exception must travel on to end this side.
            Report("the run was stopped before the step ended");
            throw;
        }
        ++stepsDone_;
    }
}

void ScriptedPeer::Fail(const std::string& detail) {
    throw StepFailed{detail};
}

void ScriptedPeer::Report(const std::string& message) {
    std::string where = std::string("scripted peer on end ") + end_.Name();
    if (current_ < steps_.size())
        where += ", step " + std::to_string(current_ + 1) + " of " + std::to_string(steps_.size()) +
                 " (" + steps_[current_].What + ")";
    where += " at tick " + std::to_string(end_.Line().Now()) + ": ";
    // Recorded even when quiet, since Passed() and Failures() rely on it.
    failures_.push_back(where + message);
    if (!quiet_)
        ADD_FAILURE() << failures_.back();
}

int ScriptedPeer::Next() {
    int byte = end_.ReadByte();
    if (byte >= 0)
        read_.push_back(static_cast<std::uint8_t>(byte));
    return byte;
}

void ScriptedPeer::WaitForInput() {
    end_.WaitForLine(end_.Config().PortIndex, MillisecondsPerTick);
}

void ScriptedPeer::DoExpect(const Bytes& expected, LineTick within) {
    LineTick deadline = stepStart_ + within;
    Bytes got;
    bool mismatch = false;
    LineTick lastArrival = end_.Line().Now();
    while (got.size() < expected.size()) {
        // The deadline tick itself still counts: a step begun at tick 100 with 10 ticks reads at
        // 110 and gives up at 111. After a wrong byte the deadline no longer applies; if that byte
        // came at tick 105 and nothing follows, the loop ends at 107.
        LineTick now = end_.Line().Now();
        // After a difference, what follows at once belongs in the report too.
        if (mismatch ? now - lastArrival >= 2 : now > deadline)
            break;
        int byte = Next();
        if (byte >= 0) {
            got.push_back(static_cast<std::uint8_t>(byte));
            mismatch = mismatch || got.back() != expected[got.size() - 1];
            lastArrival = now;
            continue;
        }
        WaitForInput();
    }
    // Tested before the length, because a mismatch often leaves `got` short as well and would then
    // be reported as a time-out.
    if (mismatch)
        Fail("other bytes than expected arrived\n" + DescribeMismatch(expected, got));
    if (got.size() < expected.size())
        Fail("timed out after " + std::to_string(within) + " ticks with " +
             std::to_string(got.size()) + " of " + std::to_string(expected.size()) + " bytes\n" +
             DescribeMismatch(expected, got));
}

void ScriptedPeer::DoSend(const Bytes& bytes, LineTick timeout) {
    LineTick deadline = stepStart_ + timeout;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        while (!end_.WriteByte(bytes[i])) {
            // Looked at only after a byte was refused, so a send whose bytes are all taken at once
            // cannot time out.
            if (end_.Line().Now() > deadline)
                Fail("the transmit ring stayed full for " + std::to_string(timeout) + " ticks; " +
                     std::to_string(i) + " of " + std::to_string(bytes.size()) + " bytes sent");
            end_.Sleep(MillisecondsPerTick);
        }
    }
}

void ScriptedPeer::DoSilence(LineTick ticks) {
    LineTick until = stepStart_ + ticks;
    // Counts arrivals, not unread input, so bytes that came before this step do not break the
    // silence.
    std::size_t before = end_.Received().size();
    while (end_.Line().Now() < until) {
        if (end_.Received().size() > before) {
            LineTick at = end_.Line().Now();
            Bytes arrived = end_.Received().Slice(before);
            Fail("expected silence for " + std::to_string(ticks) + " ticks, but " +
                 std::to_string(at - stepStart_) + " ticks in arrived " + HexLine(arrived));
        }
        // Bytes left unread by an earlier step must not turn the wait into a spin.
        if (end_.InputCount() > 0)
            end_.Sleep(MillisecondsPerTick);
        else
            WaitForInput();
    }
}

void ScriptedPeer::DoWait(LineTick ticks) {
    LineTick until = stepStart_ + ticks;
    while (end_.Line().Now() < until)
        end_.Sleep(MillisecondsPerTick);
}

Bytes ScriptedPeer::DoRead(std::size_t count, LineTick timeout, const char* what) {
    LineTick deadline = stepStart_ + timeout;
    Bytes got;
    while (got.size() < count) {
        // Checked before each read, so bytes still waiting once the deadline has passed are not
        // taken. A count of 0 returns empty at once.
        if (end_.Line().Now() > deadline)
            Fail("timed out after " + std::to_string(timeout) + " ticks with " +
                 std::to_string(got.size()) + " of " + std::to_string(count) + " bytes " + what +
                 ": " + HexLine(got));
        int byte = Next();
        if (byte >= 0)
            got.push_back(static_cast<std::uint8_t>(byte));
        else
            WaitForInput();
    }
    return got;
}

Bytes ScriptedPeer::DoReadUntil(const Bytes& terminator, LineTick timeout) {
    LineTick deadline = stepStart_ + timeout;
    Bytes got;
    // Reading byte by byte leaves whatever follows the terminator for the next step. The whole of
    // `got` is compared, so a two-byte terminator is found even if its halves arrive ticks apart.
    // An empty terminator reads nothing.
    while (!terminator.empty() && !got.EndsWith(terminator)) {
        if (end_.Line().Now() > deadline)
            Fail("timed out after " + std::to_string(timeout) + " ticks waiting for " +
                 HexLine(terminator) + "; read " + HexLine(got));
        int byte = Next();
        if (byte >= 0)
            got.push_back(static_cast<std::uint8_t>(byte));
        else
            WaitForInput();
    }
    return got;
}

} // namespace tvx::test
