// The in-memory line at the register level: requests, the cable's rate and latency, every fault.
#include "harness/memory_line.h"

#include <gtest/gtest.h>

#include <functional>

#include "harness/driver_requests.h"
#include "platform/line/host_int14_driver.h"
#include "support/timers.h"

namespace tvx::test {
namespace {

using namespace ascii;

// Drives the in-memory line through its register requests and checks both the answers and what the
// line records. A written byte stays in the sender's transmit ring until the cable is pumped or
// the line's time advances; rate, latency and faults then decide when and how it reaches the other
// end's receive ring. The two helpers send and fetch whole strings with the per-byte requests, and
// writing fails the test if the ring refuses a byte. The tests go from single requests to the
// cable's timing, then to faults and the event log.
void WriteAll(MemoryLineEnd& end, const Bytes& bytes) {
    for (std::uint8_t byte : bytes) {
        Int14Registers r = Request(end, 0x01, byte);
        ASSERT_EQ(r.AH & 0x80, 0) << "no room for " << int(byte);
    }
}

// Empties the receive ring: bit 0 of the status says that a byte waits, and function 0x02 takes
// it. It does not pump, so it returns only what has already arrived, or an empty string. Its
// status requests also use up flags that are reported once, such as a break, so check those first.
Bytes ReadAll(MemoryLineEnd& end) {
    Bytes got;
    while (Request(end, 0x03).AH & 0x01)
        got.push_back(Request(end, 0x02).AL);
    return got;
}

// ---------------------------------------------------------------- requests

TEST(MemoryLineRequests, OpenServesItsPortIndexOnly) {
    MemoryLine line;
    // CX goes in as 0x00FF and comes back unchanged if the port is not served, so a changed CX is
    // the sign of a driver. The last argument is the port index.
    Int14Registers open = Request(line.A(), 0x06, 1, 0, 0x00FF, 0);
    EXPECT_NE(open.CX(), 0x00FF);
    EXPECT_NE(open.AH, 0xFF);
    EXPECT_TRUE(line.A().Opened());

    Int14Registers other = Request(line.A(), 0x06, 1, 0, 0x00FF, 1);
    EXPECT_EQ(other.CX(), 0x00FF);
    EXPECT_EQ(Request(line.A(), 0x03, 0, 0, 0, 1).AH, 0xFF);
}

TEST(MemoryLineRequests, AnEndMaySayItServesNothingOrRefusesTheOpen) {
    MemoryLine line({.A = {.Served = false}});
    EXPECT_EQ(Request(line.A(), 0x06, 1, 0, 0x00FF).CX(), 0x00FF);

    line.B().Refuse(0x06);
    // This differs from an end that serves nothing: a refused open changes CX, so a driver is
    // there, and AH at 0xFF says it would not open.
    Int14Registers refused = Request(line.B(), 0x06, 1, 0, 0x00FF);
    EXPECT_NE(refused.CX(), 0x00FF);
    EXPECT_EQ(refused.AH, 0xFF);
}

TEST(MemoryLineRequests, BufferSizesAreReportedOrNot) {
    MemoryLine line(
        {.A = {.ReceiveSize = 4096, .TransmitSize = 2048}, .B = {.ReportsSizes = false}});
    // AL picks the ring, 0 for transmit and 1 for receive. BX returns the size, and 0xFF in DH
    // means that no size is reported.
    Int14Registers transmit = Request(line.A(), 0x1B, 0, 0);
    EXPECT_NE(transmit.DH, 0xFF);
    EXPECT_EQ(transmit.BX(), 2048);
    Int14Registers receive = Request(line.A(), 0x1B, 1);
    EXPECT_EQ(receive.BX(), 4096);
    EXPECT_EQ(Request(line.B(), 0x1B, 1).DH, 0xFF);

    MemoryLine defaults;
    EXPECT_EQ(Request(defaults.A(), 0x1B, 0).BX(), 32768);
    EXPECT_EQ(Request(defaults.A(), 0x1B, 1).BX(), 32768);
}

TEST(MemoryLineRequests, BytesMoveBothWaysIntact) {
    MemoryLine line;
    Bytes everyValue;
    // Covers all 256 values, so a path that stops at a NUL or acts on a control character would
    // show up.
    for (int value = 0; value < 256; ++value)
        everyValue.push_back(static_cast<std::uint8_t>(value));
    WriteAll(line.A(), everyValue);
    WriteAll(line.B(), "hello");
    EXPECT_EQ(ReadAll(line.B()), Bytes()) << "nothing moves before the cable is pumped";

    line.Pump();
    EXPECT_EQ(ReadAll(line.B()), everyValue);
    EXPECT_EQ(ReadAll(line.A()), Bytes("hello"));
    EXPECT_EQ(line.A().Sent(), everyValue);
    EXPECT_EQ(line.B().Received(), everyValue);
    EXPECT_EQ(line.B().Sent(), Bytes("hello"));
    EXPECT_EQ(line.A().Received(), Bytes("hello"));
}

TEST(MemoryLineRequests, StatusShowsDataReadyTransmitterEmptyAndCarrier) {
    MemoryLine line;
    // AH carries the line status, with data ready in bit 0 and transmitter empty in bit 6; AL
    // carries the modem status, with carrier in bit 7.
    Int14Registers idle = Request(line.A(), 0x03);
    EXPECT_EQ(idle.AH & 0x01, 0);
    EXPECT_EQ(idle.AH & 0x40, 0x40);
    EXPECT_EQ(idle.AL & 0x80, 0x80);

    WriteAll(line.A(), "x");
    EXPECT_EQ(Request(line.A(), 0x03).AH & 0x40, 0) << "a byte waits to go out";
    line.Pump();
    EXPECT_EQ(Request(line.A(), 0x03).AH & 0x40, 0x40);
    EXPECT_EQ(Request(line.B(), 0x03).AH & 0x01, 0x01);
}

TEST(MemoryLineRequests, ReadWithNothingWaitingSetsBit7) {
    MemoryLine line;
    // Only AH tells an empty ring from a byte received, so a caller must look at bit 7 before it
    // uses AL.
    EXPECT_EQ(Request(line.A(), 0x02).AH & 0x80, 0x80);
}

TEST(MemoryLineRequests, LineFormatIsStoredAndReadBack) {
    MemoryLine line;
    Int14Registers set;
    set.AH = 0x04;
    set.BH = 2;  // even parity
    set.BL = 1;  // two stop bits
    set.CH = 2;  // seven data bits
    set.CL = 10; // 57600
    line.A().Call(set);
    EXPECT_NE(set.AH, 0xFF);

    // Function 0x0C answers in the same four registers that function 0x04 takes, so each field can
    // be compared with what was set.
    Int14Registers get = Request(line.A(), 0x0C);
    EXPECT_NE(get.AH, 0xFF);
    EXPECT_EQ(get.BH, 2);
    EXPECT_EQ(get.BL, 1);
    EXPECT_EQ(get.CH, 2);
    EXPECT_EQ(get.CL, 10);
    EXPECT_EQ(line.A().Format(), (MemoryLineEnd::LineFormat{2, 1, 2, 10}));
}

TEST(MemoryLineRequests, ModemLinesAreStoredAndReadBack) {
    MemoryLine line;
    // AL at 1 sets the lines and at 0 reads them. Bit 0 is DTR and bit 1 is RTS, so 3 raises both
    // and the later 2 lowers DTR alone.
    Request(line.A(), 0x05, 1, 0x0003);
    EXPECT_TRUE(line.A().Dtr());
    EXPECT_TRUE(line.A().Rts());
    EXPECT_EQ(Request(line.A(), 0x05, 0).BL, 0x03);
    Request(line.A(), 0x05, 1, 0x0002);
    EXPECT_FALSE(line.A().Dtr());
    EXPECT_EQ(Request(line.A(), 0x05, 0).BL, 0x02);
}

TEST(MemoryLineRequests, LookAheadKeepsTheByteAndCountsTellWhatWaits) {
    MemoryLine line({.A = {.TransmitSize = 100}});
    EXPECT_EQ(Request(line.B(), 0x08).AH, 0xFF);
    WriteAll(line.A(), "abc");
    // Function 0x12 gives the free room and not the bytes waiting: 100 less the three written, and
    // 100 again once the cable has taken them.
    EXPECT_EQ(Request(line.A(), 0x12).AX(), 97);
    line.Pump();
    EXPECT_EQ(Request(line.A(), 0x12).AX(), 100);

    Int14Registers peek = Request(line.B(), 0x08);
    EXPECT_NE(peek.AH, 0xFF);
    EXPECT_EQ(peek.AL, 'a');
    Int14Registers count = Request(line.B(), 0x0A);
    EXPECT_NE(count.DH, 0xFF);
    EXPECT_EQ(count.AX(), 3);
    // The look-ahead left the byte in place, so this read still gets it, and only now does the
    // count fall from 3 to 2.
    EXPECT_EQ(Request(line.B(), 0x02).AL, 'a');
    EXPECT_EQ(Request(line.B(), 0x0A).AX(), 2);
}

TEST(MemoryLineRequests, PurgesDiscardInputAndUnsentOutput) {
    MemoryLine line;
    WriteAll(line.A(), "abc");
    line.Pump();
    // At this point "abc" has crossed to B while "def" is still in A's ring, so each purge has
    // something to discard. The transcript records bytes as they leave the ring, which is why
    // "def" does not appear in it.
    WriteAll(line.A(), "def");
    EXPECT_NE(Request(line.B(), 0x10).AH, 0xFF);
    EXPECT_EQ(Request(line.B(), 0x0A).AX(), 0);
    EXPECT_NE(Request(line.A(), 0x11).AH, 0xFF);
    line.Pump();
    EXPECT_EQ(ReadAll(line.B()), Bytes());
    EXPECT_EQ(line.A().Sent(), Bytes("abc")) << "purged output never went out";
}

TEST(MemoryLineRequests, FlowControlRequestsAreAcceptedAndKept) {
    MemoryLine line;
    MemoryLineEnd& end = line.A();
    // AL names the mark that is set: 2 for the full mark and 1 for the resume mark.
    Request(end, 0x1C, 2, 3681);
    Request(end, 0x1C, 1, 409);
    EXPECT_EQ(end.Flow().FullMark, 3681);
    EXPECT_EQ(end.Flow().ResumeMark, 409);

    // With BH at 0, BL gives the handshake lines: 0x12 switches them on, and the 0 in the last
    // request turns flow control off.
    EXPECT_NE(Request(end, 0x1E, 0, 0x0012).AH, 0xFF);
    EXPECT_EQ(end.Flow().Active, FlowSettings::Handshake);
    EXPECT_EQ(end.Flow().HandshakeLines, 0x12);
    EXPECT_NE(Request(end, 0x1E, 0, 0x0300).AH, 0xFF);
    EXPECT_EQ(end.Flow().Active, FlowSettings::XonXoff);
    // The two characters come in CX, XON in the low byte and XOFF in the high one, so 0x1311 gives
    // 0x11 and 0x13.
    EXPECT_NE(Request(end, 0x1E, 0, 0x0200, 0x1311).AH, 0xFF);
    EXPECT_EQ(end.Flow().Xon, 0x11);
    EXPECT_EQ(end.Flow().Xoff, 0x13);
    EXPECT_NE(Request(end, 0x1E, 0, 0).AH, 0xFF);
    EXPECT_EQ(end.Flow().Active, FlowSettings::Off);
    // The requests without results are taken and counted.
    Request(end, 0x17, 1);
    Request(end, 0x20, 0);
    EXPECT_EQ(end.Requests(0x17), 1u);
    EXPECT_EQ(end.Requests(0x20), 1u);
}

TEST(MemoryLineRequests, RefusedRequestsAnswerAsTheDriverWould) {
    MemoryLine line;
    line.A().Refuse(0x04);
    line.A().Refuse(0x0A);
    EXPECT_EQ(Request(line.A(), 0x04).AH, 0xFF);
    // A refusal shows in the register where the request reports failure: DH for the count, AH for
    // the line format.
    EXPECT_EQ(Request(line.A(), 0x0A).DH, 0xFF);
    line.A().Refuse(0x04, false);
    EXPECT_NE(Request(line.A(), 0x04).AH, 0xFF);
    // Refused requests are counted as well: one refused and one answered make 2.
    EXPECT_EQ(line.A().Requests(0x04), 2u);
}

TEST(MemoryLineRequests, ARequestHookMayAnswerInsteadOfTheEnd) {
    MemoryLine line;
    // Returning true makes the hook's registers the answer; false passes the request on to the
    // end. The read below therefore gets a 'p' that was not sent by B.
    line.A().SetRequestHook([](Int14Registers& r) {
        if (r.AH != 0x02)
            return false;
        r.AH = 0x04; // a parity error
        r.AL = 'p';
        return true;
    });
    Int14Registers r = Request(line.A(), 0x02);
    EXPECT_EQ(r.AL, 'p');
    EXPECT_EQ(r.AH, 0x04);
}

TEST(MemoryLineRequests, TheCountdownFailsTheNthRequestOfItsKindOnce) {
    struct Case {
        const char* name;
        LineRequest kind;
        // Counts from 1 among requests of the chosen kind; 0 switches the countdown off.
        std::uint64_t n;
        int failing; // index in the requests below; -1: none fails
    };
    // Write 'a', status, read, write 'b', status, read.
    const std::uint8_t functions[] = {0x01, 0x03, 0x02, 0x01, 0x03, 0x02};
    // The same sequence gives another index for each kind: the third request of any kind is index
    // 2, the second write index 3 and the second read index 5. A third read does not occur, so
    // that row expects no failure.
    const Case cases[] = {
        {.name = "off", .kind = LineRequest::Any, .n = 0, .failing = -1},
        {.name = "the third of any", .kind = LineRequest::Any, .n = 3, .failing = 2},
        {.name = "the second write", .kind = LineRequest::Write, .n = 2, .failing = 3},
        {.name = "the first status", .kind = LineRequest::Status, .n = 1, .failing = 1},
        {.name = "the second read", .kind = LineRequest::Read, .n = 2, .failing = 5},
        {.name = "past the last read", .kind = LineRequest::Read, .n = 3, .failing = -1},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        MemoryLine line;
        WriteAll(line.B(), "xy");
        line.Pump();
        line.A().FailRequest(row.n, row.kind);
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE(i);
            const Int14Registers r = Request(line.A(), functions[i], 'a' + i);
            if (i == row.failing) {
                // A failed status request returns 0 in the whole of AX, so for that one answer the
                // carrier bit is clear too. Reads and writes show the failure as 0xFF in AH.
                EXPECT_EQ(functions[i] == 0x03 ? r.AX() : r.AH, functions[i] == 0x03 ? 0 : 0xFF);
            } else if (functions[i] == 0x03) {
                EXPECT_EQ(r.AL & 0x80, 0x80) << "carrier";
            } else {
                EXPECT_EQ(r.AH & 0x80, 0);
            }
        }
        EXPECT_FALSE(line.A().LineLost()) << "a failed request alone loses no line";
        // Indexes 0 and 3 are the writes. Nothing is pumped after them, so A's output count equals
        // the writes that were accepted: 2, or 1 if one of them failed.
        const bool writeFailed = row.failing == 0 || row.failing == 3;
        EXPECT_EQ(line.A().OutputCount(), writeFailed ? 1u : 2u);
    }
}

TEST(MemoryLineRequests, ALostLineAnswersEveryRequestAsTheHostDriverAnswersAClosedPort) {
    MemoryLine line;
    WriteAll(line.B(), "waiting");
    line.Pump();
    // The third argument makes the failure last: the first write is still accepted, and from the
    // second on the line is lost.
    line.A().FailRequest(2, LineRequest::Write, true);
    ASSERT_EQ(Request(line.A(), 0x01, 'a').AH & 0x80, 0);
    EXPECT_EQ(Request(line.A(), 0x01, 'b').AH, 0xFF);
    EXPECT_TRUE(line.A().LineLost());

    HostInt14Driver host(-1); // no port of it is open
    for (int function = 0x00; function <= 0x20; ++function) {
        if (function == 0x06)
            continue; // the host driver opens a line for it
        SCOPED_TRACE(function);
        Int14Registers lost;
        lost.AH = static_cast<std::uint8_t>(function);
        lost.SetBX(0x1234);
        lost.SetCX(0x5678);
        // Both drivers get the same registers, with marked values in BX and CX, so a register that
        // only one of them changes is noticed as well.
        Int14Registers closed = lost;
        line.A().Call(lost);
        host.Call(closed);
        EXPECT_EQ(lost.AX(), closed.AX());
        EXPECT_EQ(lost.BX(), closed.BX());
        EXPECT_EQ(lost.CX(), closed.CX());
        EXPECT_EQ(lost.DX(), closed.DX());
    }
    std::uint8_t block[8] = {};
    EXPECT_EQ(line.A().PeekBlock(0, block, sizeof block), 0) << "bulk reads see nothing";
    // Discarding on a lost line leaves all 7 bytes of "waiting" in the ring. The single output
    // byte is the 'a' accepted before the loss.
    line.A().Discard(0, 3);
    EXPECT_EQ(line.A().InputCount(), 7u) << "nor take anything";
    EXPECT_EQ(line.A().OutputCount(), 1u);

    line.A().FailRequest(0);
    EXPECT_FALSE(line.A().LineLost()) << "setting the countdown again mends the line";
    // The input kept during the loss can be read again, starting with its first byte.
    EXPECT_EQ(Request(line.A(), 0x02).AL, 'w');
}

TEST(MemoryLineRequests, ABulkLookAheadCountsAsARead) {
    MemoryLine line;
    WriteAll(line.B(), "abc");
    line.Pump();
    // Only the second call fails, and it looks like an empty ring. The third sees the same 3 bytes
    // as the first, because looking ahead takes nothing. The failed call is counted too, which
    // makes 3.
    line.A().FailRequest(2, LineRequest::Read);
    std::uint8_t block[8] = {};
    EXPECT_EQ(line.A().PeekBlock(0, block, sizeof block), 3);
    EXPECT_EQ(line.A().PeekBlock(0, block, sizeof block), 0);
    EXPECT_EQ(line.A().PeekBlock(0, block, sizeof block), 3);
    EXPECT_EQ(line.A().RequestsCounted(), 3u);
}

TEST(MemoryLineRequests, AFullTransmitRingRefusesTheWriteWithBit7) {
    MemoryLine line({.A = {.TransmitSize = 4}});
    WriteAll(line.A(), "abcd");
    // The fifth byte is refused and none of the four in the ring is overwritten. A sender has to
    // test this bit and offer the byte again later.
    EXPECT_EQ(Request(line.A(), 0x01, 'e').AH & 0x80, 0x80);
    EXPECT_EQ(Request(line.A(), 0x12).AX(), 0);
}

TEST(MemoryLineRequests, ABreakReachesTheOtherEndOnce) {
    MemoryLine line;
    WriteAll(line.A(), "a");
    Request(line.A(), 0x07, 0);
    line.Pump();
    EXPECT_EQ(line.A().BreaksSent(), 1u);
    EXPECT_EQ(line.B().BreaksReceived(), 1u);
    // Bit 4 of AH reports the break, and the first status request clears it. A caller that throws
    // a status away loses the break with it.
    EXPECT_EQ(Request(line.B(), 0x03).AH & 0x10, 0x10);
    EXPECT_EQ(Request(line.B(), 0x03).AH & 0x10, 0);
    EXPECT_EQ(ReadAll(line.B()), Bytes("a")) << "a break is no data";
}

// ---------------------------------------------------------------- the cable

TEST(MemoryLineCable, RateLimitsDeliveryPerTick) {
    MemoryLine line({.Rate = 10});
    WriteAll(line.A(), Repeat('r', 35));
    // This pump uses up the 10 bytes of the current tick and leaves 25 waiting. The next three
    // ticks bring the total to 20, 30 and 35, the last one carrying only the 5 that remain.
    line.Pump();
    EXPECT_EQ(line.B().InputCount(), 10u);
    line.Pump();
    EXPECT_EQ(line.B().InputCount(), 10u) << "the tick's budget is spent";
    line.AdvanceTicks(1);
    EXPECT_EQ(line.B().InputCount(), 20u);
    line.AdvanceTicks(1);
    EXPECT_EQ(line.B().InputCount(), 30u);
    line.AdvanceTicks(1);
    EXPECT_EQ(line.B().InputCount(), 35u);
    EXPECT_EQ(line.B().Received(), Repeat('r', 35));
}

TEST(MemoryLineCable, ALongStepOfTheClockCatchesUpTickByTick) {
    MemoryLine line({.Rate = 10, .Latency = 1});
    WriteAll(line.A(), Repeat('r', 100));
    line.Pump();
    // Moves the clock alone, where the line's own AdvanceTicks also delivers. The pump that
    // follows has to work through the four missed ticks one by one; a single tick's budget would
    // send only 10 bytes.
    line.Clock().AdvanceTicks(4);
    line.Pump();
    // Sent in ticks 0 to 4, 10 a tick, each arriving one tick later: ticks 0 to 3 have arrived.
    EXPECT_EQ(line.B().InputCount(), 40u);
}

TEST(MemoryLineCable, RatesArePerDirection) {
    MemoryLine line;
    // Limits one direction only. Both ends have six bytes waiting, and in the same pump two get
    // through from A and all six from B.
    line.FromA().SetRate(2);
    WriteAll(line.A(), "abcdef");
    WriteAll(line.B(), "uvwxyz");
    line.Pump();
    EXPECT_EQ(line.B().InputCount(), 2u);
    EXPECT_EQ(line.A().InputCount(), 6u);
}

TEST(MemoryLineCable, LatencyDelaysEveryByte) {
    MemoryLine line({.Latency = 3});
    WriteAll(line.A(), "hi");
    // Sent at tick 0 with a latency of 3, the bytes are still on the wire at ticks 1 and 2 and
    // arrive together at tick 3.
    line.Pump();
    for (int tick = 1; tick <= 2; ++tick) {
        line.AdvanceTicks(1);
        EXPECT_EQ(line.B().InputCount(), 0u) << "tick " << tick;
    }
    line.AdvanceTicks(1);
    EXPECT_EQ(ReadAll(line.B()), Bytes("hi"));
    EXPECT_EQ(line.FromA().InFlight(), 0u);
}

TEST(MemoryLineCable, LatencyRunsAcrossMidnight) {
    // Starts on the last tick of a day, so the time of day goes to 0 after one step and to 1 after
    // two. The byte is still due three ticks after it was sent; an arrival time compared with the
    // wrapped count would come out wrong.
    MemoryLine line({.Latency = 3, .StartTick = TicksPerDay - 1});
    EXPECT_EQ(CurrentTick(), TicksPerDay - 1) << "the line's clock is the installed one";
    WriteAll(line.A(), "m");
    line.Pump();
    line.AdvanceTicks(2);
    EXPECT_EQ(CurrentTick(), 1);
    EXPECT_EQ(line.B().InputCount(), 0u);
    line.AdvanceTicks(1);
    EXPECT_EQ(line.B().InputCount(), 1u);
}

TEST(MemoryLineCable, WaitingWithoutARunnerMovesTheClockAtMostATick) {
    MemoryLine line({.Latency = 1});
    WriteAll(line.A(), "w");
    line.Pump();
    LineTick start = line.Now();
    // One tick passes, however much longer the requested wait is. That is enough here, as the byte
    // is due after a latency of one tick.
    line.B().WaitForLine(0, 10'000);
    EXPECT_EQ(line.Now(), start + 1);
    EXPECT_EQ(line.B().InputCount(), 1u);
    // Compared in nanoseconds because a part of a tick would not show in the tick count.
    std::uint64_t before = line.Clock().Nanoseconds();
    line.B().WaitForLine(0, 10'000);
    EXPECT_EQ(line.Clock().Nanoseconds(), before) << "input waits: no time passes";
}

// ---------------------------------------------------------------- faults

struct FaultRow {
    const char* name;
    // Called before anything is written, so a fault is in place when the byte it names comes past.
    std::function<void(MemoryLine&)> inject;
    Bytes received;
};

TEST(MemoryLineFaults, EachFaultDoesWhatItSays) {
    // Byte indexes count from 0 in the order of sending. Flipping bit 0 of byte 2 turns C, 0x43,
    // into B, 0x42; flipping 0x80 of byte 0 turns A, 0x41, into 0xC1. Inserted bytes follow the
    // named one even when that byte itself is dropped, and a cut at byte 3 lets bytes 0 to 2
    // through.
    const FaultRow rows[] = {
        {.name = "no fault", .inject = [](MemoryLine&) {}, .received = "ABCDEF"},
        {.name = "flip bit 0 of byte 2",
         .inject = [](MemoryLine& l) { l.FromA().FlipBits(2); },
         .received = "ABBDEF"},
        {.name = "flip 0x80 of byte 0",
         .inject = [](MemoryLine& l) { l.FromA().FlipBits(0, 0x80); },
         .received = Bytes{0xC1} + Bytes("BCDEF")},
        {.name = "drop byte 1",
         .inject = [](MemoryLine& l) { l.FromA().Drop(1); },
         .received = "ACDEF"},
        {.name = "drop the last byte",
         .inject = [](MemoryLine& l) { l.FromA().Drop(5); },
         .received = "ABCDE"},
        {.name = "insert after byte 0",
         .inject =
             [](MemoryLine& l) {
                 l.FromA().Insert(0, Bytes{CAN, CAN});
             },
         .received = Bytes("A") + Bytes{CAN, CAN} + Bytes("BCDEF")},
        {.name = "burst after byte 3",
         .inject = [](MemoryLine& l) { l.FromA().Burst(3, 5, 42); },
         .received = Bytes("ABCD") + Garbage(5, 42) + Bytes("EF")},
        {.name = "drop and insert on one byte",
         .inject = [](MemoryLine& l) { l.FromA().Drop(2).Insert(2, "x"); },
         .received = "ABxDEF"},
        {.name = "cut at byte 3",
         .inject = [](MemoryLine& l) { l.FromA().CutAt(3); },
         .received = "ABC"},
        {.name = "faults of the other direction leave this one alone",
         .inject = [](MemoryLine& l) { l.FromB().Drop(0).FlipBits(1); },
         .received = "ABCDEF"},
    };
    for (const FaultRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A new line for each row, because faults and the count of bytes sent belong to the line
        // and would carry over to the next row.
        MemoryLine line;
        row.inject(line);
        WriteAll(line.A(), "ABCDEF");
        line.Pump();
        EXPECT_EQ(ReadAll(line.B()), row.received);
        EXPECT_EQ(line.A().Sent(), Bytes("ABCDEF")) << "the transcript is before faults";
    }
}

TEST(MemoryLineFaults, GarbageIsTheSameForTheSameSeed) {
    EXPECT_EQ(Garbage(64, 7), Garbage(64, 7));
    EXPECT_NE(Garbage(64, 7), Garbage(64, 8));
    EXPECT_EQ(Garbage(64, 7).size(), 64u);
}

TEST(MemoryLineFaults, ABurstAtATickArrivesWhateverTheEndSends) {
    MemoryLine line({.Latency = 1});
    // The eight bytes set out at tick 5 and are subject to the latency of 1, so they arrive at
    // tick 6. They come from the cable and not from B, whose transcript stays empty.
    line.FromB().BurstAt(5, 8, 3);
    line.AdvanceTicks(5);
    EXPECT_EQ(line.A().InputCount(), 0u);
    line.AdvanceTicks(1);
    EXPECT_EQ(ReadAll(line.A()), Garbage(8, 3));
    EXPECT_EQ(line.B().Sent(), Bytes());
}

TEST(MemoryLineFaults, LineErrorsMarkTheByteInTheReadStatus) {
    MemoryLine line;
    // The byte still arrives with its value intact and only its read status is marked. The mask
    // 0x0E used below covers the overrun, parity and framing bits, and 0x04 is the parity one.
    line.FromA().LineErrors(1, 0x04);
    WriteAll(line.A(), "ok");
    line.Pump();
    Int14Registers first = Request(line.B(), 0x02);
    EXPECT_EQ(first.AL, 'o');
    EXPECT_EQ(first.AH & 0x0E, 0);
    Int14Registers second = Request(line.B(), 0x02);
    EXPECT_EQ(second.AL, 'k');
    EXPECT_EQ(second.AH & 0x0E, 0x04);
}

TEST(MemoryLineFaults, AHookMayChangeDropAndInsert) {
    MemoryLine line;
    std::vector<std::uint64_t> seen;
    // Whatever the hook leaves in Out is delivered in place of the byte: two bytes for 'a', none
    // for 'b', another one for 'c', and 'd' unchanged because its Out is not touched. The index
    // counts bytes sent and not delivered, so the doubled 'a' does not move 'b' from 1.
    line.FromA().SetHook([&](Transit& byte) {
        seen.push_back(byte.Index);
        if (byte.Byte == 'a')
            byte.Out = Bytes("aa");
        else if (byte.Byte == 'b')
            byte.Out = Bytes();
        else if (byte.Byte == 'c')
            byte.Out = Bytes("C");
    });
    WriteAll(line.A(), "abcd");
    line.Pump();
    EXPECT_EQ(ReadAll(line.B()), Bytes("aaCd"));
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST(MemoryLineFaults, ACutDropsCarrierAtBothEndsAndWritesVanish) {
    MemoryLine line;
    // Bytes 0 and 1 get through, and the cut comes as byte 2 is carried. The pump reaches that
    // point before it moves B's bytes, so "xy" is lost although B wrote it before the cut.
    line.FromA().CutAt(2);
    WriteAll(line.A(), "abcd");
    WriteAll(line.B(), "xy");
    EXPECT_EQ(Request(line.A(), 0x03).AL & 0x80, 0x80);
    line.Pump();
    EXPECT_TRUE(line.IsCut());
    for (MemoryLineEnd* end : {&line.A(), &line.B()}) {
        SCOPED_TRACE(end->Name());
        // Kept in a variable because reading the status clears the carrier change bit. A second
        // request for the second check would already find it 0.
        Int14Registers status = Request(*end, 0x03);
        EXPECT_EQ(status.AL & 0x80, 0) << "no carrier";
        EXPECT_EQ(status.AL & 0x08, 0x08) << "carrier changed";
        EXPECT_EQ(Request(*end, 0x03).AL & 0x08, 0) << "reported once";
        EXPECT_FALSE(end->CarrierPresent());
    }
    EXPECT_EQ(ReadAll(line.B()), Bytes("ab")) << "what arrived before the cut stays";
    EXPECT_EQ(ReadAll(line.A()), Bytes()) << "B's bytes went after A's cut";

    // Writes to a dead line are still accepted and leave the ring, so they appear in the
    // transcript but reach nobody. A sender learns of the cut from the carrier and not from a ring
    // that fills up.
    WriteAll(line.A(), "later");
    line.AdvanceTicks(5);
    EXPECT_EQ(ReadAll(line.B()), Bytes());
    EXPECT_EQ(line.A().Sent(), Bytes("abcdlater"));
    EXPECT_EQ(Request(line.A(), 0x03).AH & 0x40, 0x40) << "nothing waits to go out";
}

TEST(MemoryLineFaults, TheLineCanBeCutAtATick) {
    MemoryLine line;
    line.CutAt(3);
    line.AdvanceTicks(2);
    EXPECT_TRUE(line.A().CarrierPresent());
    // Two ticks leave the line whole, and the third cuts it for both ends at once.
    line.AdvanceTicks(1);
    EXPECT_FALSE(line.A().CarrierPresent());
    EXPECT_FALSE(line.B().CarrierPresent());
}

TEST(MemoryLineFaults, AReaderThatStopsReadingBacksUpTheSendersTransmitRing) {
    MemoryLine line({.A = {.TransmitSize = 1000}, .Rate = 100});
    // B takes nothing from the wire until tick 50. Its own ring has plenty of room, so what backs
    // up is the stopped reader's doing.
    line.B().StopReading(line.Now(), 50);
    std::size_t written = 0;
    // At 100 bytes a tick, twenty ticks would be enough to carry all 1000 bytes. A ring that is
    // still full afterwards shows that none of them left.
    for (int tick = 0; tick < 20; ++tick) {
        while (Request(line.A(), 0x12).AX() > 0) {
            // Each byte holds its own index modulo 256, so the comparison at the end finds a lost,
            // repeated or misplaced byte and not just a wrong total.
            WriteAll(line.A(), Bytes{static_cast<std::uint8_t>(written++)});
        }
        line.AdvanceTicks(1);
    }
    EXPECT_EQ(Request(line.A(), 0x12).AX(), 0) << "the sender's ring is full";
    EXPECT_EQ(written, 1000u);
    EXPECT_EQ(line.B().InputCount(), 0u);

    line.AdvanceTicks(30); // reading again from tick 50
    EXPECT_EQ(line.B().InputCount(), 100u) << "100 a tick from tick 50";
    // The first tick of reading brought 100 bytes, and nine more bring the other 900, which
    // empties A's ring.
    line.AdvanceTicks(9);
    EXPECT_EQ(Request(line.A(), 0x12).AX(), 1000) << "flow resumed: the ring drained";
    Bytes got = ReadAll(line.B());
    ASSERT_EQ(got.size(), 1000u);
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], static_cast<std::uint8_t>(i)) << i;
}

TEST(MemoryLineFaults, AFullReceiveRingHoldsTheRestOnTheWireAndInTheSendersRing) {
    MemoryLine line({.B = {.ReceiveSize = 100}});
    WriteAll(line.A(), Repeat('f', 300));
    // There is no rate limit here, so only B's room for 100 bytes holds back the other 200.
    line.Pump();
    EXPECT_EQ(line.B().InputCount(), 100u);
    EXPECT_EQ(line.A().OutputCount(), 200u);
    // Taking 50 bytes makes room for 50 more: the next pump fills B's ring to 100 again and lowers
    // A's count from 200 to 150. The received transcript keeps the bytes already read, so it grows
    // to 150.
    for (int i = 0; i < 50; ++i)
        line.B().ReadByte();
    line.Pump();
    EXPECT_EQ(line.B().InputCount(), 100u);
    EXPECT_EQ(line.A().OutputCount(), 150u);
    EXPECT_EQ(line.B().Received(), Repeat('f', 150)) << "no byte is lost";
}

TEST(MemoryLineEvents, TheEventLogShowsWhoSentWhatAndWhen) {
    MemoryLine line({.Latency = 1, .KeepEventLog = true});
    WriteAll(line.A(), "C");
    line.Pump();
    line.AdvanceTicks(1);
    // Sent at tick 1 with a latency of 1, this byte would arrive at tick 2. The line is cut while
    // the clock still shows tick 1, so the log has no entry for A getting it.
    WriteAll(line.B(), Bytes{ACK});
    line.Pump();
    line.Cut();
    EXPECT_EQ(line.FormatEvents(), "tick      0: A sent 43  |C|\n"
                                   "tick      1: B got 43  |C|\n"
                                   "tick      1: B sent 06  |.|\n"
                                   "tick      1: line cut\n");
}

} // namespace
} // namespace tvx::test
