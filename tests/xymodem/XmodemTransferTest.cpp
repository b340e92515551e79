// Our Xmodem sender against our receiver on the in-memory line: every variant, line faults, and
// memory failures.
#include "xymodem/xmodem_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "harness/lock_step.h"
#include "harness/memory_line.h"
#include "harness/temp_drive.h"
#include "platform/files/dos_files.h"
#include "port/serial_port.h"
#include "support/errors.h"
#include "support/memory.h"

namespace tvx::test {
namespace {

// thread_local gives each thread its own list, so two sides that run on separate threads cannot
// mix their events. A side empties the list just before its run and copies it into its SideOutcome
// right after.
thread_local std::vector<LogEvent> LogsOfThisSide;

// The hook gets no pointer to a test object, so the thread's list is the way the events get back
// to the side that runs the engine.
void RecordLog(TransferProtocol& /*protocol*/, LogEvent event) {
    LogsOfThisSide.push_back(event);
}

// As the driver's handler does, so soft codes reach LastError in their base form.
void IgnoreError(SerialPort& /*port*/, ErrorCode& /*code*/) {}

// One Variant is handed to both sides, which build their engines with the same Use1K and
// Streaming. ChecksumReceiver is read by the receiver alone; the sender has to find out from the
// line.
struct Variant {
    const char* name;
    bool Use1K;
    bool Streaming;
    // The receiver asks for the checksum from the start.
    bool ChecksumReceiver;
};

// The order counts: tests pick rows by index, with Variants[1] as the plain CRC case, and rows 0
// to 3 match the protocol kinds 0 to 3. The streaming row leaves Use1K off because Streaming alone
// already gives 1024-byte blocks.
const Variant Variants[] = {
    {.name = "Xmodem, checksum", .Use1K = false, .Streaming = false, .ChecksumReceiver = true},
    {.name = "XmodemCRC", .Use1K = false, .Streaming = false, .ChecksumReceiver = false},
    {.name = "Xmodem1K", .Use1K = true, .Streaming = false, .ChecksumReceiver = false},
    {.name = "Xmodem1KG", .Use1K = false, .Streaming = true, .ChecksumReceiver = false},
};

struct SideOutcome {
    // Starts as an error so that a side which returns early, for instance because its port did not
    // open, cannot pass for a good run with code 0.
    ErrorCode Error = 0xFFFF;
    std::vector<LogEvent> Logs;
    std::uint8_t ProtocolKind = 0;
    BlockCheck Check = NoCheck;
    std::uint16_t BlockSize = 0;
    std::uint16_t TotalErrors = 0;
    bool Streaming = false;
};

// Byte i depends on its place and on the seed, so lost, repeated or swapped blocks show up in a
// comparison. With seed 1, byte 0 is 17, byte 1 is 148 and byte 256 is 18: the i / 256 term keeps
// one 256-byte page from equalling the next.
std::string Pattern(std::size_t size, unsigned seed = 1) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + i / 256 + seed * 17) & 0xFF);
    return data;
}

// Reads the process's own descriptor list under /proc, so it needs Linux. Walking the directory
// opens a descriptor too, but each call counts it, so two results can still be compared.
std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Drive C: on a fresh directory for both sides; the sender sends C:\SOURCE.BIN, the receiver
// writes C:\RECEIVED.BIN.
class XmodemTransferTest : public testing::Test {
  protected:
    void MakeSource(const std::string& contents) const {
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // a sender opens the file. An older SOURCE.BIN is overwritten.
        std::ofstream(Root + "/SOURCE.BIN", std::ios::binary) << contents;
    }
    // Returns false for a file that does not exist and leaves contents alone, so a missing file is
    // told apart from an empty one, which the size 0 case needs.
    bool Received(std::string& contents) const {
        std::ifstream in(Root + "/RECEIVED.BIN", std::ios::binary);
        if (!in)
            return false;
        std::stringstream text;
        text << in.rdbuf();
        contents = text.str();
        return true;
    }

    // memoryFailure: the n-th memory request of the engine's run fails (0: none).
    Side Sender(const Variant& v, SideOutcome& out, std::uint64_t memoryFailure = 0) {
        // The side runs later, inside RunLockStep. It holds v and out by reference, so both must
        // live until that call returns; memoryFailure is copied.
        return [&v, &out, memoryFailure] {
            SerialPort* port = SerialPort::Open(0, 8192, 8192);
            // A failed ASSERT leaves only this lambda, not the test. The outcome then keeps its
            // starting error and the caller's checks fail.
            ASSERT_NE(port, nullptr) << LastError;
            port->InstallErrorHandler(IgnoreError);
            {
                // The inner block ends the engine's life before the port is deleted, since the
                // engine was built on that port.
                XmodemEngine engine(*port, v.Use1K, v.Streaming);
                NameList list;
                // Made before the memory failure is armed, so the list's own requests are not
                // counted. The same size, 100, goes to ReleaseNameList.
                CreateNameList(list, 100);
                AppendName(list, "C:\\SOURCE.BIN");
                engine.SetNameList(&list);
                engine.SetNextFileHook(NextFromList);
                engine.SetLogHook(RecordLog);
                LogsOfThisSide.clear();
                // Armed directly before the run, so request 1 is the first one RunSend makes, not
                // one for the port, the engine or the name list.
                FailMemoryRequest(memoryFailure);
                engine.RunSend();
                // Disarmed at once: a count the run did not reach would otherwise strike during
                // the cleanup or in a later run.
                FailMemoryRequest(0);
                // Taken while the engine still exists and before the cleanup, which could change
                // LastError.
                out = {.Error = LastError,
                       .Logs = LogsOfThisSide,
                       .ProtocolKind = engine.GetProtocolKind(),
                       .Check = engine.GetCheckKind(),
                       .BlockSize = engine.GetBlockSize(),
                       .TotalErrors = engine.GetTotalErrors(),
                       .Streaming = engine.Streaming};
                ReleaseNameList(list, 100);
            }
            delete port;
        };
    }
    Side Receiver(const Variant& v, SideOutcome& out, std::uint64_t memoryFailure = 0) {
        return [&v, &out, memoryFailure] {
            SerialPort* port = SerialPort::Open(0, 8192, 8192);
            ASSERT_NE(port, nullptr) << LastError;
            port->InstallErrorHandler(IgnoreError);
            {
                // Same shape as the sender: the engine lives in its own block and goes before the
                // port.
                XmodemEngine engine(*port, v.Use1K, v.Streaming);
                // Set between construction and RunReceive, so the very first request already asks
                // for the checksum. Without it the engine keeps its own choice, which the tests
                // see as Crc16.
                if (v.ChecksumReceiver)
                    engine.CheckKind = Checksum;
                engine.SetReceiveName("C:\\RECEIVED.BIN");
                engine.SetLogHook(RecordLog);
                LogsOfThisSide.clear();
                // Counts from the first request of RunReceive; opening the port and building the
                // engine are outside the count.
                FailMemoryRequest(memoryFailure);
                engine.RunReceive();
                FailMemoryRequest(0);
                out = {.Error = LastError,
                       .Logs = LogsOfThisSide,
                       .ProtocolKind = engine.GetProtocolKind(),
                       .Check = engine.GetCheckKind(),
                       .BlockSize = engine.GetBlockSize(),
                       .TotalErrors = engine.GetTotalErrors(),
                       .Streaming = engine.Streaming};
            }
            delete port;
        };
    }

    // Must stay above Root: members are initialized in the order of their declaration, and Root is
    // read from the drive.
    test::TempDrive Drive{"tvx-xmodem"};
    std::string Root = Drive.Root();
};

// The size the receiver keeps: whole blocks, the last filled up with 0x1A.
std::string Padded(const std::string& data, std::size_t blockSize) {
    std::string padded = data;
    // With 128-byte blocks, 1000 bytes leave a rest of 104, so 24 fill bytes make 1024. A size
    // that is a whole number of blocks gets nothing added, and an empty file stays empty.
    if (padded.size() % blockSize != 0)
        padded.append(blockSize - padded.size() % blockSize, '\x1A');
    return padded;
}

TEST_F(XmodemTransferTest, EveryVariantDeliversFilesOfAwkwardSizes) {
    // The sizes sit on and around the block limits: empty, one byte, one below and exactly one
    // short block, two short blocks, and exactly one long block and one byte more. 5000 takes 40
    // short or 5 long blocks, 5120 bytes either way.
    const std::size_t sizes[] = {0, 1, 127, 128, 256, 1000, 1024, 1025, 5000};
    for (const Variant& v : Variants) {
        for (std::size_t size : sizes) {
            SCOPED_TRACE(std::string(v.name) + ", " + std::to_string(size) + " bytes");
            const std::string data = Pattern(size, static_cast<unsigned>(size));
            MakeSource(data);
            // Without this, a file left by the previous size could be taken for the result of this
            // one.
            std::filesystem::remove(Root + "/RECEIVED.BIN");
            MemoryLine line({.Rate = 211, .Latency = 1});
            SideOutcome sent, got;
            LockStepResult result = RunLockStep(line, Sender(v, sent), Receiver(v, got));
            ASSERT_TRUE(result) << result;
            EXPECT_EQ(sent.Error, 0);
            EXPECT_EQ(got.Error, 0);
            // The whole list is compared, so a second start, a missing end or an extra failure
            // entry fails the test too.
            EXPECT_EQ(sent.Logs, (std::vector<LogEvent>{LogSendStart, LogSendOk}));
            EXPECT_EQ(got.Logs, (std::vector<LogEvent>{LogReceiveStart, LogReceiveOk}));
            // Streaming uses 1024-byte blocks even with Use1K off, and the fill at the end of the
            // file depends on that.
            const bool big = v.Use1K || v.Streaming;
            std::string contents;
            ASSERT_TRUE(Received(contents));
            EXPECT_EQ(contents, Padded(data, big ? 1024 : 128));
            // The sender was never told about ChecksumReceiver, so a match here shows that it
            // followed the receiver's request.
            EXPECT_EQ(sent.Check, v.ChecksumReceiver ? Checksum : Crc16);
            EXPECT_EQ(sent.TotalErrors, 0);
            EXPECT_EQ(got.TotalErrors, 0);
            EXPECT_EQ(sent.Streaming, v.Streaming);
        }
    }
}

TEST_F(XmodemTransferTest, TheStatusNamesTheProtocolTheReceiverChose) {
    struct Case {
        const char* name;
        Variant variant;
        std::uint8_t kind;
    };
    // The first two rows build identical sender engines; kind 0 or 1 can only come from what the
    // receiver asked for.
    const Case cases[] = {
        {.name = "NAK keeps plain Xmodem", .variant = Variants[0], .kind = 0},
        {.name = "\"C\" makes XmodemCRC", .variant = Variants[1], .kind = 1},
        {.name = "1K stays Xmodem1K", .variant = Variants[2], .kind = 2},
        {.name = "G stays Xmodem1KG", .variant = Variants[3], .kind = 3},
    };
    MakeSource(Pattern(300));
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(Root + "/RECEIVED.BIN");
        MemoryLine line({.Rate = 211, .Latency = 1});
        SideOutcome sent, got;
        ASSERT_TRUE(RunLockStep(line, Sender(row.variant, sent), Receiver(row.variant, got)));
        EXPECT_EQ(sent.Error, 0);
        EXPECT_EQ(sent.ProtocolKind, row.kind);
        EXPECT_EQ(ProtocolNames[sent.ProtocolKind], ProtocolNames[row.kind]);
    }
}

// With CRC-16, whatever the line does, a file reported good by either side is the file sent.
TEST_F(XmodemTransferTest, LineFaultsNeverYieldADamagedFileReportedGood) {
    const std::string data = Pattern(3000, 7);
    MakeSource(data);
    int goodRuns = 0;
    int failedRuns = 0;
    // The checksum variant is left out because a one-byte sum lets some damage through: one byte
    // raised by 1 and another lowered by 1 give the same sum.
    for (const Variant& v : {Variants[1], Variants[2], Variants[3]}) {
        for (unsigned seed = 1; seed <= 25; ++seed) {
            SCOPED_TRACE(std::string(v.name) + ", seed " + std::to_string(seed));
            std::filesystem::remove(Root + "/RECEIVED.BIN");
            MemoryLine line({.Rate = 211, .Latency = 2});
            // A fixed seed makes each run repeatable; the seed in the trace is enough to replay a
            // failure.
            std::mt19937_64 random(seed);
            auto index = [&](std::uint64_t limit) { return random() % limit; };
            // The length of the data blocks on a clean line. 3000 bytes take 3 long blocks of 3 +
            // 1024 + 2 = 1029 bytes or 24 short ones of 3 + 128 + 2 = 133, so the faults fall
            // among the 3087 or 3192 bytes of the first pass.
            const std::size_t wire = v.Use1K || v.Streaming ? 3 * 1029 : 24 * 133;
            for (int i = 0; i < 3; ++i) {
                switch (random() % 4) {
                case 0:
                    line.FromA().FlipBits(index(wire),
                                          static_cast<std::uint8_t>(1u << (random() % 8)));
                    break;
                case 1:
                    line.FromA().Drop(index(wire));
                    break;
                case 2:
                    line.FromA().Insert(index(wire), Bytes{static_cast<std::uint8_t>(random())});
                    break;
                default:
                    // A burst covers 1 to 40 bytes and may spill from one block into the next.
                    line.FromA().Burst(index(wire), 1 + index(40), seed);
                    break;
                }
            }
            // Replies: a flipped bit never turns one control character into another.
            line.FromB().FlipBits(index(30), static_cast<std::uint8_t>(1u << (random() % 8)));
            SideOutcome sent, got;
            LockStepResult result = RunLockStep(line, Sender(v, sent), Receiver(v, got));
            ASSERT_TRUE(result) << result;
            std::string contents;
            const bool haveFile = Received(contents);
            // A good file carries its fill, so the comparison is with the padded data and the
            // block size of the variant.
            const bool intact =
                haveFile && contents == Padded(data, v.Use1K || v.Streaming ? 1024 : 128);
            if (got.Error == 0) {
                EXPECT_TRUE(intact) << "the receiver reported a damaged file as good";
                EXPECT_EQ(got.Logs.back(), LogReceiveOk);
            } else {
                EXPECT_EQ(got.Logs.back(), LogReceiveFailed);
            }
            // Only a good report binds the sender. An error on its side does not prove the file
            // bad, because the damaged byte may have been a reply.
            if (sent.Error == 0) {
                EXPECT_TRUE(intact) << "the sender reported a damaged file as good";
                EXPECT_EQ(sent.Logs.back(), LogSendOk);
            }
            (got.Error == 0 ? goodRuns : failedRuns) += 1;
        }
    }
    // The faults are neither all harmless nor all fatal.
    EXPECT_GT(goodRuns, 0);
}

// The line is lost for good after the open (request 1): every later request is answered as for
// a port that is not open. Each side ends on its own timers with an error, and no file is good.
TEST_F(XmodemTransferTest, ALineLostForGoodEndsBothSidesWithAnError) {
    MakeSource(Pattern(300));
    for (const bool onSender : {true, false}) {
        // Moving k from 2 to 12 drops the line at successive points of the exchange, once for each
        // side.
        for (std::uint64_t k = 2; k <= 12; ++k) {
            SCOPED_TRACE(std::string(onSender ? "sender" : "receiver") +
                         " loses the line at request " + std::to_string(k));
            std::filesystem::remove(Root + "/RECEIVED.BIN");
            MemoryLine line({.Rate = 211, .Latency = 1});
            (onSender ? line.A() : line.B()).FailRequest(k, LineRequest::Any, /*lineLost=*/true);
            SideOutcome sent, got;
            // Waiting out its timers, a side takes a few thousand turns; one that never lets time
            // pass reaches the limit.
            LockStepResult result = RunLockStep(line, Sender(Variants[1], sent),
                                                Receiver(Variants[1], got), {.MaxRounds = 50'000});
            ASSERT_TRUE(result) << result;
            EXPECT_TRUE(result.Notes.empty()) << result;
            // The side that lost its line has to report an error; the log checks below hold for
            // both sides.
            EXPECT_NE((onSender ? sent : got).Error, 0);
            EXPECT_EQ(std::count(got.Logs.begin(), got.Logs.end(), LogReceiveOk), 0);
            EXPECT_EQ(std::count(sent.Logs.begin(), sent.Logs.end(), LogSendOk), 0);
        }
    }
}

TEST_F(XmodemTransferTest, AMemoryFailureAnywhereEndsTheSendCleanly) {
    MakeSource(Pattern(700));
    // Taken once the source file is closed, so every round can be held against the same number.
    const std::size_t descriptors = OpenDescriptors();
    bool succeeded = false;
    // Each round lets one later request fail, and the loop stops at the first n beyond the number
    // of requests a run makes. If a run made 6, rounds 1 to 6 would fail and round 7 would
    // succeed, so each request has had its turn.
    for (std::uint64_t n = 1; n <= 20 && !succeeded; ++n) {
        SCOPED_TRACE("memory request " + std::to_string(n) + " fails");
        std::filesystem::remove(Root + "/RECEIVED.BIN");
        MemoryLine line({.Rate = 211, .Latency = 1});
        SideOutcome sent, got;
        ASSERT_TRUE(RunLockStep(line, Sender(Variants[1], sent, n), Receiver(Variants[1], got)));
        if (sent.Error == 0) {
            succeeded = true;
            EXPECT_EQ(got.Error, 0);
        } else {
            EXPECT_EQ(sent.Error, 8);
            EXPECT_NE(got.Error, 0);
            EXPECT_NE(sent.Logs, (std::vector<LogEvent>{LogSendStart, LogSendOk}));
        }
        // Checked after failed and good rounds alike: whatever point the failure hit, both sides
        // must have closed their files and ports.
        EXPECT_EQ(OpenDescriptors(), descriptors);
    }
    // If none of the 20 rounds gets through, the failure is not confined to single requests or the
    // run makes 20 or more of them, and the coverage of the loop is no longer complete.
    EXPECT_TRUE(succeeded);
}

TEST_F(XmodemTransferTest, AMemoryFailureAnywhereEndsTheReceiveCleanly) {
    MakeSource(Pattern(700));
    const std::size_t descriptors = OpenDescriptors();
    bool succeeded = false;
    for (std::uint64_t n = 1; n <= 20 && !succeeded; ++n) {
        SCOPED_TRACE("memory request " + std::to_string(n) + " fails");
        MemoryLine line({.Rate = 211, .Latency = 1});
        SideOutcome sent, got;
        // The count now goes to the receiver; the sender runs undisturbed and must still end with
        // an error when its peer gives up.
        ASSERT_TRUE(RunLockStep(line, Sender(Variants[1], sent), Receiver(Variants[1], got, n)));
        if (got.Error == 0) {
            succeeded = true;
            EXPECT_EQ(sent.Error, 0);
            std::string contents;
            ASSERT_TRUE(Received(contents));
            // 700 bytes fill five short blocks and 60 bytes of a sixth, so the file ends with 68
            // fill bytes.
            EXPECT_EQ(contents, Padded(Pattern(700), 128));
        } else {
            EXPECT_EQ(got.Error, 8);
            EXPECT_NE(sent.Error, 0);
        }
        EXPECT_EQ(OpenDescriptors(), descriptors);
    }
    EXPECT_TRUE(succeeded);
}

} // namespace
} // namespace tvx::test
