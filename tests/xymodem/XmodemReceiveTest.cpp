// The Xmodem receiver against scripted senders: start requests, replies, duplicates, order,
// EOT and CAN handling, noise, time-outs and the pace of collecting.
#include "xymodem/xmodem_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/lock_step.h"
#include "harness/memory_line.h"
#include "harness/scripted_peer.h"
#include "harness/temp_drive.h"
#include "platform/files/dos_files.h"
#include "port/serial_port.h"
#include "support/errors.h"
#include "support/timers.h"

namespace tvx::test {
namespace {

using namespace ascii;

// Drives the real receiver over an in-memory line and judges it by what it sends, the error it
// leaves, its log events and the file on disk. The receiver runs as one side of RunLockStep,
// usually against a ScriptedPeer that states what it sends and which reply it expects. Receiver()
// builds that side: it opens the port, steps the engine to its end and copies the results into a
// ReceiveOutcome, which the test reads once the run is over. The log hook is a plain function
// without a context, so events pass through this per-thread list.
thread_local std::vector<LogEvent> ReceiverLogs;

void RecordLog(TransferProtocol& /*protocol*/, LogEvent event) {
    ReceiverLogs.push_back(event);
}

// As the driver's handler does, so soft codes reach LastError in their base form.
void IgnoreError(SerialPort& /*port*/, ErrorCode& /*code*/) {}

bool RefuseEveryFile(TransferProtocol& /*protocol*/) {
    return false;
}

// CRC with polynomial 0x1021, start value 0 and the highest bit first. It is worked out here bit
// by bit so that the engine's own arithmetic is not used to judge itself.
std::uint16_t Crc16Xmodem(const Bytes& data) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : data) {
        // The byte enters at the top half. The casts back to 16 bits drop the bit that each shift
        // pushes out.
        crc = static_cast<std::uint16_t>(crc ^ (b << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Byte i is number * 37 + i * 11, modulo 256: block 1 starts 37, 48, 59 and block 2 starts 74, 85,
// 96. Because the contents depend on the number, a block written twice, left out or put in the
// wrong order shows up when files are compared.
Bytes Data(std::uint8_t number, std::size_t size = 128) {
    Bytes data;
    for (std::size_t i = 0; i < size; ++i)
        data.push_back(static_cast<std::uint8_t>(number * 37 + i * 11));
    return data;
}

// Builds a complete block: start byte, number, 255 minus the number, data, then the CRC with its
// high byte first. Block 1 begins SOH 01 FE and is 3 + 128 + 2 = 133 bytes long; with 1024 data
// bytes the start byte becomes STX and the length 1029.
Bytes CrcBlock(std::uint8_t number, std::size_t size = 128) {
    const Bytes data = Data(number, size);
    const std::uint16_t crc = Crc16Xmodem(data);
    return Bytes{size == 1024 ? STX : SOH, number, static_cast<std::uint8_t>(0xFF - number)} +
           data + Bytes{static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
}

// Same layout as CrcBlock, but the data is followed by a single byte holding its sum modulo 256,
// so the block has 132 bytes.
Bytes ChecksumBlock(std::uint8_t number) {
    const Bytes data = Data(number);
    std::uint8_t sum = 0;
    for (std::uint8_t b : data)
        sum = static_cast<std::uint8_t>(sum + b);
    return Bytes{SOH, number, static_cast<std::uint8_t>(0xFF - number)} + data + Bytes{sum};
}

Bytes Damaged(Bytes block) {
    // Index 10 is the eighth data byte, after the three header bytes. Number and complement stay
    // right, so only the block check can notice the change. The block is a by-value copy and the
    // caller's stays whole.
    block[10] ^= 0x40;
    return block;
}

const Bytes Cancel = Bytes{CAN, CAN, CAN, BS, BS, BS};
const std::vector<LogEvent> ReceivedOk = {LogReceiveStart, LogReceiveOk};
const std::vector<LogEvent> ReceiveFailed = {LogReceiveStart, LogReceiveFailed};

// What one run leaves behind. Error starts at 0xFFFF, so a side that stopped before filling it in
// cannot pass for a success.
struct ReceiveOutcome {
    ErrorCode Error = 0xFFFF;
    std::vector<LogEvent> Logs;
    // Counts the steps that began in the Collect state; the pace test needs it.
    std::size_t CollectSteps = 0;
    std::int32_t EndedAt = 0;
};

// Options for one receiver. An empty {} means acknowledging block by block, with no accept hook
// installed.
struct ReceiverSetup {
    bool Streaming = false;
    AcceptHookFunction Accept = nullptr;
};

class XmodemReceiveTest : public testing::Test {
  protected:
    // A missing file also comes back as empty bytes, because the failed stream yields nothing.
    // Where the difference matters, use Exists.
    Bytes Received(const std::string& name = "RECEIVED.BIN") const {
        std::ifstream in(Root + "/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return Bytes(text.str());
    }
    bool Exists(const std::string& name = "RECEIVED.BIN") const {
        return std::filesystem::exists(Root + "/" + name);
    }

    // Our receiver on the calling side's end, stepped by hand so that the collecting steps
    // can be counted.
    static Side Receiver(ReceiverSetup setup, ReceiveOutcome& out,
                         const char* name = "C:\\RECEIVED.BIN") {
        // The outcome is captured by reference and the name as a bare pointer, so both must
        // outlive the run. The tests ensure this by keeping the outcome in the scope that calls
        // RunLockStep and passing string literals as names.
        return [setup, &out, name] {
            SerialPort* port = SerialPort::Open(0, 8192, 8192);
            // A failed assertion leaves just this lambda, and the outcome then keeps its 0xFFFF.
            ASSERT_NE(port, nullptr) << LastError;
            port->InstallErrorHandler(IgnoreError);
            {
                // The inner scope ends the engine before the port it refers to is deleted.
                XmodemEngine engine(*port, false, setup.Streaming);
                engine.SetReceiveName(name);
                engine.SetLogHook(RecordLog);
                if (setup.Accept != nullptr)
                    engine.SetAcceptHook(setup.Accept);
                // The list outlives a run, and several tests run more than one transfer.
                ReceiverLogs.clear();
                engine.BeginReceive();
                StepResult result;
                do {
                    // Looked at before the step, since the step itself may leave the Collect
                    // state.
                    if (engine.CurrentReceiveState() == XmodemEngine::ReceiveState::Collect)
                        ++out.CollectSteps;
                    result = engine.ReceiveStep();
                    // Time passes here: with nothing to do the side waits up to a tick for the
                    // line, while other results lead straight to the next step.
                    if (result == StepWaiting)
                        port->WaitForLine(MillisecondsPerTick);
                } while (result != StepFinished);
                // Read while engine and port still exist, so their teardown cannot change the
                // value.
                out.Error = LastError;
                out.Logs = ReceiverLogs;
                out.EndedAt = CurrentTick();
            }
            delete port;
        };
    }

    // Must stay ahead of Root, which is initialised from it; members are built in the order of
    // declaration.
    test::TempDrive Drive{"tvx-xreceive"};
    std::string Root = Drive.Root();
};

TEST_F(XmodemReceiveTest, ASilentSenderGetsFourCsThenSixNaksThenTheReceiverGivesUp) {
    MemoryLine line;
    ReceiveOutcome out;
    LockStepResult result = RunLockStep(line, Receiver({}, out), [] {});
    ASSERT_TRUE(result) << result;
    EXPECT_EQ(line.A().Sent(), Bytes("CCCC") + Repeat(NAK, 6));
    EXPECT_EQ(out.Error, 2923) << "a receive whose retries ran out is no success";
    EXPECT_EQ(out.Logs, ReceiveFailed);
    // Four Cs and six NAKs are ten attempts of 182 ticks, 1820 together. The upper bound of 1840
    // grants each attempt two ticks of slack.
    EXPECT_GE(result.Ticks, 10 * 182);
    EXPECT_LE(result.Ticks, 10 * 184);
}

TEST_F(XmodemReceiveTest, AfterTheFallBackTheChecksumIsUsed) {
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    // Once four Cs have gone unanswered the receiver asks with NAK, and from then on a block must
    // end in a checksum byte instead of a CRC. The closing exchange is the same in both modes: the
    // first EOT is refused and the second accepted.
    peer.Expect(Bytes("CCCC") + Bytes(NAK))
        .Send(ChecksumBlock(1))
        .Expect(ACK)
        .Send(EOT)
        .Expect(NAK)
        .Send(EOT)
        .Expect(ACK);
    ReceiveOutcome out;
    ASSERT_TRUE(RunLockStep(line, Receiver({}, out), peer));
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(out.Error, 0);
    EXPECT_EQ(out.Logs, ReceivedOk);
    EXPECT_EQ(Received(), Data(1));
}

TEST_F(XmodemReceiveTest, TranscriptsOfTheReplies) {
    struct Case {
        const char* name;
        bool streaming;
        std::vector<std::pair<Bytes, Bytes>> exchange; // what the sender sends, the reply
        ErrorCode error;
        Bytes file;
    };
    // Rows that succeed without streaming close with EOT, NAK, EOT, ACK. Rows that fail still
    // expect the blocks accepted before the failure in the file. The hunted block is 60 + 1 + 30 +
    // 1 + 40 = 132 bytes, a 133-byte block without its start byte. The wrong complement is 0xFF
    // where block 1 needs 0xFE, one bit off, with data and CRC intact.
    const Case cases[] = {
        {.name = "a duplicate after a lost ACK is acknowledged and not written",
         .streaming = false,
         .exchange = {{CrcBlock(1), Bytes(ACK)},
                      {CrcBlock(1), Bytes(ACK)},
                      {CrcBlock(2), Bytes(ACK)},
                      {Bytes(EOT), Bytes(NAK)},
                      {Bytes(EOT), Bytes(ACK)}},
         .error = 0,
         .file = Data(1) + Data(2)},
        {.name = "a damaged block is refused and its resend taken",
         .streaming = false,
         .exchange = {{Damaged(CrcBlock(1)), Bytes(NAK)},
                      {CrcBlock(1), Bytes(ACK)},
                      {Bytes(EOT), Bytes(NAK)},
                      {Bytes(EOT), Bytes(ACK)}},
         .error = 0,
         .file = Data(1)},
        // Its start lost, a block's bytes are hunted through; EOTs among them are noise, and
        // answering each would give the sender two NAKs for one block.
        {.name = "EOTs in a block whose start was lost get one NAK",
         .streaming = false,
         .exchange = {{CrcBlock(1), Bytes(ACK)},
                      {Bytes(std::string(60, 'x')) + Bytes(EOT) + Bytes(std::string(30, 'x')) +
                           Bytes(EOT) + Bytes(std::string(40, 'x')),
                       Bytes(NAK)},
                      {CrcBlock(2), Bytes(ACK)},
                      {Bytes(EOT), Bytes(NAK)},
                      {Bytes(EOT), Bytes(ACK)}},
         .error = 0,
         .file = Data(1) + Data(2)},
        {.name = "noise before a block start is skipped",
         .streaming = false,
         .exchange = {{Bytes("noise") + CrcBlock(1), Bytes(ACK)},
                      {Bytes(EOT), Bytes(NAK)},
                      {Bytes(EOT), Bytes(ACK)}},
         .error = 0,
         .file = Data(1)},
        {.name = "two CANs and then a block do not cancel",
         .streaming = false,
         .exchange = {{Bytes{CAN, CAN} + CrcBlock(1), Bytes(ACK)},
                      {Bytes(EOT), Bytes(NAK)},
                      {Bytes(EOT), Bytes(ACK)}},
         .error = 0,
         .file = Data(1)},
        {.name = "block 3 when 2 is expected cancels",
         .streaming = false,
         .exchange = {{CrcBlock(1), Bytes(ACK)}, {CrcBlock(3), Cancel}},
         .error = 9904,
         .file = Data(1)},
        // A bit error in the block number is line noise like one in the data, not a lost
        // block: refused, and the resend taken.
        {.name = "a wrong complement is refused and the resend taken",
         .streaming = false,
         .exchange = {{Bytes{SOH, 1, 0xFF} + CrcBlock(1).Slice(3), Bytes(NAK)},
                      {CrcBlock(1), Bytes(ACK)},
                      {Bytes(EOT), Bytes(NAK)},
                      {Bytes(EOT), Bytes(ACK)}},
         .error = 0,
         .file = Data(1)},
        {.name = "three CANs cancel",
         .streaming = false,
         .exchange = {{CrcBlock(1), Bytes(ACK)}, {Bytes{CAN, CAN, CAN}, Cancel}},
         .error = 9902,
         .file = Data(1)},
        {.name = "streaming: no ACKs, and the first EOT is acknowledged",
         .streaming = true,
         .exchange = {{CrcBlock(1, 1024) + CrcBlock(2, 1024) + Bytes(EOT), Bytes(ACK)}},
         .error = 0,
         .file = Data(1, 1024) + Data(2, 1024)},
        {.name = "streaming: one damaged block cancels at once",
         .streaming = true,
         .exchange = {{CrcBlock(1, 1024) + Damaged(CrcBlock(2, 1024)), Cancel}},
         .error = 9915,
         .file = Data(1, 1024)},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The rows share one drive, so a file from the row before could otherwise be taken for
        // this row's result.
        std::filesystem::remove(Root + "/RECEIVED.BIN");
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        // The start request names the mode: G asks for streaming, C for CRC blocks with replies.
        peer.Expect(row.streaming ? 'G' : 'C');
        for (const auto& [send, reply] : row.exchange)
            peer.Send(send).Expect(reply);
        // Gives a surplus reply, such as a second NAK for one block, time to show up before the
        // run ends.
        peer.Silence(300);
        ReceiveOutcome out;
        LockStepResult result =
            RunLockStep(line, Receiver({.Streaming = row.streaming}, out), peer);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(out.Error, row.error);
        EXPECT_EQ(out.Logs, row.error == 0 ? ReceivedOk : ReceiveFailed);
        EXPECT_EQ(Received(), row.file);
    }
}

// A lost ACK: the sender sends the block again when its reply wait (91 ticks) is over. The
// receiver does not repeat its ACK at that same moment, which would answer the block twice;
// it repeats it only when the sender has had twice that time.
TEST_F(XmodemReceiveTest, ALostAckIsTheSendersToRecoverFirst) {
    for (bool senderRecovers : {true, false}) {
        SCOPED_TRACE(senderRecovers ? "the sender sends the block again" : "the sender is silent");
        std::filesystem::remove(Root + "/RECEIVED.BIN");
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        peer.Expect('C').Send(CrcBlock(1)).Expect(Bytes(ACK), "the ACK that is lost");
        if (senderRecovers) {
            // 150 ticks lie beyond the sender's wait of 91 but short of twice that, 182, so the
            // receiver must still be quiet when the duplicate arrives.
            peer.Silence(150).Send(CrcBlock(1)).Expect(Bytes(ACK), "the duplicate, answered once");
        } else {
            // Twice 91 is 182, which falls in the window from 170 to 200 ticks that these two
            // steps leave open.
            peer.Silence(170).ExpectWithin(30, Bytes(ACK), "the ACK repeated at last");
        }
        // Block 2 must still be the next one expected, however often block 1 was acknowledged.
        peer.Send(CrcBlock(2))
            .Expect(Bytes(ACK))
            .Send(Bytes(EOT))
            .Expect(Bytes(NAK))
            .Send(Bytes(EOT))
            .Expect(Bytes(ACK))
            .Silence(300);
        ReceiveOutcome out;
        LockStepResult result = RunLockStep(line, Receiver({}, out), peer);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(out.Error, 0);
        EXPECT_EQ(Received(), Data(1) + Data(2));
    }
}

TEST_F(XmodemReceiveTest, ASenderSilentAfterItsEotWasRefusedHasEnded) {
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    // The second EOT never comes. The receiver waits out the reply time, about 91 ticks, and then
    // treats the refused EOT as the real end: it sends ACK, keeps the file and reports success.
    peer.Expect('C')
        .Send(CrcBlock(1))
        .Expect(ACK)
        .Send(EOT)
        .Expect(NAK)
        .ExpectWithin(100, Bytes(ACK), "the end taken after the reply wait");
    peer.Silence(300);
    ReceiveOutcome out;
    ASSERT_TRUE(RunLockStep(line, Receiver({}, out), peer));
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(out.Error, 0);
    EXPECT_EQ(out.Logs, ReceivedOk);
    EXPECT_EQ(Received(), Data(1));
}

// A stray EOT or CAN between good blocks is forgotten at the next block start.
TEST_F(XmodemReceiveTest, StrayEotsAndCansDoNotOutliveTheNextBlock) {
    {
        SCOPED_TRACE("a stray EOT, then a pause of the sender");
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        // If the first EOT were still remembered after block 2, the pause would be taken for the
        // end of the file and block 3 would be lost. Instead the pause brings a repeated ACK, and
        // the later EOT is refused once like a first one.
        peer.Expect('C')
            .Send(CrcBlock(1))
            .Expect(ACK)
            .Send(EOT)
            .Expect(NAK)
            .Send(CrcBlock(2))
            .Expect(ACK)
            .Expect(ACK, "the reply repeated after the sender's pause")
            .Send(CrcBlock(3))
            .Expect(ACK)
            .Send(EOT)
            .Expect(NAK)
            .Send(EOT)
            .Expect(ACK);
        ReceiveOutcome out;
        ASSERT_TRUE(RunLockStep(line, Receiver({}, out), peer));
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(out.Error, 0);
        EXPECT_EQ(Received(), Data(1) + Data(2) + Data(3));
    }
    {
        SCOPED_TRACE("CANs scattered over the transfer");
        std::filesystem::remove(Root + "/RECEIVED.BIN");
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        peer.Expect('C');
        // Four CANs in total, more than the three that cancel, but never two in a row.
        for (std::uint8_t n = 1; n <= 4; ++n)
            peer.Send(Bytes(CAN) + CrcBlock(n)).Expect(ACK);
        peer.Send(EOT).Expect(NAK).Send(EOT).Expect(ACK);
        ReceiveOutcome out;
        ASSERT_TRUE(RunLockStep(line, Receiver({}, out), peer));
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(out.Error, 0);
        EXPECT_EQ(Received(), Data(1) + Data(2) + Data(3) + Data(4));
    }
}

// Noise that never stops does not keep the receiver waiting: its time-outs still count.
TEST_F(XmodemReceiveTest, ASteadyStreamOfNoiseEndsInATimeOut) {
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    // 600 rounds of 5 ticks keep the noise going for about 3000 ticks, well past the 1820 that ten
    // attempts need.
    for (int i = 0; i < 600; ++i)
        peer.Send(Bytes("xyz")).Wait(5);
    ReceiveOutcome out;
    LockStepResult result = RunLockStep(line, Receiver({}, out), peer);
    ASSERT_TRUE(result) << result;
    EXPECT_EQ(out.Error, 2923);
    EXPECT_LT(out.EndedAt, 2000) << "it gave up while the noise went on";
    EXPECT_EQ(out.Logs, ReceiveFailed);
    EXPECT_TRUE(Received().empty());
}

TEST_F(XmodemReceiveTest, TwoReceiversFacingEachOtherBothGiveUp) {
    MemoryLine line({.Rate = 211, .Latency = 1});
    ReceiveOutcome a, b;
    // Each side hears the other's start requests, which are neither blocks nor an end. The names
    // differ because both sides use the same drive.
    LockStepResult result =
        RunLockStep(line, Receiver({}, a, "C:\\A.BIN"), Receiver({}, b, "C:\\B.BIN"));
    ASSERT_TRUE(result) << result;
    EXPECT_EQ(a.Error, 2923);
    EXPECT_EQ(b.Error, 2923);
    // Allows twice the time that a lone receiver with a silent sender takes.
    EXPECT_LT(result.Ticks, 20 * 182);
}

TEST_F(XmodemReceiveTest, ARefusedFileIsCancelledAndLoggedAsSkipped) {
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    peer.Expect(Cancel).Silence(100);
    ReceiveOutcome out;
    ASSERT_TRUE(RunLockStep(line, Receiver({.Accept = RefuseEveryFile}, out), peer));
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(out.Error, 9919);
    // A refusal leaves an error code like a failure does, yet its log event is Skipped and not
    // Failed.
    EXPECT_EQ(out.Logs, (std::vector<LogEvent>{LogReceiveStart, LogReceiveSkipped}));
    EXPECT_FALSE(Exists());
}

TEST_F(XmodemReceiveTest, NoNameNoReceive) {
    MemoryLine line;
    ReceiveOutcome out;
    ASSERT_TRUE(RunLockStep(line, Receiver({}, out, ""), [] {}));
    // Stops before the protocol begins, so there is no start event and not one byte on the line.
    EXPECT_EQ(out.Error, 9917);
    EXPECT_TRUE(out.Logs.empty());
    EXPECT_TRUE(line.A().Sent().empty());
}

TEST_F(XmodemReceiveTest, AtMostNineCharactersAStep) {
    MemoryLine line; // the whole block arrives at once
    ScriptedPeer peer(line.B());
    peer.Expect('C')
        .Send(CrcBlock(1, 1024))
        .Expect(ACK)
        .Send(EOT)
        .Expect(NAK)
        .Send(EOT)
        .Expect(ACK);
    ReceiveOutcome out;
    ASSERT_TRUE(RunLockStep(line, Receiver({}, out), peer));
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(out.Error, 0);
    // The block has 1029 bytes. 114 steps of nine characters cover just 1026, so at least 115 are
    // needed even though the whole block is already waiting.
    EXPECT_GE(out.CollectSteps, 115u);
    EXPECT_EQ(Received(), Data(1, 1024));
}

// A streaming sender repeats nothing: a block whose rest never comes is a failure, not a gap.
TEST_F(XmodemReceiveTest, StreamingBlockCutShortCancels) {
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    // Block 2 stops after 500 of its 1029 bytes. The EOT sent after the cancel must stay
    // unanswered, or the sender could take the cut file for a complete one.
    peer.Expect('G')
        .Send(CrcBlock(1, 1024) + CrcBlock(2, 1024).Slice(0, 500))
        .Expect(Cancel)
        .Send(EOT)
        .Silence(200);
    ReceiveOutcome out;
    ASSERT_TRUE(RunLockStep(line, Receiver({.Streaming = true}, out), peer));
    EXPECT_TRUE(peer.Passed());
    // The code of a time-out, not the 9915 that a complete but damaged block gives.
    EXPECT_EQ(out.Error, 2923);
    EXPECT_EQ(out.Logs, ReceiveFailed);
}

} // namespace
} // namespace tvx::test
