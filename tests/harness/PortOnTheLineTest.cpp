// The real serial port on the in-memory line: what the protocol tests will stand on.
#include <gtest/gtest.h>

#include "harness/lock_step.h"
#include "harness/memory_line.h"
#include "harness/scripted_peer.h"
#include "port/serial_port.h"
#include "support/errors.h"
#include "support/timers.h"

namespace tvx::test {
namespace {

using namespace ascii;

// Our side: echoes through SerialPort until the carrier goes or two seconds pass quietly.
void EchoThroughSerialPort() {
    SerialPort* port = SerialPort::Open(0, 4096, 4096);
    ASSERT_NE(port, nullptr) << "LastError " << LastError;
    TickTimer idle;
    // The timer counts from the last echoed byte, because it is started again after each
    // WriteChar. A long exchange therefore cannot run it out while bytes keep coming.
    StartTimer(idle, 36);
    while (port->CarrierPresent() && !port->WaitEnded(idle)) {
        if (!port->CharWaiting()) {
            port->WaitForLine(MillisecondsPerTick);
            continue;
        }
        std::uint8_t c = 0;
        port->ReadChar(c);
        port->WriteChar(c);
        StartTimer(idle, 36);
    }
    delete port;
}

// Builds a frame of 1029 bytes: three header bytes, 1024 data bytes and a fixed trailer that is
// not computed from the data. For number 1 the header is 02 01 FE. Because 7 is odd, i * 7 cut to
// a byte passes through all 256 values before it repeats, so the echo must also carry XON and XOFF
// unchanged.
Bytes Block1K(std::uint8_t number) {
    Bytes data;
    for (int i = 0; i < 1024; ++i)
        data.push_back(static_cast<std::uint8_t>(i * 7));
    return Bytes{STX, number, static_cast<std::uint8_t>(0xFF - number)} + data + Hex("12 34");
}

TEST(PortOnTheLine, AScriptedPeerTalksToASerialPortEcho) {
    // 38400 bps: 3840 characters a second, 211 a tick.
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    peer.Send("rz\r")
        .ExpectWithin(3, "rz\r")
        .Send(Block1K(1), "block 1")
        .Expect(Block1K(1), "its echo")
        .CutLine();
    // The echo plays end A and the script end B. At 211 bytes a tick, the 1029-byte block takes
    // about five ticks in each direction.
    LockStepResult result = RunLockStep(line, EchoThroughSerialPort, peer);
    EXPECT_TRUE(result) << result;
    EXPECT_TRUE(line.A().Opened());
    EXPECT_EQ(line.A().Sent(), Bytes("rz\r") + Block1K(1));
    // An echo that ended on its idle timer would need 36 ticks or more, so a shorter run shows
    // that CutLine ended it.
    EXPECT_LT(result.Ticks, 36) << "the echo ended on the carrier";
}

TEST(PortOnTheLine, OpenWithLineLeavesItsSettingsOnTheEnd) {
    MemoryLine line;
    ScopedInt14Driver driver(line.A());
    SerialPort* port = SerialPort::OpenWithLine(0, 38400, 0, 8, 1, 4096, 4096, 0x0077);
    ASSERT_NE(port, nullptr) << "LastError " << LastError;
    port->SetDtr(true);
    port->SetRts(true);
    port->HandshakeEnable(3681, 409, 10);
    EXPECT_EQ(LastError, 0);

    // The line end holds codes, not the numbers given to OpenWithLine; the plain values are
    // checked through GetLineParams below.
    EXPECT_EQ(line.A().Format(), (MemoryLineEnd::LineFormat{0, 0, 3, 9}));
    EXPECT_TRUE(line.A().Dtr());
    EXPECT_TRUE(line.A().Rts());
    EXPECT_EQ(line.A().Flow().Active, FlowSettings::Handshake);
    EXPECT_EQ(line.A().Flow().HandshakeLines, 0x12);
    EXPECT_EQ(line.A().Flow().FullMark, 3681);
    EXPECT_EQ(line.A().Flow().ResumeMark, 409);

    // The start values of baud, dataBits and stopBits differ from the expected results, so a call
    // that left them untouched would fail the checks.
    std::uint32_t baud = 0;
    std::uint8_t parity = 9, dataBits = 0, stopBits = 0;
    port->GetLineParams(baud, parity, dataBits, stopBits, true);
    EXPECT_EQ(baud, 38400u);
    EXPECT_EQ(dataBits, 8);
    EXPECT_EQ(stopBits, 1);
    EXPECT_EQ(port->OutputFree(), 32768);
    EXPECT_EQ(port->OutputCount(), 0);
    delete port;
}

TEST(PortOnTheLine, AStoppedReaderFillsThePortsTransmitBuffer) {
    MemoryLine line({.A = {.TransmitSize = 1024}});
    line.B().StopReading(0, 36);
    ScopedInt14Driver driver(line.A());
    SerialPort* port = SerialPort::Open(0, 4096, 4096);
    ASSERT_NE(port, nullptr);

    Bytes data = Repeat('d', 1024);
    std::uint16_t count = 0;
    // The block is exactly as large as the transmit buffer, so it is accepted whole and leaves no
    // room while end B is not reading.
    port->WriteBlock(data.data(), 1024, count);
    EXPECT_EQ(count, 1024);
    line.AdvanceTicks(1);
    EXPECT_EQ(port->OutputFree(), 0);
    port->WriteChar('x');
    EXPECT_EQ(LastError, 12921);

    // 1 + 35 ticks reach tick 36, where end B reads again. The buffer then empties, and the
    // refused 'x' must not appear among the received bytes.
    line.AdvanceTicks(35);
    EXPECT_EQ(port->OutputFree(), 1024);
    EXPECT_EQ(line.B().Received(), data);
    delete port;
}

TEST(PortOnTheLine, DrainOutputTimesOutOnTheVirtualClock) {
    MemoryLine line;
    line.B().StopReading(0, 100);
    ScriptedPeer peer(line.B());
    Bytes drained;
    peer.Wait(100).Capture(100, drained);
    LineTick timedOutAt = 0, drainedAt = 0;
    ErrorCode firstDrain = 0;
    LockStepResult result = RunLockStep(
        line,
        [&] {
            SerialPort* port = SerialPort::Open(0, 4096, 4096);
            ASSERT_NE(port, nullptr);
            Bytes data = Repeat('q', 100);
            std::uint16_t count = 0;
            port->WriteBlock(data.data(), 100, count);
            // Expires at tick 19, not 18: a timer of n ticks is done at tick change n + 1. The
            // unsent bytes must survive the time-out, since the peer still captures all 100.
            port->DrainOutput(18);
            // Copied at once, because the second DrainOutput may change LastError.
            firstDrain = LastError;
            timedOutAt = line.Now();
            port->DrainOutput(1092);
            drainedAt = line.Now();
            delete port;
        },
        peer);
    EXPECT_TRUE(result) << result;
    EXPECT_EQ(firstDrain, 2923);
    EXPECT_EQ(timedOutAt, 19);
    EXPECT_EQ(drainedAt, 100);
    EXPECT_EQ(drained, Repeat('q', 100));
}

TEST(PortOnTheLine, ACutAndADamagedByteReachThePort) {
    MemoryLine line;
    line.FromB().LineErrors(1, 0x04);
    ScopedInt14Driver driver(line.A());
    SerialPort* port = SerialPort::Open(0, 4096, 4096);
    ASSERT_NE(port, nullptr);
    line.B().WriteByte('o');
    line.B().WriteByte('k');
    line.Pump();
    std::uint8_t c = 0;
    port->ReadChar(c);
    EXPECT_EQ(c, 'o');
    EXPECT_EQ(LastError, 0);
    // The error belongs to offset 1, counted from zero, so 'o' arrives without one. The damaged
    // byte is still delivered, and only LastError tells it apart.
    port->ReadChar(c);
    EXPECT_EQ(c, 'k');
    EXPECT_EQ(LastError, 12902) << "parity error";

    EXPECT_TRUE(port->CarrierPresent());
    line.Cut();
    EXPECT_FALSE(port->CarrierPresent());
    delete port;
}

} // namespace
} // namespace tvx::test
