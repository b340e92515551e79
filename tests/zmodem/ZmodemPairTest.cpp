// Whole Zmodem batches between our transmitter and our receiver on the in-memory line: files and
// dates byte for byte, 8K subpackets, and lines that damage, drop and invent bytes both ways.
#include "zmodem/zmodem_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <utime.h>
#include <vector>

#include "harness/bytes.h"
#include "harness/engine_log.h"
#include "harness/lock_step.h"
#include "harness/memory_line.h"
#include "harness/temp_drive.h"
#include "port/serial_port.h"
#include "protocol/batch_values.h"
#include "support/errors.h"
#include "support/memory.h"

namespace tvx::test {
namespace {

constexpr std::int64_t Date1990 = 631152000; // 1 January 1990 00:00:00 UTC

// How one side ended.
struct SideRecord {
    bool Ran = false;
    ErrorCode Error = 0;
    std::vector<LogSeen> Logs;
    std::vector<ErrorCode> Codes;
    bool Reported(ErrorCode code) const {
        return std::find(Codes.begin(), Codes.end(), code) != Codes.end();
    }
    bool Logged(LogEvent event, const std::string& path) const {
        return std::find_if(Logs.begin(), Logs.end(), [&](const LogSeen& log) {
                   return log.Event == event && log.FilePath == path;
               }) != Logs.end();
    }
};

struct SideSetup {
    // Built with the 8K buffers and switched to 8192-byte blocks.
    bool BigBlocks = false;
    std::vector<std::string> Names = {}; // sender: the name list
};

void RunSide(bool sending, const SideSetup& setup, SideRecord& out) {
    Logs.clear();
    Codes.clear();
    SerialPort* port = SerialPort::Open(0, 8192, 8192);
    ASSERT_NE(port, nullptr) << "LastError " << LastError;
    port->InstallErrorHandler(RecordCode);
    ZmodemEngine* engine = ZmodemEngine::Create(*port, setup.BigBlocks ? ZmodemBigBuffers : 0);
    ASSERT_NE(engine, nullptr);
    engine->SetBigBlocks(setup.BigBlocks);
    engine->SetLogHook(RecordLog);
    NameList list;
    if (sending) {
        CreateNameList(list, 500);
        for (const std::string& name : setup.Names)
            AppendName(list, name);
        engine->SetNameList(&list);
        engine->SetNextFileHook(NextFromList);
        engine->RunSend();
    } else {
        EXPECT_TRUE(engine->SetTargetDir("R:\\"));
        engine->RunReceive();
    }
    out.Ran = true;
    out.Error = LastError;
    out.Logs = Logs;
    out.Codes = Codes;
    delete engine;
    if (sending)
        ReleaseNameList(list, 500);
    delete port;
}

std::string Pattern(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + seed * 7 + i / 256) & 0xFF);
    return data;
}

// Every byte value several times over, with the pairs and runs the escaper treats apart: "@" and
// CR (in both parities), runs of ZDLE longer than a cancel, a ZDLE with bit 7 set next to "*".
std::string EveryByteValue() {
    std::string data;
    for (int round = 0; round < 3; ++round) {
        for (int value = 0; value < 256; ++value)
            data.push_back(static_cast<char>(value));
        data += std::string("\x40\x0D\xC0\x8D\x40\x8D\xC0\x0D\x41\x0D", 10);
        data += std::string(12, '\x18');
        data += std::string("\x2A\x98\xC3\x2A\x18\x43\x11\x13\x91\x93\x10\x90", 12);
    }
    return data;
}

// One escaped byte as our encoder writes it.
enum class Escaped { Byte, End, Broken };
Escaped ReadEscaped(const Bytes& sent, std::size_t& at, std::uint8_t& byte) {
    if (at >= sent.size())
        return Escaped::Broken;
    byte = sent[at++];
    if (byte != ZDLE)
        return Escaped::Byte;
    if (at >= sent.size())
        return Escaped::Broken;
    const std::uint8_t next = sent[at++];
    if (next >= ZCRCE && next <= ZCRCW) {
        byte = next;
        return Escaped::End;
    }
    static constexpr std::uint8_t escapes[] = {0x50, 0x51, 0x53, 0x58, 0xD0,
                                               0xD1, 0xD3, 0x4D, 0xCD};
    if (std::find(std::begin(escapes), std::end(escapes), next) != std::end(escapes)) {
        byte = static_cast<std::uint8_t>(next ^ 0x40);
        return Escaped::Byte;
    }
    at -= 2;
    return Escaped::Broken;
}

// The data lengths of the subpackets after each ZDATA in what our sender wrote. A subpacket cut
// short by a purge of the output is not counted; the scan goes on from where it broke.
std::vector<std::size_t> DataSubpacketLengths(const Bytes& sent) {
    std::vector<std::size_t> lengths;
    std::size_t at = 0;
    while (at + 2 < sent.size()) {
        if (sent[at] != ZPAD || sent[at + 1] != ZDLE || sent[at + 2] != ZBIN32) {
            ++at;
            continue;
        }
        at += 3;
        std::uint8_t header[9] = {};
        bool whole = true;
        for (std::uint8_t& b : header)
            whole = whole && ReadEscaped(sent, at, b) == Escaped::Byte;
        if (!whole || header[0] != ZDATA)
            continue;
        for (;;) {
            std::size_t length = 0;
            std::uint8_t b = 0;
            Escaped kind;
            while ((kind = ReadEscaped(sent, at, b)) == Escaped::Byte)
                ++length;
            if (kind == Escaped::Broken) {
                at = at > 0 ? at - 1 : 0; // a "*" read as data may start the next header
                break;
            }
            lengths.push_back(length);
            std::uint8_t check = 0;
            for (int i = 0; i < 4; ++i)
                ReadEscaped(sent, at, check);
            if (b == ZCRCW)
                ++at;
            if (b == ZCRCE || b == ZCRCW)
                break;
        }
    }
    return lengths;
}

// Flips one random bit of a byte with the given probability, the same way for the same seed.
struct BitErrors {
    BitErrors(std::uint64_t seed, double rate) : Random(seed), Hit(rate) {}
    void operator()(Transit& transit) {
        for (std::uint8_t& b : transit.Out) {
            if (Hit(Random)) {
                b = static_cast<std::uint8_t>(b ^ (1u << (Random() % 8)));
                ++Flips;
            }
        }
    }
    std::mt19937_64 Random;
    std::bernoulli_distribution Hit;
    int Flips = 0;
};

// Drive S: holds the files to send, drive R: takes the received ones.
class ZmodemPairTest : public ::testing::Test {
  protected:
    void TearDown() override { FailMemoryRequest(0); }

    void MakeFile(const std::string& name, const std::string& contents,
                  std::int64_t mtime = Date1990) const {
        const std::string path = SendRoot + "/" + name;
        std::ofstream(path, std::ios::binary) << contents;
        utimbuf times{static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
        ASSERT_EQ(utime(path.c_str(), &times), 0);
    }
    std::string Received(const std::string& name) const {
        std::ifstream in(ReceiveRoot + "/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::int64_t ReceivedMtime(const std::string& name) const {
        struct stat st {};
        EXPECT_EQ(stat((ReceiveRoot + "/" + name).c_str(), &st), 0) << name;
        return st.st_mtime;
    }
    // Each run starts with an empty R:, so no file is refused as already there.
    void ClearReceived() const {
        for (const auto& entry : std::filesystem::directory_iterator(ReceiveRoot))
            std::filesystem::remove_all(entry.path());
        Sender = {};
        Receiver = {};
    }

    // Our sender on end A against our receiver on end B.
    LockStepResult RunBatch(MemoryLine& line, const SideSetup& sender, const SideSetup& receiver) {
        ClearReceived();
        LockStepResult result = RunLockStep(
            line, [&] { RunSide(true, sender, Sender); },
            [&] { RunSide(false, receiver, Receiver); });
        // A side that polls without waiting would spin on a real line.
        EXPECT_TRUE(result.Notes.empty()) << result;
        return result;
    }

    // Seeded faults in both directions on a batch of two files: whatever the line does, a file
    // logged as good is the file sent, and a file that did not arrive is a reported failure.
    // Returns the number of runs in which both files arrived.
    int RunSeededFaults(std::uint64_t seeds, bool lineErrors) {
        const std::string a = Pattern(6000, 7);
        const std::string b = EveryByteValue();
        MakeFile("a.bin", a);
        MakeFile("b.bin", b);
        int wholeRuns = 0;
        for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            std::mt19937_64 random(seed);
            MemoryLine line({.Rate = 211, .Latency = 1});
            for (LineDirection* direction : {&line.FromA(), &line.FromB()}) {
                // The sender writes about 7 900 bytes in a clean run, the receiver about 130.
                const std::uint64_t span = direction == &line.FromA() ? 8000 : 140;
                for (int i = 0; i < 3; ++i) {
                    const std::uint64_t at = random() % span;
                    switch (random() % (lineErrors ? 4 : 3)) {
                    case 0:
                        direction->FlipBits(at, static_cast<std::uint8_t>(1u << (random() % 8)));
                        break;
                    case 1:
                        direction->Drop(at);
                        break;
                    case 2:
                        direction->Burst(at, 1 + random() % 40, seed);
                        break;
                    default:
                        direction->LineErrors(at, 0x04);
                        break;
                    }
                }
            }
            const bool big = seed % 4 == 0;
            LockStepResult result = RunBatch(
                line, {.BigBlocks = big, .Names = {"S:\\a.bin", "S:\\b.bin"}}, {.BigBlocks = big});
            EXPECT_TRUE(result) << result;
            if (!result || !Sender.Ran || !Receiver.Ran)
                continue;
            int good = 0;
            for (const LogSeen& log : Receiver.Logs) {
                if (log.Event != LogReceiveOk)
                    continue;
                ++good;
                const bool isA = log.FilePath == "R:\\A.BIN";
                EXPECT_TRUE(Received(isA ? "A.BIN" : "B.BIN") == (isA ? a : b))
                    << log.FilePath << ": a damaged file reported as good";
            }
            if (good < 2) {
                EXPECT_TRUE(Sender.Error != 0 || Receiver.Error != 0)
                    << "a file was lost but the transfer reported success";
            }
            if (good == 2)
                ++wholeRuns;
        }
        return wholeRuns;
    }

    TempDrive SendDrive{"tvx-zp-send", 'S'};
    TempDrive ReceiveDrive{"tvx-zp-recv", 'R'};
    const std::string SendRoot = SendDrive.Root();
    const std::string ReceiveRoot = ReceiveDrive.Root();
    mutable SideRecord Sender;
    mutable SideRecord Receiver;
};

struct SentFile {
    const char* name; // on S:, lower case; R: stores it upper-cased
    std::string contents;
    std::int64_t mtime;
};

std::string Upper(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return name;
}

// ---- A clean line ----

TEST_F(ZmodemPairTest, ACleanBatchArrivesByteForByteWithDatesAndBothLogs) {
    const SentFile files[] = {
        {.name = "empty.dat", .contents = "", .mtime = Date1990},
        {.name = "small.txt", .contents = Pattern(100, 1), .mtime = Date1990 + 2},
        {.name = "bytes.bin", .contents = EveryByteValue(), .mtime = Date1990 + 86400 * 365},
        {.name = "large.bin", .contents = Pattern(70000, 3), .mtime = Date1990 + 1234566},
    };
    std::vector<std::string> names;
    for (const SentFile& file : files) {
        MakeFile(file.name, file.contents, file.mtime);
        names.push_back(std::string("S:\\") + file.name);
    }
    MemoryLine line({.Rate = 211, .Latency = 1});
    LockStepResult result = RunBatch(line, {.Names = names}, {});
    ASSERT_TRUE(result) << result;
    EXPECT_EQ(Sender.Error, 0);
    EXPECT_EQ(Receiver.Error, 0);

    std::vector<LogSeen> senderLogs;
    std::vector<LogSeen> receiverLogs;
    for (const SentFile& file : files) {
        SCOPED_TRACE(file.name);
        const std::string stored = Upper(file.name);
        EXPECT_TRUE(Received(stored) == file.contents) << "the file differs from the one sent";
        EXPECT_EQ(Received(stored).size(), file.contents.size());
        EXPECT_EQ(ReceivedMtime(stored), file.mtime);
        const auto size = static_cast<std::int32_t>(file.contents.size());
        // The size is not known before the file is open.
        senderLogs.push_back({LogSendStart, "S:\\" + stored, 0});
        senderLogs.push_back({LogSendOk, "S:\\" + stored, size});
        receiverLogs.push_back({LogReceiveStart, "R:\\" + stored, size});
        receiverLogs.push_back({LogReceiveOk, "R:\\" + stored, size});
    }
    EXPECT_EQ(Sender.Logs, senderLogs);
    EXPECT_EQ(Receiver.Logs, receiverLogs);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ReceiveRoot),
                            std::filesystem::directory_iterator()),
              4);
    // A clean line needs no second request for any position: one ZRPOS per file.
    const Bytes zrpos = Bytes{ZPAD, ZPAD, ZDLE, ZHEX} + Bytes("09");
    std::size_t requests = 0;
    const Bytes& fromB = line.B().Sent();
    for (std::size_t at = 0; at + zrpos.size() <= fromB.size(); ++at)
        requests += fromB.Slice(at, zrpos.size()) == zrpos ? 1 : 0;
    EXPECT_EQ(requests, 4u);
    // The sender wakes the receiver first; the batch closes with ZFIN both ways and "OO".
    EXPECT_EQ(line.A().Sent().Slice(0, 3), Bytes("rz\r"));
    EXPECT_TRUE(line.A().Sent().EndsWith(Bytes("OO")));
    const Bytes zfin = Bytes{ZPAD, ZPAD, ZDLE, ZHEX} + Bytes("08");
    ASSERT_GE(fromB.size(), 20u);
    EXPECT_EQ(fromB.Slice(fromB.size() - 20, zfin.size()), zfin) << "the receiver's last ZFIN";
}

// ---- Subpacket lengths ----

TEST_F(ZmodemPairTest, TheSenderChoosesTheSubpacketLengthAndAnyReceiverTakesIt) {
    const std::string data = Pattern(40000, 4);
    MakeFile("big.bin", data);
    struct Case {
        const char* name;
        bool senderBig;
        bool receiverBig;
        std::size_t length; // of the data subpackets on the line
    };
    const Case cases[] = {
        {.name = "8K to 8K: one frame of 8192-byte subpackets",
         .senderBig = true,
         .receiverBig = true,
         .length = 8192},
        {.name = "1K to 8K: the sender's 1024 bytes",
         .senderBig = false,
         .receiverBig = true,
         .length = 1024},
        // Our invitation sets no limit, so whatever "z8k" says the receiver takes what a
        // sender may send.
        {.name = "8K to 1K: the receiver takes 8192 bytes all the same",
         .senderBig = true,
         .receiverBig = false,
         .length = 8192},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        MemoryLine line({.Rate = 211, .Latency = 1});
        LockStepResult result =
            RunBatch(line, {.BigBlocks = row.senderBig, .Names = {"S:\\big.bin"}},
                     {.BigBlocks = row.receiverBig});
        ASSERT_TRUE(result) << result;
        EXPECT_EQ(Sender.Error, 0);
        EXPECT_EQ(Receiver.Error, 0);
        EXPECT_TRUE(Received("BIG.BIN") == data) << "the file differs from the one sent";
        EXPECT_TRUE(Receiver.Logged(LogReceiveOk, "R:\\BIG.BIN"));
        EXPECT_FALSE(Receiver.Reported(LongPacket + 10000));
        std::vector<std::size_t> expected(data.size() / row.length, row.length);
        expected.push_back(data.size() % row.length);
        EXPECT_EQ(DataSubpacketLengths(line.A().Sent()), expected);
    }
}

// ---- A faulty line ----

TEST_F(ZmodemPairTest, EveryFileArrivesWholeOrTheTransferReportsAFailure) {
    EXPECT_GT(RunSeededFaults(40, false), 30) << "the faults should mostly be mended";
}

TEST_F(ZmodemPairTest, ACharacterWithALineErrorNeverReachesAFileLoggedAsGood) {
    const std::string data = Pattern(5000, 12);
    MakeFile("a.bin", data);
    struct Case {
        const char* name;
        std::uint8_t bits;
    };
    const Case cases[] = {
        {.name = "overrun", .bits = 0x02},
        {.name = "parity error", .bits = 0x04},
        {.name = "framing error", .bits = 0x08},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        MemoryLine line({.Rate = 211, .Latency = 1});
        // A data byte of the first subpacket; its value arrives intact.
        line.FromA().LineErrors(500, row.bits);
        LockStepResult result = RunBatch(line, {.Names = {"S:\\a.bin"}}, {});
        ASSERT_TRUE(result) << result;
        EXPECT_EQ(Receiver.Error, 0);
        EXPECT_EQ(Sender.Error, 0);
        EXPECT_TRUE(Receiver.Logged(LogReceiveOk, "R:\\A.BIN"));
        EXPECT_EQ(Received("A.BIN").size(), data.size());
        EXPECT_TRUE(Received("A.BIN") == data) << "a damaged file reported as good";
    }
    // Mixed with the other faults: seeds 3, 6, 9, 13, 15, 19, 22, 25, 26, 30, 35 and 38.
    EXPECT_GT(RunSeededFaults(40, true), 30);
}

TEST_F(ZmodemPairTest, ALostInvitationAfterAFileIsMendedAndTheBatchGoesOn) {
    const std::string a = Pattern(3000, 13);
    const std::string b = Pattern(2000, 14);
    MakeFile("a.bin", a);
    MakeFile("b.bin", b);
    MemoryLine line({.Rate = 211, .Latency = 1});
    // Spoils the type of the first ZRINIT after a ZRPOS: the answer to the first file's ZEOF.
    Bytes seen;
    bool positionSeen = false;
    bool spoiled = false;
    line.FromB().SetHook([&](Transit& transit) {
        seen.push_back(transit.Byte);
        if (seen.EndsWith(Bytes{ZDLE, ZHEX, '0', '9'}))
            positionSeen = true;
        if (positionSeen && !spoiled && seen.EndsWith(Bytes{ZDLE, ZHEX, '0', '1'})) {
            transit.Out[0] = '0';
            spoiled = true;
        }
    });
    LockStepResult result = RunBatch(line, {.Names = {"S:\\a.bin", "S:\\b.bin"}}, {});
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(spoiled);
    EXPECT_EQ(Sender.Error, 0);
    EXPECT_EQ(Receiver.Error, 0);
    EXPECT_TRUE(Received("A.BIN") == a);
    EXPECT_TRUE(Received("B.BIN") == b);
    EXPECT_TRUE(Sender.Logged(LogSendOk, "S:\\A.BIN")) << "a file that arrived is logged failed";
    EXPECT_TRUE(Sender.Logged(LogSendOk, "S:\\B.BIN"));
}

TEST_F(ZmodemPairTest, ABitErrorRateOfOneInAHundredThousandIsMendedEveryTime) {
    const std::string a = Pattern(120000, 9);
    const std::string b = Pattern(90000, 10);
    MakeFile("a.bin", a);
    MakeFile("b.bin", b);
    int flips = 0;
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        MemoryLine line({.Rate = 211, .Latency = 1});
        BitErrors fromA(seed, 1e-5);
        BitErrors fromB(seed + 1000, 1e-5);
        line.FromA().SetHook([&](Transit& transit) { fromA(transit); });
        line.FromB().SetHook([&](Transit& transit) { fromB(transit); });
        LockStepResult result = RunBatch(line, {.Names = {"S:\\a.bin", "S:\\b.bin"}}, {});
        ASSERT_TRUE(result) << result;
        EXPECT_EQ(Sender.Error, 0);
        EXPECT_EQ(Receiver.Error, 0);
        EXPECT_TRUE(Received("A.BIN") == a) << "A.BIN differs";
        EXPECT_TRUE(Received("B.BIN") == b) << "B.BIN differs";
        EXPECT_TRUE(Receiver.Logged(LogReceiveOk, "R:\\A.BIN"));
        EXPECT_TRUE(Receiver.Logged(LogReceiveOk, "R:\\B.BIN"));
        flips += fromA.Flips + fromB.Flips;
    }
    EXPECT_GT(flips, 3) << "the line should have damaged some bytes";
}

TEST_F(ZmodemPairTest, AGarbageBurstAndDroppedBytesMidFileAreMended) {
    const std::string data = Pattern(50000, 11);
    MakeFile("a.bin", data);
    struct Case {
        const char* name;
        std::function<void(MemoryLine&)> faults;
    };
    const Case cases[] = {
        {.name = "a burst of 300 bytes of noise mid-file",
         .faults = [](MemoryLine& line) { line.FromA().Burst(20000, 300, 5); }},
        {.name = "a few dropped bytes",
         .faults =
             [](MemoryLine& line) { line.FromA().Drop(9000).Drop(9001).Drop(30000).Drop(41234); }},
        {.name = "noise at a tick, whatever is sent, both ways",
         .faults =
             [](MemoryLine& line) {
                 line.FromA().BurstAt(60, 500, 7);
                 line.FromB().BurstAt(90, 200, 8);
             }},
        {.name = "a lost position request",
         .faults =
             [](MemoryLine& line) {
                 line.FromA().Drop(15000);
                 for (std::uint64_t at = 21; at < 60; ++at)
                     line.FromB().FlipBits(at, 0x02);
             }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        MemoryLine line({.Rate = 211, .Latency = 1});
        row.faults(line);
        LockStepResult result = RunBatch(line, {.Names = {"S:\\a.bin"}}, {});
        ASSERT_TRUE(result) << result;
        EXPECT_EQ(Sender.Error, 0);
        EXPECT_EQ(Receiver.Error, 0);
        EXPECT_TRUE(Received("A.BIN") == data) << "the file differs from the one sent";
        EXPECT_TRUE(Receiver.Logged(LogReceiveOk, "R:\\A.BIN"));
        EXPECT_TRUE(Sender.Logged(LogSendOk, "S:\\A.BIN"));
    }
}

} // namespace
} // namespace tvx::test
