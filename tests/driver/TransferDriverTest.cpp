// The transfer driver: which engine each command line builds and how it is configured, the list
// file.
#include "driver/transfer_driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/port_run.h"
#include "driver/transfer_settings.h"
#include "harness/memory_line.h"
#include "harness/temp_drive.h"
#include "platform/files/dos_files.h"
#include "protocol/transfer_protocol.h"
#include "xymodem/xmodem_engine.h"
#include "zmodem/zmodem_engine.h"

namespace tvx {
namespace {

using test::MemoryLine;
using test::ScopedInt14Driver;

// Opens a port on an in-memory line and builds engines on it without running a transfer. Member
// order matters: Root is read from Drive, and Driver is constructed from Line.
class TransferDriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(Root + "/a.zip") << "x";
        Port = SerialPort::Open(0, 4096, 4096);
        ASSERT_NE(Port, nullptr);
    }
    void TearDown() override {
        delete Port;
        // These globals outlive the fixture, so fixed values are put back for the next test.
        ReceiveStartDelay = 9;
        TimeZoneHours = 0;
        BlockFillChar = 0x1A;
    }
    // The engine a command line builds; null when it builds none.
    std::unique_ptr<TransferProtocol> Build(std::vector<std::string> arguments) {
        // Settings outlive a call, so without the reset a keyword from an earlier Build in the
        // same test would still count.
        ResetSettings();
        EXPECT_EQ(ReadCommandLine(arguments), 0);
        // The caller owns the engine. It is built on Port, so it has to be gone before TearDown
        // deletes the port; a local in the test body is.
        return std::unique_ptr<TransferProtocol>(BuildEngine(*Port));
    }

    test::TempDrive Drive{"tvx-driver"};
    std::string Root = Drive.Root();
    MemoryLine Line;
    ScopedInt14Driver Driver{Line.A()};
    SerialPort* Port = nullptr;
};

TEST_F(TransferDriverTest, EachProtocolKeywordBuildsItsEngineWithItsBlocks) {
    struct Case {
        std::vector<std::string> arguments;
        std::uint8_t kind; // ProtocolKind as built
        std::uint16_t blockSize;
    };
    // n1k acts by protocol: it leaves sxk at 1024 but takes sy from 1024 down to 128. z8k raises
    // sz from 1024 to 8192.
    const Case cases[] = {
        {.arguments = {"sx", "fnm=a.zip"}, .kind = 0, .blockSize = 128},
        {.arguments = {"sxc", "fnm=a.zip"}, .kind = 0, .blockSize = 128},
        {.arguments = {"rxc", "fnm=a.zip"}, .kind = 0, .blockSize = 128},
        {.arguments = {"sxk", "fnm=a.zip"}, .kind = 2, .blockSize = 1024},
        {.arguments = {"sxk", "n1k", "fnm=a.zip"}, .kind = 2, .blockSize = 1024},
        {.arguments = {"sy", "fnm=a.zip"}, .kind = 4, .blockSize = 1024},
        {.arguments = {"sy", "n1k", "fnm=a.zip"}, .kind = 4, .blockSize = 128},
        {.arguments = {"syg", "fnm=a.zip"}, .kind = 5, .blockSize = 1024},
        {.arguments = {"sz", "fnm=a.zip"}, .kind = 6, .blockSize = 1024},
        {.arguments = {"sz", "z8k", "fnm=a.zip"}, .kind = 6, .blockSize = 8192},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.arguments[0] + " " + row.arguments[1]);
        auto engine = Build(row.arguments);
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(engine->GetProtocolKind(), row.kind);
        EXPECT_EQ(engine->GetBlockSize(), row.blockSize);
    }
    EXPECT_EQ(Build({"sxr"}), nullptr) << "sxr alone chooses no protocol";
}

TEST_F(TransferDriverTest, ZmodemManagementRecoveryAndStartTiming) {
    auto plain = Build({"sz", "fnm=a.zip"});
    // The cast yields null for an engine of another type; zmodem merely borrows the object that
    // plain owns.
    auto* zmodem = dynamic_cast<ZmodemEngine*>(plain.get());
    ASSERT_NE(zmodem, nullptr);
    EXPECT_EQ(zmodem->ManagementOption, 7) << "no zf keyword protects existing files";
    EXPECT_FALSE(zmodem->Recover);
    // Waits count timer ticks, about 18.2 a second: 10 s gives 182 here, and the 60 s of the
    // engine's own wait gives 1092 below.
    EXPECT_EQ(zmodem->StartWait, 182) << "ten seconds, not the engine's own minute";
    EXPECT_EQ(zmodem->StartRetries, 10);

    auto chosen = Build({"rz", "zf3", "zkn", "rzr", "zov", "dhw=91", "dhr=300", "fnm=a.zip"});
    zmodem = dynamic_cast<ZmodemEngine*>(chosen.get());
    ASSERT_NE(zmodem, nullptr);
    // zkn adds a flag to the option number that zf3 sets, so both end up in one value.
    EXPECT_EQ(zmodem->ManagementOption, ZmodemEngine::SkipNoLocal | 3);
    EXPECT_TRUE(zmodem->OverrideSender);
    EXPECT_TRUE(zmodem->Recover);
    EXPECT_EQ(zmodem->StartWait, 91);
    // 300 is held at 255 and not wrapped to eight bits, which would give 44.
    EXPECT_EQ(zmodem->StartRetries, 255) << "more attempts than the engine counts are its most";

    auto own = Build({"sz", "dhw=0", "fnm=a.zip"});
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->StartWait, 1092) << "DHW=0 keeps the engine's own wait";
}

TEST_F(TransferDriverTest, TimingRateAndEfficiencySettingsReachTheEngine) {
    auto engine = Build({"sy", "dtt=500", "si=18", "sab=2400", "oh=5", "fnm=a.zip"});
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->TransmitWait, 500);
    EXPECT_EQ(engine->StatusPeriod, 18);
    // Ten bits to a character on the line: 2400 / 10 = 240.
    EXPECT_EQ(engine->LineCps, 240);
    EXPECT_EQ(engine->BlockOverhead, 5);
    EXPECT_EQ(engine->TurnaroundMs, 255);

    // A turnaround alone changes nothing.
    auto turnaround = Build({"sy", "std=1000", "fnm=a.zip"});
    // The comparison is with an engine built without std, so the check holds whatever the defaults
    // are.
    auto plain = Build({"sy", "fnm=a.zip"});
    ASSERT_NE(turnaround, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(turnaround->TurnaroundMs, plain->TurnaroundMs);
    EXPECT_EQ(turnaround->BlockOverhead, plain->BlockOverhead);
}

TEST_F(TransferDriverTest, AnXmodemReceiveStoresUnderItsNameEvenWithATargetDirectory) {
    std::filesystem::create_directory(Root + "/in");
    auto engine = Build({"rx", "dd=c:\\in", "fnm=a.zip"});
    ASSERT_NE(engine, nullptr);
    // The result is the bare name in upper case, with no C:\IN in front, although dd names a
    // directory that exists.
    EXPECT_EQ(engine->GetFilePath(), "A.ZIP");
}

TEST(ListFile, OneEntryALineCutTo255) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> entries;
    };
    // A line ends at LF with or without a CR before it, and an end after the last line adds no
    // empty entry. The 300-character line gives one entry of 255; the 45 left over are dropped,
    // since the next entry is B.
    const Case cases[] = {
        {.name = "three lines",
         .text = "A.ZIP\r\nB.ZIP\r\nC.ZIP\r\n",
         .entries = {"A.ZIP", "B.ZIP", "C.ZIP"}},
        {.name = "an empty line is an empty entry", .text = "A\n\nB\n", .entries = {"A", "", "B"}},
        {.name = "the last line needs no end", .text = "A\nB", .entries = {"A", "B"}},
        {.name = "an empty file", .text = "", .entries = {}},
        {.name = "a long line is cut",
         .text = std::string(300, 'N') + "\nB",
         .entries = {std::string(255, 'N'), "B"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ListFileEntries(row.text), row.entries);
    }
}

// Two ranges: IRQ 0 to 7 map to 0x08 + irq, and 8 to 15 to 0x70 + (irq - 8), so IRQ 10 gives 0x70
// + 2 = 0x72. Both sides of the break, 7 and 8, are checked.
TEST(PortRun, TheInterruptVectorOfAnIrq) {
    EXPECT_EQ(IrqVector(0), 0x08);
    EXPECT_EQ(IrqVector(5), 0x0D);
    EXPECT_EQ(IrqVector(7), 0x0F);
    EXPECT_EQ(IrqVector(8), 0x70);
    EXPECT_EQ(IrqVector(10), 0x72);
    EXPECT_EQ(IrqVector(15), 0x77);
}

} // namespace
} // namespace tvx
