// The transfer log: plain and DSZ records read back from the file, the log's own life, and the
// clean-up of a failed receive, from engines on the in-memory line.
#include "driver/transfer_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "driver/status_display.h"
#include "driver/transfer_settings.h"
#include "harness/lock_step.h"
#include "harness/memory_line.h"
#include "harness/scripted_peer.h"
#include "harness/temp_drive.h"
#include "port/device_layer.h"
#include "port/serial_port.h"
#include "support/errors.h"
#include "xymodem/xmodem_engine.h"
#include "zmodem/zmodem_engine.h"

namespace tvx::test {
namespace {

// As the driver's handler does, so soft codes reach LastError in their base form.
void IgnoreError(SerialPort& /*port*/, ErrorCode& /*code*/) {}

// Binary mode keeps CR LF as stored. A file that cannot be opened reads as an empty string, so a
// test that must tell a missing file from an empty one also checks that it exists.
std::string Contents(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces whatever the file held. The temporary stream closes at the end of the statement, so the
// contents are written out before the caller goes on.
void MakeFile(const std::string& hostPath, const std::string& contents) {
    std::ofstream(hostPath, std::ios::binary) << contents;
}

// The log's lines, each of which must end in CR LF.
std::vector<std::string> Lines(const std::string& hostPath) {
    // A missing or empty log gives no lines, since Contents returns an empty string for both.
    const std::string text = Contents(hostPath);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            // ADD_FAILURE marks the test as failed but does not leave the function, so the loop
            // has to be ended by hand; the unfinished text is not returned as a line.
            ADD_FAILURE() << "a line without its CR LF: " << text.substr(start);
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Bit-by-bit CRC with polynomial 0x1021, start value 0 and the top bit first, worked out here so
// that the scripted blocks do not depend on the engine's own sum. The casts drop what the shifts
// push above 16 bits. The single byte 0x01 starts as 0x0100, is 0x8000 after seven shifts, and the
// eighth gives 0x1021.
std::uint16_t Crc16Xmodem(const Bytes& data) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : data) {
        crc = static_cast<std::uint16_t>(crc ^ (b << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// A repeatable 128-byte pattern that differs with the block number. Values wrap at 256: block 1
// starts 37, 48, 59, and its byte 20 is 37 + 220 = 257, stored as 1.
Bytes BlockData(std::uint8_t number) {
    Bytes data;
    for (std::size_t i = 0; i < 128; ++i)
        data += Bytes{static_cast<std::uint8_t>(number * 37 + i * 11)};
    return data;
}

// One complete Xmodem CRC block of 3 + 128 + 2 = 133 bytes. The number is followed by its
// complement, 0x01 by 0xFE, and the CRC covers the data alone and goes high byte first.
Bytes CrcBlock(std::uint8_t number) {
    const Bytes data = BlockData(number);
    const std::uint16_t crc = Crc16Xmodem(data);
    return Bytes{SOH, number, static_cast<std::uint8_t>(0xFF - number)} + data +
           Bytes{static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
}

// What the scripted peers below expect from a receiver that gives up, whether it refused the file
// itself or was cancelled by the sender.
const Bytes Cancel = Bytes{CAN, CAN, CAN, BS, BS, BS};

// Drive C: on a fresh directory; the log is C:\LOGS\XFER.LOG unless a case names another.
class TransferLogTest : public testing::Test {
  protected:
    void SetUp() override {
        // The log does not make a missing directory, so this one has to exist before a record is
        // written.
        std::filesystem::create_directory(Root + "/LOGS");
        port_ = SerialPort::OpenWithLine(0, 19200, 0, 8, 1, 4096, 4096, 0x0077);
        ASSERT_NE(port_, nullptr) << LastError;
        engine_ = std::make_unique<XmodemEngine>(*port_, false, false);
        ResetSettings();
        // Set after ResetSettings, which would otherwise wipe the name again.
        TransferSettings.LogName = "C:\\LOGS\\XFER.LOG";
        TransferSettings.LogNameGiven = true;
        // A DSZLOG inherited from the shell that runs the tests would otherwise reach the cases
        // that need it unset.
        unsetenv("DSZLOG");
        LastCps = 0;
    }
    void TearDown() override {
        // The engine was built on *port_, so it goes before the port is deleted.
        engine_.reset();
        delete port_;
        unsetenv("DSZLOG");
        ResetSettings();
        LastError = 0;
    }

    // Writes the rate into the port's state record without setting up the line again, so a case
    // can log any figure, 0 included.
    void SetBaud(std::uint32_t baud) { port_->StateRecord()->Baud = baud; }
    std::vector<std::string> LogLines() const { return Lines(Root + "/LOGS/XFER.LOG"); }

    // Declaration order matters: Root is read from Drive, and driver_ is constructed from line_.
    // Destruction runs backwards, so the line outlives the driver that uses it.
    TempDrive Drive{"tvx-log"};
    std::string Root = Drive.Root();
    MemoryLine line_;
    ScopedInt14Driver driver_{line_.A()};
    SerialPort* port_ = nullptr;
    std::unique_ptr<XmodemEngine> engine_;
};

// The widths add up to the offsets used below: 1 for the letter, 7 size, 1 blank, 10 bps, 10 cps,
// 11 errors, 7 for the fixed column, 5 block size and 1 blank make 53, where the path starts. The
// path has no width of its own and runs to the end of the line.
TEST_F(TransferLogTest, TheDszRecordColumnByColumn) {
    TransferSettings.DszMode = true;
    setenv("DSZLOG", "C:\\LOGS\\DSZ.LOG", 1);
    engine_->FilePath = "C:\\IN\\FILE.ZIP";
    engine_->FileSize = 46532;
    engine_->BlockSize = 1024;
    engine_->TotalErrors = 0;
    SetBaud(19200);
    LastCps = 1800.2;
    WriteLogRecord(*engine_, LogReceiveOk);
    const std::vector<std::string> lines = Lines(Root + "/LOGS/DSZ.LOG");
    ASSERT_EQ(lines.size(), 1u);
    const std::string& record = lines[0];
    // The letter is Z although the engine here is an Xmodem one.
    EXPECT_EQ(record.substr(0, 1), "Z");
    EXPECT_EQ(record.substr(1, 7), "  46532");
    EXPECT_EQ(record.substr(8, 1), " ");
    EXPECT_EQ(record.substr(9, 10), "19200 bps ");
    EXPECT_EQ(record.substr(19, 10), "  1800 cps");
    EXPECT_EQ(record.substr(29, 11), "   0 errors");
    EXPECT_EQ(record.substr(40, 7), "     0 ");
    EXPECT_EQ(record.substr(47, 5), " 1024");
    EXPECT_EQ(record.substr(52, 1), " ");
    EXPECT_EQ(record.substr(53), "C:\\IN\\FILE.ZIP");
    EXPECT_FALSE(std::filesystem::exists(Root + "/LOGS/XFER.LOG")) << "DSZ mode uses DSZLOG only";
}

// Numbers are right-aligned in fixed fields. When one is too long, the text after it gives way
// first: "115200 bps " loses its blank to stay at 10 characters, and "1234567 cps" becomes
// "1234567 cp". When the digits alone exceed the field, as the 11 digits of 12345678901 do, the
// field grows, its text stays whole and the later columns move right.
TEST_F(TransferLogTest, DszFieldsKeepTheirWidthsAndNeverCutADigit) {
    struct Case {
        const char* name;
        std::int32_t size;
        std::uint32_t baud;
        double cps;
        std::uint16_t errors;
        std::uint16_t blockSize;
        std::string record;
    };
    // Seven characters that are the same in every row, so the expected records can leave them out
    // of the comparison of widths.
    const std::string tail = "     0 ";
    const Case cases[] = {
        {.name = "2400 bps",
         .size = 46532,
         .baud = 2400,
         .cps = 230,
         .errors = 0,
         .blockSize = 1024,
         .record = "Z  46532  2400 bps    230 cps   0 errors" + tail + " 1024 P"},
        {.name = "size 100",
         .size = 100,
         .baud = 19200,
         .cps = 1800,
         .errors = 2,
         .blockSize = 128,
         .record = "Z    100 19200 bps   1800 cps   2 errors" + tail + "  128 P"},
        {.name = "Baud 0",
         .size = 100,
         .baud = 0,
         .cps = 1800,
         .errors = 0,
         .blockSize = 128,
         .record = "Z    100     0 bps   1800 cps   0 errors" + tail + "  128 P"},
        {.name = "115200 bps loses only its trailing blank",
         .size = 100,
         .baud = 115200,
         .cps = 11000,
         .errors = 0,
         .blockSize = 1024,
         .record = "Z    100 115200 bps 11000 cps   0 errors" + tail + " 1024 P"},
        {.name = "12345678 bytes widen the size field",
         .size = 12'345'678,
         .baud = 19200,
         .cps = 1800,
         .errors = 0,
         .blockSize = 8192,
         .record = "Z12345678 19200 bps   1800 cps   0 errors" + tail + " 8192 P"},
        {.name = "1234567 cps keep their digits, the text is cut",
         .size = 100,
         .baud = 19200,
         .cps = 1234567,
         .errors = 0,
         .blockSize = 1024,
         .record = "Z    100 19200 bps 1234567 cp   0 errors" + tail + " 1024 P"},
        {.name = "more digits than the cps field widen it",
         .size = 100,
         .baud = 19200,
         .cps = 12'345'678'901.0,
         .errors = 0,
         .blockSize = 1024,
         .record = "Z    100 19200 bps 12345678901 cps   0 errors" + tail + " 1024 P"},
        {.name = "cps round to the nearest",
         .size = 100,
         .baud = 19200,
         .cps = 1799.5,
         .errors = 0,
         .blockSize = 1024,
         .record = "Z    100 19200 bps   1800 cps   0 errors" + tail + " 1024 P"},
        {.name = "65535 errors keep their digits",
         .size = 100,
         .baud = 19200,
         .cps = 1799.4,
         .errors = 65535,
         .blockSize = 1024,
         .record = "Z    100 19200 bps   1799 cps65535 error" + tail + " 1024 P"},
    };
    TransferSettings.DszMode = true;
    setenv("DSZLOG", "C:\\LOGS\\DSZ.LOG", 1);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The log is appended to, so without this each row would also find the records of the rows
        // before it.
        std::filesystem::remove(Root + "/LOGS/DSZ.LOG");
        engine_->FilePath = "P";
        engine_->FileSize = row.size;
        engine_->TotalErrors = row.errors;
        engine_->BlockSize = row.blockSize;
        SetBaud(row.baud);
        // Rates are rounded, not cut: 1799.5 is logged as 1800 and 1799.4 as 1799.
        LastCps = row.cps;
        WriteLogRecord(*engine_, LogSendOk);
        EXPECT_EQ(Lines(Root + "/LOGS/DSZ.LOG"), std::vector<std::string>{row.record});
    }
}

// Start events write nothing in either mode. DSZ mode changes the line of a success alone; failed
// and skipped files get the same words as in the plain log. The protocol name follows ProtocolKind
// and not the engine's class, since one Xmodem engine serves all the rows.
TEST_F(TransferLogTest, EveryEventHasItsLine) {
    struct Case {
        const char* name;
        LogEvent event;
        bool dsz;
        std::uint8_t kind;
        // The line is compared without its CR LF, which Lines checks and strips.
        const char* line; // null: no line
    };
    const Case cases[] = {
        {.name = "receive start",
         .event = LogReceiveStart,
         .dsz = false,
         .kind = 6,
         .line = nullptr},
        {.name = "receive ok",
         .event = LogReceiveOk,
         .dsz = false,
         .kind = 6,
         .line = "Zmodem receive C:\\OUT\\A.TXT"},
        {.name = "receive failed",
         .event = LogReceiveFailed,
         .dsz = false,
         .kind = 6,
         .line = "Zmodem receive aborted C:\\OUT\\A.TXT"},
        {.name = "receive skipped",
         .event = LogReceiveSkipped,
         .dsz = false,
         .kind = 5,
         .line = "YmodemG receive skipped C:\\OUT\\A.TXT"},
        {.name = "send start", .event = LogSendStart, .dsz = false, .kind = 4, .line = nullptr},
        {.name = "send ok",
         .event = LogSendOk,
         .dsz = false,
         .kind = 4,
         .line = "Ymodem transmit C:\\OUT\\A.TXT"},
        {.name = "send failed",
         .event = LogSendFailed,
         .dsz = false,
         .kind = 2,
         .line = "Xmodem1K transmit aborted C:\\OUT\\A.TXT"},
        {.name = "send skipped",
         .event = LogSendSkipped,
         .dsz = false,
         .kind = 3,
         .line = "Xmodem1KG transmit skipped C:\\OUT\\A.TXT"},
        {.name = "DSZ: receive start",
         .event = LogReceiveStart,
         .dsz = true,
         .kind = 6,
         .line = nullptr},
        {.name = "DSZ: receive failed",
         .event = LogReceiveFailed,
         .dsz = true,
         .kind = 6,
         .line = "Zmodem receive aborted C:\\OUT\\A.TXT"},
        {.name = "DSZ: receive skipped",
         .event = LogReceiveSkipped,
         .dsz = true,
         .kind = 6,
         .line = "Zmodem receive skipped C:\\OUT\\A.TXT"},
        {.name = "DSZ: send failed",
         .event = LogSendFailed,
         .dsz = true,
         .kind = 0,
         .line = "Xmodem transmit aborted C:\\OUT\\A.TXT"},
        {.name = "DSZ: send skipped",
         .event = LogSendSkipped,
         .dsz = true,
         .kind = 1,
         .line = "XmodemCRC transmit skipped C:\\OUT\\A.TXT"},
        {.name = "DSZ: send ok",
         .event = LogSendOk,
         .dsz = true,
         .kind = 4,
         .line = "Z    100     0 bps      0 cps   0 errors     0  1024 C:\\OUT\\A.TXT"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Starting without the file shows that this row's event created it, and keeps out the
        // lines of earlier rows.
        std::filesystem::remove(Root + "/LOGS/XFER.LOG");
        TransferSettings.DszMode = row.dsz;
        // DSZ mode takes its path from the environment, so it is pointed at the same file and both
        // modes can share the checks below.
        if (row.dsz)
            setenv("DSZLOG", "C:\\LOGS\\XFER.LOG", 1);
        engine_->FilePath = "C:\\OUT\\A.TXT";
        engine_->ProtocolKind = row.kind;
        engine_->FileSize = 100;
        engine_->BlockSize = 1024;
        SetBaud(0);
        LastCps = 0;
        // A nonzero code is planted before the call; a log that cleared LastError or left its own
        // result there would be noticed.
        LastError = 2923;
        WriteLogRecord(*engine_, row.event);
        EXPECT_EQ(LastError, 2923) << "the log leaves the outcome as it was";
        ASSERT_TRUE(std::filesystem::exists(Root + "/LOGS/XFER.LOG"))
            << "the log is opened, and so created, for every event";
        // For a start event the list is empty: the file exists but holds nothing.
        const std::vector<std::string> expected =
            row.line == nullptr ? std::vector<std::string>{} : std::vector<std::string>{row.line};
        EXPECT_EQ(LogLines(), expected);
    }
}

TEST_F(TransferLogTest, TheLogIsCreatedWhenMissingAndAppendedToWhenPresent) {
    engine_->FilePath = "C:\\OUT\\A.TXT";
    engine_->ProtocolKind = 4;
    WriteLogRecord(*engine_, LogSendStart);
    // Checked first because Contents also gives an empty string when there is no file.
    EXPECT_TRUE(std::filesystem::exists(Root + "/LOGS/XFER.LOG"));
    EXPECT_EQ(Contents(Root + "/LOGS/XFER.LOG"), "");

    // Replaces the empty log with one that already has a line, which must still come first
    // afterwards.
    MakeFile(Root + "/LOGS/XFER.LOG", "earlier line\r\n");
    WriteLogRecord(*engine_, LogSendStart);
    WriteLogRecord(*engine_, LogSendOk);
    engine_->FilePath = "C:\\OUT\\B.TXT";
    WriteLogRecord(*engine_, LogSendStart);
    WriteLogRecord(*engine_, LogSendFailed);
    // Four records were asked for, but the two start events add no text, so two new lines follow
    // the earlier one.
    EXPECT_EQ(LogLines(),
              (std::vector<std::string>{"earlier line", "Ymodem transmit C:\\OUT\\A.TXT",
                                        "Ymodem transmit aborted C:\\OUT\\B.TXT"}));
}

// The variable changes between calls while the engine and the settings stay the same, so each line
// lands in the right file only if the path is looked up afresh. Failed and skipped events are used
// because their DSZ lines are plain text, easy to compare whole.
TEST_F(TransferLogTest, DszLogIsReadAtEveryCallAndMayBeAHostPath) {
    TransferSettings.DszMode = true;
    engine_->FilePath = "C:\\OUT\\A.TXT";
    engine_->ProtocolKind = 6;
    setenv("DSZLOG", "C:\\LOGS\\FIRST.LOG", 1);
    WriteLogRecord(*engine_, LogSendFailed);
    // A DOS path in any letter case, with "/" as DOS takes it; a new file keeps its name.
    setenv("DSZLOG", "c:/logs/second.log", 1);
    WriteLogRecord(*engine_, LogSendSkipped);
    const std::string hostPath = Root + "/LOGS/third.log";
    setenv("DSZLOG", hostPath.c_str(), 1);
    WriteLogRecord(*engine_, LogReceiveSkipped);
    EXPECT_EQ(Lines(Root + "/LOGS/FIRST.LOG"),
              std::vector<std::string>{"Zmodem transmit aborted C:\\OUT\\A.TXT"});
    // The directory is found as LOGS although the path says logs, while the new file is made in
    // the lower-case letters it was given.
    EXPECT_EQ(Lines(Root + "/LOGS/second.log"),
              std::vector<std::string>{"Zmodem transmit skipped C:\\OUT\\A.TXT"});
    EXPECT_EQ(Lines(hostPath), std::vector<std::string>{"Zmodem receive skipped C:\\OUT\\A.TXT"});
}

TEST_F(TransferLogTest, ALogThatCannotBeOpenedCostsTheLineAndNothingElse) {
    struct Case {
        const char* name;
        bool dsz;
        const char* dszLog; // null: unset
        const char* logName;
    };
    // The DSZ rows also carry a LogName that would work. If the log fell back to it when DSZLOG is
    // no use, a file would turn up in LOGS and the emptiness check would fail.
    const Case cases[] = {
        {.name = "DSZLOG unset", .dsz = true, .dszLog = nullptr, .logName = "C:\\LOGS\\XFER.LOG"},
        {.name = "DSZLOG empty", .dsz = true, .dszLog = "", .logName = "C:\\LOGS\\XFER.LOG"},
        {.name = "DSZLOG in a missing directory",
         .dsz = true,
         .dszLog = "C:\\NONE\\DSZ.LOG",
         .logName = "C:\\LOGS\\XFER.LOG"},
        {.name = "a log name in a missing directory",
         .dsz = false,
         .dszLog = nullptr,
         .logName = "C:\\NONE\\XFER.LOG"},
        {.name = "a drive that is not there",
         .dsz = false,
         .dszLog = nullptr,
         .logName = "Q:\\XFER.LOG"},
        {.name = "a directory", .dsz = false, .dszLog = nullptr, .logName = "C:\\LOGS"},
    };
    // A partial file that the failed receive would have deleted.
    MakeFile(Root + "/PART.BIN", "partial");
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TransferSettings.DszMode = row.dsz;
        TransferSettings.LogName = row.logName;
        if (row.dszLog == nullptr)
            unsetenv("DSZLOG");
        else
            setenv("DSZLOG", row.dszLog, 1);
        engine_->FilePath = "C:\\PART.BIN";
        // Covers an event without text, both kinds of success and a failure; for none of them may
        // the log's own trouble show up in LastError.
        for (LogEvent event : {LogReceiveStart, LogReceiveOk, LogSendOk, LogSendFailed}) {
            LastError = 0;
            WriteLogRecord(*engine_, event);
            EXPECT_EQ(LastError, 0);
        }
        // The missing directory is not created on the way to opening the log.
        EXPECT_FALSE(std::filesystem::exists(Root + "/NONE"));
        EXPECT_TRUE(std::filesystem::is_empty(Root + "/LOGS"));
    }
}

TEST_F(TransferLogTest, ANameFromTheLineCannotForgeALogLine) {
    const std::string forged = std::string("C:\\IN\\A\r\nZmodem receive C:\\IN\\B\x1B\x7F");
    const std::string shown = "C:\\IN\\A??Zmodem receive C:\\IN\\B??";
    engine_->FilePath = forged;
    engine_->ProtocolKind = 6;
    engine_->FileSize = 5;
    engine_->BlockSize = 1024;
    WriteLogRecord(*engine_, LogReceiveSkipped);
    TransferSettings.DszMode = true;
    setenv("DSZLOG", "C:\\LOGS\\XFER.LOG", 1);
    // The same path goes through the DSZ record into the same file, so the log holds one line of
    // each form.
    WriteLogRecord(*engine_, LogReceiveOk);
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Zmodem receive skipped " + shown);
    // The size of 5 and the other numbers fit their fields, so the path begins at column 53 as
    // usual.
    EXPECT_EQ(lines[1].substr(53), shown);
}

// Several programs share one log, as the nodes of a bulletin board do: every line of every
// one arrives, whole, however their writes fall.
TEST_F(TransferLogTest, SixteenProgramsSharingOneLogLoseNoLine) {
    constexpr int Writers = 16;
    constexpr int LinesEach = 25;
    engine_->ProtocolKind = 6;
    std::vector<pid_t> children;
    for (int writer = 0; writer < Writers; ++writer) {
        // A child works on its own copy of the engine and settings, so the log file is what the
        // writers have in common.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0; i < LinesEach; ++i) {
                engine_->FilePath =
                    "C:\\IN\\W" + std::to_string(writer) + "F" + std::to_string(i) + ".BIN";
                WriteLogRecord(*engine_, LogReceiveOk);
            }
            // Leaves at once, so the child runs neither the fixture's clean-up, which is the
            // parent's job, nor the rest of the tests.
            _exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        // The log is read after the last child has ended; earlier, some of the 16 x 25 = 400 lines
        // could still be on their way.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> lines = LogLines();
    std::vector<std::string> expected;
    for (int writer = 0; writer < Writers; ++writer)
        for (int i = 0; i < LinesEach; ++i)
            expected.push_back("Zmodem receive C:\\IN\\W" + std::to_string(writer) + "F" +
                               std::to_string(i) + ".BIN");
    // The order in which the programs get their turn is not fixed, so both lists are sorted before
    // the comparison. A lost, doubled or torn line still makes them differ.
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST_F(TransferLogTest, AFullDiskLeavesTheLogWholeAndTheTransferGoingOn) {
    // A log one short line from the largest file: the next line cannot go in whole.
    const std::string hostPath = Root + "/LOGS/XFER.LOG";
    MakeFile(hostPath, "");
    // Room for 10 bytes. The line needs 30: 28 characters of text and its CR LF.
    const auto size = static_cast<std::uintmax_t>(LargestFileSize - 10);
    // Growing a file this way fills it with zeros without the test having to write them.
    std::filesystem::resize_file(hostPath, size);
    engine_->FilePath = "C:\\OUT\\A.TXT";
    engine_->ProtocolKind = 4;
    LastError = 0;
    WriteLogRecord(*engine_, LogSendOk);
    EXPECT_EQ(LastError, 0);
    // A line goes in whole or not at all, so what fitted of a failed write may not remain at the
    // end.
    EXPECT_EQ(std::filesystem::file_size(hostPath), size) << "no part of the line stays";
    // With room again, the next record must arrive: one failed write does not switch the log off.
    std::filesystem::resize_file(hostPath, 0);
    WriteLogRecord(*engine_, LogSendFailed);
    EXPECT_EQ(LogLines(), std::vector<std::string>{"Ymodem transmit aborted C:\\OUT\\A.TXT"});
}

// WriteLogRecord also cleans up after a failed receive. It deletes the file at FilePath when
// TargetCreated says the receive made it, except for Zmodem, whose partial file is needed to
// resume. TargetCreated is cleared in all three cases, also when the file stays.
TEST_F(TransferLogTest, AFailedReceiveDeletesOnlyAPartialFileItMade) {
    struct Case {
        const char* name;
        bool zmodem;
        bool created;
        bool kept;
    };
    const Case cases[] = {
        {.name = "Xmodem, made by the receive", .zmodem = false, .created = true, .kept = false},
        {.name = "Xmodem, not made by it", .zmodem = false, .created = false, .kept = true},
        {.name = "Zmodem keeps it for recovery", .zmodem = true, .created = true, .kept = true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Made again for each row, since the first row deletes it.
        MakeFile(Root + "/PART.BIN", "partial");
        // Owns the Zmodem engine, and is null in the Xmodem rows, where the fixture's engine is
        // used. It ends with the loop pass, well before TearDown deletes the port.
        std::unique_ptr<TransferProtocol> zmodem(row.zmodem ? ZmodemEngine::Create(*port_)
                                                            : nullptr);
        TransferProtocol& engine = row.zmodem ? *zmodem : *engine_;
        engine.FilePath = "C:\\PART.BIN";
        engine.TargetCreated = row.created;
        WriteLogRecord(engine, LogReceiveFailed);
        EXPECT_EQ(std::filesystem::exists(Root + "/PART.BIN"), row.kept);
        EXPECT_FALSE(engine.TargetCreated) << "the file is done: its claim ends";
    }
}

TEST_F(TransferLogTest, AFileRefusedAfterAGoodOneInTheSameBatchIsNotDeleted) {
    // A batch: the first file was made and ended well; the next header is refused before any
    // file is made, and its path names a file of the user's.
    engine_->ProtocolKind = 4;
    engine_->FilePath = "C:\\FIRST.BIN";
    // Stands for the first file having been made. No FIRST.BIN is put on the disk, because the
    // flag is what matters here.
    engine_->TargetCreated = true;
    // The success has to end the claim. If TargetCreated stayed true, the failure below would
    // delete USER.BIN, which the receive never made.
    WriteLogRecord(*engine_, LogReceiveOk);
    MakeFile(Root + "/USER.BIN", "the user's");
    engine_->FilePath = "C:\\USER.BIN";
    WriteLogRecord(*engine_, LogReceiveFailed);
    EXPECT_EQ(Contents(Root + "/USER.BIN"), "the user's");
}

// An Xmodem receive on its own thread, logging through the hook as the program does.
struct ReceiveRun {
    const char* Name = "C:\\RECEIVED.BIN";
    // In the tests below, 1 makes the receive write beside an existing file under a changed name,
    // and 0 makes it refuse.
    std::uint8_t ExistingAction = 1;
    // Neither success nor a code the tests look for, so a run that stopped before storing its
    // result is not taken for a good one.
    ErrorCode Error = 0xFFFF;
    std::string FinalPath;
};

// The returned function keeps a reference to run, so run must live until the lock-step run is
// over. Settings are made inside the function, on the side that uses them, and the results are
// copied out there too.
Side XmodemReceiver(ReceiveRun& run) {
    return [&run] {
        ResetSettings();
        TransferSettings.LogName = "C:\\LOGS\\RECEIVE.LOG";
        TransferSettings.LogNameGiven = true;
        SerialPort* port = SerialPort::Open(0, 8192, 8192);
        // In a lambda ASSERT leaves just the lambda; run.Error then keeps its starting value.
        ASSERT_NE(port, nullptr) << LastError;
        port->InstallErrorHandler(IgnoreError);
        {
            // The inner block ends the engine before the port it refers to is deleted.
            XmodemEngine engine(*port, false, false);
            engine.SetReceiveName(run.Name);
            engine.SetExistingFileAction(run.ExistingAction);
            engine.SetLogHook(WriteLogRecord);
            engine.RunReceive();
            // Copied straight after the run, before the engine and the port are taken down and
            // could change it.
            run.Error = LastError;
            run.FinalPath = engine.GetFilePath();
        }
        delete port;
    };
}

// The failed receive logs the path of a file it did not make. Clean-up by path alone would delete
// the user's file, so this depends on TargetCreated staying false when the file is refused.
TEST_F(TransferLogTest, AnExistingFileRefusedByTheReceiveSurvivesItsFailure) {
    MakeFile(Root + "/KEEP.BIN", "the user's file");
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    // The peer sends no block: the refusal comes from the receiver before any data.
    peer.Expect(Cancel);
    ReceiveRun run;
    run.Name = "C:\\KEEP.BIN";
    run.ExistingAction = 0;
    LockStepResult result = RunLockStep(line, XmodemReceiver(run), peer);
    ASSERT_TRUE(result) << result;
    EXPECT_NE(run.Error, 0);
    EXPECT_EQ(Contents(Root + "/KEEP.BIN"), "the user's file");
    EXPECT_EQ(Lines(Root + "/LOGS/RECEIVE.LOG"),
              std::vector<std::string>{"Xmodem receive aborted C:\\KEEP.BIN"});
}

// When RECEIVED.BIN exists, the receive writes to $ECEIVED.BIN, the same name with its first
// letter replaced. Clean-up and log line must both follow the changed name and leave the original
// alone.
TEST_F(TransferLogTest, ThePartialFileOfACancelledXmodemReceiveIsDeleted) {
    struct Case {
        const char* name;
        bool existing;
        const char* partial; // the file the receive made
    };
    const Case cases[] = {
        {.name = "a new file", .existing = false, .partial = "RECEIVED.BIN"},
        {.name = "beside a file it renamed around", .existing = true, .partial = "$ECEIVED.BIN"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(Root + "/RECEIVED.BIN");
        std::filesystem::remove(Root + "/LOGS/RECEIVE.LOG");
        if (row.existing)
            MakeFile(Root + "/RECEIVED.BIN", "the user's file");
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        // The receiver's C asks for CRC blocks. Block 1 is acknowledged, so the cancel arrives in
        // the middle of a file, and the receiver answers it with its own cancel bytes.
        peer.Expect('C').Send(CrcBlock(1)).Expect(ACK).Send(Bytes{CAN, CAN, CAN}).Expect(Cancel);
        ReceiveRun run;
        LockStepResult result = RunLockStep(line, XmodemReceiver(run), peer);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(run.Error, 9902);
        // GetFilePath gives the file really written to, not the name that was asked for.
        EXPECT_EQ(run.FinalPath, std::string("C:\\") + row.partial);
        EXPECT_FALSE(std::filesystem::exists(Root + "/" + row.partial));
        if (row.existing) {
            EXPECT_EQ(Contents(Root + "/RECEIVED.BIN"), "the user's file");
        }
        EXPECT_EQ(
            Lines(Root + "/LOGS/RECEIVE.LOG"),
            std::vector<std::string>{std::string("Xmodem receive aborted C:\\") + row.partial});
    }
}

// Both engines are built with the same plain arguments; the sender's line says XmodemCRC because
// that is what the receiver asked for. Each side fills in TransferSettings for itself, one for the
// plain log and one for DSZ mode.
TEST_F(TransferLogTest, AnXmodemSendIsLoggedUnderTheKindTheReceiverChose) {
    // Xmodem carries no file length, so the receiver counts whole blocks: 300 bytes need three of
    // 128, and its record says 384.
    MakeFile(Root + "/SOURCE.BIN", std::string(300, 'x'));
    struct Outcome {
        // Starting values that no good run leaves behind, so a side that stopped early fails the
        // checks.
        ErrorCode Error = 0xFFFF;
        double Cps = -1;
    };
    Outcome sent, got;
    auto sender = [&sent] {
        ResetSettings();
        TransferSettings.LogName = "C:\\LOGS\\SEND.LOG";
        TransferSettings.LogNameGiven = true;
        SerialPort* port = SerialPort::Open(0, 8192, 8192);
        ASSERT_NE(port, nullptr) << LastError;
        port->InstallErrorHandler(IgnoreError);
        {
            XmodemEngine engine(*port, false, false);
            // The engine is given a pointer to the list, so the list is released after RunSend.
            // The 100 it is created with is passed again on release.
            NameList list;
            CreateNameList(list, 100);
            AppendName(list, "C:\\SOURCE.BIN");
            engine.SetNameList(&list);
            engine.SetNextFileHook(NextFromList);
            engine.SetLogHook(WriteLogRecord);
            engine.RunSend();
            // Taken before ReleaseNameList, so that it is the result of the send.
            sent.Error = LastError;
            ReleaseNameList(list, 100);
        }
        delete port;
    };
    // The receiver logs in DSZ mode, with the rate its status display worked out.
    auto receiver = [&got] {
        ResetSettings();
        TransferSettings.DszMode = true;
        SerialPort* port = SerialPort::Open(0, 8192, 8192);
        ASSERT_NE(port, nullptr) << LastError;
        port->InstallErrorHandler(IgnoreError);
        {
            XmodemEngine engine(*port, false, false);
            engine.SetReceiveName("C:\\RECEIVED.BIN");
            engine.SetStatusHook(ShowTransferStatus);
            engine.SetLogHook(WriteLogRecord);
            engine.RunReceive();
            got.Error = LastError;
            // Read on the receiver's side, where the status hook set it.
            got.Cps = LastCps;
        }
        delete port;
    };
    // The environment belongs to the whole process, so it is set before either side starts. The
    // sender is not in DSZ mode and keeps to SEND.LOG.
    setenv("DSZLOG", "C:\\LOGS\\DSZ.LOG", 1);
    MemoryLine line({.Rate = 20, .Latency = 1});
    LockStepResult result = RunLockStep(line, sender, receiver);
    ASSERT_TRUE(result) << result;
    EXPECT_EQ(sent.Error, 0);
    EXPECT_EQ(got.Error, 0);
    EXPECT_EQ(Lines(Root + "/LOGS/SEND.LOG"),
              std::vector<std::string>{"XmodemCRC transmit C:\\SOURCE.BIN"});
    const std::vector<std::string> dsz = Lines(Root + "/LOGS/DSZ.LOG");
    ASSERT_EQ(dsz.size(), 1u);
    ASSERT_GT(got.Cps, 0);
    // The rate depends on the run, so the expected text is built from the measured value, rounded
    // as the log rounds it and padded on the left to 10 characters: "240 cps" would get three
    // blanks.
    const std::string cps = std::to_string(std::llround(got.Cps)) + " cps";
    EXPECT_EQ(dsz[0], "Z    384     0 bps " + std::string(10 - cps.size(), ' ') + cps +
                          "   0 errors     0   128 C:\\RECEIVED.BIN");
}

} // namespace
} // namespace tvx::test
