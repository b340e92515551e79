// The Zmodem transmitter against a scripted receiver: the exact bytes of a batch, windows,
// repositioning, the receiver's requests and every way a send ends.
#include "zmodem/zmodem_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utime.h>
#include <vector>

#include "harness/bytes.h"
#include "harness/lock_step.h"
#include "harness/memory_line.h"
#include "harness/scripted_peer.h"
#include "platform/dos_files.h"
#include "port/serial_port.h"
#include "protocol/batch_values.h"
#include "support/block_checks.h"
#include "support/errors.h"
#include "zmodem/zmodem_frames.h"

namespace tvx::test {
namespace {

constexpr std::int64_t Date1990 = 631152000; // 1 January 1990 00:00:00 UTC

struct LogSeen {
    LogEvent Event;
    std::string FilePath;
    std::int32_t FileSize;
    friend bool operator==(const LogSeen&, const LogSeen&) = default;
};
void PrintTo(const LogSeen& log, std::ostream* out) {
    *out << "{" << int(log.Event) << " " << log.FilePath << " " << log.FileSize << "}";
}

thread_local std::vector<LogSeen> Logs;
void RecordLog(TransferProtocol& protocol, LogEvent event) {
    Logs.push_back({event, protocol.FilePath, protocol.FileSize});
}

struct SenderSetup {
    std::vector<std::string> Names = {"S:\\a.txt"};
    bool SkipNoLocal = false;
    std::uint8_t Management = 5;
    bool Recover = false;
    std::uint16_t StartWait = 0; // 0 keeps the engine's own
    std::uint8_t StartRetries = 0;
};

struct SideRecord {
    ErrorCode Error = 0;
    std::vector<LogSeen> Logs;
    std::uint16_t TotalErrors = 0;
};

void RunSenderSide(const SenderSetup& setup, SideRecord& out) {
    Logs.clear();
    SerialPort* port = SerialPort::Open(0, 8192, 8192);
    ASSERT_NE(port, nullptr) << "LastError " << LastError;
    ZmodemEngine* engine = ZmodemEngine::Create(*port);
    ASSERT_NE(engine, nullptr);
    engine->SetLogHook(RecordLog);
    engine->SetFileManagement(false, setup.SkipNoLocal, setup.Management);
    engine->SetRecover(setup.Recover);
    engine->SetStartTiming(setup.StartWait, setup.StartRetries);
    NameList list;
    CreateNameList(list, 500);
    for (const std::string& name : setup.Names)
        AppendName(list, name);
    engine->SetNameList(&list);
    engine->SetNextFileHook(NextFromList);
    engine->RunSend();
    out.Error = LastError;
    out.Logs = Logs;
    out.TotalErrors = engine->TotalErrors;
    delete engine;
    ReleaseNameList(list, 500);
    delete port;
}

// Printable contents that need no escaping.
std::string Pattern(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>('A' + (i * 7 + seed) % 26);
    return data;
}

constexpr std::uint8_t AllCapabilities = CANFDX | CANOVIO | CANBRK | CANFC32;
const Bytes Invitation = HexHeader(ZRINIT, {0, 0, 0, AllCapabilities});
const Bytes Wakeup = Bytes("rz\r") + HexHeader(ZRQINIT, 0);

// Subpackets of `data` from `from` to its end: the lengths given first, then `rest` each, the
// last CrcE.
Bytes Stream(const std::string& data, std::size_t from, std::vector<std::size_t> lengths,
             std::size_t rest, bool crc32 = true) {
    Bytes out;
    std::size_t at = from;
    std::size_t next = 0;
    do {
        const std::size_t wanted = next < lengths.size() ? lengths[next++] : rest;
        const std::size_t n = std::min(wanted, data.size() - at);
        const bool last = at + n >= data.size();
        out += Subpacket(Bytes(std::string_view(data).substr(at, n)), last ? ZCRCE : ZCRCG, crc32);
        at += n;
    } while (at < data.size());
    return out;
}

Bytes Offer(const std::string& name, std::size_t size,
            std::array<std::uint8_t, 4> header = {0, 0, 5, 0}, bool crc32 = true) {
    return BinaryHeader(ZFILE, header, crc32) +
           Subpacket(FileInfo(name, size, LongToOctal(static_cast<std::uint32_t>(Date1990))), ZCRCW,
                     crc32);
}

// The receiver's side of a batch's end: ZRINIT after the last file, ZFIN both ways, "OO".
void ScriptEnd(ScriptedPeer& peer, std::uint32_t position) {
    peer.Send(Invitation, "ZRINIT after the file")
        .Expect(HexHeader(ZFIN, position), "ZFIN")
        .Send(HexHeader(ZFIN), "our ZFIN")
        .Expect(Bytes("OO"), "over and out");
}

class ZmodemTransmitterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tvx-zt-send-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        Root = pattern;
        ASSERT_EQ(setenv("TVX_DRIVE_S", Root.c_str(), 1), 0);
    }
    void TearDown() override {
        unsetenv("TVX_DRIVE_S");
        std::filesystem::remove_all(Root);
    }
    void MakeFile(const std::string& name, const std::string& contents) const {
        std::ofstream(Root + "/" + name, std::ios::binary) << contents;
        utimbuf times{static_cast<time_t>(Date1990), static_cast<time_t>(Date1990)};
        ASSERT_EQ(utime((Root + "/" + name).c_str(), &times), 0);
    }
    LockStepResult Run(MemoryLine& line, ScriptedPeer& peer, const SenderSetup& setup = {}) {
        return RunLockStep(
            line, [&] { RunSenderSide(setup, Sender); }, peer);
    }
    // The size is known once the file is open, after its start is logged.
    static std::vector<LogSeen> SentOk(const std::string& path, std::int32_t size) {
        return {{LogSendStart, path, 0}, {LogSendOk, path, size}};
    }

    std::string Root;
    SideRecord Sender;
};

TEST_F(ZmodemTransmitterTest, AFileGoesOutAsOneFrameWithTheCheckTheReceiverOffers) {
    const std::string data = Pattern(3000, 1);
    MakeFile("a.txt", data);
    for (const bool crc32 : {true, false}) {
        SCOPED_TRACE(crc32 ? "CRC-32" : "CRC-16");
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        const std::uint8_t caps = crc32 ? AllCapabilities : CANFDX | CANOVIO | CANBRK;
        peer.Expect(Wakeup, "rz and ZRQINIT")
            .Send(HexHeader(ZRINIT, {0, 0, 0, caps}), "ZRINIT")
            .Expect(Offer("a.txt", 3000, {0, 0, 5, 0}, crc32), "ZFILE")
            .Send(HexHeader(ZRPOS, 0), "ZRPOS 0")
            .Expect(BinaryHeaderAt(ZDATA, 0, crc32) + Stream(data, 0, {}, 1024, crc32) +
                        BinaryHeaderAt(ZEOF, 3000, crc32),
                    "1024, 1024 and 952 bytes, ZEOF");
        ScriptEnd(peer, 3000);
        LockStepResult result = Run(line, peer);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(Sender.Error, 0);
        EXPECT_EQ(Sender.Logs, SentOk("S:\\A.TXT", 3000));
    }
}

TEST_F(ZmodemTransmitterTest, AnEmptyFileIsOneEmptyEndOfFrame) {
    MakeFile("e.txt", "");
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    peer.Expect(Wakeup)
        .Send(Invitation)
        .Expect(Offer("e.txt", 0))
        .Send(HexHeader(ZRPOS, 0))
        .Expect(BinaryHeaderAt(ZDATA, 0) + Subpacket({}, ZCRCE) + BinaryHeaderAt(ZEOF, 0));
    ScriptEnd(peer, 0);
    LockStepResult result = Run(line, peer, {.Names = {"S:\\e.txt"}});
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(Sender.Error, 0);
    EXPECT_EQ(Sender.Logs, SentOk("S:\\E.TXT", 0));
}

TEST_F(ZmodemTransmitterTest, AReceiverBufferEndsEachWindowWithCrcWAndAZack) {
    const std::string data = Pattern(5000, 2);
    MakeFile("a.txt", data);
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    auto window = [&](std::size_t from) {
        return BinaryHeaderAt(ZDATA, static_cast<std::uint32_t>(from)) +
               Subpacket(Bytes(data.substr(from, 1024)), ZCRCG) +
               Subpacket(Bytes(data.substr(from + 1024, 1024)), ZCRCW);
    };
    peer.Expect(Wakeup)
        .Send(HexHeader(ZRINIT, {0x00, 0x08, 0, AllCapabilities}), "ZRINIT, 2048-byte buffer")
        .Expect(Offer("a.txt", 5000))
        .Send(HexHeader(ZRPOS, 0))
        .Expect(window(0), "first window")
        .Silence(36)
        .Send(HexHeader(ZACK, 2048))
        .Expect(window(2048), "second window")
        .Silence(36)
        .Send(HexHeader(ZACK, 4096))
        .Expect(BinaryHeaderAt(ZDATA, 4096) + Stream(data, 4096, {}, 1024) +
                BinaryHeaderAt(ZEOF, 5000));
    ScriptEnd(peer, 5000);
    LockStepResult result = Run(line, peer);
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(Sender.Error, 0);
}

TEST_F(ZmodemTransmitterTest, RepositioningHalvesTheSubpacketsForFourBlocksThenRestoresThem) {
    const std::string data = Pattern(20000, 3);
    MakeFile("a.txt", data);
    for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "a second ZRPOS while recovering" : "one ZRPOS");
        // Room for about one subpacket, so that the sender cannot read far ahead.
        MemoryLine line({.A = {.TransmitSize = 1500}, .Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        Bytes skipped;
        peer.Expect(Wakeup)
            .Send(Invitation)
            .Expect(Offer("a.txt", 20000))
            .Send(HexHeader(ZRPOS, 0))
            .Skip(3000)
            .Send(HexHeader(ZRPOS, 5120), "ZRPOS 5120")
            .ReadUntil(BinaryHeaderAt(ZDATA, 5120), skipped, "ZDATA 5120");
        if (twice) {
            peer.Send(HexHeader(ZRPOS, 6144), "ZRPOS 6144")
                .ReadUntil(BinaryHeaderAt(ZDATA, 6144), skipped, "ZDATA 6144")
                .Expect(Stream(data, 6144, {256, 256, 256, 256}, 1024), "four of 256, then 1024");
        } else {
            peer.Expect(Stream(data, 5120, {512, 512, 512, 512}, 1024), "four of 512, then 1024");
        }
        peer.Expect(BinaryHeaderAt(ZEOF, 20000));
        ScriptEnd(peer, 20000);
        LockStepResult result = Run(line, peer);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(Sender.Error, 0);
        EXPECT_EQ(Sender.TotalErrors, twice ? 2 : 1);
    }
}

} // namespace
} // namespace tvx::test
