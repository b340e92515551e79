// The scripted peer: plays one side of a transfer byte by byte, as a script of steps.
//
//   ScriptedPeer receiver(line.B());
//   receiver.Send('C')
//           .Expect(Bytes{SOH, 1, 0xFE} + data + crc, "block 1")
//           .Send(ACK)
//           .Expect(EOT)
//           .Send(ACK);
//   LockStepResult result = RunLockStep(line, sender, receiver);
//
// The script runs on its end of the line directly (no port layer), as a side of
// the lock-step runner, in virtual time. A step that fails (bytes other than
// expected, a time-out, bytes where silence was expected) ends the script,
// reports the failure with a hex dump of expected and got (to gtest, unless
// Quiet()) and stops the run, so the other side does not wait on for nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "harness/bytes.h"
#include "harness/memory_line.h"

namespace tvx::test {

class ScriptedPeer {
  public:
    // 60 seconds: long enough that a test fails on content, not on pace.
    static constexpr LineTick DefaultTimeout = 1092;

    explicit ScriptedPeer(MemoryLineEnd& end);
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // Steps, in the order given. `what` names the step in failure reports.
    // Waits for exactly these bytes (the default time-out for all of them).
    ScriptedPeer& Expect(Bytes expected, std::string what = {});
    // Bytes computed when the step runs, e.g. from an earlier Capture.
    ScriptedPeer& Expect(std::function<Bytes()> expected, std::string what = {});
    // All of them within `ticks` ticks of the step's start.
    ScriptedPeer& ExpectWithin(LineTick ticks, Bytes expected, std::string what = {});
    ScriptedPeer& Send(Bytes bytes, std::string what = {});
    ScriptedPeer& Send(std::function<Bytes()> bytes, std::string what = {});
    // Nothing may arrive for `ticks` ticks.
    ScriptedPeer& Silence(LineTick ticks);
    // Lets `ticks` ticks pass; what arrives meanwhile stays unread.
    ScriptedPeer& Wait(LineTick ticks);
    // Reads exactly `count` bytes, whatever they are, into `into`.
    ScriptedPeer& Capture(std::size_t count, Bytes& into, std::string what = {});
    // Reads up to and including `terminator` into `into`.
    ScriptedPeer& ReadUntil(Bytes terminator, Bytes& into, std::string what = {});
    // Reads and forgets `count` bytes.
    ScriptedPeer& Skip(std::size_t count);
    // Forgets whatever has arrived so far.
    ScriptedPeer& Discard();
    ScriptedPeer& CutLine();
    // This end's receive ring takes nothing for `ticks` ticks from now.
    ScriptedPeer& StopReading(LineTick ticks);
    ScriptedPeer& SendBreak();
    // Any code, run as a step (checks with EXPECT_*, changes to the line's faults).
    ScriptedPeer& Do(std::function<void()> action, std::string what = {});

    // The time-out of the Expect, Capture, ReadUntil, Skip and Send steps added after it.
    ScriptedPeer& Timeout(LineTick ticks);
    // Failures only go to Failures(), not to gtest: for tests that expect a script to fail.
    ScriptedPeer& Quiet();

    // Plays the script from its first step on the calling thread, which must be
    // the side of this end (or any thread, outside a lock-step run).
    void Play();
    // So that a peer can be passed where a side is wanted: RunLockStep(line, a, peer).
    operator std::function<void()>() {
        return [this] { Play(); };
    }

    // The script ran to its end without a failure.
    bool Passed() const { return stepsDone_ == steps_.size() && failures_.empty(); }
    const std::vector<std::string>& Failures() const { return failures_; }
    std::size_t StepsDone() const { return stepsDone_; }
    std::size_t StepCount() const { return steps_.size(); }
    // Every byte the script read from the line.
    const Bytes& Read() const { return read_; }

  private:
    struct Step {
        std::string What;
        std::function<void()> Run;
    };
    struct StepFailed {
        std::string Detail;
    };

    ScriptedPeer& Add(std::string what, std::function<void()> run);
    [[noreturn]] void Fail(const std::string& detail);
    void Report(const std::string& message);

    // Step bodies, on the playing thread.
    void DoExpect(const Bytes& expected, LineTick within);
    void DoSend(const Bytes& bytes, LineTick timeout);
    void DoSilence(LineTick ticks);
    void DoWait(LineTick ticks);
    Bytes DoRead(std::size_t count, LineTick timeout, const char* what);
    Bytes DoReadUntil(const Bytes& terminator, LineTick timeout);
    int Next();
    void WaitForInput();

    MemoryLineEnd& end_;
    std::vector<Step> steps_;
    LineTick timeout_ = DefaultTimeout;
    bool quiet_ = false;
    std::size_t stepsDone_ = 0;
    std::size_t current_ = 0;
    LineTick stepStart_ = 0;
    std::vector<std::string> failures_;
    Bytes read_;
};

} // namespace tvx::test
