// The Zmodem receiver against a scripted sender: batches, damaged data, file management, names.
#include "zmodem/zmodem_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utime.h>
#include <vector>

#include "harness/bytes.h"
#include "harness/engine_log.h"
#include "harness/lock_step.h"
#include "harness/memory_line.h"
#include "harness/scripted_peer.h"
#include "harness/step_clock.h"
#include "harness/temp_drive.h"
#include "platform/files/dos_files.h"
#include "port/serial_port.h"
#include "protocol/batch_values.h"
#include "support/block_checks.h"
#include "support/errors.h"
#include "support/memory.h"
#include "zmodem/zmodem_frames.h"

namespace tvx::test {
namespace {

constexpr std::int64_t Date1990 = 631152000; // 1 January 1990 00:00:00 UTC
constexpr std::int64_t Date2000 = 946684800; // 1 January 2000 00:00:00 UTC

struct ReceiverSetup {
    std::uint16_t Options = 0;
    bool OverrideSender = false;
    bool SkipNoLocal = false;
    std::uint8_t Management = 7;
    bool Recover = false;
    bool InReceiveDrive = false; // the current directory is R:\ when set
};

struct SideRecord {
    ErrorCode Error = 0;
    std::vector<LogSeen> Logs;
    std::uint16_t TotalErrors = 0;
};

// The driver always has a handler on its port; with one, a soft code reported during the
// transfer is left in LastError as its base code, which is what the engine tests for.
void IgnoreError(SerialPort& /*port*/, ErrorCode& /*code*/) {}

void RunReceiverSide(const ReceiverSetup& setup, SideRecord& out) {
    Logs.clear();
    if (setup.InReceiveDrive) {
        ASSERT_EQ(ChangeDir("R:\\"), 0);
    }
    SerialPort* port = SerialPort::Open(0, 8192, 8192);
    ASSERT_NE(port, nullptr) << "LastError " << LastError;
    port->InstallErrorHandler(IgnoreError);
    ZmodemEngine* engine = ZmodemEngine::Create(*port);
    ASSERT_NE(engine, nullptr);
    engine->SetLogHook(RecordLog);
    engine->AddOptions(setup.Options);
    engine->SetFileManagement(setup.OverrideSender, setup.SkipNoLocal, setup.Management);
    engine->SetRecover(setup.Recover);
    EXPECT_TRUE(engine->SetTargetDir("R:\\"));
    engine->RunReceive();
    out.Error = LastError;
    out.Logs = Logs;
    out.TotalErrors = engine->TotalErrors;
    delete engine;
    delete port;
}

// ---- a sender's frames, built here from the published format

// ZRINIT, and the ZSKIP of a refusal, carry the receiver's capabilities.
const Bytes Invitation = HexHeader(ZRINIT, {0, 0, 0, 0x27});
const Bytes Skip = HexHeader(ZSKIP, {0, 0, 0, 0x27});

std::string OctalDate(std::int64_t seconds) {
    return LongToOctal(static_cast<std::uint32_t>(seconds));
}

// ZFILE with its information subpacket; `zf1` is the management option asked for.
Bytes FileOffer(const Bytes& info, std::uint8_t zf1 = 0, std::uint8_t zf0 = 0) {
    return BinaryHeader(ZFILE, {0, 0, zf1, zf0}) + Subpacket(info, ZCRCW);
}

Bytes Info(const std::string& name, std::size_t size, std::int64_t date) {
    return Bytes(name) + Bytes{0} +
           Bytes(std::to_string(size) + " " + OctalDate(date) + " 100644") + Bytes{0};
}

// Printable contents that need no escaping.
std::string Pattern(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>('A' + (i * 7 + seed) % 26);
    return data;
}

// The data of [from, to) as one ZDATA frame: 1024-byte CrcG subpackets, the last one CrcE.
Bytes DataFrame(const std::string& data, std::size_t from, std::size_t to) {
    Bytes out = BinaryHeader(ZDATA, Position(static_cast<std::uint32_t>(from)));
    for (std::size_t at = from; at < to; at += 1024) {
        const std::size_t n = std::min<std::size_t>(1024, to - at);
        out += Subpacket(Bytes(std::string_view(data).substr(at, n)), at + n >= to ? ZCRCE : ZCRCG);
    }
    return out;
}

void ScriptFile(ScriptedPeer& peer, const std::string& name, const std::string& data,
                std::int64_t date) {
    peer.Send(FileOffer(Info(name, data.size(), date)), "ZFILE " + name)
        .Expect(HexHeader(ZRPOS, 0), "ZRPOS 0")
        .Send(DataFrame(data, 0, data.size()), "data")
        .Send(HexHeader(ZEOF, static_cast<std::uint32_t>(data.size())), "ZEOF")
        .Expect(Invitation, "ZRINIT after the file");
}

// Our ZFIN carries the position the last file ended at.
void ScriptEnd(ScriptedPeer& peer, std::uint32_t position) {
    peer.Send(HexHeader(ZFIN), "ZFIN")
        .Expect(HexHeader(ZFIN, position), "our ZFIN")
        .Send(Bytes("OO"));
}

class ZmodemReceiverTest : public ::testing::Test {
  protected:
    std::string Received(const std::string& name) const {
        std::ifstream in(Root + "/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::int64_t Mtime(const std::string& name) const {
        struct stat st {};
        EXPECT_EQ(stat((Root + "/" + name).c_str(), &st), 0) << name;
        return st.st_mtime;
    }
    void MakeLocal(const std::string& name, const std::string& contents, std::int64_t mtime) {
        std::ofstream(Root + "/" + name, std::ios::binary) << contents;
        utimbuf times{static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
        ASSERT_EQ(utime((Root + "/" + name).c_str(), &times), 0);
    }
    LockStepResult Run(MemoryLine& line, ScriptedPeer& peer, const ReceiverSetup& setup = {}) {
        LockStepResult result = RunLockStep(line, peer, [&] { RunReceiverSide(setup, Receiver); });
        // A receiver that polls instead of waiting would burn a real line's CPU.
        EXPECT_TRUE(result.Notes.empty()) << result;
        return result;
    }

    TempDrive Drive{"tvx-zr-recv", 'R'};
    const std::string Root = Drive.Root();
    SideRecord Receiver;
};

// The pause before each invitation lasts ReceiveStartDelay ticks as a tick timer counts them,
// and a delay of 0 is no pause: the ZRINIT goes before the receiver first idles.
TEST(ZmodemInvitePause, TheInvitationWaitsOutThePauseAndNoTickWithoutOne) {
    struct Case {
        const char* name;
        std::uint8_t delay;
        LineTick ticksBeforeInvitation;
    };
    const Case cases[] = {
        {.name = "no pause", .delay = 0, .ticksBeforeInvitation = 0},
        {.name = "one tick", .delay = 1, .ticksBeforeInvitation = 2},
        {.name = "the default nine", .delay = 9, .ticksBeforeInvitation = 10},
    };
    const std::uint8_t savedDelay = ReceiveStartDelay;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        MemoryLine line;
        ScopedInt14Driver driver(line.B());
        std::unique_ptr<SerialPort> port(SerialPort::Open(0, 8192, 8192));
        ASSERT_NE(port, nullptr) << "LastError " << LastError;
        std::unique_ptr<ZmodemEngine> engine(ZmodemEngine::Create(*port));
        ASSERT_NE(engine, nullptr);
        ReceiveStartDelay = row.delay;
        engine->BeginReceive();
        EXPECT_EQ(TicksBeforeFirstOutput(
                      line, line.B(), [&] { return engine->ReceiveStep(); }, 30),
                  row.ticksBeforeInvitation);
        EXPECT_EQ(line.B().Sent(), Invitation);
    }
    ReceiveStartDelay = savedDelay;
}

// With the option, RTS is low while the received data goes to the disk, so that a sender under
// hardware flow control pauses; a file smaller than the disk buffer is written when it closes.
TEST_F(ZmodemReceiverTest, RtsIsLowWhileTheClosingFileIsWritten) {
    const std::string data = Pattern(3000, 1);
    struct LineChange {
        bool Rts;
        std::uintmax_t FileLength; // on the disk when the line changed
        bool operator==(const LineChange&) const = default;
    };
    struct Row {
        const char* name;
        std::uint16_t options;
        std::vector<LineChange> changes;
    };
    const Row rows[] = {
        {.name = "RTS low during the write",
         .options = DropRtsOnWrite,
         .changes = {{false, 0}, {true, 3000}}},
        {.name = "the lines left alone", .options = 0, .changes = {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(Root + "/A.TXT");
        MemoryLine line({.Rate = 211, .Latency = 1});
        std::vector<LineChange> changes;
        line.B().SetRequestHook([&](Int14Registers& r) {
            if (r.Function() == Int14Function::ModemLines && r.AL == 1) {
                std::error_code ignored;
                changes.push_back({(r.BL & Int14ModemLines::Rts) != 0,
                                   std::filesystem::file_size(Root + "/A.TXT", ignored)});
            }
            return false;
        });
        ScriptedPeer peer(line.A());
        peer.Expect(Invitation, "first ZRINIT");
        ScriptFile(peer, "a.txt", data, Date1990);
        ScriptEnd(peer, 3000);
        LockStepResult result = Run(line, peer, {.Options = row.options});
        line.B().SetRequestHook(nullptr);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(Receiver.Error, 0);
        EXPECT_EQ(Received("A.TXT"), data);
        EXPECT_EQ(Mtime("A.TXT"), Date1990) << "the date is set after the write";
        EXPECT_EQ(changes, row.changes);
    }
}

TEST_F(ZmodemReceiverTest, OneAndTwoFilesAreReceivedWithTheirDates) {
    const std::string first = Pattern(3000, 1);
    const std::string second = Pattern(1024, 2);
    struct Case {
        const char* name;
        bool two;
    };
    const Case cases[] = {{.name = "one file", .two = false}, {.name = "two files", .two = true}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(Root + "/A.TXT");
        std::filesystem::remove(Root + "/B.BIN");
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.A());
        peer.Expect(Invitation, "first ZRINIT")
            .Send(HexHeader(ZRQINIT), "ZRQINIT")
            .Expect(Invitation, "ZRINIT answering ZRQINIT");
        ScriptFile(peer, "a.txt", first, Date1990);
        if (row.two)
            ScriptFile(peer, "dir/b.bin", second, Date2000);
        ScriptEnd(peer, row.two ? 1024 : 3000);
        LockStepResult result = Run(line, peer);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(Receiver.Error, 0);
        EXPECT_EQ(Received("A.TXT"), first);
        EXPECT_EQ(Mtime("A.TXT"), Date1990);
        std::vector<LogSeen> logs = {{LogReceiveStart, "R:\\A.TXT", 3000},
                                     {LogReceiveOk, "R:\\A.TXT", 3000}};
        if (row.two) {
            EXPECT_EQ(Received("B.BIN"), second);
            EXPECT_EQ(Mtime("B.BIN"), Date2000);
            logs.push_back({LogReceiveStart, "R:\\B.BIN", 1024});
            logs.push_back({LogReceiveOk, "R:\\B.BIN", 1024});
        }
        EXPECT_EQ(Receiver.Logs, logs);
    }
}

TEST_F(ZmodemReceiverTest, DamagedDataIsAskedForAgainAtTheRightPosition) {
    const std::string data = Pattern(3000, 3);
    const Bytes good = Bytes(std::string_view(data).substr(1024, 1024));
    struct Case {
        const char* name;
        std::uint8_t headEnd;
        Bytes damage;
    };
    const Case cases[] = {
        {.name = "bad check", .headEnd = ZCRCG, .damage = Subpacket(good, ZCRCG, true, true)},
        {.name = "too long",
         .headEnd = ZCRCG,
         .damage = Subpacket(Bytes(std::string(ZmodemEngine::ReceiveCapacity + 1, 'x')), ZCRCG)},
        {.name = "data at the wrong position",
         .headEnd = ZCRCE,
         .damage = BinaryHeader(ZDATA, Position(2048)) + Subpacket(good, ZCRCG)},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(Root + "/A.TXT");
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.A());
        Bytes head = BinaryHeader(ZDATA, Position(0)) +
                     Subpacket(Bytes(std::string_view(data).substr(0, 1024)), row.headEnd);
        peer.Expect(Invitation)
            .Send(FileOffer(Info("a.txt", data.size(), Date1990)))
            .Expect(HexHeader(ZRPOS, 0))
            .Send(head + row.damage, "damaged")
            .Expect(HexHeader(ZRPOS, 1024), "ZRPOS 1024")
            .Send(DataFrame(data, 1024, data.size()))
            .Send(HexHeader(ZEOF, 3000))
            .Expect(Invitation);
        ScriptEnd(peer, 3000);
        LockStepResult result = Run(line, peer);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(Receiver.Error, 0);
        EXPECT_EQ(Received("A.TXT"), data);
        EXPECT_GE(Receiver.TotalErrors, 1);
    }
}

TEST_F(ZmodemReceiverTest, EndOfFileAfterAFrameElsewhereIsAskedForAgain) {
    const std::string data = Pattern(2000, 4);
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.A());
    peer.Expect(Invitation)
        .Send(FileOffer(Info("a.txt", data.size(), Date1990)))
        .Expect(HexHeader(ZRPOS, 0))
        .Send(DataFrame(data, 0, 1000))
        .Send(HexHeader(ZEOF, 2000), "ZEOF too far")
        .Expect(HexHeader(ZRPOS, 1000))
        .Send(DataFrame(data, 1000, 2000))
        .Send(HexHeader(ZEOF, 2000))
        .Expect(Invitation);
    ScriptEnd(peer, 2000);
    LockStepResult result = Run(line, peer);
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(Received("A.TXT"), data);
}

TEST_F(ZmodemReceiverTest, FileManagementAgainstAnExistingFile) {
    const std::string local = Pattern(500, 5);
    struct Case {
        const char* name;
        std::uint8_t zf1;
        std::size_t offeredSize;
        std::int64_t offeredDate;
        bool recover;
        bool accepted;
        std::size_t firstPosition;
        bool appended;
        // "zov": the local option (protect, the default) holds, whatever the sender asks.
        bool overrideSender = false;
    };
    // The local file: 500 bytes dated 1990.
    const Case cases[] = {
        {"0 protects", 0, 800, Date2000, false, false, 0, false},
        {"1 newer is written", 1, 400, Date2000, false, true, 0, false},
        {"1 older and shorter is refused", 1, 400, Date1990 - 10, false, false, 0, false},
        {"1 older but longer is written", 1, 800, Date1990 - 10, false, true, 0, false},
        {"2 same date is refused", 2, 800, Date1990, false, false, 0, false},
        {"3 appends", 3, 800, Date1990, false, true, 0, true},
        {"4 clobbers", 4, 100, Date1990, false, true, 0, false},
        {"5 newer is written", 5, 100, Date2000, false, true, 0, false},
        {"5 older is refused", 5, 800, Date1990 - 10, false, false, 0, false},
        {"6 same is refused", 6, 500, Date1990, false, false, 0, false},
        {"6 other size is written", 6, 501, Date1990, false, true, 0, false},
        {"7 protects", 7, 800, Date2000, false, false, 0, false},
        {"out of range protects", 9, 800, Date2000, false, false, 0, false},
        {"resume of a longer file", 7, 800, Date1990, true, true, 500, false},
        {"no resume of a shorter file", 7, 400, Date1990, true, false, 0, false},
        {"zov: 1 newer is refused", 1, 400, Date2000, false, false, 0, false, true},
        {"zov: 3 does not append", 3, 800, Date1990, false, false, 0, false, true},
        {"zov: 4 does not clobber", 4, 100, Date1990, false, false, 0, false, true},
        {"zov: 6 other size is refused", 6, 501, Date1990, false, false, 0, false, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        MakeLocal("A.TXT", local, Date1990);
        const std::string offered = Pattern(row.offeredSize, 6);
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.A());
        peer.Expect(Invitation)
            .Send(FileOffer(Info("a.txt", row.offeredSize, row.offeredDate), row.zf1));
        std::string expected = local;
        if (row.accepted) {
            peer.Expect(HexHeader(ZRPOS, static_cast<std::uint32_t>(row.firstPosition)))
                .Send(DataFrame(offered, row.firstPosition, offered.size()))
                .Send(HexHeader(ZEOF, static_cast<std::uint32_t>(offered.size())))
                .Expect(Invitation);
            if (row.appended)
                expected = local + offered;
            else if (row.firstPosition > 0)
                expected = local + offered.substr(row.firstPosition);
            else
                expected = offered;
        } else {
            peer.Expect(Skip, "ZSKIP");
        }
        ScriptEnd(peer, row.accepted ? static_cast<std::uint32_t>(offered.size()) : 0);
        LockStepResult result =
            Run(line, peer, {.OverrideSender = row.overrideSender, .Recover = row.recover});
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(Received("A.TXT"), expected);
        ASSERT_EQ(Receiver.Logs.size(), 2u);
        EXPECT_EQ(Receiver.Logs[1].Event, row.accepted ? LogReceiveOk : LogReceiveSkipped);
    }
}

TEST_F(ZmodemReceiverTest, NoLocalFileIsSkippedOnlyWithSkipNoLocal) {
    struct Case {
        const char* name;
        std::uint8_t zf1;
        bool accepted;
    };
    const Case cases[] = {
        {"plain option", 7, true},
        {"bit 7 of the sender's option", 0x80 | 4, false},
    };
    const std::string data = Pattern(100, 7);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(Root + "/A.TXT");
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.A());
        peer.Expect(Invitation).Send(FileOffer(Info("a.txt", data.size(), Date1990), row.zf1));
        if (row.accepted) {
            peer.Expect(HexHeader(ZRPOS, 0))
                .Send(DataFrame(data, 0, data.size()))
                .Send(HexHeader(ZEOF, 100))
                .Expect(Invitation);
        } else {
            peer.Expect(Skip);
        }
        ScriptEnd(peer, row.accepted ? 100 : 0);
        LockStepResult result = Run(line, peer);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(std::filesystem::exists(Root + "/A.TXT"), row.accepted);
    }
}

TEST_F(ZmodemReceiverTest, AfterASkipTheNextFileIsInvitedWithZrinit) {
    const std::string data = Pattern(100, 8);
    MakeLocal("A.TXT", "old", Date2000);
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.A());
    peer.Expect(Invitation)
        .Send(FileOffer(Info("a.txt", 100, Date1990), 7))
        .Expect(Skip)
        .Send(FileOffer(Info("b.txt", 100, Date1990), 7))
        .Expect(HexHeader(ZRPOS, 0))
        .Send(DataFrame(data, 0, data.size()))
        .Send(HexHeader(ZEOF, 100))
        .Expect(Invitation, "ZRINIT, not ZSKIP");
    ScriptEnd(peer, 100);
    LockStepResult result = Run(line, peer);
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(Received("A.TXT"), "old");
    EXPECT_EQ(Received("B.TXT"), data);
}

TEST_F(ZmodemReceiverTest, UnsafeNamesAreSkipped) {
    struct Case {
        const char* name;
        Bytes offered;
        std::uint16_t options;
        const char* stored;      // empty: skipped
        std::string logged = {}; // of a skipped one: as offered, for the log to show
    };
    const Case cases[] = {
        {"a control byte", Bytes("a\x01.txt"), 0, "", "A\x01.TXT"},
        {"a name part over 64", Bytes(std::string(65, 'n')), 0, "", std::string(65, 'N')},
        {"directories dropped", Bytes("../x/y.txt"), 0, "Y.TXT"},
        {"kept relative", Bytes("C:/../sub/./z.txt"), KeepSenderPath, "SUB/Z.TXT"},
    };
    const std::string data = Pattern(10, 9);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.A());
        const bool accepted = std::string(row.stored).size() > 0;
        if (accepted && (row.options & KeepSenderPath) != 0)
            std::filesystem::create_directories(Root + "/SUB");
        peer.Expect(Invitation)
            .Send(FileOffer(row.offered + Bytes{0} + Bytes("10 0") + Bytes{0}, 4));
        if (accepted) {
            peer.Expect(HexHeader(ZRPOS, 0))
                .Send(DataFrame(data, 0, data.size()))
                .Send(HexHeader(ZEOF, 10))
                .Expect(Invitation);
        } else {
            peer.Expect(Skip);
        }
        ScriptEnd(peer, accepted ? 10 : 0);
        LockStepResult result = Run(line, peer, {.Options = row.options, .InReceiveDrive = true});
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        ASSERT_EQ(Receiver.Logs.size(), 2u);
        EXPECT_EQ(Receiver.Logs[1].Event, accepted ? LogReceiveOk : LogReceiveSkipped);
        if (accepted) {
            EXPECT_EQ(Received(row.stored), data);
        } else {
            EXPECT_EQ(Receiver.Logs[1].FilePath, row.logged);
        }
    }
}

TEST_F(ZmodemReceiverTest, AFileOfferWhoseSubpacketNeverComesEndsAsAFailedHandshake) {
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.A());
    peer.Expect(Invitation).Send(BinaryHeader(ZFILE, {0, 0, 0, 0})).Timeout(1200);
    for (int i = 0; i < 9; ++i)
        peer.Expect(HexHeader(ZNAK, {0, 0, 0, 0x27}), "ZNAK " + std::to_string(i + 1));
    peer.Silence(1200);
    LockStepResult result = Run(line, peer);
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(Receiver.Error % SoftErrorOffset, 9934);
    EXPECT_TRUE(Receiver.Logs.empty());
}

// ---- helpers of the tests below

const Bytes Cancel = Repeat(0x18, 8) + Repeat(0x08, 10);
// Our ZACK of a ZSINIT and ZNAK of a ZCOMMAND carry the invitation's header bytes.
const Bytes AttentionAck = HexHeader(ZACK, {0, 0, 0, 0x27});
const Bytes CommandRefused = HexHeader(ZNAK, {0, 0, 0, 0x27});

// A hex header whose check no longer fits.
Bytes DamagedHexHeader(std::uint8_t type, std::uint32_t position) {
    Bytes header = HexHeader(type, position);
    header[15] = header[15] == '0' ? '1' : '0';
    return header;
}

Bytes Slice(const std::string& data, std::size_t from, std::size_t count) {
    return Bytes(std::string_view(data).substr(from, count));
}

// Contents that need every escape: all byte values, ZDLE and the flow-control bytes included.
std::string EveryByte(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 37 + i / 256) & 0xFF);
    return data;
}

TEST_F(ZmodemReceiverTest, AFileThatCannotBeMadeIsCancelledAndLoggedAsFailed) {
    // A directory where the file would go: neither opened nor replaced.
    std::filesystem::create_directory(Root + "/A.TXT");
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.A());
    peer.Expect(Invitation)
        .Send(FileOffer(Info("a.txt", 100, Date1990)))
        .Expect(Repeat(0x18, 8) + Repeat(0x08, 10), "the cancel sequence")
        .Silence(100);
    LockStepResult result = Run(line, peer, {.Management = 6});
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_NE(Receiver.Error, 0);
    const std::vector<LogSeen> logs = {{LogReceiveStart, "R:\\A.TXT", 100},
                                       {LogReceiveFailed, "R:\\A.TXT", 100}};
    EXPECT_EQ(Receiver.Logs, logs);
    EXPECT_TRUE(std::filesystem::is_directory(Root + "/A.TXT"));
}

TEST_F(ZmodemReceiverTest, TooManyErrorsInARowEndTheTransfer) {
    const std::string data = Pattern(2000, 10);
    const Bytes first = Slice(data, 0, 1024);
    struct Case {
        const char* name;
        Bytes answer;    // the sender's answer to every ZRPOS
        int requests;    // ZRPOS the receiver sends before it gives up
        ErrorCode error; // each ends with the cancel sequence
    };
    const Case cases[] = {
        {.name = "damaged subpackets",
         .answer = BinaryHeader(ZDATA, Position(0)) + Subpacket(first, ZCRCG, true, true),
         .requests = 20,
         .error = 9929},
        {.name = "data at the wrong position",
         .answer = BinaryHeader(ZDATA, Position(1024)) + Subpacket(first, ZCRCG),
         .requests = 21,
         .error = 9920},
        {.name = "ZNAK to every ZRPOS",
         .answer = HexHeader(ZNAK, 0),
         .requests = 21,
         .error = 9920},
        {.name = "the offer again and again",
         .answer = FileOffer(Info("a.txt", data.size(), Date1990)),
         .requests = 21,
         .error = 9920},
        {.name = "damaged headers",
         .answer = DamagedHexHeader(ZDATA, 0),
         .requests = 11,
         .error = 9934},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(Root + "/A.TXT");
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.A());
        peer.Expect(Invitation).Send(FileOffer(Info("a.txt", data.size(), Date1990)));
        for (int i = 1; i <= row.requests; ++i)
            peer.Expect(HexHeader(ZRPOS, 0), "ZRPOS " + std::to_string(i)).Send(row.answer);
        peer.Expect(Cancel, "the cancel sequence");
        peer.Silence(2 * ScriptedPeer::DefaultTimeout);
        LockStepResult result = Run(line, peer);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(Receiver.Error, row.error);
        const std::vector<LogSeen> logs = {{LogReceiveStart, "R:\\A.TXT", 2000},
                                           {LogReceiveFailed, "R:\\A.TXT", 2000}};
        EXPECT_EQ(Receiver.Logs, logs);
    }
}

TEST_F(ZmodemReceiverTest, AStoredSubpacketStartsTheErrorCountAgain) {
    const std::string data = Pattern(2000, 11);
    const Bytes damagedAt0 =
        BinaryHeader(ZDATA, Position(0)) + Subpacket(Bytes("x"), ZCRCG, true, true);
    const Bytes damagedAt1024 =
        BinaryHeader(ZDATA, Position(1024)) + Subpacket(Bytes("x"), ZCRCG, true, true);
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.A());
    peer.Expect(Invitation).Send(FileOffer(Info("a.txt", data.size(), Date1990)));
    // 19 errors, one short of the limit; a good subpacket; 19 errors again.
    for (int i = 0; i < 19; ++i)
        peer.Expect(HexHeader(ZRPOS, 0)).Send(damagedAt0);
    peer.Expect(HexHeader(ZRPOS, 0))
        .Send(BinaryHeader(ZDATA, Position(0)) + Subpacket(Slice(data, 0, 1024), ZCRCG) +
              Subpacket(Bytes("x"), ZCRCG, true, true));
    for (int i = 0; i < 18; ++i)
        peer.Expect(HexHeader(ZRPOS, 1024)).Send(damagedAt1024);
    peer.Expect(HexHeader(ZRPOS, 1024))
        .Send(DataFrame(data, 1024, data.size()))
        .Send(HexHeader(ZEOF, 2000))
        .Expect(Invitation);
    ScriptEnd(peer, 2000);
    LockStepResult result = Run(line, peer);
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(Receiver.Error, 0);
    EXPECT_EQ(Received("A.TXT"), data);
    EXPECT_EQ(Receiver.TotalErrors, 38);
}

// After a position request the sender's stream goes on until it hears it: headers in that
// stale data (a bad check, data or an end elsewhere) are not asked about again, which would make
// the sender cut its answer short and lose it too. The last answer's delay is the measure; an
// answer that does not come within it is asked for again then, not after a minute.
TEST_F(ZmodemReceiverTest, DataStillOnItsWayAfterARequestIsNotAskedAboutAgain) {
    const std::string data = Pattern(4096, 12);
    const Bytes damaged = Subpacket(Bytes("x"), ZCRCG, true, true);
    const Bytes stale = DamagedHexHeader(ZDATA, 2048) + BinaryHeader(ZDATA, Position(3072)) +
                        Subpacket(Slice(data, 3072, 512), ZCRCG) + HexHeader(ZEOF, 4096);
    // More false headers than the receiver's patience for failed requests: they are all one
    // request's failure.
    Bytes falseHeaders;
    for (int i = 0; i < 15; ++i)
        falseHeaders += DamagedHexHeader(ZDATA, 2048);
    struct Case {
        const char* name;
        Bytes stale;
        bool answered;
    };
    const Case cases[] = {
        {"the answer comes", stale, true},
        {"the answer is lost", stale, false},
        {"many false headers, then the answer", falseHeaders + stale, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const bool answered = row.answered;
        std::filesystem::remove(Root + "/A.TXT");
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.A());
        peer.Expect(Invitation)
            .Send(FileOffer(Info("a.txt", data.size(), Date1990)))
            .Expect(HexHeader(ZRPOS, 0))
            .Send(BinaryHeader(ZDATA, Position(0)) + Subpacket(Slice(data, 0, 1024), ZCRCG) +
                  damaged)
            .Expect(HexHeader(ZRPOS, 1024), "the first request after an error")
            .Wait(10)
            .Send(BinaryHeader(ZDATA, Position(1024)) + Subpacket(Slice(data, 1024, 1024), ZCRCG) +
                      damaged,
                  "an answer some 12 ticks after the request")
            .Expect(HexHeader(ZRPOS, 2048))
            .Send(row.stale, "what the sender sent before it heard us");
        if (answered) {
            peer.Wait(5);
        } else {
            peer.ExpectWithin(40, HexHeader(ZRPOS, 2048), "asked again once the answer is late");
        }
        peer.Send(DataFrame(data, 2048, data.size()))
            .Send(HexHeader(ZEOF, 4096))
            .Expect(Invitation, "no request in between");
        ScriptEnd(peer, 4096);
        LockStepResult result = Run(line, peer);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(Receiver.Error, 0);
        EXPECT_EQ(Received("A.TXT"), data);
    }
}

// A ZSINIT whose subpacket stops halfway: the receiver waits for the rest on the line, without
// polling, and asks again when its wait is over.
TEST_F(ZmodemReceiverTest, AZsinitCutShortIsWaitedForAndAskedAgain) {
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.A());
    peer.Expect(Invitation)
        .Send(BinaryHeader(ZSINIT, {0, 0, 0, 0}) + Subpacket(Bytes("xy"), ZCRCW).Slice(0, 3))
        .ExpectWithin(20000, HexHeader(ZNAK, {0, 0, 0, 0x27}), "asked again once the wait is over");
    ScriptEnd(peer, 0);
    LockStepResult result = Run(line, peer);
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(Receiver.Error, 0);
}

TEST_F(ZmodemReceiverTest, TheAttentionStringOfZsinitGoesBeforeAPositionRequest) {
    const Bytes long32("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    struct Sinit {
        Bytes attention;
        bool damaged;
        // Many senders send ZSINIT in hex, its CR, LF and XON before the subpacket.
        bool hex = false;
    };
    struct Case {
        const char* name;
        std::vector<Sinit> sinits;
        Bytes sent; // before the ZRPOS that follows damaged data
    };
    const Case cases[] = {
        {.name = "a short string",
         .sinits = {{Bytes("\x03\x7f"), false}},
         .sent = Bytes("\x03\x7f")},
        {.name = "at most 32 bytes", .sinits = {{long32 + Bytes("6789"), false}}, .sent = long32},
        {.name = "a zero byte ends it", .sinits = {{Bytes("AB\0CD"), false}}, .sent = Bytes("AB")},
        {.name = "nothing of a longer one before",
         .sinits = {{long32, false}, {Bytes("xy"), false}},
         .sent = Bytes("xy")},
        {.name = "a damaged ZSINIT is not taken",
         .sinits = {{Bytes("xy"), false}, {Bytes("QQ"), true}},
         .sent = Bytes("xy")},
        {.name = "none taken", .sinits = {{Bytes("QQ"), true}}, .sent = Bytes()},
        {.name = "a hex ZSINIT asking for escaped controls",
         .sinits = {{Bytes("\x03\x7f"), false, true}},
         .sent = Bytes("\x03\x7f")},
    };
    const std::string data = Pattern(2000, 12);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(Root + "/A.TXT");
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.A());
        peer.Expect(Invitation);
        for (const Sinit& sinit : row.sinits)
            peer.Send((sinit.hex ? HexHeader(ZSINIT, {0, 0, 0, ESCCTL})
                                 : BinaryHeader(ZSINIT, {0, 0, 0, 0})) +
                      Subpacket(sinit.attention, ZCRCW, !sinit.hex, sinit.damaged))
                .Expect(sinit.damaged ? Invitation : AttentionAck,
                        sinit.damaged ? "invited again" : "ZACK");
        peer.Send(FileOffer(Info("a.txt", data.size(), Date1990)))
            .Expect(HexHeader(ZRPOS, 0))
            .Send(BinaryHeader(ZDATA, Position(0)) + Subpacket(Slice(data, 0, 1024), ZCRCG) +
                      Subpacket(Slice(data, 1024, 1024), ZCRCG, true, true),
                  "damaged")
            .Expect(row.sent + HexHeader(ZRPOS, 1024), "attention, then ZRPOS 1024")
            .Send(DataFrame(data, 1024, data.size()))
            .Send(HexHeader(ZEOF, 2000))
            .Expect(Invitation);
        ScriptEnd(peer, 2000);
        LockStepResult result = Run(line, peer);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(Receiver.Error, 0);
        EXPECT_EQ(Received("A.TXT"), data);
    }
}

TEST_F(ZmodemReceiverTest, CommandsAreRefusedAndChallengesIgnored) {
    const std::string data = Pattern(100, 13);
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.A());
    peer.Expect(Invitation)
        .Send(BinaryHeader(ZCOMMAND, {0, 0, 0, 0}) +
                  Subpacket(Bytes("mkdir RAN") + Bytes{0}, ZCRCW),
              "ZCOMMAND")
        .Expect(CommandRefused, "ZNAK")
        .Send(HexHeader(ZCHALLENGE, {1, 2, 3, 4}), "ZCHALLENGE")
        .Silence(100);
    ScriptFile(peer, "a.txt", data, Date1990);
    ScriptEnd(peer, 100);
    LockStepResult result = Run(line, peer, {.InReceiveDrive = true});
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(Receiver.Error, 0);
    EXPECT_EQ(Received("A.TXT"), data);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Root))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"A.TXT"});
}

TEST_F(ZmodemReceiverTest, FreeSpaceIsAnsweredWithZack) {
    Bytes reply;
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.A());
    peer.Expect(Invitation)
        .Send(HexHeader(ZFREECNT), "ZFREECNT")
        .Capture(HexHeader(ZACK).size(), reply, "ZACK")
        .Send(HexHeader(ZFIN))
        .Expect(HexHeader(ZFIN, 0))
        .Send(Bytes("OO"));
    LockStepResult result = Run(line, peer, {.InReceiveDrive = true});
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    const Bytes zackStart{ZPAD, ZPAD, ZDLE, ZHEX, '0', '3'};
    ASSERT_EQ(reply.Slice(0, 6), zackStart);
    std::array<std::uint8_t, 4> header{};
    for (std::size_t i = 0; i < 4; ++i)
        header[i] =
            static_cast<std::uint8_t>(std::stoul(reply.Slice(6 + 2 * i, 2).Text(), nullptr, 16));
    EXPECT_EQ(reply, HexHeader(ZACK, header)) << "a ZACK with a good check";
    const std::uint32_t told = ZmodemCodec::HeaderPosition(header);
    struct statvfs disk {};
    ASSERT_EQ(statvfs(Root.c_str(), &disk), 0);
    const std::uint64_t free =
        std::min<std::uint64_t>(std::uint64_t{disk.f_bavail} * disk.f_frsize, 0xFFFFFFFFu);
    EXPECT_GT(told, 0u);
    if (free == 0xFFFFFFFFu)
        EXPECT_EQ(told, 0xFFFFFFFFu) << "saturated";
    else
        EXPECT_NEAR(double(told), double(free), 64.0 * 1024 * 1024);
}

TEST_F(ZmodemReceiverTest, ASenderCancelInTheDataEndsTheReceive) {
    const std::string data = Pattern(3000, 14);
    struct Case {
        const char* name;
        std::uint8_t firstEnd; // of the first, stored subpacket
        Bytes before;          // what comes between it and the cancel
    };
    const Case cases[] = {
        {.name = "inside a subpacket", .firstEnd = ZCRCG, .before = Slice(data, 1024, 300)},
        {.name = "between subpackets", .firstEnd = ZCRCG, .before = Bytes()},
        {.name = "after a ZDLE", .firstEnd = ZCRCG, .before = Slice(data, 1024, 10) + Bytes{ZDLE}},
        {.name = "after the end of a frame", .firstEnd = ZCRCE, .before = Bytes()},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(Root + "/A.TXT");
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.A());
        peer.Expect(Invitation)
            .Send(FileOffer(Info("a.txt", data.size(), Date1990)))
            .Expect(HexHeader(ZRPOS, 0))
            .Send(BinaryHeader(ZDATA, Position(0)) + Subpacket(Slice(data, 0, 1024), row.firstEnd) +
                  row.before + Cancel)
            .Silence(2 * ScriptedPeer::DefaultTimeout);
        LockStepResult result = Run(line, peer);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed()) << "no answer to a cancel";
        EXPECT_EQ(Receiver.Error, 9902);
        EXPECT_EQ(Received("A.TXT"), data.substr(0, 1024));
        const std::vector<LogSeen> logs = {{LogReceiveStart, "R:\\A.TXT", 3000},
                                           {LogReceiveFailed, "R:\\A.TXT", 3000}};
        EXPECT_EQ(Receiver.Logs, logs);
    }
}

TEST_F(ZmodemReceiverTest, TheEndOfTheBatch) {
    struct Case {
        const char* name;
        std::uint8_t end;
        Bytes overAndOut;
        int answeredAfter; // ZFIN after which the sender says it; 0: never
        int fins;          // ZFIN the receiver sends
    };
    const Case cases[] = {
        {.name = "OO at once",
         .end = ZFIN,
         .overAndOut = Bytes("OO"),
         .answeredAfter = 1,
         .fins = 1},
        {.name = "ZCOMPL", .end = ZCOMPL, .overAndOut = Bytes("OO"), .answeredAfter = 1, .fins = 1},
        {.name = "other bytes between",
         .end = ZFIN,
         .overAndOut = Bytes("O\r\nO"),
         .answeredAfter = 1,
         .fins = 1},
        {.name = "OO late", .end = ZFIN, .overAndOut = Bytes("OO"), .answeredAfter = 2, .fins = 2},
        {.name = "no OO at all", .end = ZFIN, .overAndOut = Bytes(), .answeredAfter = 0, .fins = 3},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.A());
        std::vector<LineTick> finAt;
        peer.Expect(Invitation).Send(HexHeader(row.end));
        for (int i = 1; i <= row.fins; ++i) {
            peer.ExpectWithin(400, HexHeader(ZFIN, 0), "our ZFIN " + std::to_string(i)).Do([&] {
                finAt.push_back(line.Now());
            });
            if (i == row.answeredAfter)
                peer.Send(row.overAndOut);
        }
        peer.Silence(800);
        LockStepResult result = Run(line, peer);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(Receiver.Error, 0);
        EXPECT_TRUE(Receiver.Logs.empty());
        for (std::size_t i = 1; i < finAt.size(); ++i)
            EXPECT_NEAR(finAt[i] - finAt[i - 1], 364, 2) << "FinWait between ZFIN " << i;
    }
}

// One file, as a sender sends it; `send` puts each of the sender's bursts on the line.
void ScriptOneFile(ScriptedPeer& peer, const std::string& data,
                   const std::function<void(ScriptedPeer&, const Bytes&)>& send) {
    peer.Expect(Invitation);
    send(peer, FileOffer(Info("a.bin", data.size(), Date1990)));
    peer.Expect(HexHeader(ZRPOS, 0));
    send(peer, DataFrame(data, 0, data.size()) +
                   HexHeader(ZEOF, static_cast<std::uint32_t>(data.size())));
    peer.Expect(Invitation);
    send(peer, HexHeader(ZFIN));
    peer.Expect(HexHeader(ZFIN, static_cast<std::uint32_t>(data.size())));
    send(peer, Bytes("OO"));
}

TEST_F(ZmodemReceiverTest, InputSplitAnywhereReadsTheSame) {
    const auto whole = [](ScriptedPeer& peer, const Bytes& bytes) { peer.Send(bytes); };
    auto receive = [&](MemoryLine& line, ScriptedPeer& peer, const std::string& data) {
        LockStepResult result = Run(line, peer);
        EXPECT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(Receiver.Error, 0);
        EXPECT_EQ(Received("A.BIN"), data);
        return line.B().Sent();
    };

    // Every chunk size the line delivers, one byte a tick included.
    const std::string data = EveryByte(1500);
    Bytes replies;
    {
        MemoryLine line;
        ScriptedPeer peer(line.A());
        ScriptOneFile(peer, data, whole);
        replies = receive(line, peer, data);
    }
    for (std::uint32_t rate = 1; rate <= 40; ++rate) {
        SCOPED_TRACE("chunks of " + std::to_string(rate));
        std::filesystem::remove(Root + "/A.BIN");
        MemoryLine line({.Rate = rate, .Latency = 1});
        ScriptedPeer peer(line.A());
        peer.Timeout(4 * ScriptedPeer::DefaultTimeout);
        ScriptOneFile(peer, data, whole);
        EXPECT_EQ(receive(line, peer, data), replies);
    }

    // Every split point of each burst: a file offer, a data frame with its ZEOF, a ZFIN.
    const std::string small = EveryByte(40);
    Bytes smallReplies;
    {
        std::filesystem::remove(Root + "/A.BIN");
        MemoryLine line;
        ScriptedPeer peer(line.A());
        ScriptOneFile(peer, small, whole);
        smallReplies = receive(line, peer, small);
    }
    for (int burst = 0; burst < 3; ++burst) {
        for (std::size_t at = 1;; ++at) {
            int seen = 0;
            bool beyond = false;
            const auto split = [&](ScriptedPeer& peer, const Bytes& bytes) {
                if (seen++ != burst) {
                    peer.Send(bytes);
                    return;
                }
                beyond = at >= bytes.size();
                peer.Send(bytes.Slice(0, at)).Wait(2).Send(bytes.Slice(at));
            };
            MemoryLine line({.Latency = 1});
            ScriptedPeer peer(line.A());
            ScriptOneFile(peer, small, split);
            if (beyond)
                break;
            SCOPED_TRACE("burst " + std::to_string(burst) + " split at " + std::to_string(at));
            std::filesystem::remove(Root + "/A.BIN");
            EXPECT_EQ(receive(line, peer, small), smallReplies);
        }
    }
}

// The receiver side of a fault run: every failure must end the receive, not the test.
void RunFaultSide(std::uint64_t failing, SideRecord& out, std::uint64_t& requests) {
    Logs.clear();
    FailMemoryRequest(failing);
    SerialPort* port = SerialPort::Open(0, 8192, 8192);
    if (port != nullptr)
        port->InstallErrorHandler(IgnoreError);
    ZmodemEngine* engine = port != nullptr ? ZmodemEngine::Create(*port) : nullptr;
    if (engine != nullptr) {
        engine->SetLogHook(RecordLog);
        engine->SetFileManagement(false, false, 7);
        EXPECT_TRUE(engine->SetTargetDir("R:\\"));
        engine->RunReceive();
    }
    out.Error = LastError;
    out.Logs = Logs;
    delete engine;
    delete port;
    requests = MemoryRequestsMade();
    FailMemoryRequest(0);
}

TEST_F(ZmodemReceiverTest, FailedMemoryRequestsEndTheReceiveCleanly) {
    const std::string data = Pattern(3000, 15);
    for (std::uint64_t n = 1; n < 100; ++n) {
        SCOPED_TRACE("memory request " + std::to_string(n) + " fails");
        std::filesystem::remove(Root + "/A.TXT");
        MemoryLine line({.Rate = 211, .Latency = 1});
        // A sender that does not listen, so that it never stops the run.
        ScriptedPeer peer(line.A());
        peer.Wait(20)
            .Send(FileOffer(Info("a.txt", data.size(), Date1990)))
            .Wait(20)
            .Send(DataFrame(data, 0, data.size()) + HexHeader(ZEOF, 3000))
            .Wait(40)
            .Send(HexHeader(ZFIN))
            .Wait(20)
            .Send(Bytes("OO"))
            .Wait(100);
        std::uint64_t requests = 0;
        LockStepResult result =
            RunLockStep(line, peer, [&] { RunFaultSide(n, Receiver, requests); });
        ASSERT_TRUE(result) << result;
        const bool failed = requests >= n;
        if (failed) {
            EXPECT_EQ(Receiver.Error, 8);
        } else {
            EXPECT_EQ(Receiver.Error, 0);
            EXPECT_EQ(Received("A.TXT"), data);
            EXPECT_GE(n, 4u) << "a receive makes a few requests";
            break;
        }
    }
}

// The receiver side of a file fault run: the n-th file operation of the receive fails.
void RunFileFaultSide(std::uint64_t failing, DosError error, std::uint8_t management,
                      SideRecord& out, std::uint64_t& operations) {
    Logs.clear();
    SerialPort* port = SerialPort::Open(0, 8192, 8192);
    ASSERT_NE(port, nullptr);
    port->InstallErrorHandler(IgnoreError);
    ZmodemEngine* engine = ZmodemEngine::Create(*port);
    ASSERT_NE(engine, nullptr);
    engine->SetLogHook(RecordLog);
    engine->SetFileManagement(true, false, management);
    EXPECT_TRUE(engine->SetTargetDir("R:\\"));
    FailFileOperation(failing, error);
    engine->RunReceive();
    out.Error = LastError;
    operations = FileOperationsMade();
    FailFileOperation(0, NoError);
    out.Logs = Logs;
    delete engine;
    delete port;
}

// A file the disk fails to make, judge or take ends as a failure with the disk's code, never as
// a skip or a success; a fault that leaves the file whole (its date, its close) is no failure.
TEST_F(ZmodemReceiverTest, FailedFileOperationsEndTheReceiveWithTheirCode) {
    const std::string data = Pattern(3000, 16);
    const std::string local = Pattern(3000, 17);
    struct Row {
        const char* name;
        bool localFile;          // A.TXT is there, of the offered size and date
        std::uint8_t management; // the local option, which holds
        LogEvent unfaulted;      // how the file ends when no fault meets it
    };
    const Row rows[] = {
        {.name = "a new file", .localFile = false, .management = 4, .unfaulted = LogReceiveOk},
        {.name = "a local file protected as the same",
         .localFile = true,
         .management = 6,
         .unfaulted = LogReceiveSkipped},
    };
    for (const Row& row : rows) {
        for (const DosError error : {AccessDenied, DiskFull}) {
            for (std::uint64_t n = 1;; ++n) {
                SCOPED_TRACE(std::string(row.name) + ", file operation " + std::to_string(n) +
                             " fails with " + std::to_string(error));
                std::filesystem::remove(Root + "/A.TXT");
                if (row.localFile)
                    MakeLocal("A.TXT", local, Date1990);
                MemoryLine line({.Rate = 211, .Latency = 1});
                // A sender that does not listen, so that it never stops the run.
                ScriptedPeer peer(line.A());
                peer.Wait(20)
                    .Send(FileOffer(Info("a.txt", data.size(), Date1990)))
                    .Wait(20)
                    .Send(DataFrame(data, 0, data.size()) + HexHeader(ZEOF, 3000))
                    .Wait(40)
                    .Send(HexHeader(ZFIN))
                    .Wait(20)
                    .Send(Bytes("OO"))
                    .Wait(100);
                std::uint64_t operations = 0;
                LockStepResult result = RunLockStep(line, peer, [&] {
                    RunFileFaultSide(n, error, row.management, Receiver, operations);
                });
                ASSERT_TRUE(result) << result;
                ASSERT_EQ(Receiver.Logs.size(), 2u);
                const LogEvent end = Receiver.Logs[1].Event;
                if (Receiver.Error == 0) {
                    EXPECT_EQ(end, row.unfaulted);
                    EXPECT_TRUE(Received("A.TXT") == (row.localFile ? local : data))
                        << "a file reported as received is not the file sent";
                } else {
                    EXPECT_EQ(Receiver.Error, error);
                    EXPECT_EQ(end, LogReceiveFailed);
                }
                if (row.localFile) {
                    EXPECT_TRUE(Received("A.TXT") == local) << "a protected file replaced";
                }
                if (operations < n)
                    break;
            }
        }
    }
}

} // namespace
} // namespace tvx::test
