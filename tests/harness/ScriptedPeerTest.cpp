// The scripted peer: exchanges that read like the protocol, and the reports of a script that fails.
#include "harness/scripted_peer.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "harness/driver_requests.h"
#include "harness/lock_step.h"
#include "support/timers.h"

namespace tvx::test {
namespace {

using namespace ascii;

// Our side in these tests: echoes what it reads until the carrier goes or
// nothing has come for two seconds.
void Echo() {
    DriverRequests port;
    TickTimer idle;
    StartTimer(idle, 36);
    while (!TimerDone(idle) && port.Carrier()) {
        // A negative result means that nothing is waiting. The int keeps that apart from a
        // received 0xFF, so the cast to a byte has to come after the test.
        int byte = port.ReadChar();
        if (byte < 0) {
            port.WaitForLine();
            continue;
        }
        port.WriteChar(static_cast<std::uint8_t>(byte));
        StartTimer(idle, 36);
    }
}

// Sends `bytes` after `ticks` ticks of silence.
auto SendAfter(std::int32_t ticks, Bytes bytes) {
    // Captures by value, because the returned function runs inside RunLockStep, when the
    // parameters of SendAfter no longer exist. With ticks = 1 the timer gets 0 and is done at the
    // first tick change.
    return [ticks, bytes] {
        TickTimer delay;
        StartTimer(delay, ticks - 1); // done at the ticks-th tick change
        while (!TimerDone(delay))
            DriverRequests().WaitForLine();
        DriverRequests().Write(bytes);
    };
}

TEST(ScriptedPeer, AnExchangeReadsLikeTheProtocol) {
    MemoryLine line({.Rate = 20, .Latency = 1});
    ScriptedPeer peer(line.B());
    // A block of 132 bytes, which takes about seven ticks each way at 20 bytes a tick. Echo does
    // not look at the contents, so the last byte need not match the data.
    Bytes block = Bytes{SOH, 1, 0xFE} + Repeat(SUB, 128) + Bytes{0x12};
    peer.Send('C')
        .Expect('C', "the echo of the start request")
        .Send(block, "block 1")
        .Expect(block)
        .Send(EOT)
        .ExpectWithin(2, EOT)
        .Silence(18);
    LockStepResult result = RunLockStep(line, Echo, peer);
    EXPECT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    // One for each call in the chain, the closing Silence included. Silence can hold because Echo
    // sends only in answer to input and its own time-out sends nothing.
    EXPECT_EQ(peer.StepsDone(), 7u);
    EXPECT_EQ(line.A().Sent(), Bytes('C') + block + Bytes(EOT));
    EXPECT_EQ(peer.Read(), line.A().Sent());
}

TEST(ScriptedPeer, AMismatchIsReportedWithAHexDumpOfExpectedAndGot) {
    MemoryLine line;
    // Damages the echo on its way back, not the text that Echo reads: at offset 2, 'C' (0x43) with
    // bit 0x01 flipped becomes 'B' (0x42).
    line.FromA().FlipBits(2, 0x01);
    ScriptedPeer peer(line.B());
    // Quiet keeps the expected failure from failing this test, so that its report can be examined
    // below.
    peer.Quiet().Send("ABCDEFGH").Expect("ABCDEFGH", "the echo").Send("never sent");
    LockStepResult result = RunLockStep(line, Echo, peer);

    EXPECT_FALSE(result);
    EXPECT_FALSE(peer.Passed());
    // Only the first Send was completed. The report numbers steps from 1, so the failing Expect is
    // step 2 there, and the last Send is never reached.
    EXPECT_EQ(peer.StepsDone(), 1u);
    ASSERT_EQ(peer.Failures().size(), 1u);
    EXPECT_EQ(peer.Failures()[0],
              "scripted peer on end B, step 2 of 3 (Expect the echo) at tick 0: "
              "other bytes than expected arrived\n"
              "expected 8 bytes, got 8; first difference at offset 2\n"
              "  expected 0000  41 42 43 44 45 46 47 48                          |ABCDEFGH|\n"
              "  got      0000  41 42 42 44 45 46 47 48                          |ABBDEFGH|\n"
              "                       ^^\n");
    EXPECT_EQ(result.Failure, peer.Failures()[0]) << "the peer stopped the run";
    // The failed script ends the run at once; Echo is stopped in its loop instead of running on to
    // its idle time-out.
    EXPECT_EQ(result.A, SideOutcome::Stopped);
}

TEST(ScriptedPeer, AFailureIsATestFailureUnlessTheScriptIsQuiet) {
    MemoryLine line;
    ScriptedPeer peer(line.B());
    peer.ExpectWithin(5, "x");
    // This form catches failures from any thread, while the plain macro sees only those of the
    // calling thread. Side A does nothing, so the awaited byte never comes.
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS((void)RunLockStep(
                                               line, [] {}, peer),
                                           "timed out after 5 ticks with 0 of 1 bytes");
}

TEST(ScriptedPeer, ExpectWithinAllowsExactlyItsTicks) {
    // Tries one tick before the limit, the limit itself and one tick after it: a byte that arrives
    // on tick 18 still counts, one on tick 19 does not.
    for (std::int32_t late : {17, 18, 19}) {
        SCOPED_TRACE(late);
        // Line and peer are made anew in each round, so that no clock reading, received byte or
        // finished step carries over.
        MemoryLine line;
        ScriptedPeer peer(line.B());
        peer.Quiet().ExpectWithin(18, "ok");
        LockStepResult result = RunLockStep(line, SendAfter(late, "ok"), peer);
        EXPECT_EQ(peer.Passed(), late <= 18) << (peer.Failures().empty() ? "" : peer.Failures()[0]);
        EXPECT_EQ(bool(result), late <= 18) << result;
    }
}

TEST(ScriptedPeer, ATimeOutShowsWhatDidArrive) {
    MemoryLine line;
    ScriptedPeer peer(line.B());
    // Bytes("ACK") is the three letters, not the control character ACK, so four bytes are
    // expected. Two arrive, and as they match the beginning, the first difference is at offset 2,
    // where the shorter string ends. The step allows ticks 1 to 9 and therefore fails at tick 10.
    peer.Quiet().ExpectWithin(9, Bytes("ACK") + Bytes{CR});
    LockStepResult result = RunLockStep(line, SendAfter(1, "AC"), peer);
    EXPECT_FALSE(result);
    ASSERT_EQ(peer.Failures().size(), 1u);
    EXPECT_NE(peer.Failures()[0].find("at tick 10: timed out after 9 ticks with 2 of 4 bytes\n"
                                      "expected 4 bytes, got 2; first difference at offset 2\n"),
              std::string::npos)
        << peer.Failures()[0];
}

TEST(ScriptedPeer, SilenceFailsOnTheFirstByteThatArrives) {
    MemoryLine line;
    ScriptedPeer peer(line.B());
    peer.Quiet().Silence(36);
    LockStepResult result = RunLockStep(line, SendAfter(20, Bytes{NAK}), peer);
    EXPECT_FALSE(result);
    ASSERT_EQ(peer.Failures().size(), 1u);
    // NAK is 0x15, which is not printable and so appears as a dot in the text column.
    EXPECT_NE(
        peer.Failures()[0].find("expected silence for 36 ticks, but 20 ticks in arrived 15  |.|"),
        std::string::npos)
        << peer.Failures()[0];
}

TEST(ScriptedPeer, WaitLeavesInputUnreadForTheNextStep) {
    MemoryLine line;
    ScriptedPeer peer(line.B());
    // "early" arrives during the Wait and stays unread. Silence must pass all the same, so it
    // judges only what arrives during its own five ticks, and Expect still finds the text
    // afterwards.
    peer.Wait(10).Silence(5).Expect("early");
    LockStepResult result = RunLockStep(
        line, [] { DriverRequests().Write("early"); }, peer);
    EXPECT_TRUE(result) << result;
    EXPECT_GE(result.Ticks, 15);
}

TEST(ScriptedPeer, CapturedBytesFeedALaterStep) {
    MemoryLine line;
    ScriptedPeer peer(line.B());
    // The steps keep references to these two, so both must outlive the run. They are still empty
    // while the script is being built; that is why the later Send and Expect take functions, which
    // are called when their step is reached. ReadUntil keeps the closing CR in line1, and Skip
    // drops the two dashes before the repeated text.
    Bytes header;
    Bytes line1;
    peer.Capture(4, header)
        .ReadUntil(Bytes{CR}, line1)
        .Send([&] {
            Bytes reversed = header;
            std::reverse(reversed.begin(), reversed.end());
            return reversed;
        })
        .Skip(2)
        .Expect([&] { return line1; }, "the line again");
    LockStepResult result = RunLockStep(
        line,
        [] {
            DriverRequests port;
            port.Write(Bytes("HEADhello") + Bytes{CR});
            EXPECT_EQ(port.ReadExactly(4), Bytes("DAEH"));
            port.Write(Bytes("--hello") + Bytes{CR});
        },
        peer);
    EXPECT_TRUE(result) << result;
    EXPECT_EQ(header, Bytes("HEAD"));
    EXPECT_EQ(line1, Bytes("hello") + Bytes{CR});
}

TEST(ScriptedPeer, CuttingTheLineTakesTheCarrierFromTheOtherSide) {
    MemoryLine line;
    ScriptedPeer peer(line.B());
    // Starts as true, so the check below also fails if side A never gets as far as reading the
    // carrier.
    bool carrierAtEnd = true;
    peer.Send("hi").Expect("hi").CutLine();
    LockStepResult result = RunLockStep(
        line,
        [&] {
            Echo();
            carrierAtEnd = DriverRequests().Carrier();
        },
        peer);
    EXPECT_TRUE(result) << result;
    EXPECT_FALSE(carrierAtEnd);
    EXPECT_LT(result.Ticks, 36) << "the echo ended on the carrier, not its time-out";
}

TEST(ScriptedPeer, APeerThatStopsReadingMakesTheSendersOutputFreeDrop) {
    MemoryLine line({.A = {.TransmitSize = 512}, .Rate = 64});
    ScriptedPeer peer(line.B());
    Bytes received;
    peer.StopReading(36).Capture(2048, received);
    // Starts at the full buffer size, the largest value OutputFree can give here, so that min can
    // only lower it.
    std::uint16_t lowest = 512;
    std::uint16_t atEnd = 0;
    LockStepResult result = RunLockStep(
        line,
        [&] {
            DriverRequests port;
            for (int i = 0; i < 2048; ++i) {
                // WriteChar returns false while the buffer is full. Waiting lets the line move on;
                // the same byte is then tried again, so none is lost.
                while (!port.WriteChar(static_cast<std::uint8_t>(i)))
                    port.WaitForLine();
                lowest = std::min(lowest, port.OutputFree());
            }
            // Waits for the buffer to empty before side A returns, so atEnd shows that all the
            // space came back once the peer read again.
            while (port.OutputFree() < 512)
                port.WaitForLine();
            atEnd = port.OutputFree();
        },
        peer);
    EXPECT_TRUE(result) << result;
    EXPECT_EQ(lowest, 0);
    EXPECT_EQ(atEnd, 512);
    ASSERT_EQ(received.size(), 2048u);
    // The values repeat after 256 bytes. A loss of exactly 256 would go unseen here, but the size
    // check above catches it.
    for (std::size_t i = 0; i < received.size(); ++i)
        ASSERT_EQ(received[i], static_cast<std::uint8_t>(i)) << i;
}

TEST(ScriptedPeer, ABreakFromTheScriptReachesTheOtherEnd) {
    MemoryLine line;
    ScriptedPeer peer(line.B());
    // Side A never reads the "a"; the break must be counted at its end without any read.
    peer.Send("a").SendBreak().Wait(2);
    LockStepResult result = RunLockStep(
        line, [] { DriverRequests().WaitForLine(); }, peer);
    EXPECT_TRUE(result) << result;
    EXPECT_EQ(line.A().BreaksReceived(), 1u);
}

TEST(ScriptedPeer, APeerPlayedAsTheWrongSideSaysSo) {
    MemoryLine line;
    ScriptedPeer peer(line.B());
    peer.Quiet().Send("x");
    // The position of an argument decides its side: the second parameter plays end A, the third
    // end B. This peer was built on end B, so the run is refused.
    LockStepResult result = RunLockStep(line, peer, [] {});
    EXPECT_FALSE(result);
    EXPECT_EQ(result.Failure, "a scripted peer of end B runs as side A");
}

TEST(ScriptedPeer, TwoPeersCanPlayBothSides) {
    MemoryLine line({.Latency = 1});
    ScriptedPeer sender(line.A());
    ScriptedPeer receiver(line.B());
    // The receiver speaks first with NAK, and from there each Send on one side has its Expect on
    // the other. The data adds up to 128 * 0x1A = 0x0D00, whose low byte is the trailing 0x00.
    sender.Expect(NAK)
        .Send(Bytes{SOH, 1, 0xFE} + Repeat(SUB, 128) + Bytes{0x00})
        .Expect(ACK)
        .Send(EOT);
    receiver.Send(NAK)
        .Expect(Bytes{SOH, 1, 0xFE} + Repeat(SUB, 128) + Bytes{0x00})
        .Send(ACK)
        .Expect(EOT);
    LockStepResult result = RunLockStep(line, sender, receiver);
    EXPECT_TRUE(result) << result;
    EXPECT_TRUE(sender.Passed());
    EXPECT_TRUE(receiver.Passed());
}

} // namespace
} // namespace tvx::test
