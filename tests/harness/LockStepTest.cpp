// The lock-step runner: turns, virtual time, determinism, and the guards against a hung test.
#include "harness/lock_step.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "harness/driver_requests.h"
#include "support/errors.h"
#include "support/timers.h"

namespace tvx::test {
namespace {

// Runs pairs of small functions as sides A and B of an in-memory line and checks how the runner
// schedules them. A side hands over its turn by waiting for the line, and such waits are what
// normally move the virtual clock. The first tests cover ordinary runs and the repeatability of a
// faulty one; the guard tests make a side hang, spin, throw or stop, and expect the run to end
// with a stated reason. The endless wait they share has no exit of its own, so a side that uses it
// ends only when the runner stops it.
void WaitForever() {
    DriverRequests port;
    for (;;)
        port.WaitForLine();
}

TEST(LockStep, EachSideRunsOnItsOwnEndWithItsOwnProgramWideValues) {
    MemoryLine line;
    // Cleared first so that the check after the run can tell whether a side's value leaked into
    // the test's own thread.
    LastError = 0;
    Int14Driver* driverOfA = nullptr;
    Int14Driver* driverOfB = nullptr;
    ErrorCode errorOfA = 0;
    ErrorCode errorOfB = 0;
    LockStepResult result = RunLockStep(
        line,
        [&] {
            // Stored before the wait and read again after it. Side B stores its value during that
            // wait, so one shared variable would come back here as 222.
            LastError = 111;
            driverOfA = InstalledInt14Driver;
            DriverRequests().WaitForLine();
            errorOfA = LastError;
        },
        [&] {
            LastError = 222;
            driverOfB = InstalledInt14Driver;
            DriverRequests().WaitForLine();
            errorOfB = LastError;
        });
    EXPECT_TRUE(result) << result;
    EXPECT_EQ(driverOfA, &line.A());
    EXPECT_EQ(driverOfB, &line.B());
    EXPECT_EQ(errorOfA, 111);
    EXPECT_EQ(errorOfB, 222);
    EXPECT_EQ(LastError, 0) << "the test's thread has its own too";
    EXPECT_EQ(InstalledInt14Driver, nullptr);
}

TEST(LockStep, OneSideRunsAtATimeAndTheTurnPassesAtAWait) {
    MemoryLine line;
    std::string trace; // no lock needed: only one side runs at a time
    auto side = [&](char name) {
        return [&trace, name] {
            for (int turn = 0; turn < 3; ++turn) {
                trace += name;
                trace += std::to_string(turn);
                trace += ' ';
                // The wait is what ends the turn. Without it A would add all three of its entries
                // before B added one.
                DriverRequests().WaitForLine();
            }
        };
    };
    LockStepResult result = RunLockStep(line, side('A'), side('B'));
    EXPECT_TRUE(result) << result;
    EXPECT_EQ(trace, "A0 B0 A1 B1 A2 B2 ");
}

TEST(LockStep, BytesMoveAsSoonAsASideYields) {
    MemoryLine line;
    // Starts at a tick that cannot occur, so a side B that stops early is not mistaken for an
    // arrival at tick 0.
    LineTick arrivedAt = -1;
    LockStepResult result = RunLockStep(
        line,
        [&] {
            DriverRequests port;
            port.Write("x");
            port.WaitForLine();
        },
        [&] {
            DriverRequests port;
            EXPECT_EQ(port.ReadExactly(1), Bytes("x"));
            arrivedAt = line.Now();
        });
    EXPECT_TRUE(result) << result;
    EXPECT_EQ(arrivedAt, 0);
}

TEST(LockStep, TwoSidesExchangeThroughTheRegisters) {
    MemoryLine line({.Rate = 2, .Latency = 1});
    LockStepResult result = RunLockStep(
        line,
        [] {
            DriverRequests port;
            // A failed ASSERT returns from this lambda only: it ends the side, and the test still
            // goes on to check the result.
            ASSERT_TRUE(port.Write("ping"));
            EXPECT_EQ(port.ReadExactly(4), Bytes("pong"));
        },
        [] {
            DriverRequests port;
            EXPECT_EQ(port.ReadExactly(4), Bytes("ping"));
            ASSERT_TRUE(port.Write("pong"));
        });
    EXPECT_TRUE(result) << result;
    EXPECT_EQ(line.A().Sent(), Bytes("ping"));
    EXPECT_EQ(line.A().Received(), Bytes("pong"));
    // "ping" leaves in ticks 0 and 1 and is in by tick 2; "pong" likewise from tick 2.
    EXPECT_EQ(result.Ticks, 4);
}

TEST(LockStep, TimersOfBothSidesRunOnTheVirtualClock) {
    MemoryLine line;
    std::int32_t doneAfter = 0;
    LockStepResult result = RunLockStep(
        line,
        [&] {
            TickTimer timer;
            StartTimer(timer, 18);
            while (!TimerDone(timer))
                DriverRequests().WaitForLine();
            doneAfter = TicksSince(timer);
        },
        [] {});
    EXPECT_TRUE(result) << result;
    // A timer set to 18 ticks is found done at 19, so the 18th tick still counts as running. The
    // guard test with a timer of 9 ends at 10 for the same reason.
    EXPECT_EQ(doneAfter, 19);
    EXPECT_EQ(result.Ticks, 19) << "the side that finished left the other running alone";
}

TEST(LockStep, WhatIsLeftOnTheCableIsDeliveredAfterBothSidesReturned) {
    // At 5 bytes a tick the 50 bytes need ten ticks, but neither side waits for them. The runner
    // has to keep the cable moving after both functions are over.
    MemoryLine line({.Rate = 5});
    LockStepResult result = RunLockStep(
        line, [] { DriverRequests().Write(Repeat('s', 50)); }, [] {});
    EXPECT_TRUE(result) << result;
    EXPECT_EQ(line.B().Received(), Repeat('s', 50));
}

// An exchange with rate, latency and faults whose sides use timers and waits of
// different lengths: everything about it must be the same every time.
struct RunRecord {
    std::vector<LineEvent> Events;
    Bytes SentByA, ReceivedByA, SentByB, ReceivedByB;
    // Holds the rounds, ticks and schedule hash; equal bytes alone would not show that the turns
    // were taken in another order.
    LockStepResult Result;
};

// Builds a new line with the same rate, latency, fault positions and seed on each call, so two
// calls start from equal conditions. A sends 40 characters with pauses, B answers each byte it
// gets with the next higher value, and both sides finish on silence, so no end marker is needed
// that a fault could destroy.
RunRecord RunFaultyExchange() {
    MemoryLine line({.Rate = 3, .Latency = 2, .KeepEventLog = true});
    // Byte 5 does not arrive, and byte 9 arrives changed: it is sent as '9', 0x39, and 0x10 turns
    // it into 0x29.
    line.FromA().Drop(5).FlipBits(9, 0x10);
    // Four garbage bytes from seed 99 set out towards A at tick 7, whether or not B is sending
    // then.
    line.FromB().BurstAt(7, 4, 99);
    // Reads until no byte has come for the given time. Each byte starts the timer again, so the
    // limit is on the gap between bytes and not on the length of the exchange.
    auto quietFor = [](std::int32_t ticks, auto&& onByte) {
        DriverRequests port;
        TickTimer silence;
        StartTimer(silence, ticks);
        while (!TimerDone(silence)) {
            int byte = port.ReadChar();
            if (byte >= 0) {
                onByte(static_cast<std::uint8_t>(byte));
                StartTimer(silence, ticks);
            } else {
                // Reached only when nothing could be read, so bytes that are already there are
                // taken within one turn.
                port.WaitForLine(17);
            }
        }
    };
    LockStepResult result = RunLockStep(
        line,
        [&] {
            DriverRequests port;
            for (int i = 0; i < 40; ++i) {
                // A refused write is tried again after a wait. A full ring therefore delays a
                // character but does not lose it, which the count of 39 below relies on.
                while (!port.WriteChar(static_cast<std::uint8_t>('0' + i % 40)))
                    port.WaitForLine();
                if (i % 7 == 0)
                    port.WaitForLine(23);
            }
            quietFor(30, [](std::uint8_t) {});
        },
        [&] {
            DriverRequests port;
            quietFor(40, [&](std::uint8_t byte) { port.WriteChar(byte + 1); });
        });
    return {line.Events(),   line.A().Sent(),     line.A().Received(),
            line.B().Sent(), line.B().Received(), result};
}

TEST(LockStep, TheSameTestRunsTheSameWayEveryTime) {
    RunRecord first = RunFaultyExchange();
    ASSERT_TRUE(first.Result) << first.Result;
    // Of the 40 sent only byte 5 is missing: the flipped bit changes a value and not the count,
    // and the burst goes to A.
    ASSERT_EQ(first.ReceivedByB.size(), 39u) << "one byte dropped";
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        RunRecord again = RunFaultyExchange();
        EXPECT_EQ(FormatEvents(again.Events), FormatEvents(first.Events));
        EXPECT_EQ(again.SentByA, first.SentByA);
        EXPECT_EQ(again.ReceivedByA, first.ReceivedByA);
        EXPECT_EQ(again.SentByB, first.SentByB);
        EXPECT_EQ(again.ReceivedByB, first.ReceivedByB);
        EXPECT_EQ(again.Result.ScheduleHash, first.Result.ScheduleHash);
        EXPECT_EQ(again.Result.Rounds, first.Result.Rounds);
        EXPECT_EQ(again.Result.Ticks, first.Result.Ticks);
    }
}

// ---------------------------------------------------------------- guards

TEST(LockStepGuards, ASideThatWaitsForeverIsStoppedAtTheTimeLimit) {
    MemoryLine line;
    // At about 18.2 ticks a second, 364 ticks are the 20 seconds the message gives.
    LockStepResult result = RunLockStep(line, WaitForever, [] {}, {.MaxTicks = 364});
    EXPECT_FALSE(result);
    EXPECT_EQ(result.A, SideOutcome::Stopped);
    EXPECT_EQ(result.B, SideOutcome::Returned);
    EXPECT_EQ(result.Ticks, 364);
    EXPECT_NE(result.Failure.find("virtual time limit reached: 364 ticks (20 s)"),
              std::string::npos)
        << result.Failure;
    // This side waits one tick at a time, so its last wait began at tick 363 and the limit cut it
    // off.
    EXPECT_NE(result.Failure.find("side A waits for the line since tick 363"), std::string::npos)
        << result.Failure;
    EXPECT_NE(result.Failure.find("side B returned"), std::string::npos) << result.Failure;
}

TEST(LockStepGuards, ByDefaultARunMayTakeAnHourOfVirtualTime) {
    MemoryLine line;
    auto waitLong = [] {
        for (;;)
            DriverRequests().WaitForLine(60'000);
    };
    // No options are passed, so the default limit ends the run; the long waits let the hour go by
    // in few turns.
    LockStepResult result = RunLockStep(line, waitLong, waitLong);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.Ticks, SecondsToTicks(3600));
    EXPECT_EQ(result.A, SideOutcome::Stopped);
    EXPECT_EQ(result.B, SideOutcome::Stopped);
}

TEST(LockStepGuards, SidesThatKeepEachOtherBusyWithoutTimePassingHitTheTurnLimit) {
    MemoryLine line;
    // Just one side may send first. If neither did, both would wait to read, time would pass, and
    // another limit would end the run.
    auto echo = [](bool first) {
        return [first] {
            DriverRequests port;
            if (first)
                port.Write("*");
            for (;;)
                port.Write(port.ReadExactly(1));
        };
    };
    LockStepResult result = RunLockStep(line, echo(true), echo(false), {.MaxRounds = 1000});
    EXPECT_FALSE(result);
    EXPECT_EQ(result.Rounds, 1000u);
    // On this line a byte crosses without delay, so an answer is there at each turn and the clock
    // stands still. A limit on ticks alone would not end such a run.
    EXPECT_EQ(result.Ticks, 0);
    EXPECT_NE(result.Failure.find("turn limit reached: 1000 turns"), std::string::npos)
        << result.Failure;
}

TEST(LockStepGuards, ASideThatPollsWithoutEverWaitingIsStopped) {
    MemoryLine line;
    LockStepResult result = RunLockStep(line,
                                        [] {
                                            DriverRequests port;
                                            // The loop hands over no turn by itself, so the runner
                                            // has to go by the number of requests to let time pass
                                            // and to stop it.
                                            while (!port.CharWaiting()) {
                                            }
                                        },
                                        WaitForever, {.BusyRequests = 1000, .MaxBusyTicks = 10});
    EXPECT_FALSE(result);
    EXPECT_EQ(result.A, SideOutcome::Stopped);
    EXPECT_EQ(result.B, SideOutcome::Stopped);
    // The limit of 10 is exceeded in the eleventh busy tick, so the message says 11 while the
    // clock has moved only 10.
    EXPECT_EQ(result.Ticks, 10);
    EXPECT_NE(result.Failure.find("side A polled the line for 11 ticks without waiting"),
              std::string::npos)
        << result.Failure;
}

TEST(LockStepGuards, WaitingWhileUnreadInputWaitsStillLetsTimePass) {
    MemoryLine line;
    std::int32_t waited = 0;
    LockStepResult result = RunLockStep(
        line,
        [&] {
            TickTimer delay;
            StartTimer(delay, 9);
            // With unread input each wait comes straight back, which makes this loop a poll. The
            // clock moves only because the runner counts requests, so the timer can still run out.
            while (!TimerDone(delay))
                DriverRequests().WaitForLine(); // returns at once: input waits unread
            waited = TicksSince(delay);
        },
        [] { DriverRequests().Write("early"); }, {.BusyRequests = 1000});
    EXPECT_TRUE(result) << result;
    EXPECT_EQ(waited, 10);
    // The side finishes by itself before any limit, so its polling is recorded as a note and the
    // run still succeeds.
    ASSERT_EQ(result.Notes.size(), 1u);
    EXPECT_NE(result.Notes[0].find("side A polled without waiting"), std::string::npos);
}

TEST(LockStepGuards, ASideThatThrowsStopsTheRun) {
    MemoryLine line;
    LockStepResult result = RunLockStep(
        line, [] { throw std::runtime_error("boom"); }, WaitForever);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.Failure, "side A threw: boom");
    EXPECT_EQ(result.A, SideOutcome::Threw);
    // A has the first turn and throws in it, so B ends as never run and not as stopped.
    EXPECT_EQ(result.B, SideOutcome::NeverRan);
}

TEST(LockStepGuards, ASideMayStopTheRunWithAReason) {
    MemoryLine line;
    LockStepResult result =
        RunLockStep(line, WaitForever, [] { StopLockStep("the peer saw enough"); });
    EXPECT_FALSE(result);
    EXPECT_EQ(result.Failure, "the peer saw enough");
    // A was in the middle of a wait when B ended the run. The side that asks for the stop is
    // counted as stopped too, not as returned.
    EXPECT_EQ(result.A, SideOutcome::Stopped);
    EXPECT_EQ(result.B, SideOutcome::Stopped);
    EXPECT_TRUE(line.IsCut()) << "a stopped run leaves a dead line";
}

TEST(LockStepGuards, CodeThatWaitsWhileBeingUnwoundDoesNotHang) {
    // The endless wait below does not return, so this destructor runs only while the runner
    // unwinds the stopped side. Its three further waits must come back, or the run would not end.
    struct WaitsInItsDestructor {
        ~WaitsInItsDestructor() {
            for (int i = 0; i < 3; ++i)
                DriverRequests().WaitForLine();
        }
    };
    MemoryLine line;
    LockStepResult result = RunLockStep(
        line,
        [] {
            WaitsInItsDestructor cleanup;
            WaitForever();
        },
        [] {}, {.MaxTicks = 18});
    EXPECT_FALSE(result);
    EXPECT_EQ(result.A, SideOutcome::Stopped);
}

TEST(LockStepGuards, GtestFailuresOfASideReachTheTest) {
    MemoryLine line;
    // A side may run on a thread other than the test's, so the form that looks at all threads is
    // needed; the plain macro catches only failures of the current one.
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
        {
            LockStepResult result = RunLockStep(
                line, [] {}, [] { ADD_FAILURE() << "reported by side B"; });
            EXPECT_TRUE(result) << result;
        },
        "reported by side B");
}

} // namespace
} // namespace tvx::test
