// Zmodem batches between the built tvx and lrzsz's sz and rz, tvx on a pseudo-terminal line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "e2e/e2e_session.h"
#include "zmodem/zmodem_frames.h"

namespace tvx::test {
namespace {

struct SendCase {
    const char* name;
    std::vector<std::string> tvx = {};
    std::vector<std::string> peerOptions = {};
    // How the log names a file: the list's C:\ paths, or the bare names as given.
    const char* logPrefix = "C:\\";
    bool dsz = false;
    std::int64_t dszRate = 0;
    std::int64_t dszBlock = 0;
};

TEST(ZmodemEndToEnd, BatchFromTvxToRz) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    const SendCase cases[] = {
        {.name = "list file, plain log", .tvx = {"sz", "@FL=C:\\LIST.TXT", "FLN=C:\\XFER.LOG"}},
        {.name = "8k subpackets", .tvx = {"sz", "z8k", "@fl=c:\\list.txt", "fln=C:\\XFER.LOG"}},
        // rz -e drops every control character that comes without a ZDLE.
        {.name = "rz -e: every control character escaped",
         .tvx = {"sz", "@FL=C:\\LIST.TXT", "FLN=C:\\XFER.LOG"},
         .peerOptions = {"-e"}},
        // As terminal programs append the names they upload.
        {.name = "dsz bare names, each a file of its own",
         .tvx = {"dsz", "sz", "bd=115200", "empty.bin", "one.bin", "odd.bin", "block.bin",
                 "large.bin"},
         .logPrefix = "",
         .dsz = true,
         .dszRate = 115200,
         .dszBlock = 1024},
        {.name = "dsz list and records",
         .tvx = {"dsz", "sz", "bd=115200", "@C:\\LIST.TXT"},
         .dsz = true,
         .dszRate = 115200,
         .dszBlock = 1024},
    };
    for (const SendCase& row : cases) {
        SCOPED_TRACE(row.name);
        E2eSession session;
        ASSERT_TRUE(session.LinkReady());
        const std::vector<TestFile> files = BatchFiles(true);
        WriteList(session, files);
        std::vector<std::string> peer{"rz"};
        peer.insert(peer.end(), row.peerOptions.begin(), row.peerOptions.end());
        session.StartPeer(peer);
        session.StartTvx(row.tvx, row.dsz ? std::vector<std::string>{"DSZLOG=C:\\DSZ.LOG"}
                                          : std::vector<std::string>{});
        session.Finish();
        EXPECT_EQ(session.TvxExit, 0) << session.TvxErrors;
        EXPECT_EQ(session.PeerExit, 0) << E2eSession::Tail(session.PeerErrors);
        // rz takes an all-capital name for one from a system without case and stores it in
        // lower case.
        for (const TestFile& file : files)
            ExpectReceived(session.OnPeer(file.name), file);
        const std::vector<std::string> log =
            LogLines(session.OnDrive(row.dsz ? "DSZ.LOG" : "XFER.LOG"));
        ASSERT_EQ(log.size(), files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string path = row.logPrefix + Upper(files[i].name);
            if (row.dsz)
                ExpectDszRecord(log[i], static_cast<std::int64_t>(files[i].bytes.size()),
                                row.dszRate, 0, row.dszBlock, path);
            else
                EXPECT_EQ(log[i], "Zmodem transmit " + path);
        }
    }
}

struct ReceiveCase {
    const char* name;
    std::vector<std::string> tvx = {};
    std::vector<std::string> peerOptions = {};
    bool dsz = false;
    std::int64_t dszRate = 0;
    std::int64_t dszBlock = 0;
};

TEST(ZmodemEndToEnd, BatchFromSzToTvx) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    const ReceiveCase cases[] = {
        {.name = "plain log", .tvx = {"rz", "dd=C:\\IN", "fln=C:\\XFER.LOG"}},
        {.name = "8k subpackets",
         .tvx = {"rz", "z8k", "td=1", "dd=C:\\IN", "fln=C:\\XFER.LOG"},
         .peerOptions = {"-8"}},
        // Our invitation sets no limit, so 8K subpackets are taken without "z8k" too.
        {.name = "8k subpackets, no z8k",
         .tvx = {"rz", "td=1", "dd=C:\\IN", "fln=C:\\XFER.LOG"},
         .peerOptions = {"-8"}},
        // sz -e escapes every control character and sends a hex ZSINIT with its subpacket.
        {.name = "sz -e: hex ZSINIT, controls escaped",
         .tvx = {"rz", "td=1", "dd=C:\\IN", "fln=C:\\XFER.LOG"},
         .peerOptions = {"-e"}},
        {.name = "a window of 4096 bytes",
         .tvx = {"rz", "td=1", "dd=C:\\IN", "fln=C:\\XFER.LOG"},
         .peerOptions = {"-w", "4096"}},
        {.name = "frames of 2048 bytes",
         .tvx = {"rz", "td=1", "dd=C:\\IN", "fln=C:\\XFER.LOG"},
         .peerOptions = {"-l", "2048"}},
        {.name = "dsz records",
         .tvx = {"rz", "dsz", "bd=38400", "dd=C:\\IN"},
         .dsz = true,
         .dszRate = 38400,
         .dszBlock = 1024},
    };
    for (const ReceiveCase& row : cases) {
        SCOPED_TRACE(row.name);
        E2eSession session;
        ASSERT_TRUE(session.LinkReady());
        const std::vector<TestFile> files = BatchFiles(true);
        std::filesystem::create_directory(session.OnDrive("IN"));
        std::vector<std::string> peer{"sz"};
        peer.insert(peer.end(), row.peerOptions.begin(), row.peerOptions.end());
        for (const TestFile& file : files) {
            WriteHostFile(session.OnPeer(file.name), file.bytes, file.mtime);
            peer.push_back(file.name);
        }
        session.StartPeer(peer);
        session.StartTvx(row.tvx, row.dsz ? std::vector<std::string>{"DSZLOG=C:\\DSZ.LOG"}
                                          : std::vector<std::string>{});
        session.Finish();
        EXPECT_EQ(session.TvxExit, 0) << session.TvxErrors;
        EXPECT_EQ(session.PeerExit, 0) << E2eSession::Tail(session.PeerErrors);
        // A created file keeps the program's upper-case name.
        for (const TestFile& file : files)
            ExpectReceived(session.OnDrive("IN/" + Upper(file.name)), file);
        const std::vector<std::string> log =
            LogLines(session.OnDrive(row.dsz ? "DSZ.LOG" : "XFER.LOG"));
        ASSERT_EQ(log.size(), files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string path = "C:\\IN\\" + Upper(files[i].name);
            if (row.dsz)
                ExpectDszRecord(log[i], static_cast<std::int64_t>(files[i].bytes.size()),
                                row.dszRate, 0, row.dszBlock, path);
            else
                EXPECT_EQ(log[i], "Zmodem receive " + path);
        }
    }
}

// "rzr": a file of which a prefix is already there is resumed from its end and ends whole.
// The kept prefix is marked with one changed byte, which a resume leaves and a new copy would
// not have.
TEST(ZmodemEndToEnd, RecoverResumesAPartialFile) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    struct Case {
        const char* name;
        std::vector<std::string> peerOptions = {};
    };
    const Case cases[] = {
        {.name = "receiver asks to recover", .peerOptions = {}},
        {.name = "sender asks to resume too", .peerOptions = {"-r"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        E2eSession session;
        ASSERT_TRUE(session.LinkReady());
        const TestFile file{
            .name = "resume.bin", .bytes = PatternBytes(200000, 7), .mtime = 1650000000};
        std::string prefix = file.bytes.substr(0, 70000);
        prefix[100] = static_cast<char>(prefix[100] ^ 0x55);
        std::filesystem::create_directory(session.OnDrive("IN"));
        WriteHostFile(session.OnDrive("IN/RESUME.BIN"), prefix, 1600000000);
        WriteHostFile(session.OnPeer(file.name), file.bytes, file.mtime);
        std::vector<std::string> peer{"sz"};
        peer.insert(peer.end(), row.peerOptions.begin(), row.peerOptions.end());
        peer.push_back(file.name);
        session.StartPeer(peer);
        session.StartTvx({"rz", "rzr", "td=1", "dd=C:\\IN", "fln=C:\\XFER.LOG"});
        session.Finish();
        EXPECT_EQ(session.TvxExit, 0) << session.TvxErrors;
        EXPECT_EQ(session.PeerExit, 0) << E2eSession::Tail(session.PeerErrors);
        TestFile expected = file;
        expected.bytes[100] = prefix[100];
        ExpectReceived(session.OnDrive("IN/RESUME.BIN"), expected);
        EXPECT_EQ(LogLines(session.OnDrive("XFER.LOG")),
                  std::vector<std::string>{"Zmodem receive C:\\IN\\RESUME.BIN"});
    }
}

// What happens to a file that is already there, by the sender's wish (sz's options) and the
// receiver's keywords. A second file of the batch is new, and always arrives unless "zkn"
// refuses files that are not there.
TEST(ZmodemEndToEnd, FileManagementOfExistingFiles) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    enum Outcome { Kept, Replaced, Appended };
    struct Case {
        const char* name;
        std::vector<std::string> peerOptions = {};
        std::vector<std::string> tvxOptions = {};
        bool sentIsNewer = false;
        Outcome existing = Kept;
        bool newArrives = true;
    };
    const Case cases[] = {
        {.name = "no option: protected by default", .existing = Kept},
        {.name = "sz -p protects", .peerOptions = {"-p"}, .existing = Kept},
        {.name = "sz -y overwrites", .peerOptions = {"-y"}, .existing = Replaced},
        {.name = "sz -+ appends", .peerOptions = {"-+"}, .existing = Appended},
        {.name = "sz -n, older offer kept", .peerOptions = {"-n"}, .existing = Kept},
        {.name = "sz -n, newer offer written",
         .peerOptions = {"-n"},
         .sentIsNewer = true,
         .existing = Replaced},
        {.name = "sz -N, older and shorter offer kept", .peerOptions = {"-N"}, .existing = Kept},
        {.name = "zov keeps the local protect against sz -y",
         .peerOptions = {"-y"},
         .tvxOptions = {"zov"},
         .existing = Kept},
        {.name = "zov zf4 overwrites against sz -p",
         .peerOptions = {"-p"},
         .tvxOptions = {"zov", "zf4"},
         .existing = Replaced},
        {.name = "zov zkn zf4 takes only files that are there",
         .tvxOptions = {"zov", "zkn", "zf4"},
         .existing = Replaced,
         .newArrives = false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        E2eSession session;
        ASSERT_TRUE(session.LinkReady());
        const TestFile offered{.name = "keep.bin",
                               .bytes = PatternBytes(3000, 11),
                               .mtime = row.sentIsNewer ? 1700000000 : 1500000000};
        const TestFile fresh{
            .name = "new.bin", .bytes = PatternBytes(777, 12), .mtime = 1600000000};
        const TestFile local{
            .name = "KEEP.BIN", .bytes = PatternBytes(5000, 13), .mtime = 1600000000};
        std::filesystem::create_directory(session.OnDrive("IN"));
        WriteHostFile(session.OnDrive("IN/KEEP.BIN"), local.bytes, local.mtime);
        WriteHostFile(session.OnPeer(offered.name), offered.bytes, offered.mtime);
        WriteHostFile(session.OnPeer(fresh.name), fresh.bytes, fresh.mtime);
        std::vector<std::string> peer{"sz"};
        peer.insert(peer.end(), row.peerOptions.begin(), row.peerOptions.end());
        peer.push_back(offered.name);
        peer.push_back(fresh.name);
        // A short start delay ("td=1") keeps the many rows quick; the batch tests run the
        // standard one.
        std::vector<std::string> tvx{"rz", "td=1", "dd=C:\\IN", "fln=C:\\XFER.LOG"};
        tvx.insert(tvx.end(), row.tvxOptions.begin(), row.tvxOptions.end());
        session.StartPeer(peer);
        session.StartTvx(tvx);
        session.Finish();
        EXPECT_EQ(session.TvxExit, 0) << session.TvxErrors;
        EXPECT_EQ(session.PeerExit, 0) << E2eSession::Tail(session.PeerErrors);

        std::vector<std::string> expectedLog = {};
        switch (row.existing) {
        case Kept:
            EXPECT_TRUE(ReadHostFile(session.OnDrive("IN/KEEP.BIN")) == local.bytes);
            EXPECT_EQ(HostFileTime(session.OnDrive("IN/KEEP.BIN")), local.mtime);
            expectedLog.push_back("Zmodem receive skipped C:\\IN\\KEEP.BIN");
            break;
        case Replaced:
            ExpectReceived(session.OnDrive("IN/KEEP.BIN"), offered);
            expectedLog.push_back("Zmodem receive C:\\IN\\KEEP.BIN");
            break;
        case Appended:
            EXPECT_TRUE(ReadHostFile(session.OnDrive("IN/KEEP.BIN")) ==
                        local.bytes + offered.bytes);
            expectedLog.push_back("Zmodem receive C:\\IN\\KEEP.BIN");
            break;
        }
        if (row.newArrives) {
            ExpectReceived(session.OnDrive("IN/NEW.BIN"), fresh);
            expectedLog.push_back("Zmodem receive C:\\IN\\NEW.BIN");
        } else {
            EXPECT_FALSE(HostFileExists(session.OnDrive("IN/NEW.BIN")));
            expectedLog.push_back("Zmodem receive skipped C:\\IN\\NEW.BIN");
        }
        EXPECT_EQ(HostDirNames(session.OnDrive("IN")).size(), row.newArrives ? 2u : 1u);
        EXPECT_EQ(LogLines(session.OnDrive("XFER.LOG")), expectedLog);
    }
}

// Runs argv and gives its exit code, or -1 when it did not exit normally.
int RunProgram(std::vector<std::string> argv, const std::string& dir) {
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        std::vector<char*> pointers;
        for (std::string& argument : argv)
            pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// sz streams far ahead of a receiver on a pseudo-terminal: after each position request a long
// run of stale data arrives, and with this file many false headers in it. At one bad bit in
// 100 000, both ways, the file still arrives whole every time.
TEST(ZmodemEndToEnd, AnEscapeHeavyFileFromSzThroughANoisyLine) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    const TestFile file{
        .name = "escapes.bin", .bytes = EscapeHeavy(256 * 1024, 5), .mtime = 1600000000};
    for (const char* seed : {"1", "2", "3"}) {
        SCOPED_TRACE(std::string("seed ") + seed);
        ScratchDir drive("tvx-e2e-noisy-c");
        ScratchDir peer("tvx-e2e-noisy-peer");
        std::filesystem::create_directory(drive / "IN");
        WriteHostFile(peer / file.name, file.bytes, file.mtime);
        // sz on a socket (it flushes a terminal as it exits), tvx on a pseudo-terminal.
        const std::string messages = peer / "messages.txt";
        const std::string driveC = "TVX_DRIVE_C=" + drive.Path();
        const std::vector<std::string> argv = {
            LINESIM_BINARY,    "--bps", "0",         "--ber",   "1e-5",      "--both-ways",
            "--seed",          seed,    "--timeout", "50",      "--output",  messages,
            "--stdio-a",       "--",    "sz",        file.name, "--",        "env",
            "TVX_COM1={LINE}", driveC,  TVX_BINARY,  "rz",      "dd=C:\\IN", "fln=C:\\XFER.LOG"};
        const int exit = RunProgram(argv, peer.Path());
        EXPECT_EQ(exit, 0) << E2eSession::Tail(ReadHostFile(messages));
        ExpectReceived(drive / "IN/ESCAPES.BIN", file);
        EXPECT_EQ(LogLines(drive / "XFER.LOG"),
                  std::vector<std::string>{"Zmodem receive C:\\IN\\ESCAPES.BIN"});
    }
}

} // namespace
} // namespace tvx::test
