// The Xmodem sender against scripted receivers: the exact bytes of blocks, start requests, EOT
// and cancels, the fall-back to 128-byte blocks and the failures it must report.
#include "xymodem/xmodem_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "harness/lock_step.h"
#include "harness/memory_line.h"
#include "harness/scripted_peer.h"
#include "harness/temp_drive.h"
#include "platform/files/dos_files.h"
#include "port/serial_port.h"
#include "support/errors.h"

namespace tvx::test {
namespace {

using namespace ascii;

// Runs the real sender on one end of an in-memory line and compares its bytes with blocks built
// independently here. A test writes SOURCE.BIN with MakeSource, scripts the receiver's requests
// and replies on the other end, and starts both through RunLockStep. Sender() hands the engine a
// one-name list, lets RunSend work through it and copies the engine's state into a SendOutcome
// before the engine goes away. The cases cover block formats, replies, cancelling, smaller blocks
// after rejections, and files that cannot be opened or read.
thread_local std::vector<LogEvent> SenderLogs;

void RecordLog(TransferProtocol& /*protocol*/, LogEvent event) {
    SenderLogs.push_back(event);
}

// As the driver's handler does, so soft codes reach LastError in their base form.
void IgnoreError(SerialPort& /*port*/, ErrorCode& /*code*/) {}

// Bit by bit, independent of the engine's table.
std::uint16_t Crc16Xmodem(const Bytes& data) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : data) {
        // Each byte is folded into the top half and then shifted out bit by bit; the casts keep
        // the value at 16 bits.
        crc = static_cast<std::uint16_t>(crc ^ (b << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// The i / 256 term shifts each run of 256 bytes by one: byte 0 is 3, byte 256 is 4. Without it the
// contents would repeat every 256 bytes, and a block read from the wrong place in the file could
// still match.
Bytes Pattern(std::size_t size) {
    Bytes data;
    for (std::size_t i = 0; i < size; ++i)
        data.push_back(static_cast<std::uint8_t>((i * 131 + i / 256 + 3) & 0xFF));
    return data;
}

// The block on the wire: `data` from `offset`, filled up to `size` with 0x1A.
Bytes Block(std::uint8_t number, const Bytes& data, std::size_t offset, std::size_t size,
            bool crc) {
    // Near the end of the file the slice is shorter than a block. In a file of 300 bytes the block
    // at offset 256 has 44 bytes of data and gets 84 of fill.
    Bytes body = data.Slice(offset, size);
    while (body.size() < size)
        body.push_back(SUB);
    Bytes block = Bytes{size == 1024 ? STX : SOH, number, static_cast<std::uint8_t>(0xFF - number)};
    block += body;
    // The check covers the data with its fill but not the three header bytes.
    if (crc) {
        const std::uint16_t value = Crc16Xmodem(body);
        block += Bytes{static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    } else {
        std::uint8_t sum = 0;
        for (std::uint8_t b : body)
            sum = static_cast<std::uint8_t>(sum + b);
        block += Bytes{sum};
    }
    return block;
}

// The sender's state at the end of a run. The starting values of Error and ProtocolKind match no
// expected result, so a side that stopped early cannot look like a success.
struct SendOutcome {
    ErrorCode Error = 0xFFFF;
    std::vector<LogEvent> Logs;
    std::uint8_t ProtocolKind = 0xFF;
    BlockCheck Check = NoCheck;
    // Taken from the engine afterwards, because a G from the receiver can switch streaming on
    // during the run.
    bool Streaming = false;
    std::uint16_t TotalErrors = 0;
};

class XmodemSendTest : public testing::Test {
  protected:
    void MakeSource(const Bytes& contents) const {
        // The stream is a temporary that closes at the end of this statement, so the contents are
        // written out before a sender opens the file. Opening also truncates, which lets the cases
        // of one test reuse the name.
        std::ofstream(Root + "/SOURCE.BIN", std::ios::binary)
            .write(reinterpret_cast<const char*>(contents.data()),
                   static_cast<std::streamsize>(contents.size()));
    }

    // Our sender on end A; `engine` is set while it runs, for peers that reach into it.
    Side Sender(bool use1K, bool streaming, SendOutcome& out) {
        // The outcome is captured by reference and filled in during the run, so it must outlive
        // RunLockStep.
        return [this, use1K, streaming, &out] {
            SerialPort* port = SerialPort::Open(0, 8192, 8192);
            ASSERT_NE(port, nullptr) << LastError;
            port->InstallErrorHandler(IgnoreError);
            {
                // Destroyed at the end of the inner scope, before the port it was built on is
                // deleted.
                XmodemEngine xmodem(*port, use1K, streaming);
                NameList list;
                CreateNameList(list, 100);
                AppendName(list, "C:\\SOURCE.BIN");
                // The engine is given the list's address, so the list must stay valid until
                // RunSend has returned.
                xmodem.SetNameList(&list);
                xmodem.SetNextFileHook(NextFromList);
                xmodem.SetLogHook(RecordLog);
                SenderLogs.clear();
                // Published just before the send and cleared after it, so a scripted action can
                // reach the live engine but never a destroyed one.
                engine = &xmodem;
                xmodem.RunSend();
                // The braces evaluate from left to right, so LastError is read first, ahead of the
                // getters and the cleanup below.
                out = {.Error = LastError,
                       .Logs = SenderLogs,
                       .ProtocolKind = xmodem.GetProtocolKind(),
                       .Check = xmodem.GetCheckKind(),
                       .Streaming = xmodem.Streaming,
                       .TotalErrors = xmodem.GetTotalErrors()};
                engine = nullptr;
                // Takes the same size, 100, that the list was created with.
                ReleaseNameList(list, 100);
            }
            delete port;
        };
    }

    test::TempDrive Drive{"tvx-xsend"};
    std::string Root = Drive.Root();
    XmodemEngine* engine = nullptr;
};

const std::vector<LogEvent> SentOk = {LogSendStart, LogSendOk};
const std::vector<LogEvent> SendFailed = {LogSendStart, LogSendFailed};

TEST(XmodemWireFormat, Crc16IsTheXmodemCrcHighByteFirst) {
    // 0x31C3 is the well-known check value of this CRC for the digits 1 to 9. It confirms the
    // helper that the other tests use to judge the engine.
    EXPECT_EQ(Crc16Xmodem(Bytes("123456789")), 0x31C3);
    MemoryLine line;
    // No RunLockStep is used here, so the test puts the driver in place itself before opening the
    // port.
    ScopedInt14Driver driver(line.A());
    SerialPort* port = SerialPort::Open(0, 4096, 4096);
    ASSERT_NE(port, nullptr);
    {
        XmodemEngine engine(*port, false, false);
        // Starts the sum at 0 like the helper above; the digits are then added one at a time.
        engine.CheckValue = 0;
        for (char c : std::string("123456789"))
            engine.CheckAdd(static_cast<std::uint8_t>(c));
        engine.CheckTransmit();
        // Both CRC bytes are queued for sending on this end, and nothing has come back to it.
        EXPECT_EQ(line.A().OutputCount(), 2u);
        EXPECT_EQ(line.A().ReadByte(), -1);
    }
    // Carries the queued bytes across to the other end, where the high byte must be read first.
    line.Pump();
    EXPECT_EQ(line.B().ReadByte(), 0x31);
    EXPECT_EQ(line.B().ReadByte(), 0xC3);
    delete port;
}

TEST_F(XmodemSendTest, EachStartRequestGetsItsBlockFormat) {
    struct Case {
        const char* name;
        bool use1K;
        std::uint8_t request;
        std::size_t blockSize;
        bool crc;
        BlockCheck check;
        std::uint8_t kind;
    };
    // The request decides the check, C for CRC and NAK for a checksum, while use1K decides the
    // block size. The reported kind is 2 for 1K with either check; for 128-byte blocks it is 0
    // with a checksum and 1 with a CRC.
    const Case cases[] = {
        {.name = "NAK: checksum, 128",
         .use1K = false,
         .request = NAK,
         .blockSize = 128,
         .crc = false,
         .check = Checksum,
         .kind = 0},
        {.name = "C: CRC-16, 128, shown as XmodemCRC",
         .use1K = false,
         .request = 'C',
         .blockSize = 128,
         .crc = true,
         .check = Crc16,
         .kind = 1},
        {.name = "C to 1K: CRC-16, 1024",
         .use1K = true,
         .request = 'C',
         .blockSize = 1024,
         .crc = true,
         .check = Crc16,
         .kind = 2},
        {.name = "NAK to 1K: checksum, 1024",
         .use1K = true,
         .request = NAK,
         .blockSize = 1024,
         .crc = false,
         .check = Checksum,
         .kind = 2},
    };
    // 1500 bytes fill neither size evenly: twelve blocks of 128 with 36 bytes of fill, or two of
    // 1024 with 548.
    const Bytes data = Pattern(1500);
    MakeSource(data);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        peer.Send(row.request);
        // Rounds up, so a partly filled last block is counted.
        const std::size_t blocks = (data.size() + row.blockSize - 1) / row.blockSize;
        for (std::size_t i = 0; i < blocks; ++i)
            peer.Expect(Block(static_cast<std::uint8_t>(i + 1), data, i * row.blockSize,
                              row.blockSize, row.crc),
                        "block " + std::to_string(i + 1))
                .Send(ACK);
        peer.Expect(EOT).Send(ACK).Silence(100);
        SendOutcome out;
        LockStepResult result = RunLockStep(line, Sender(row.use1K, false, out), peer);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(out.Error, 0);
        EXPECT_EQ(out.Logs, SentOk);
        EXPECT_EQ(out.Check, row.check);
        EXPECT_EQ(out.ProtocolKind, row.kind);
    }
}

TEST_F(XmodemSendTest, GToANonStreamingSenderStreamsWithoutWaitingForAcks) {
    const Bytes data = Pattern(300);
    MakeSource(data);
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    // The peer sends no ACK until it has seen the three blocks and the EOT. A sender that waited
    // for a reply after block 1 would miss the limit of 20 ticks.
    peer.Send('G')
        .ExpectWithin(20, Block(1, data, 0, 128, true) + Block(2, data, 128, 128, true) +
                              Block(3, data, 256, 128, true) + Bytes(EOT))
        .Send(ACK);
    SendOutcome out;
    LockStepResult result = RunLockStep(line, Sender(false, false, out), peer);
    ASSERT_TRUE(result) << result;
    EXPECT_EQ(out.Error, 0);
    // The engine was built without streaming, so this can only have come from the G.
    EXPECT_TRUE(out.Streaming);
    EXPECT_EQ(out.Logs, SentOk);
}

TEST_F(XmodemSendTest, ShortFilesAndTheEndOfFileOnABlockBoundary) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t blocks;
    };
    // The end of the file must be noticed without sending a block that is nothing but fill: 256
    // bytes give two blocks and then EOT, and an empty file goes straight from the request to EOT.
    const Case cases[] = {
        {.name = "0 bytes: EOT at once", .size = 0, .blocks = 0},
        {.name = "exactly 256 bytes: two blocks", .size = 256, .blocks = 2},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const Bytes data = Pattern(row.size);
        MakeSource(data);
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        peer.Send('C');
        for (std::size_t i = 0; i < row.blocks; ++i)
            peer.Expect(Block(static_cast<std::uint8_t>(i + 1), data, i * 128, 128, true))
                .Send(ACK);
        peer.Expect(EOT).Send(ACK).Silence(50);
        SendOutcome out;
        LockStepResult result = RunLockStep(line, Sender(false, false, out), peer);
        ASSERT_TRUE(result) << result;
        EXPECT_EQ(out.Error, 0);
        EXPECT_EQ(out.Logs, SentOk);
    }
}

TEST_F(XmodemSendTest, RepliesToEot) {
    struct Case {
        const char* name;
        std::vector<Bytes> replies; // one per EOT; silence where empty
        ErrorCode error;
        std::uint16_t errors;
    };
    // The first two NAKs cost nothing and each later one counts as an error, so eight NAKs make
    // six errors, the limit. A time-out counts from the first one on, so six silences are enough.
    const Case cases[] = {
        {.name = "two NAKs are free, the ACK ends well",
         .replies = {Bytes(NAK), Bytes(NAK), Bytes(ACK)},
         .error = 0,
         .errors = 0},
        {.name = "eight NAKs are too many",
         .replies = {Bytes(NAK), Bytes(NAK), Bytes(NAK), Bytes(NAK), Bytes(NAK), Bytes(NAK),
                     Bytes(NAK), Bytes(NAK)},
         .error = 9920,
         .errors = 6},
        {.name = "a silent receiver costs an error per time-out",
         .replies = {Bytes(), Bytes(), Bytes(), Bytes(), Bytes(), Bytes()},
         .error = 9920,
         .errors = 6},
        {.name = "CAN ends it as cancelled", .replies = {Bytes(CAN)}, .error = 9902, .errors = 0},
    };
    // 100 bytes fit into one block, which brings the script to the EOT after a single ACK.
    const Bytes data = Pattern(100);
    MakeSource(data);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        peer.Send('C').Expect(Block(1, data, 0, 128, true)).Send(ACK);
        for (const Bytes& reply : row.replies) {
            peer.Expect(EOT);
            // For an empty reply nothing is sent, and the next EOT then has to come from the
            // sender's time-out.
            if (!reply.empty())
                peer.Send(reply);
        }
        // Reaching the limit is followed by one more EOT, so these two rows see one EOT more than
        // they have replies.
        if (row.error == 9920)
            peer.Expect(EOT, "the last EOT, after which the sender gives up");
        peer.Silence(200);
        SendOutcome out;
        LockStepResult result = RunLockStep(line, Sender(false, false, out), peer);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(out.Error, row.error);
        EXPECT_EQ(out.TotalErrors, row.errors);
        EXPECT_EQ(out.Logs, row.error == 0 ? SentOk : SendFailed);
    }
}

TEST_F(XmodemSendTest, OneCanIsNoiseTwoInARowCancel) {
    const Bytes data = Pattern(200);
    MakeSource(data);
    {
        SCOPED_TRACE("CAN, then ACK");
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        // The ACK behind the single CAN still counts for block 1, so block 2 follows without a
        // resend.
        peer.Send('C')
            .Expect(Block(1, data, 0, 128, true))
            .Send(Bytes{CAN, ACK})
            .Expect(Block(2, data, 128, 128, true))
            .Send(ACK)
            .Expect(EOT)
            .Send(ACK);
        SendOutcome out;
        ASSERT_TRUE(RunLockStep(line, Sender(false, false, out), peer));
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(out.Error, 0);
    }
    {
        SCOPED_TRACE("CAN CAN");
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        // After the second CAN the sender must fall silent: no block, no EOT and no cancel
        // sequence of its own.
        peer.Send('C').Expect(Block(1, data, 0, 128, true)).Send(Bytes{CAN, CAN}).Silence(200);
        SendOutcome out;
        ASSERT_TRUE(RunLockStep(line, Sender(false, false, out), peer));
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(out.Error, 9902);
        EXPECT_EQ(out.Logs, SendFailed);
    }
}

// Six rejections of a 1024-byte block: the same place goes again as 128-byte blocks, and the
// end of the file is decided for the smaller block, so nothing of a short last block is lost.
TEST_F(XmodemSendTest, FallingBackTo128BytesKeepsTheWholeFile) {
    struct Case {
        const char* name;
        std::size_t size;
    };
    const Case cases[] = {
        {.name = "600 bytes: the only block is the last", .size = 600},
        {.name = "2000 bytes: the first of two", .size = 2000},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const Bytes data = Pattern(row.size);
        MakeSource(data);
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        peer.Send('C');
        // The sixth rejection is the one that changes the block size.
        for (int i = 0; i < 6; ++i)
            peer.Expect(Block(1, data, 0, 1024, true), "1K block 1, try " + std::to_string(i + 1))
                .Send(NAK);
        // Numbering restarts at 1 and reading at offset 0. 600 bytes need five blocks with 40
        // bytes of fill, 2000 bytes need sixteen with 48. In the first case the rejected 1K block
        // already held the whole file; if it still counted as the last one, the transfer would
        // stop after 128 bytes.
        const std::size_t blocks = (row.size + 127) / 128;
        for (std::size_t i = 0; i < blocks; ++i)
            peer.Expect(Block(static_cast<std::uint8_t>(i + 1), data, i * 128, 128, true),
                        "128-byte block " + std::to_string(i + 1))
                .Send(ACK);
        peer.Expect(EOT).Send(ACK);
        SendOutcome out;
        LockStepResult result = RunLockStep(line, Sender(true, false, out), peer);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(out.Error, 0);
        EXPECT_EQ(out.Logs, SentOk);
    }
}

// A 1024-byte block that met a stray reply may be in the receiver's hands: a 128-byte block of
// the same number would pass for a repeat there and the next one would land at the wrong
// place, so the sender gives up instead of falling back.
TEST_F(XmodemSendTest, NoFallBackOnceAReplyWasUnclear) {
    const Bytes data = Pattern(2000);
    MakeSource(data);
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    peer.Send('C')
        .Expect(Block(1, data, 0, 1024, true), "1K block 1")
        .Send(Bytes{0x55}); // noise where the ACK should be
    // Five NAKs and the noise byte make six failed tries, the same count that leads to smaller
    // blocks when the replies are clear NAKs.
    for (int i = 0; i < 5; ++i)
        peer.Expect(Block(1, data, 0, 1024, true), "1K block 1 again").Send(NAK);
    peer.Expect(Bytes{CAN, CAN, CAN, BS, BS, BS}, "the cancel sequence").Silence(100);
    SendOutcome out;
    LockStepResult result = RunLockStep(line, Sender(true, false, out), peer);
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(result.Notes.empty()) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(out.Error, 9920);
    EXPECT_EQ(out.Logs, SendFailed);
}

TEST_F(XmodemSendTest, RejectionsOf128ByteBlocksEndWithTooManyErrors) {
    const Bytes data = Pattern(100);
    MakeSource(data);
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    peer.Send('C');
    // The limit is again six, but a 128-byte block has no smaller size to change to, so the sender
    // cancels.
    for (int i = 0; i < 6; ++i)
        peer.Expect(Block(1, data, 0, 128, true)).Send(NAK);
    peer.Expect(Bytes{CAN, CAN, CAN, BS, BS, BS}, "the cancel sequence").Silence(100);
    SendOutcome out;
    ASSERT_TRUE(RunLockStep(line, Sender(false, false, out), peer));
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(out.Error, 9920);
    EXPECT_EQ(out.Logs, SendFailed);
}

// A disk that fails while the file is being read is a failed send, never an early end.
TEST_F(XmodemSendTest, ADiskReadErrorCancelsInsteadOfEndingTheFile) {
    // Longer than 8192 bytes, so that a second read is needed: 64 blocks of 128 use up the first
    // one and 808 bytes remain.
    const Bytes data = Pattern(9000);
    MakeSource(data);
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    peer.Send('C');
    // The first 8192 bytes come from the first read of the disk; the next read fails.
    for (std::size_t i = 0; i < 64; ++i)
        peer.Expect(Block(static_cast<std::uint8_t>(i + 1), data, i * 128, 128, true)).Send(ACK);
    peer.Do(
        [this] {
            const int writeOnly = ::open("/dev/null", O_WRONLY);
            ASSERT_GE(writeOnly, 0);
            // dup2 puts the write-only descriptor under the number that the engine already holds.
            // The engine keeps what looks like its open file, but its next read fails with an
            // error instead of reporting the end.
            ASSERT_GE(::dup2(writeOnly, engine->DataFile), 0);
            ::close(writeOnly);
        },
        "the file's descriptor stops reading");
    peer.Expect(Bytes{CAN, CAN, CAN, BS, BS, BS}, "the cancel sequence").Silence(100);
    SendOutcome out;
    LockStepResult result = RunLockStep(line, Sender(false, false, out), peer);
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    // The exact code is left open; only success and 9908 are ruled out.
    EXPECT_NE(out.Error, 0);
    EXPECT_NE(out.Error, 9908);
    EXPECT_EQ(out.Logs, SendFailed);
    // The cancel sequence ends in BS, so an EOT sent after it would be the last byte instead.
    EXPECT_EQ(line.A().Sent().Slice(line.A().Sent().size() - 1), Bytes(BS))
        << "no EOT after the failure";
}

// A file that cannot be opened is logged as failed, and the receiver waiting for it is told
// with the cancel sequence instead of waiting out its own time-outs.
TEST_F(XmodemSendTest, AMissingFileCancelsTheReceiver) {
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    // The peer sends no start request, so the cancel must come without one. The test never calls
    // MakeSource, which leaves the listed name without a file.
    peer.Expect(Bytes{CAN, CAN, CAN, BS, BS, BS}, "the cancel sequence").Discard().Silence(100);
    SendOutcome out;
    LockStepResult result = RunLockStep(line, Sender(false, false, out), peer);
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(out.Error, FileNotFound);
    EXPECT_EQ(out.Logs, SendFailed);
}

TEST_F(XmodemSendTest, StartRequests) {
    MakeSource(Pattern(10));
    {
        SCOPED_TRACE("a CAN before the start");
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        // Before the first block a single CAN is enough, and it gives 9901; during the transfer it
        // takes two, and the code is 9902.
        peer.Send(CAN).Silence(100);
        SendOutcome out;
        ASSERT_TRUE(RunLockStep(line, Sender(false, false, out), peer));
        EXPECT_EQ(out.Error, 9901);
        EXPECT_EQ(out.Logs, SendFailed);
    }
    {
        SCOPED_TRACE("no receiver: ten attempts of 182 ticks");
        MemoryLine line({.Rate = 211, .Latency = 1});
        SendOutcome out;
        LockStepResult result = RunLockStep(line, Sender(false, false, out), [] {});
        ASSERT_TRUE(result) << result;
        EXPECT_EQ(out.Error, 2923);
        EXPECT_EQ(out.Logs, SendFailed);
        // Ten waits of 182 ticks make 1820, and the upper bound leaves room for less than one more
        // wait.
        EXPECT_GE(result.Ticks, 10 * 182);
        EXPECT_LE(result.Ticks, 11 * 182);
        // A sender that was never asked for anything stays silent, even when it gives up: no
        // cancel sequence is sent.
        EXPECT_TRUE(line.A().Sent().empty());
    }
}

} // namespace
} // namespace tvx::test
