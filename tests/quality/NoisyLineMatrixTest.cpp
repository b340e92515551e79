// The noisy-line matrix: our sender against our receiver for every block check we offer, at three
// bit error rates and under garbage bursts, both ways, many seeds: a file logged as good is the
// file sent, and Zmodem mends a line of one bad bit in a hundred thousand every time.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "harness/engine_log.h"
#include "harness/lock_step.h"
#include "harness/memory_line.h"
#include "harness/temp_drive.h"
#include "port/serial_port.h"
#include "protocol/batch_values.h"
#include "support/errors.h"
#include "xymodem/xmodem_engine.h"
#include "xymodem/ymodem_engine.h"
#include "zmodem/zmodem_engine.h"
#include "zmodem/zmodem_frames.h"

namespace tvx::test {
namespace {

enum class Kind { Zmodem, Ymodem, Xmodem1K, XmodemCrc, XmodemChecksum };

struct Protocol {
    const char* name;
    Kind kind;
    // Its block check can pass a damaged block, so a damaged file logged as good is counted, not
    // failed: an 8-bit sum misses one burst in 256.
    bool exempt = false;
    // What the receiver keeps: whole blocks of this size, the last filled with 0x1A (0: the size
    // the sender announced).
    std::size_t padTo = 0;
};

const Protocol Protocols[] = {
    {.name = "Zmodem", .kind = Kind::Zmodem},
    {.name = "Ymodem", .kind = Kind::Ymodem},
    {.name = "Xmodem1K", .kind = Kind::Xmodem1K, .padTo = 1024},
    {.name = "XmodemCRC", .kind = Kind::XmodemCrc, .padTo = 128},
    {.name = "Xmodem checksum", .kind = Kind::XmodemChecksum, .exempt = true, .padTo = 128},
};

// As the driver's handler does, so soft codes reach LastError in their base form.
void IgnoreError(SerialPort& /*port*/, ErrorCode& /*code*/) {}

struct SideRecord {
    bool Ran = false;
    ErrorCode Error = 0;
    std::vector<LogSeen> Logs;
    bool Logged(LogEvent event) const {
        for (const LogSeen& log : Logs)
            if (log.Event == event)
                return true;
        return false;
    }
};

// The sender sends C:\SOURCE.BIN; the receiver writes C:\IN\SOURCE.BIN.
void RunEngine(TransferProtocol& engine, bool sending) {
    engine.SetLogHook(RecordLog);
    if (!sending) {
        engine.RunReceive();
        return;
    }
    NameList list;
    CreateNameList(list, 100);
    AppendName(list, "C:\\SOURCE.BIN");
    engine.SetNameList(&list);
    engine.SetNextFileHook(NextFromList);
    engine.RunSend();
    ReleaseNameList(list, 100);
}

void RunSide(const Protocol& protocol, bool sending, SideRecord& out) {
    Logs.clear();
    SerialPort* port = SerialPort::Open(0, 8192, 8192);
    ASSERT_NE(port, nullptr) << "LastError " << LastError;
    port->InstallErrorHandler(IgnoreError);
    switch (protocol.kind) {
    case Kind::Zmodem:
    case Kind::Ymodem: {
        TransferProtocol* engine = nullptr;
        if (protocol.kind == Kind::Zmodem)
            engine = ZmodemEngine::Create(*port);
        else
            engine = YmodemEngine::Create(*port, true, false);
        ASSERT_NE(engine, nullptr);
        if (!sending) {
            EXPECT_TRUE(engine->SetTargetDir("C:\\IN"));
        }
        RunEngine(*engine, sending);
        delete engine;
        break;
    }
    case Kind::Xmodem1K:
    case Kind::XmodemCrc:
    case Kind::XmodemChecksum: {
        XmodemEngine engine(*port, protocol.kind == Kind::Xmodem1K, false);
        if (protocol.kind == Kind::XmodemChecksum)
            engine.CheckKind = Checksum;
        if (!sending)
            engine.SetReceiveName("C:\\IN\\SOURCE.BIN");
        RunEngine(engine, sending);
        break;
    }
    }
    out.Ran = true;
    out.Error = LastError;
    out.Logs = Logs;
    delete port;
}

// Flips one random bit of a byte with the given probability, the same way for the same seed.
struct BitErrors {
    BitErrors(std::uint64_t seed, double rate) : Random(seed), Hit(rate) {}
    void operator()(Transit& transit) {
        for (std::uint8_t& b : transit.Out)
            if (Hit(Random))
                b = static_cast<std::uint8_t>(b ^ (1u << (Random() % 8)));
    }
    std::mt19937_64 Random;
    std::bernoulli_distribution Hit;
};

struct Noise {
    const char* name;
    double bitErrorRate; // 0: garbage bursts instead
};

const Noise Noises[] = {
    {.name = "bit errors 1e-6", .bitErrorRate = 1e-6},
    {.name = "bit errors 1e-5", .bitErrorRate = 1e-5},
    {.name = "bit errors 1e-4", .bitErrorRate = 1e-4},
    {.name = "garbage bursts", .bitErrorRate = 0},
};

constexpr std::size_t FileSize = 32768 + 1000;

std::string Pattern(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(random() & 0xFF);
    return data;
}

std::size_t FirstDifference(const std::string& a, const std::string& b) {
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at])
        ++at;
    return at;
}

// How one cell of the matrix went.
struct CellCount {
    int runs = 0;
    int complete = 0;      // logged good at the receiver, no error on either side
    int damagedAsGood = 0; // only ever non-zero for an exempt protocol
};

class NoisyLineMatrixTest : public ::testing::Test {
  public:
    void SetUp() override { Send(Pattern(FileSize, 77)); }

    // The file the sender sends from now on, and its name in the figures.
    void Send(std::string data, std::string label = {}) {
        Sent = std::move(data);
        Label = std::move(label);
        std::ofstream(Drive.Root() + "/SOURCE.BIN", std::ios::binary | std::ios::trunc) << Sent;
    }

    std::string Received(bool& exists) const {
        const std::string path = Drive.Root() + "/IN/SOURCE.BIN";
        exists = std::filesystem::exists(path);
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static std::string Expected(const Protocol& protocol, const std::string& data) {
        std::string padded = data;
        if (protocol.padTo != 0 && padded.size() % protocol.padTo != 0)
            padded.append(protocol.padTo - padded.size() % protocol.padTo, '\x1A');
        return padded;
    }

    // Both directions get their own seeded noise.
    static void AddNoise(MemoryLine& line, const Noise& noise, std::uint64_t seed,
                         std::vector<BitErrors>& hooks) {
        if (noise.bitErrorRate > 0) {
            hooks.emplace_back(seed * 2, noise.bitErrorRate);
            hooks.emplace_back(seed * 2 + 1, noise.bitErrorRate);
            line.FromA().SetHook([&hook = hooks[0]](Transit& transit) { hook(transit); });
            line.FromB().SetHook([&hook = hooks[1]](Transit& transit) { hook(transit); });
            return;
        }
        std::mt19937_64 random(seed);
        for (int i = 0; i < 3; ++i) {
            line.FromA().Burst(random() % FileSize, 1 + random() % 300, seed * 10 + i);
            // Noise on the reply line at a tick, whatever is sent. Short: a block sender takes
            // every stray reply byte as a rejection, so a long burst there only counts its errors.
            line.FromB().BurstAt(static_cast<LineTick>(random() % 200), 1 + random() % 6,
                                 seed * 10 + 5 + i);
        }
    }

    // One transfer; checks what every transfer must keep and counts how it ended.
    void RunOne(const Protocol& protocol, const Noise& noise, std::uint64_t seed,
                CellCount& count) {
        SCOPED_TRACE(std::string(protocol.name) + ", " + noise.name + ", seed " +
                     std::to_string(seed));
        std::filesystem::remove_all(Drive.Root() + "/IN");
        std::filesystem::create_directory(Drive.Root() + "/IN");
        MemoryLine line({.Rate = 211, .Latency = 1});
        std::vector<BitErrors> hooks;
        hooks.reserve(2);
        AddNoise(line, noise, seed, hooks);
        SideRecord sender;
        SideRecord receiver;
        LockStepResult result = RunLockStep(
            line, [&] { RunSide(protocol, true, sender); },
            [&] { RunSide(protocol, false, receiver); });
        ++count.runs;
        ASSERT_TRUE(result) << "a side hung: " << result;
        EXPECT_TRUE(result.Notes.empty()) << result;
        ASSERT_TRUE(sender.Ran && receiver.Ran);

        bool exists = false;
        const std::string got = Received(exists);
        const bool intact = exists && got == Expected(protocol, Sent);
        const bool receivedGood = receiver.Logged(LogReceiveOk);
        if (receivedGood && !intact) {
            ++count.damagedAsGood;
            if (!protocol.exempt)
                ADD_FAILURE() << "a damaged file logged as good: " << got.size() << " bytes of "
                              << Expected(protocol, Sent).size() << ", first difference at "
                              << FirstDifference(got, Expected(protocol, Sent));
        }
        if (!protocol.exempt) {
            if (receiver.Error == 0) {
                EXPECT_TRUE(receivedGood) << "the receiver ended well without a good file";
            }
            if (sender.Logged(LogSendOk)) {
                EXPECT_TRUE(intact) << "the sender logged a file as sent that did not arrive";
            }
            if (!receivedGood) {
                EXPECT_NE(receiver.Error, 0) << "a lost file reported as success";
            }
        }
        if (receivedGood && intact && sender.Error == 0 && receiver.Error == 0)
            ++count.complete;
    }

    TempDrive Drive{"tvx-noisy"};
    std::string Sent;
    std::string Label;
};

constexpr std::uint64_t Seeds = 8;

CellCount RunCells(NoisyLineMatrixTest& test, const Protocol& protocol, const Noise& noise) {
    CellCount count;
    for (std::uint64_t seed = 1; seed <= Seeds; ++seed)
        test.RunOne(protocol, noise, seed, count);
    std::cout << "[ matrix   ] " << protocol.name << ", "
              << (test.Label.empty() ? "" : test.Label + ", ") << noise.name << ": "
              << count.complete << "/" << count.runs << " complete, " << count.damagedAsGood
              << " damaged logged good\n";
    return count;
}

// Besides never logging a damaged file good, every transfer with a CRC completes up to one bad
// bit in 10 000: a lost reply or a noise byte read as EOT must not put a sender out of step.
TEST_F(NoisyLineMatrixTest, NoDamagedFileIsEverLoggedAsGoodWhateverTheBitErrorRate) {
    for (const Protocol& protocol : Protocols) {
        for (const Noise& noise : {Noises[0], Noises[1], Noises[2]}) {
            const CellCount count = RunCells(*this, protocol, noise);
            if (!protocol.exempt) {
                EXPECT_EQ(count.complete, count.runs) << protocol.name << ", " << noise.name;
            }
        }
    }
}

TEST_F(NoisyLineMatrixTest, ZmodemMendsGarbageBurstsBothWays) {
    for (bool escapeHeavy : {false, true}) {
        SCOPED_TRACE(escapeHeavy ? "escape-heavy file" : "random file");
        if (escapeHeavy)
            Send(EscapeHeavy(FileSize, 78), "escape-heavy");
        const CellCount count = RunCells(*this, Protocols[0], Noises[3]);
        EXPECT_EQ(count.complete, count.runs);
    }
}

// A receiver that answers each refused block once, when the line is quiet, keeps the sender in
// step however the garbage falls, so these transfers complete as well.
TEST_F(NoisyLineMatrixTest, BlockProtocolsNeverLogADamagedFileAsGoodUnderGarbageBursts) {
    for (const Protocol& protocol : Protocols) {
        if (protocol.kind == Kind::Zmodem)
            continue;
        const CellCount count = RunCells(*this, protocol, Noises[3]);
        if (!protocol.exempt) {
            EXPECT_EQ(count.complete, count.runs) << protocol.name;
        }
    }
}

// At one bad bit in 100 000 every Zmodem transfer arrives; at one in 10 000 (a damaged
// subpacket every few kilobytes) too, since a bad subpacket costs one ZRPOS and a resend. So
// does a file of the bytes that need escaping, which holds a false header start every few
// kilobytes once bit 7 is stripped: the data still in flight after a position request must
// not use up the receiver's patience with them.
TEST_F(NoisyLineMatrixTest, ZmodemCompletesEveryTransferUpToOneBadBitInTenThousand) {
    const Protocol& zmodem = Protocols[0];
    for (bool escapeHeavy : {false, true}) {
        SCOPED_TRACE(escapeHeavy ? "escape-heavy file" : "random file");
        if (escapeHeavy)
            Send(EscapeHeavy(FileSize, 78), "escape-heavy");
        for (const Noise& noise : {Noises[1], Noises[2]}) {
            CellCount count;
            for (std::uint64_t seed = 101; seed < 101 + 2 * Seeds; ++seed)
                RunOne(zmodem, noise, seed, count);
            std::cout << "[ matrix   ] Zmodem, " << (escapeHeavy ? "escape-heavy, " : "")
                      << noise.name << ", seeds 101 to 116: " << count.complete << "/" << count.runs
                      << " complete\n";
            EXPECT_EQ(count.complete, count.runs) << noise.name;
        }
    }
}

} // namespace
} // namespace tvx::test
