// Ymodem batches on the in-memory line: our sender against our receiver and against scripted
// peers, block 0 both ways, the fix-up of received files and hostile header names.
#include "xymodem/ymodem_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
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
#include "harness/scripted_peer.h"
#include "harness/step_clock.h"
#include "harness/temp_drive.h"
#include "platform/files/dos_files.h"
#include "port/serial_port.h"
#include "protocol/batch_values.h"
#include "protocol/received_names.h"
#include "support/block_checks.h"
#include "support/errors.h"
#include "support/memory.h"

namespace tvx::test {
namespace {

// An even number of seconds, as DOS file times count in steps of two. Dates built on it must stay
// even to come back unchanged.
constexpr std::int64_t Date1990 = 631152000; // 1 January 1990 00:00:00 UTC

// How one side ended.
struct SideRecord {
    // Stays false when RunSide returns early on a failed ASSERT, which Error, with its starting 0,
    // would not show.
    bool Ran = false;
    ErrorCode Error = 0;
    std::vector<LogSeen> Logs;
    // The codes that went through the port's error handler during the run, soft ones included, so
    // a warning can be seen even when Error is 0.
    std::vector<ErrorCode> Codes;
    // File operations of the side's run up to its last good file's log.
    std::uint64_t OperationsAtReceiveOk = 0;
    // Looks for the exact value: a warning is found only when asked for as Soft(code), a hard
    // error only by its plain code.
    bool Reported(ErrorCode code) const {
        return std::find(Codes.begin(), Codes.end(), code) != Codes.end();
    }
};

// The defaults describe an ordinary 1K batch without faults, so a test names just the fields that
// matter to it. Fields marked for one side are ignored by the other.
struct SideSetup {
    bool Use1K = true;
    bool Streaming = false;
    std::uint16_t Options = 0;
    std::vector<std::string> Names = {}; // sender: the name list
    std::string TargetDir = "R:\\";      // receiver
    std::string CurrentDir = {};         // ChangeDir first when given
    // The n-th file operation of the run fails with this error (0: none).
    std::uint64_t FailingOperation = 0;
    DosError OperationError = NoError;
};

// The hook has no way to reach the SideRecord, so the count is kept per thread until RunSide
// copies it into the field of the same name.
thread_local std::uint64_t OperationsAtReceiveOk = 0;

// RecordLog, and how many file operations had been made when a file was logged as received.
void RecordLogAndOperations(TransferProtocol& protocol, LogEvent event) {
    // Each good file overwrites the count of the one before, so the last good file's count
    // remains. It holds everything done up to the log call, the closing of the file included.
    RecordLog(protocol, event);
    if (event == LogReceiveOk)
        OperationsAtReceiveOk = FileOperationsMade();
}

// Runs one side from opening the port to deleting it and copies the results out before the
// cleanup. Called as a side of RunLockStep; a failed ASSERT returns early and leaves the record as
// the caller set it, which is why tests that loop reset theirs.
void RunSide(bool sending, const SideSetup& setup, SideRecord& out) {
    // These lists outlive a run, so they are emptied before the port is opened; otherwise entries
    // of an earlier run could count as this one's.
    Logs.clear();
    Codes.clear();
    OperationsAtReceiveOk = 0;
    // Comes before the run because relative names, such as dir\sub\a.txt, and kept sender paths
    // are looked up from the current directory.
    if (!setup.CurrentDir.empty()) {
        ASSERT_EQ(ChangeDir(setup.CurrentDir), 0);
    }
    SerialPort* port = SerialPort::Open(0, 8192, 8192);
    ASSERT_NE(port, nullptr) << "LastError " << LastError;
    port->InstallErrorHandler(RecordCode);
    // Create gives a null pointer when memory runs out, so the result is checked before its first
    // use.
    YmodemEngine* engine = YmodemEngine::Create(*port, setup.Use1K, setup.Streaming);
    ASSERT_NE(engine, nullptr);
    engine->SetLogHook(RecordLogAndOperations);
    engine->AddOptions(setup.Options);
    // Declared outside the branch because the engine is given its address and keeps using it
    // through the whole of RunSend.
    NameList list;
    if (sending) {
        CreateNameList(list, 500);
        for (const std::string& name : setup.Names)
            AppendName(list, name);
        engine->SetNameList(&list);
        engine->SetNextFileHook(NextFromList);
        // Armed as the last step before the run, so operation 1 is the first one of the run
        // itself. The call is made with 0 too, which sets up a run without a failure.
        FailFileOperation(setup.FailingOperation, setup.OperationError);
        engine->RunSend();
    } else {
        // Only a receiver has a target directory. A refused one is recorded as a failure, but the
        // run goes on.
        EXPECT_TRUE(engine->SetTargetDir(setup.TargetDir));
        FailFileOperation(setup.FailingOperation, setup.OperationError);
        engine->RunReceive();
    }
    // Disarmed before anything else is done, so an operation number the run did not reach cannot
    // strike later.
    FailFileOperation(0, NoError);
    out.OperationsAtReceiveOk = OperationsAtReceiveOk;
    out.Ran = true;
    // Read before the deletes below, which could change LastError.
    out.Error = LastError;
    out.Logs = Logs;
    out.Codes = Codes;
    // The engine goes first, since it was given the list and built on the port. The list is
    // released with the size it was created with.
    delete engine;
    if (sending)
        ReleaseNameList(list, 500);
    delete port;
}

// Builds the frame a peer should send or see, separately from the engine, so that both can be
// compared byte by byte. Block 1 starts with 01 FE after its lead byte. Any size but 1024 gets
// SOH, so callers fill the data up to 128 or 1024 first.
Bytes Block(std::uint8_t number, const Bytes& data, bool crc = true) {
    Bytes out{data.size() == 1024 ? ascii::STX : ascii::SOH, number,
              static_cast<std::uint8_t>(0xFF - number)};
    out += data;
    // One 16-bit variable serves both checks. The checksum may run past 255 here, as only its low
    // byte is sent.
    std::uint16_t check = 0;
    for (std::uint8_t b : data)
        check = crc ? Crc16Step(b, check) : ChecksumStep(b, check);
    if (!crc)
        return out + Bytes{static_cast<std::uint8_t>(check & 0xFF)};
    // This form of the CRC step takes in the message bit by bit behind a 16-bit register, so two
    // zero bytes must follow to push the last data through. The result goes out with its high byte
    // first.
    check = Crc16Step(0, Crc16Step(0, check));
    return out + Bytes{static_cast<std::uint8_t>(check >> 8), static_cast<std::uint8_t>(check)};
}

// Header text as a sender writes it, in a 128-byte block.
Bytes HeaderData(const Bytes& text) {
    // The text must not be longer than 128 bytes: the subtraction is unsigned and would wrap to a
    // huge fill.
    return text + Repeat(0, 128 - text.size());
}

// Headers carry the date as octal digits of the Unix time; Date1990 has the digits 4547516600.
std::string OctalDate(std::int64_t seconds) {
    return LongToOctal(static_cast<std::uint32_t>(seconds));
}

// Like a numbered tape: the byte depends on its place and on the seed, so data from another file
// or another block does not compare equal by chance. Two files with seeds 1 and 2 differ by 7 in
// every byte.
std::string Pattern(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + seed * 7 + i / 256) & 0xFF);
    return data;
}

// Drive S: holds the files to send, drive R: takes the received ones.
class YmodemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works with paths
        // built on an empty root.
        ASSERT_FALSE(SendDrive.Root().empty());
        ASSERT_FALSE(ReceiveDrive.Root().empty());
    }
    // A test that stops between arming a memory failure and clearing it would otherwise hand the
    // failure on to the next one.
    void TearDown() override { FailMemoryRequest(0); }

    // Makes the directories above the file as needed. With mtime 0 the file keeps the time of its
    // creation.
    void MakeFile(const std::string& relative, const std::string& contents,
                  std::int64_t mtime = 0) const {
        std::filesystem::create_directories(
            std::filesystem::path(SendRoot + "/" + relative).parent_path());
        // The temporary stream is closed at the end of this statement. Written any later, the data
        // would give the file a new time after utime has set the wanted one.
        std::ofstream(SendRoot + "/" + relative, std::ios::binary) << contents;
        if (mtime != 0) {
            utimbuf times{static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
            ASSERT_EQ(utime((SendRoot + "/" + relative).c_str(), &times), 0);
        }
    }
    // A missing file reads as an empty string, so the comparisons use files with contents, and
    // ReceivedExists or ReceivedEntries answers whether anything is there.
    static std::string Contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string Received(const std::string& relative) const {
        return Contents(ReceiveRoot + "/" + relative);
    }
    bool ReceivedExists(const std::string& relative) const {
        return std::filesystem::exists(ReceiveRoot + "/" + relative);
    }
    std::int64_t ReceivedMtime(const std::string& relative) const {
        // Zeroed first, so a failed stat, which is recorded as a test failure, returns 0 and not a
        // random time.
        struct stat st {};
        EXPECT_EQ(stat((ReceiveRoot + "/" + relative).c_str(), &st), 0) << relative;
        return st.st_mtime;
    }
    // Walks the whole tree and counts directories as well as files, so it also notices a directory
    // or a second file nobody expected.
    std::size_t ReceivedEntries() const {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::recursive_directory_iterator(ReceiveRoot))
            ++count;
        return count;
    }

    // Our sender on end A against our receiver on end B.
    LockStepResult RunBatch(MemoryLine& line, const SideSetup& sender, const SideSetup& receiver) {
        // Each lambda fills its own record, and the test reads them only after RunLockStep has
        // returned. The setups are captured by reference; temporaries in the caller's argument
        // list live long enough, until the end of that statement.
        return RunLockStep(
            line, [&] { RunSide(true, sender, Sender); },
            [&] { RunSide(false, receiver, Receiver); });
    }
    // A scripted sender on end A against our receiver on end B.
    LockStepResult RunReceiver(MemoryLine& line, ScriptedPeer& peer,
                               const SideSetup& receiver = {}) {
        // The scripted peer takes the place of the first side, so the script must have been built
        // on line.A().
        return RunLockStep(line, peer, [&] { RunSide(false, receiver, Receiver); });
    }

    // The drives must stay above the two root references, which are bound from them as the members
    // are initialized in order.
    TempDrive SendDrive{"tvx-ym-send", 'S'};
    TempDrive ReceiveDrive{"tvx-ym-recv", 'R'};
    const std::string& SendRoot = SendDrive.Root();
    const std::string& ReceiveRoot = ReceiveDrive.Root();
    // RunSide overwrites these records at the end of a run. Loops set them back to {} first, so a
    // run that breaks off cannot leave the previous results in place.
    SideRecord Sender;
    SideRecord Receiver;
};

using namespace ascii;

// ---- Our sender against our receiver ----

TEST_F(YmodemTest, ATwoFileBatchArrivesWithSizesAndDatesAndTheExactExchange) {
    // 1000 bytes fit into one long block and 3000 need three, so both the one-block file and the
    // part-filled last block are covered.
    const std::string a = Pattern(1000, 1);
    const std::string b = Pattern(3000, 2);
    MakeFile("a.txt", a, Date1990);
    // Another day and two seconds more than the first file, so swapped dates are noticed; the sum
    // is still even.
    MakeFile("b.bin", b, Date1990 + 86400 + 2);
    MemoryLine line({.Rate = 211, .Latency = 1});
    LockStepResult result = RunBatch(line, {.Names = {"S:\\a.txt", "S:\\b.bin"}}, {});
    ASSERT_TRUE(result) << result;

    EXPECT_EQ(Sender.Error, 0);
    EXPECT_EQ(Receiver.Error, 0);
    EXPECT_EQ(Received("A.TXT"), a) << "1024 bytes cut back to the announced 1000";
    EXPECT_EQ(Received("B.BIN"), b);
    EXPECT_EQ(ReceivedMtime("A.TXT"), Date1990);
    EXPECT_EQ(ReceivedMtime("B.BIN"), Date1990 + 86400 + 2);
    // Exactly two entries: no temporary file and no renamed copy may be left beside them.
    EXPECT_EQ(ReceivedEntries(), 2u);

    // The log sees each file as it stays on the disk.
    const std::vector<LogSeen> receiverLogs = {{LogReceiveStart, "R:\\A.TXT", 1000},
                                               {LogReceiveOk, "R:\\A.TXT", 1000},
                                               {LogReceiveStart, "R:\\B.BIN", 3000},
                                               {LogReceiveOk, "R:\\B.BIN", 3000}};
    EXPECT_EQ(Receiver.Logs, receiverLogs);
    // Stops here when entries are missing, as the lines below index up to the fourth.
    ASSERT_EQ(Sender.Logs.size(), 4u);
    EXPECT_EQ(Sender.Logs[1].Event, LogSendOk);
    EXPECT_EQ(Sender.Logs[3].Event, LogSendOk);
    EXPECT_EQ(Sender.Logs[3].FilePath, "S:\\B.BIN");

    // Every header is answered with ACK and a new "C"; each block and EOT with ACK.
    const Bytes receiverSent = Bytes{'C', ACK, 'C', ACK, ACK} + Bytes{'C', ACK, 'C'} +
                               Repeat(ACK, 3) + Bytes{ACK} + Bytes{'C', ACK};
    // For the first file that is "C", ACK for the header, "C" for the data, ACK for its block and
    // ACK for EOT. The second file has three blocks and so three ACKs in the middle. The last pair
    // asks for and accepts the empty header.
    EXPECT_EQ(line.B().Sent(), receiverSent);

    // The name goes out in lower case, ends with a zero byte and is followed by the decimal size,
    // a space and the octal date.
    const Bytes header1 =
        Block(0, HeaderData(Bytes("a.txt") + Bytes{0} + Bytes("1000 " + OctalDate(Date1990))));
    const Bytes header2 = Block(
        0, HeaderData(Bytes("b.bin") + Bytes{0} + Bytes("3000 " + OctalDate(Date1990 + 86402))));
    // The last block is filled with SUB on the wire: 1000 + 24 = 1024. The receiver takes the fill
    // off again with the help of the size in the header.
    Bytes aBlock = Bytes(a) + Repeat(SUB, 24);
    Bytes senderSent = header1 + Block(1, aBlock) + Bytes{EOT} + header2;
    for (std::uint8_t n = 1; n <= 3; ++n) {
        // Block n carries the bytes from (n - 1) * 1024. Blocks 1 and 2 are full; block 3 starts
        // at 2048, gets the remaining 952 bytes and needs 72 of fill.
        Bytes data = Bytes(b.substr((n - 1) * 1024, 1024));
        if (data.size() < 1024)
            data += Repeat(SUB, 1024 - data.size());
        senderSent += Block(n, data);
    }
    // The block count starts again at 0 for each header, the empty one that closes the batch
    // included.
    senderSent += Bytes{EOT} + Block(0, Repeat(0, 128));
    EXPECT_EQ(line.A().Sent(), senderSent);
}

TEST_F(YmodemTest, StreamingSendsNoAckForAnyBlockHeadersIncluded) {
    const std::string a = Pattern(5000, 3);
    const std::string b = Pattern(100, 4);
    MakeFile("a.txt", a, Date1990);
    MakeFile("b.txt", b, Date1990);
    MemoryLine line({.Rate = 211, .Latency = 1});
    // Only the receiver is set to stream. The sender starts as an ordinary 1K sender and has to
    // change over when it is asked with "G".
    LockStepResult result =
        RunBatch(line, {.Names = {"S:\\a.txt", "S:\\b.txt"}}, {.Streaming = true});
    ASSERT_TRUE(result) << result;
    EXPECT_EQ(Sender.Error, 0);
    EXPECT_EQ(Receiver.Error, 0);
    // 5000 bytes are five long blocks in a row without a reply between them.
    EXPECT_EQ(Received("A.TXT"), a);
    EXPECT_EQ(Received("B.TXT"), b);
    // A "G" for each header and each file's data, the end of each file, and the last header.
    const Bytes receiverSent = Bytes("GG") + Bytes{ACK} + Bytes("GG") + Bytes{ACK} + Bytes("G");
    EXPECT_EQ(line.B().Sent(), receiverSent);
}

// A file that cannot be opened is logged as failed and passed over. When none can be sent at
// all, the receiver still gets the empty header that ends the batch, and the send fails.
TEST_F(YmodemTest, AFileThatCannotBeOpenedIsLoggedAndPassedOver) {
    const std::string a = Pattern(700, 5);
    MakeFile("a.txt", a, Date1990);
    struct Case {
        const char* name;
        std::vector<std::string> names;
        ErrorCode error;
        std::vector<LogEvent> logs;
    };
    // In the first row the missing names stand before and after the good one, so passing over
    // works at the start and at the end of the list. One file sent is enough for error 0; in the
    // second row nothing was sent and the reason becomes the result.
    const Case cases[] = {
        {"one of three",
         {"S:\\missing.txt", "S:\\a.txt", "S:\\gone.txt"},
         0,
         {LogSendFailed, LogSendStart, LogSendOk, LogSendFailed}},
        {"the only one", {"S:\\missing.txt"}, FileNotFound, {LogSendFailed}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Both rows share the drive, and the entry count below must see only what this run stored.
        std::filesystem::remove(ReceiveRoot + "/A.TXT");
        Sender = {};
        Receiver = {};
        MemoryLine line({.Rate = 211, .Latency = 1});
        LockStepResult result = RunBatch(line, {.Names = row.names}, {});
        ASSERT_TRUE(result) << result;
        EXPECT_EQ(Sender.Error, row.error);
        std::vector<LogEvent> events;
        for (const LogSeen& log : Sender.Logs)
            events.push_back(log.Event);
        EXPECT_EQ(events, row.logs);
        // The log shows the full name in upper case, also for a file that was never opened.
        EXPECT_EQ(Sender.Logs.front().FilePath, "S:\\MISSING.TXT");
        EXPECT_EQ(Receiver.Error, 0) << "the batch ended with its empty header";
        EXPECT_EQ(ReceivedEntries(), row.error == 0 ? 1u : 0u);
        if (row.error == 0) {
            EXPECT_EQ(Received("A.TXT"), a);
        }
    }
}

TEST_F(YmodemTest, SendFullPathAndKeepSenderPathKeepTheDirectoriesInsideTheCurrentOne) {
    const std::string a = Pattern(300, 6);
    MakeFile("dir/sub/a.txt", a, Date1990);
    // The third row stores into dir/sub, so the directories are there beforehand and the test does
    // not depend on the receiver making them.
    std::filesystem::create_directories(ReceiveRoot + "/dir/sub");
    struct Case {
        const char* name;
        std::uint16_t senderOptions;
        std::uint16_t receiverOptions;
        const char* headerName; // as it goes on the wire
        const char* stored;     // below R:
    };
    // The rows separate the two options: the sender's decides what the header carries, the
    // receiver's what is kept of it. A path is stored only when both are set.
    const Case cases[] = {
        {.name = "by default the name part goes to TargetDir",
         .senderOptions = 0,
         .receiverOptions = 0,
         .headerName = "a.txt",
         .stored = "A.TXT"},
        {.name = "a full path loses its directories at a receiver without the option",
         .senderOptions = SendFullPath,
         .receiverOptions = 0,
         .headerName = "dir/sub/a.txt",
         .stored = "A.TXT"},
        {.name = "the receiver keeps the directories, relative to its current one",
         .senderOptions = SendFullPath,
         .receiverOptions = KeepSenderPath,
         .headerName = "dir/sub/a.txt",
         .stored = "dir/sub/A.TXT"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The file may be in either place after the previous row. Left there, it could satisfy
        // this row's check or count as an existing file.
        std::filesystem::remove(ReceiveRoot + "/A.TXT");
        std::filesystem::remove(ReceiveRoot + "/dir/sub/A.TXT");
        MemoryLine line({.Rate = 211, .Latency = 1});
        // Each side changes to its own current directory first; the sender's relative name and the
        // receiver's kept path both start from there.
        LockStepResult result = RunBatch(
            line,
            {.Options = row.senderOptions, .Names = {"dir\\sub\\a.txt"}, .CurrentDir = "S:\\"},
            {.Options = row.receiverOptions, .TargetDir = "R:\\", .CurrentDir = "R:\\"});
        ASSERT_TRUE(result) << result;
        EXPECT_EQ(Receiver.Error, 0);
        EXPECT_EQ(Received(row.stored), a);
        // Position 3 is the first byte of the header text, behind SOH, the block number and its
        // complement. The zero byte is part of the comparison, so a longer name that merely begins
        // the same way fails.
        const std::string header = line.A().Sent().Slice(3, 20).Text();
        EXPECT_EQ(header.substr(0, std::strlen(row.headerName) + 1),
                  std::string(row.headerName) + std::string(1, '\0'));
    }
}

TEST_F(YmodemTest, EveryFileArrivesWholeOrTheTransferReportsAFailure) {
    const std::string a = Pattern(2500, 7);
    const std::string b = Pattern(700, 8);
    MakeFile("a.txt", a, Date1990);
    MakeFile("b.txt", b, Date1990);
    int wholeRuns = 0;
    // Forty repeatable fault patterns; the trace names the seed that has to be replayed.
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::filesystem::remove(ReceiveRoot + "/A.TXT");
        std::filesystem::remove(ReceiveRoot + "/B.TXT");
        std::mt19937_64 random(seed);
        MemoryLine line({.Rate = 211, .Latency = 1});
        for (int i = 0; i < 3; ++i) {
            // On a clean line the first file takes 133 bytes for its header, 3 * 1029 for its
            // blocks and 1 for EOT, 3221 in all. Offsets up to 4499 therefore also hit the second
            // header and the second file's data.
            std::uint64_t at = random() % 4500;
            switch (random() % 3) {
            case 0:
                line.FromA().FlipBits(at, static_cast<std::uint8_t>(1u << (random() % 8)));
                break;
            case 1:
                line.FromA().Drop(at);
                break;
            default:
                line.FromA().Burst(at, 1 + random() % 20, seed);
                break;
            }
        }
        // One more fault in the receiver's first 16 bytes, so requests and ACKs can be damaged as
        // well as data.
        line.FromB().FlipBits(random() % 16, static_cast<std::uint8_t>(1u << (random() % 8)));
        Sender = {};
        Receiver = {};
        // Every fourth seed streams, 10 runs of the 40. Streaming blocks cannot be asked for
        // again, so those runs are more likely to end with an error than to be mended.
        LockStepResult result =
            RunBatch(line, {.Names = {"S:\\a.txt", "S:\\b.txt"}}, {.Streaming = seed % 4 == 0});
        ASSERT_TRUE(result) << result;
        ASSERT_TRUE(Sender.Ran && Receiver.Ran);
        int good = 0;
        // Each file logged as good is read back and compared in full. A run may have none, one or
        // two of them, and none is an acceptable result here.
        for (const LogSeen& log : Receiver.Logs) {
            if (log.Event != LogReceiveOk)
                continue;
            ++good;
            const bool isA = log.FilePath == "R:\\A.TXT";
            EXPECT_EQ(Received(isA ? "A.TXT" : "B.TXT"), isA ? a : b)
                << "a damaged file reported as good";
        }
        // A lost file is allowed, but not in silence: at least one of the two sides must end with
        // an error.
        if (good < 2) {
            EXPECT_TRUE(Sender.Error != 0 || Receiver.Error != 0)
                << "a file was lost but the transfer reported success";
        }
        if (good == 2)
            ++wholeRuns;
    }
    EXPECT_GT(wholeRuns, 10) << "the faults should mostly be mended by retries";
}

// ---- Block 0 as built ----

TEST(YmodemHeader, BlockZeroHoldsTheLowerCasedNameTheSizeAndTheOctalDate) {
    // BuildHeader takes the date in packed DOS form and writes it as octal Unix time, so the
    // expected text is made from the same moment by the other route.
    const std::uint32_t packed1990 = PackUnixTime(Date1990);
    struct Case {
        const char* name;
        const char* path;
        std::uint16_t options;
        std::int32_t size;
        std::uint32_t packed;
        std::string text;
        std::uint16_t blockSize;
    };
    const std::string date = " " + OctalDate(Date1990);
    const std::string longName(79, 'N');
    // Texts with a zero inside are built with an explicit length, as they would otherwise end at
    // the zero: "report.txt", the zero and "1000" are 10 + 1 + 4 = 15. The literal is split after
    // \0 because the digits that follow would be read as part of the octal escape.
    const Case cases[] = {
        {.name = "name part, size and date",
         .path = "C:\\IN\\REPORT.TXT",
         .options = 0,
         .size = 1000,
         .packed = packed1990,
         .text = std::string("report.txt\0"
                             "1000",
                             15) +
                 date,
         .blockSize = 128},
        {.name = "date 0: name, 0 and size, nothing more",
         .path = "REPORT.TXT",
         .options = 0,
         .size = 0,
         .packed = 0,
         .text = std::string("report.txt\0"
                             "0",
                             12),
         .blockSize = 128},
        {.name = "SendFullPath: the whole name with / separators",
         .path = "C:\\IN\\Sub\\Report.TXT",
         .options = SendFullPath,
         .size = 7,
         .packed = 0,
         .text = std::string("c:/in/sub/report.txt\0"
                             "7",
                             22),
         .blockSize = 128},
        {.name = "a long name part is never cut",
         .path = "C:\\D\\"
                 "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN",
         .options = 0,
         .size = 2147483647,
         .packed = packed1990,
         .text = std::string(74, 'n') + std::string(1, '\0') + "2147483647" + date,
         .blockSize = 128},
        {.name = "text beyond 128 bytes takes a long block",
         .path = "",
         .options = SendFullPath,
         .size = 123456789,
         .packed = packed1990,
         .text = std::string(110, 'n') + std::string(1, '\0') + "123456789" + date,
         .blockSize = 1024},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::uint8_t buffer[1024];
        // The buffer starts out full of 0xEE, so any byte BuildHeader fails to write stands out
        // from the zeros expected after the text.
        std::memset(buffer, 0xEE, sizeof buffer);
        // An empty path marks the row that needs a name of 110 characters. With the zero, nine
        // digits of size, a space and at least ten of date, its text comes to 131 or more, too
        // long for 128.
        const std::string path = *row.path != 0 ? std::string(row.path) : std::string(110, 'N');
        EXPECT_EQ(YmodemEngine::BuildHeader(buffer, path, row.options, row.size, row.packed),
                  row.blockSize);
        EXPECT_EQ(Bytes(buffer, row.text.size()).Text(), row.text);
        // All 1024 bytes are checked, even when the block is 128 long: BuildHeader clears the
        // whole buffer whatever size it returns, so the buffer must always hold 1024.
        EXPECT_EQ(Bytes(buffer + row.text.size(), 1024 - row.text.size()),
                  Repeat(0, 1024 - row.text.size()));
    }
}

// ---- Header names are outside input ----

TEST(YmodemHeader, HostileNamesStayInsideTheTargetOrAreRefused) {
    struct Case {
        const char* name;
        std::string header;
        std::uint16_t options;
        std::string path; // empty: refused
    };
    // The two sides of the limit for one name part. Neither is shortened: 64 characters pass
    // whole, and 65 give an empty path.
    const std::string part64(64, 'p');
    const std::string part65(65, 'p');
    // Without KeepSenderPath only the part behind the last separator or the drive counts, and it
    // is joined to the target directory. With the option the parts are kept as a relative path
    // without the target, after drive, root, empty and all-dot parts are gone. Either way the
    // result is in upper case, and an empty one means refused.
    const Case cases[] = {
        {.name = "directories are dropped",
         .header = "dir/sub/a.txt",
         .options = 0,
         .path = "R:\\IN\\A.TXT"},
        {.name = "a way up is dropped", .header = "../../x", .options = 0, .path = "R:\\IN\\X"},
        {.name = "a root is dropped", .header = "\\ETC\\X", .options = 0, .path = "R:\\IN\\X"},
        {.name = "a drive is dropped", .header = "C:\\X", .options = 0, .path = "R:\\IN\\X"},
        {.name = "only dots", .header = "..", .options = 0, .path = ""},
        {.name = "dots after a directory", .header = "a/...", .options = 0, .path = ""},
        {.name = "a name ending in a separator", .header = "dir/", .options = 0, .path = ""},
        {.name = "an escape sequence", .header = "a\x1b[2J.txt", .options = 0, .path = ""},
        {.name = "a forged log line", .header = "a.txt\r\nZ", .options = 0, .path = ""},
        {.name = "a delete byte", .header = "a\x7f", .options = 0, .path = ""},
        {.name = "a name part of 64 is taken whole",
         .header = "d/" + part64,
         .options = 0,
         .path = "R:\\IN\\" + std::string(64, 'P')},
        {.name = "a name part of 65 is refused, not cut",
         .header = part65,
         .options = 0,
         .path = ""},
        {.name = "keep: the directories stay",
         .header = "dir/sub/a.txt",
         .options = KeepSenderPath,
         .path = "DIR\\SUB\\A.TXT"},
        {.name = "keep: no way up", .header = "../../x", .options = KeepSenderPath, .path = "X"},
        {.name = "keep: no root",
         .header = "\\ETC\\X",
         .options = KeepSenderPath,
         .path = "ETC\\X"},
        {.name = "keep: no drive", .header = "C:\\X", .options = KeepSenderPath, .path = "X"},
        {.name = "keep: dots and empty parts go",
         .header = "a/./b//../c",
         .options = KeepSenderPath,
         .path = "A\\B\\C"},
        {.name = "keep: nothing left",
         .header = "./../.../",
         .options = KeepSenderPath,
         .path = ""},
        {.name = "keep: only a drive", .header = "C:", .options = KeepSenderPath, .path = ""},
        {.name = "keep: 79 characters are taken",
         .header = std::string(79, 'k'),
         .options = KeepSenderPath,
         .path = std::string(79, 'K')},
        {.name = "keep: 80 characters are refused, not cut",
         .header = std::string(80, 'k'),
         .options = KeepSenderPath,
         .path = ""},
        {.name = "keep: control bytes", .header = "d/\x01x", .options = KeepSenderPath, .path = ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ReceivedFilePath(row.header, row.options, "R:\\IN"), row.path);
    }
    // Joined with the target directory, a name past 79 characters is refused.
    EXPECT_EQ(ReceivedFilePath(std::string(60, 'a'), 0, std::string(20, 'T')), "");
    // 20 for the directory, 1 for the separator and 58 for the name make 79, the longest path
    // taken. The call before it comes to 81 and is refused, although a name part of 60 is allowed
    // by itself.
    EXPECT_EQ(ReceivedFilePath(std::string(58, 'a'), 0, std::string(20, 'T')),
              std::string(20, 'T') + "\\" + std::string(58, 'A'));
}

// ---- Our receiver against a scripted sender ----

// The exchange of one file: header, one long block, EOT, and the empty header.
// `endsShort`: the data falls short of the size in the header, so the first EOT is refused
// as possible noise and the second taken.
void ScriptOneFile(ScriptedPeer& peer, const Bytes& headerText, const Bytes& data,
                   const Bytes& emptyHeader = Repeat(0, 128), bool endsShort = false) {
    // This only writes down the script; nothing moves until RunReceiver plays it. The receiver is
    // expected to ask twice, once for the header and once for the data, and to ask again for the
    // next header after EOT.
    peer.Expect('C', "the start request for the header")
        .Send(Block(0, HeaderData(headerText)), "header")
        .Expect(Bytes{ACK, 'C'}, "ACK and the start request for the data")
        .Send(Block(1, data), "block 1")
        .Expect(ACK);
    // Adds the refused EOT in front of the normal one below, so the sender's script has two EOTs
    // answered by NAK and then ACK.
    if (endsShort)
        peer.Send(EOT).Expect(NAK, "the early EOT refused");
    // Common to both endings: the EOT that is accepted, then the header with an empty name,
    // answered with a last ACK.
    peer.Send(EOT)
        .Expect(ACK, "the end of the file")
        .Expect('C', "the start request for the next header")
        .Send(Block(0, emptyHeader), "the empty header")
        .Expect(ACK);
}

TEST_F(YmodemTest, AnEmptyNameEndsTheBatchWhateverTheRestOfTheBlockHolds) {
    // The data fills one long block and the header announces the same 1024, so there is nothing to
    // cut and no EOT is refused.
    const Bytes data = Bytes(Pattern(1024, 3));
    // As a widespread sender ends its batches: the name is empty, the block's last bytes are not.
    const Bytes emptyHeader = Repeat(0, 125) + Bytes{0x00, 0xC4, 0x5D};
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.A());
    ScriptOneFile(peer, Bytes("f.txt") + Bytes{0} + Bytes("1024"), data, emptyHeader);
    // After the ACK for the empty header the line should stay quiet: no cancel and no new start
    // request.
    peer.Silence(100);
    LockStepResult result = RunReceiver(line, peer);
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(Receiver.Error, 0);
    EXPECT_EQ(Received("F.TXT"), data.Text());
    // A start and a good end for F.TXT. If the odd bytes were taken for a file, a third entry
    // would appear.
    ASSERT_EQ(Receiver.Logs.size(), 2u) << "no failed entry for the end of the batch";
    EXPECT_EQ(Receiver.Logs[1], (LogSeen{LogReceiveOk, "R:\\F.TXT", 1024}));
}

TEST_F(YmodemTest, TheReceiverFixesUpEachFileFromItsHeader) {
    // Every row sends this same block of 1000 data bytes and 24 of fill, so the differences in the
    // stored file come from the header alone.
    const Bytes data = Bytes(Pattern(1000, 9)) + Repeat(SUB, 24);
    struct Case {
        const char* name;
        Bytes header;
        std::string stored; // the file's contents afterwards
        bool dated1990;     // else dated at reception
        bool badDate;       // 19913 reported
        bool endsShort = false;
    };
    // The file is cut only when the size is a plain number between 1 and the bytes received. 10x0
    // is not read as 10, a sign spoils the number, and after any of these the file keeps its 1024
    // bytes. With 5000 announced and 1024 received, the first EOT looks early, hence endsShort.
    const Case cases[] = {
        {.name = "size and date: cut back to 1000 and dated",
         .header = Bytes("f.txt") + Bytes{0} + Bytes("1000 " + OctalDate(Date1990)),
         .stored = data.Slice(0, 1000).Text(),
         .dated1990 = true,
         .badDate = false},
        {.name = "size 0 keeps the full length",
         .header = Bytes("f.txt") + Bytes{0} + Bytes("0 " + OctalDate(Date1990)),
         .stored = data.Text(),
         .dated1990 = true,
         .badDate = false},
        {.name = "no size at all keeps the full length",
         .header = Bytes("f.txt") + Bytes{0},
         .stored = data.Text(),
         .dated1990 = false,
         .badDate = false},
        {.name = "a size with a sign reads as unknown",
         .header = Bytes("f.txt") + Bytes{0} + Bytes("-1000"),
         .stored = data.Text(),
         .dated1990 = false,
         .badDate = false},
        {.name = "a size with a non-digit reads as unknown",
         .header = Bytes("f.txt") + Bytes{0} + Bytes("10x0"),
         .stored = data.Text(),
         .dated1990 = false,
         .badDate = false},
        {.name = "a size larger than the file keeps the file's length",
         .header = Bytes("f.txt") + Bytes{0} + Bytes("5000"),
         .stored = data.Text(),
         .dated1990 = false,
         .badDate = false,
         .endsShort = true},
        {.name = "a date that is not octal is shown and the file still received",
         .header = Bytes("f.txt") + Bytes{0} + Bytes("1000 8888"),
         .stored = data.Slice(0, 1000).Text(),
         .dated1990 = false,
         .badDate = true},
        {.name = "fields after the date are ignored",
         .header = Bytes("f.txt") + Bytes{0} + Bytes("1000 " + OctalDate(Date1990) + " 100644 0"),
         .stored = data.Slice(0, 1000).Text(),
         .dated1990 = true,
         .badDate = false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(ReceiveRoot + "/F.TXT");
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.A());
        ScriptOneFile(peer, row.header, data, Repeat(0, 128), row.endsShort);
        // Taken before the run, so a file dated at its reception cannot be older than this.
        const std::int64_t before = std::time(nullptr);
        LockStepResult result = RunReceiver(line, peer);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(Receiver.Error, 0);
        EXPECT_EQ(Received("F.TXT"), row.stored);
        if (row.dated1990) {
            EXPECT_EQ(ReceivedMtime("F.TXT"), Date1990);
        } else {
            // Two seconds of room, as a file time kept in DOS form loses the odd second.
            EXPECT_GE(ReceivedMtime("F.TXT"), before - 2);
        }
        // Compared with the row's flag, so the test also fails when a good header causes the
        // warning.
        EXPECT_EQ(Receiver.Reported(Soft(BadHeaderDate)), row.badDate);
        ASSERT_EQ(Receiver.Logs.size(), 2u);
        // The log must give the length of the file as stored, 1000 after a cut and 1024 otherwise.
        EXPECT_EQ(Receiver.Logs[1], (LogSeen{LogReceiveOk, "R:\\F.TXT",
                                             static_cast<std::int32_t>(row.stored.size())}));
    }
}

// The fix-up of a file its header sized and dated: reopen, length, seek, truncate, set time and
// close, the last file operations before its log. A file it could not cut back to the size the
// header gave is a failed receive with the DOS error; one it could not date is only a warning.
TEST_F(YmodemTest, AFileTheFixUpCannotCutBackIsAFailedReceive) {
    MakeFile("f.txt", Pattern(1000, 5), Date1990);
    const SideSetup sender{.Names = {"S:\\f.txt"}};
    // A run without faults comes first, to learn how many file operations the receiver makes. The
    // same file over the same kind of line repeats that sequence, so the faults can be placed by
    // counting back from its end.
    MemoryLine cleanLine({.Rate = 211, .Latency = 1});
    ASSERT_TRUE(RunBatch(cleanLine, sender, {}));
    ASSERT_EQ(Receiver.Error, 0);
    // The count at the moment of the good log, when the closing of the file was the latest
    // operation.
    const std::uint64_t closeAt = Receiver.OperationsAtReceiveOk;
    // The furthest step back is 5. The result must be at least 1, because operation 0 means that
    // nothing fails.
    ASSERT_GT(closeAt, 5u);
    struct Case {
        const char* name;
        std::uint64_t before; // operations between the failing one and the close
        DosError error;
        bool received;
    };
    // Counted back from the close: the date is 1 before it, the truncate 2, the seek 3, the length
    // 4 and the reopen 5. An operation added to or taken from the fix-up shifts these numbers and
    // has to be followed here.
    const Case cases[] = {
        {.name = "the reopen fails", .before = 5, .error = AccessDenied, .received = false},
        {.name = "the length fails", .before = 4, .error = InvalidHandle, .received = false},
        {.name = "the seek fails", .before = 3, .error = InvalidHandle, .received = false},
        {.name = "the truncate fails", .before = 2, .error = AccessDenied, .received = false},
        {.name = "the date fails", .before = 1, .error = AccessDenied, .received = true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(ReceiveRoot + "/F.TXT");
        MemoryLine line({.Rate = 211, .Latency = 1});
        // If the close were operation 12, the row for the reopen would fail operation 7 and the
        // row for the date operation 11.
        const SideSetup receiver{.FailingOperation = closeAt - row.before,
                                 .OperationError = row.error};
        LockStepResult result = RunBatch(line, sender, receiver);
        ASSERT_TRUE(result) << result;
        ASSERT_FALSE(Receiver.Logs.empty());
        // By the time the date is set, the file already has its right length. The receive
        // therefore counts as good, and the error shows up only in its soft form.
        if (row.received) {
            EXPECT_EQ(Receiver.Error, 0);
            EXPECT_EQ(Sender.Error, 0);
            EXPECT_EQ(Receiver.Logs.back(), (LogSeen{LogReceiveOk, "R:\\F.TXT", 1000}));
            EXPECT_EQ(Received("F.TXT"), Pattern(1000, 5));
            EXPECT_TRUE(Receiver.Reported(Soft(row.error)));
            // Proves that the fault really struck the dating: the file keeps another time than the
            // one in its header.
            EXPECT_NE(ReceivedMtime("F.TXT"), Date1990);
            continue;
        }
        EXPECT_EQ(Receiver.Error, row.error);
        EXPECT_TRUE(Receiver.Reported(row.error));
        // The failed entry gives 1024, the length with the fill, since the cut to 1000 did not
        // happen.
        EXPECT_EQ(Receiver.Logs.back(), (LogSeen{LogReceiveFailed, "R:\\F.TXT", 1024}));
        for (const LogSeen& log : Receiver.Logs)
            EXPECT_NE(log.Event, LogReceiveOk);
        // Told by the cancel, the sender does not count the file as delivered either.
        EXPECT_NE(Sender.Error, 0);
        // Makes sure there is a last entry to look at; back() on an empty list is undefined.
        ASSERT_FALSE(Sender.Logs.empty());
        EXPECT_EQ(Sender.Logs.back().Event, LogSendFailed);
    }
}

// The line is lost for good after the open (request 1): every later request is answered as for
// a port that is not open. Each side ends on its own timers with an error, and no file is good.
TEST_F(YmodemTest, ALineLostForGoodEndsBothSidesWithAnError) {
    MakeFile("f.txt", Pattern(300, 5));
    // One setup for all 22 runs. The receiver uses the defaults and so stores into the root of R:.
    const SideSetup sender{.Names = {"S:\\f.txt"}};
    for (const bool onSender : {true, false}) {
        // Request 1 opens the port, and without it the side would not start at all. Each later k
        // cuts the line a little further into the exchange.
        for (std::uint64_t k = 2; k <= 12; ++k) {
            SCOPED_TRACE(std::string(onSender ? "sender" : "receiver") +
                         " loses the line at request " + std::to_string(k));
            std::filesystem::remove(ReceiveRoot + "/F.TXT");
            MemoryLine line({.Rate = 211, .Latency = 1});
            (onSender ? line.A() : line.B()).FailRequest(k, LineRequest::Any, /*lineLost=*/true);
            // Waiting out its timers, a side takes a few thousand turns; one that never lets time
            // pass reaches the limit.
            LockStepResult result = RunLockStep(
                line, [&] { RunSide(true, sender, Sender); }, [&] { RunSide(false, {}, Receiver); },
                {.MaxRounds = 50'000});
            // The first check is that both sides come to an end within the round limit; their
            // results mean something only after that.
            ASSERT_TRUE(result) << result;
            EXPECT_TRUE(result.Notes.empty()) << result;
            // The error is asked of the side that lost its line. The loops below then make sure
            // that neither side logged the file as good.
            EXPECT_NE((onSender ? Sender : Receiver).Error, 0);
            for (const LogSeen& log : Receiver.Logs)
                EXPECT_NE(log.Event, LogReceiveOk);
            for (const LogSeen& log : Sender.Logs)
                EXPECT_NE(log.Event, LogSendOk);
        }
    }
}

TEST_F(YmodemTest, AHeaderWithAHostileNameIsRefusedWithACancelAndLoggedAsFailed) {
    struct Case {
        const char* name;
        Bytes header;
        const char* logged;
        std::uint16_t options;
    };
    // The logged column is the name as the failed entry shows it, with a question mark for each
    // control byte: CR and LF become two of them, so the name cannot start a line of its own. An
    // empty string means that the row does not check the name.
    const Case cases[] = {
        {.name = "an escape sequence",
         .header = Bytes("x\x1b[2J") + Bytes{0} + Bytes("10"),
         .logged = "x?[2J",
         .options = 0},
        {.name = "a forged log line",
         .header = Bytes("a\r\nOK b") + Bytes{0} + Bytes("10"),
         .logged = "a??OK b",
         .options = 0},
        {.name = "a name part longer than 64",
         .header = Bytes(std::string(65, 'q')) + Bytes{0} + Bytes("10"),
         .logged = "",
         .options = 0},
        {.name = "nothing left of a kept path",
         .header = Bytes("../..") + Bytes{0} + Bytes("10"),
         .logged = "../..",
         .options = KeepSenderPath},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.A());
        Bytes got;
        // No ACK is scripted after the header: the receiver is read until its cancel, three CAN
        // followed by three BS.
        peer.Expect('C')
            .Send(Block(0, HeaderData(row.header)), "header")
            .ReadUntil(Bytes{CAN, CAN, CAN, BS, BS, BS}, got, "the cancel sequence");
        LockStepResult result = RunReceiver(line, peer, {.Options = row.options});
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(Receiver.Error, FileRejected);
        // A single entry, the failure: the name is refused before the receive of a file is logged
        // as started.
        ASSERT_EQ(Receiver.Logs.size(), 1u);
        EXPECT_EQ(Receiver.Logs[0].Event, LogReceiveFailed);
        // The row for the long name leaves this out, but the check for control bytes below covers
        // it as well.
        if (*row.logged != 0) {
            EXPECT_EQ(Receiver.Logs[0].FilePath, row.logged);
        }
        for (char c : Receiver.Logs[0].FilePath)
            EXPECT_GE(static_cast<std::uint8_t>(c), 0x20) << "no control byte reaches the log";
        // The refusal must come before anything is created, neither a file nor one of the
        // directories named in the header.
        EXPECT_EQ(ReceivedEntries(), 0u) << "nothing created";
    }
}

TEST_F(YmodemTest, ALateSenderIsAskedWithNakAndItsChecksumHeaderIsTaken) {
    // One short block, announced as 100 bytes, so the file is cut as well. Only the first header
    // carries a checksum: the "C" that follows its ACK asks for the CRC again, and the data and
    // the last header come with one.
    const Bytes data = Bytes(Pattern(128, 10));
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.A());
    // "C" after the pause and after three time-outs, then NAK: the checksum.
    peer.Expect('C')
        .Expect('C')
        .Expect('C')
        .Expect('C')
        .Expect(NAK, "the fall-back to the checksum")
        .Send(Block(0, HeaderData(Bytes("late.txt") + Bytes{0} + Bytes("100")), false),
              "a checksum header")
        .Expect(Bytes{ACK, 'C'})
        .Send(Block(1, data))
        .Expect(ACK)
        .Send(EOT)
        .Expect(ACK)
        .Expect('C')
        .Send(Block(0, Repeat(0, 128)))
        .Expect(ACK);
    LockStepResult result = RunReceiver(line, peer);
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(Receiver.Error, 0);
    // The file is stored under its name and size, which shows that the checksum header was read
    // and not just acknowledged.
    EXPECT_EQ(Received("LATE.TXT"), data.Slice(0, 100).Text());
}

TEST_F(YmodemTest, AHeaderThatArrivesDuringThePauseIsTaken) {
    const Bytes data = Bytes(Pattern(1024, 11));
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.A());
    // The peer sends before it is asked. The receiver still puts out the "C" that ends its pause
    // and then answers the waiting header with ACK and a second "C". The same happens between the
    // files, where the empty header gets "C" and ACK.
    peer.Send(Block(0, HeaderData(Bytes("early.txt") + Bytes{0} + Bytes("1024"))), "early header")
        .Expect(Bytes{'C', ACK, 'C'}, "the pause's start request, then the header's answer")
        .Send(Block(1, data))
        .Expect(ACK)
        .Send(EOT)
        .Expect(ACK)
        .Send(Block(0, Repeat(0, 128)), "the empty header, again before the pause ends")
        .Expect(Bytes{'C', ACK});
    LockStepResult result = RunReceiver(line, peer);
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(Receiver.Error, 0);
    EXPECT_EQ(Received("EARLY.TXT"), data.Text());
}

// The pause before the start request of block 0 lasts ReceiveStartDelay ticks as a tick timer
// counts them, and a delay of 0 is no pause: the request goes before the receiver first idles.
TEST(YmodemStartPause, TheStartRequestWaitsOutThePauseAndNoTickWithoutOne) {
    struct Case {
        const char* name;
        std::uint8_t delay;
        LineTick ticksBeforeRequest;
    };
    // A pause of n ticks takes n + 1 on this clock, since the first tick may come right after the
    // timer is set and does not count as a full one: 1 gives 2 and 9 gives 10. With 0 no timer is
    // waited for and the request leaves at once.
    const Case cases[] = {
        {.name = "no pause", .delay = 0, .ticksBeforeRequest = 0},
        {.name = "one tick", .delay = 1, .ticksBeforeRequest = 2},
        {.name = "the default nine", .delay = 9, .ticksBeforeRequest = 10},
    };
    // ReceiveStartDelay is shared by the whole program, so the loop's values must be undone at the
    // end or later tests would run with another pause.
    const std::uint8_t savedDelay = ReceiveStartDelay;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        MemoryLine line;
        // No lock step here: the test installs the driver itself and drives the engine by hand.
        // The locals are destroyed in reverse order, first the engine, then its port, the driver
        // and the line.
        ScopedInt14Driver driver(line.B());
        std::unique_ptr<SerialPort> port(SerialPort::Open(0, 8192, 8192));
        ASSERT_NE(port, nullptr) << "LastError " << LastError;
        std::unique_ptr<YmodemEngine> engine(YmodemEngine::Create(*port, true, false));
        ASSERT_NE(engine, nullptr);
        // Set before BeginReceive, so that the receive starts with this row's delay.
        ReceiveStartDelay = row.delay;
        engine->BeginReceive();
        EXPECT_EQ(TicksBeforeFirstOutput(
                      line, line.B(), [&] { return engine->ReceiveStep(); }, 30),
                  row.ticksBeforeRequest);
        // One request and nothing else: the measured output was the start request and not some
        // other byte.
        EXPECT_EQ(line.B().Sent(), Bytes("C"));
    }
    ReceiveStartDelay = savedDelay;
}

TEST_F(YmodemTest, AReceiveWhoseSenderVanishesIsNeverAGoodFile) {
    // The header promises 3000 bytes, but after the first 1024 the script ends without a further
    // block, an EOT or a cancel.
    const Bytes data = Bytes(Pattern(1024, 12));
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.A());
    peer.Expect('C')
        .Send(Block(0, HeaderData(Bytes("cut.txt") + Bytes{0} + Bytes("3000"))))
        .Expect(Bytes{ACK, 'C'})
        .Send(Block(1, data))
        .Expect(ACK)
        .Silence(1);
    LockStepResult result = RunReceiver(line, peer);
    ASSERT_TRUE(result) << result;
    // Any error will do; what counts is that the receiver gives up on its own timers and does not
    // keep the part as a finished file.
    EXPECT_NE(Receiver.Error, 0);
    ASSERT_FALSE(Receiver.Logs.empty());
    EXPECT_EQ(Receiver.Logs.back().Event, LogReceiveFailed);
    for (const LogSeen& log : Receiver.Logs)
        EXPECT_NE(log.Event, LogReceiveOk);
}

TEST_F(YmodemTest, AStreamingReceiverEndsTheBatchOnABadHeader) {
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.A());
    Bytes header = Block(0, HeaderData(Bytes("s.txt") + Bytes{0} + Bytes("10")));
    // Byte 40 lies in the zero fill, as the text takes only the 8 bytes behind the three lead
    // bytes. Name and size still read correctly, and just the CRC shows the damage.
    header[40] ^= 0x01;
    Bytes got;
    // A streaming receiver asks with "G" and does not ask for a damaged block again, so a cancel
    // follows and not a NAK.
    peer.Expect('G')
        .Send(header, "a damaged header")
        .ReadUntil(Bytes{CAN, CAN, CAN, BS, BS, BS}, got, "the cancel sequence");
    LockStepResult result = RunReceiver(line, peer, {.Streaming = true});
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_NE(Receiver.Error, 0);
    // got holds what came after the "G" up to the cancel, so an ACK sent in between would be found
    // here.
    EXPECT_EQ(got.Text().find(static_cast<char>(ACK)), std::string::npos)
        << "no ACK when streaming";
    EXPECT_EQ(ReceivedEntries(), 0u);
}

// ---- Our sender against a scripted receiver ----

// The receiver's side of the 200-byte file `a` once its header is taken: ACK and "C", its two
// blocks, the EOT and the empty header that ends the batch.
void ScriptAcceptedFile(ScriptedPeer& peer, const std::string& a) {
    // a must be 200 bytes long: the first block takes 128 and the second the other 72 with 56
    // bytes of fill. The caller's script has to end with the header expected, because this one
    // begins with its answer.
    peer.Send(Bytes{ACK, 'C'})
        .Expect(Block(1, Bytes(a.substr(0, 128))))
        .Send(ACK)
        .Expect(Block(2, Bytes(a.substr(128)) + Repeat(SUB, 56)))
        .Send(ACK)
        .Expect(EOT)
        .Send(ACK)
        .Send('C')
        .Expect(Block(0, Repeat(0, 128)), "the empty header");
}

TEST_F(YmodemTest, TheSenderRepeatsARejectedHeaderAndSendsTheDataAfterItsAck) {
    const std::string a = Pattern(200, 13);
    MakeFile("a.txt", a, Date1990);
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    const Bytes header =
        Block(0, HeaderData(Bytes("a.txt") + Bytes{0} + Bytes("200 " + OctalDate(Date1990))));
    // The repeated header must be the same to the last byte, block number 0 included.
    peer.Send('C').Expect(header).Send(NAK, "the header again").Expect(header);
    ScriptAcceptedFile(peer, a);
    // Use1K is off, so the 200 bytes go out as the two short blocks the script expects.
    LockStepResult result = RunLockStep(
        line, [&] { RunSide(true, {.Use1K = false, .Names = {"S:\\a.txt"}}, Sender); }, peer);
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(Sender.Error, 0);
}

// Noise after a header (an echo, a receiver that prints text) is not its answer: the sender
// waits out its reply timer before it sends the header again, and a receiver that never
// answers ends the batch within the error limit, the file logged as failed.
TEST_F(YmodemTest, NoiseAfterAHeaderIsNotItsAnswer) {
    // Both cases use the same file and header, so the only difference between them is whether an
    // answer ever comes.
    const std::string a = Pattern(200, 14);
    MakeFile("a.txt", a, Date1990);
    const Bytes header =
        Block(0, HeaderData(Bytes("a.txt") + Bytes{0} + Bytes("200 " + OctalDate(Date1990))));
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered after the noise" : "never answered");
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        // The noise byte is neither ACK, NAK nor a start request. During the 80 quiet ticks the
        // header must not come again, which it would if the sender took the byte for a refusal.
        peer.Send('C')
            .Expect(header)
            .Send('x', "noise")
            .Silence(80)
            .Expect(header, "once the wait is over");
        if (answered) {
            // The ACK comes after the second header, so one run-out wait does no harm to the rest
            // of the transfer.
            ScriptAcceptedFile(peer, a);
        } else {
            // Each wait that runs out counts one error; past the limit the batch ends.
            for (int i = 1; i < XmodemEngine::DefaultErrorLimit; ++i)
                peer.Send('x', "noise").Expect(header, "again after the wait");
            // The first repeat is scripted above and the loop adds DefaultErrorLimit - 1 more, so
            // the header goes out DefaultErrorLimit + 1 times in all. The next wait to run out
            // ends the batch, and the empty header tells the receiver so.
            peer.Send('x', "noise").Expect(Block(0, Repeat(0, 128)), "the batch ends").Silence(120);
        }
        // The second case reuses the record of the first, so it is cleared in between.
        Sender = {};
        LockStepResult result = RunLockStep(
            line, [&] { RunSide(true, {.Use1K = false, .Names = {"S:\\a.txt"}}, Sender); }, peer);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        if (answered) {
            EXPECT_EQ(Sender.Error, 0);
            EXPECT_EQ(Sender.Logs.back().Event, LogSendOk);
        } else {
            EXPECT_EQ(Sender.Error, 2923);
            // The failure is the only entry: the data never began, so there is no LogSendStart
            // before it.
            const std::vector<LogSeen> logs = {{LogSendFailed, "S:\\A.TXT", 128}};
            EXPECT_EQ(Sender.Logs, logs);
        }
    }
}

// ---- Construction ----

TEST_F(YmodemTest, NoMemoryForTheEngineOrItsHeaderBufferGivesNoEngineAndReports8) {
    MemoryLine line;
    // The engine is only built, never run, so one end of the line with its driver is enough.
    ScopedInt14Driver driver(line.A());
    SerialPort* port = SerialPort::Open(0, 4096, 4096);
    ASSERT_NE(port, nullptr);
    port->InstallErrorHandler(RecordCode);
    // Request 1 and request 2 of Create fail in turn. In the second case the engine's own memory
    // has already been granted, yet the caller must still get a null pointer.
    for (std::uint64_t failing : {1u, 2u}) {
        SCOPED_TRACE(failing);
        // Emptied per round, so that the exact comparison below means one report for each failure
        // and not one for both.
        Codes.clear();
        FailMemoryRequest(failing);
        YmodemEngine* engine = YmodemEngine::Create(*port, true, false);
        // Disarmed before the checks, and so that the two Create calls after the loop can succeed.
        FailMemoryRequest(0);
        EXPECT_EQ(engine, nullptr);
        EXPECT_EQ(LastError, 8);
        EXPECT_EQ(Codes, std::vector<ErrorCode>{8});
    }
    // The port is still usable after the two failures; building on it again shows that they left
    // it in working order.
    YmodemEngine* engine = YmodemEngine::Create(*port, false, true);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->GetProtocolKind(), 5);
    EXPECT_FALSE(engine->Use1K) << "a streaming batch keeps short blocks unless asked";
    EXPECT_EQ(engine->EotNakLimit, 0);
    EXPECT_EQ(engine->ExistingFileAction, ExistingRename);
    // Each engine goes before the next is made on the same port, and the port is deleted last.
    delete engine;
    // Use1K on without streaming is kind 4, next to kind 5 for the streaming batch above.
    engine = YmodemEngine::Create(*port, true, false);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->GetProtocolKind(), 4);
    delete engine;
    delete port;
}

} // namespace
} // namespace tvx::test
