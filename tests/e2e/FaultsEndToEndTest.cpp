// How the built tvx ends when the line, the disk, the file list or the user stops a transfer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "e2e/e2e_session.h"

namespace tvx::test {
namespace {

// Large enough that a Zmodem transfer at full pseudo-terminal speed is still far from its
// end when the test sees the first 64 KiB arrive and kills the peer, however loaded the
// machine: with 1 MiB a busy machine sometimes let the whole file through first.
const TestFile LargeFile{
    .name = "large.bin", .bytes = PatternBytes(32 << 20, 31), .mtime = 1700000000};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The peer dies a little way into a large file and the line goes down with it, as when a
// modem hangs up: tvx says so, logs the file as failed and still exits with 0. A failed
// Zmodem receive keeps its partial file for a later resume; Xmodem and Ymodem delete theirs.
TEST(FaultsEndToEnd, PeerKilledMidFile) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    struct Case {
        const char* name;
        std::vector<std::string> tvx = {};
        std::vector<std::string> peer = {};
        bool tvxReceives = true;
        const char* logLine = "";
        bool partialStays = false;
    };
    const Case cases[] = {
        {.name = "sz killed while tvx receives",
         .tvx = {"rz", "dd=C:\\IN", "fln=C:\\XFER.LOG"},
         .peer = {"sz", "large.bin"},
         .logLine = "Zmodem receive aborted C:\\IN\\LARGE.BIN",
         .partialStays = true},
        {.name = "rz killed while tvx sends",
         .tvx = {"sz", "fnm=C:\\large.bin", "fln=C:\\XFER.LOG"},
         .peer = {"rz"},
         .tvxReceives = false,
         .logLine = "Zmodem transmit aborted C:\\LARGE.BIN"},
        {.name = "sb killed while tvx receives",
         .tvx = {"ry", "dd=C:\\IN", "fln=C:\\XFER.LOG"},
         .peer = {"sb", "large.bin"},
         .logLine = "Ymodem receive aborted C:\\IN\\LARGE.BIN"},
        {.name = "sx killed while tvx receives",
         .tvx = {"rxk", "fnm=C:\\IN\\LARGE.BIN", "fln=C:\\XFER.LOG"},
         .peer = {"sx", "-k", "large.bin"},
         .logLine = "Xmodem1K receive aborted C:\\IN\\LARGE.BIN"},
        // Without a log the partial file goes all the same.
        {.name = "sb killed while tvx receives, no log",
         .tvx = {"ry", "dd=C:\\IN"},
         .peer = {"sb", "large.bin"}},
        {.name = "sx killed while tvx receives, no log",
         .tvx = {"rxk", "fnm=C:\\IN\\LARGE.BIN"},
         .peer = {"sx", "-k", "large.bin"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        E2eSession session;
        ASSERT_TRUE(session.LinkReady());
        std::filesystem::create_directory(session.OnDrive("IN"));
        WriteHostFile(row.tvxReceives ? session.OnPeer(LargeFile.name)
                                      : session.OnDrive(LargeFile.name),
                      LargeFile.bytes, LargeFile.mtime);
        session.StartPeer(row.peer);
        session.StartTvx(row.tvx);
        const std::string growing =
            row.tvxReceives ? session.OnDrive("IN/LARGE.BIN") : session.OnPeer(LargeFile.name);
        ASSERT_TRUE(session.AwaitFileSize(growing, 64 * 1024));
        session.KillPeer();
        session.Finish();
        EXPECT_EQ(session.TvxExit, 0) << session.TvxErrors;
        EXPECT_TRUE(Contains(session.TvxErrors, "No Carrier....")) << session.TvxErrors;
        if (*row.logLine == '\0')
            EXPECT_FALSE(HostFileExists(session.OnDrive("XFER.LOG")));
        else
            EXPECT_EQ(LogLines(session.OnDrive("XFER.LOG")), std::vector<std::string>{row.logLine});
        if (row.tvxReceives) {
            EXPECT_EQ(HostFileExists(growing), row.partialStays);
            if (row.partialStays) {
                const std::string partial = ReadHostFile(growing);
                EXPECT_LT(partial.size(), LargeFile.bytes.size());
                EXPECT_TRUE(LargeFile.bytes.compare(0, partial.size(), partial) == 0);
            }
        }
    }
}

// A received file that cannot be created (its directory does not exist) fails alone; the
// log says so and tvx ends normally.
TEST(FaultsEndToEnd, ReceivedFileCannotBeCreated) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    E2eSession session;
    ASSERT_TRUE(session.LinkReady());
    const std::vector<TestFile> files = {
        {.name = "a.bin", .bytes = PatternBytes(3000, 41), .mtime = 1600000000}};
    std::vector<std::string> peer{"sz"};
    for (const std::string& name : WritePeerFiles(session, files))
        peer.push_back(name);
    session.StartPeer(peer);
    session.StartTvx({"rz", "dd=C:\\NOSUCH", "fln=C:\\XFER.LOG"});
    session.Finish();
    EXPECT_EQ(session.TvxExit, 0) << session.TvxErrors;
    EXPECT_FALSE(HostFileExists(session.OnDrive("NOSUCH")));
    EXPECT_EQ(LogLines(session.OnDrive("XFER.LOG")),
              std::vector<std::string>{"Zmodem receive aborted C:\\NOSUCH\\A.BIN"});
}

// A file of the list that is not there is logged as failed; what was sent before it arrived.
TEST(FaultsEndToEnd, MissingFileToSend) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    E2eSession session;
    ASSERT_TRUE(session.LinkReady());
    const TestFile present{.name = "one.bin", .bytes = PatternBytes(500, 51), .mtime = 1600000000};
    WriteList(session, {present});
    WriteHostFile(session.OnDrive("LIST.TXT"), "C:\\one.bin\r\nC:\\nope.bin\r\n", 1600000000);
    session.StartPeer({"rz"});
    session.StartTvx({"sz", "@fl=C:\\LIST.TXT", "fln=C:\\XFER.LOG"});
    session.Finish();
    EXPECT_EQ(session.TvxExit, 0) << session.TvxErrors;
    ExpectReceived(session.OnPeer(present.name), present);
    EXPECT_EQ(LogLines(session.OnDrive("XFER.LOG")),
              (std::vector<std::string>{"Zmodem transmit C:\\ONE.BIN",
                                        "Zmodem transmit aborted C:\\NOPE.BIN"}));
}

// A list file that passes the command line's checks but cannot be read ends the run on the
// error screen, written as plain lines without a terminal, before anything is sent.
TEST(FaultsEndToEnd, ListFileCannotBeRead) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    struct Case {
        const char* name;
        std::vector<std::string> tvx = {};
        std::vector<std::string> environment = {};
        const char* type = "";
    };
    const Case cases[] = {
        {.name = "missing list",
         .tvx = {"sz", "@fl=C:\\NOLIST.TXT"},
         .type = "Invalid path or filename - @FL"},
        {.name = "a directory as list",
         .tvx = {"sz", "@fl=C:\\SUB"},
         .type = "Invalid path or filename - @FL"},
        {.name = "dsz form, missing list",
         .tvx = {"dsz", "sz", "@C:\\NOLIST.TXT"},
         .environment = {"DSZLOG=C:\\DSZ.LOG"},
         .type = "Invalid path or filename - @/dsz mode"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        E2eSession session;
        ASSERT_TRUE(session.LinkReady());
        std::filesystem::create_directory(session.OnDrive("SUB"));
        session.StartTvx(row.tvx, row.environment);
        session.Finish();
        EXPECT_EQ(session.TvxExit, 0);
        EXPECT_TRUE(Contains(session.TvxErrors, "TVX has detected a command line error!!!!!!"))
            << session.TvxErrors;
        EXPECT_TRUE(Contains(session.TvxErrors, std::string("Type       : ") + row.type))
            << session.TvxErrors;
        EXPECT_TRUE(Contains(session.TvxErrors, "Solution   : Check Path and Filename."));
        EXPECT_EQ(session.TvxOutput, "");
        EXPECT_FALSE(HostFileExists(session.OnDrive("DSZ.LOG")));
    }
}

// A line that is already down when tvx starts (a descriptor at its end, as a socket whose
// caller hung up): error 45. A pseudo-terminal cannot show this, since it has carrier for as
// long as it exists.
TEST(FaultsEndToEnd, NoCarrierAtStart) {
    E2eSession session;
    const TestFile file{.name = "one.bin", .bytes = "x", .mtime = 1600000000};
    WriteHostFile(session.OnDrive(file.name), file.bytes, file.mtime);
    const int ended = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(ended, 0);
    session.StartTvxOnLine({"sz", "fnm=C:\\one.bin", "fln=C:\\XFER.LOG"}, "fd:3", ended);
    close(ended);
    session.Finish();
    EXPECT_EQ(session.TvxExit, 0);
    EXPECT_TRUE(Contains(session.TvxErrors, "Type       : No Carrier ...")) << session.TvxErrors;
    EXPECT_TRUE(
        Contains(session.TvxErrors, "Solution   : Check that the proper comport was selected."));
    EXPECT_FALSE(HostFileExists(session.OnDrive("XFER.LOG")));
}

// Esc on tvx's own terminal ends a waiting receive with exit code 255.
TEST(FaultsEndToEnd, EscOnTheTerminalExitsWith255) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    E2eSession session;
    ASSERT_TRUE(session.LinkReady());
    session.StartTvxOnTerminal({"rz", "fln=C:\\XFER.LOG"});
    ASSERT_TRUE(session.AwaitScreen("Active Protocol: Zmodem")) << session.Screen();
    session.Type("\x1b");
    session.Finish();
    EXPECT_EQ(session.TvxExit, 255) << session.TvxErrors;
    // No file was offered, so none is logged.
    EXPECT_EQ(LogLines(session.OnDrive("XFER.LOG")), std::vector<std::string>{});
}

// A received name that matches a symbolic link in the target directory is never written
// through it, whether the link points to a file or nowhere yet: the file is refused as one that
// may not be written, the rest of the batch arrives, and nothing appears outside.
TEST(FaultsEndToEnd, ASymbolicLinkInTheTargetIsNeverWrittenThrough) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    E2eSession session;
    ASSERT_TRUE(session.LinkReady());
    std::filesystem::create_directory(session.OnDrive("IN"));
    std::filesystem::create_directory(session.OnDrive("OUTSIDE"));
    WriteHostFile(session.OnDrive("OUTSIDE/REAL.BIN"), "the user's file", 1600000000);
    std::filesystem::create_symlink(session.OnDrive("OUTSIDE/REAL.BIN"),
                                    session.OnDrive("IN/LIVE.BIN"));
    std::filesystem::create_symlink(session.OnDrive("OUTSIDE/MADE.BIN"),
                                    session.OnDrive("IN/DANGLING.BIN"));
    const std::vector<TestFile> files = {
        {.name = "live.bin", .bytes = PatternBytes(3000, 61), .mtime = 1600000000},
        {.name = "dangling.bin", .bytes = PatternBytes(3000, 62), .mtime = 1600000000},
        {.name = "plain.bin", .bytes = PatternBytes(3000, 63), .mtime = 1600000000},
    };
    // sz -y asks to overwrite whatever is there; zov keeps that request but not a link.
    std::vector<std::string> peer{"sz", "-y"};
    for (const std::string& name : WritePeerFiles(session, files))
        peer.push_back(name);
    session.StartPeer(peer);
    session.StartTvx({"rz", "td=1", "dd=C:\\IN", "fln=C:\\XFER.LOG"});
    session.Finish();
    EXPECT_EQ(session.TvxExit, 0) << session.TvxErrors;
    EXPECT_EQ(ReadHostFile(session.OnDrive("OUTSIDE/REAL.BIN")), "the user's file");
    EXPECT_FALSE(HostFileExists(session.OnDrive("OUTSIDE/MADE.BIN")));
    EXPECT_TRUE(std::filesystem::is_symlink(session.OnDrive("IN/LIVE.BIN")));
    EXPECT_TRUE(std::filesystem::is_symlink(session.OnDrive("IN/DANGLING.BIN")));
    ExpectReceived(session.OnDrive("IN/PLAIN.BIN"), files[2]);
    EXPECT_EQ(LogLines(session.OnDrive("XFER.LOG")),
              (std::vector<std::string>{"Zmodem receive skipped C:\\IN\\LIVE.BIN",
                                        "Zmodem receive skipped C:\\IN\\DANGLING.BIN",
                                        "Zmodem receive C:\\IN\\PLAIN.BIN"}));
}

// A sender that offers the log's own name never writes into it, by any protocol: the file is
// refused as a protected one and the log holds only tvx's lines.
TEST(FaultsEndToEnd, AReceivedFileNeverLandsOnTheLog) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    struct Case {
        const char* name;
        std::vector<std::string> tvx = {};
        std::vector<std::string> peer = {};
        std::vector<std::string> log = {};
    };
    const Case cases[] = {
        {.name = "Zmodem, the log in the target directory",
         .tvx = {"rz", "td=1", "dd=C:\\IN", "fln=C:\\IN\\XFER.LOG"},
         .peer = {"sz", "-y", "xfer.log", "a.bin"},
         .log = {"Zmodem receive skipped C:\\IN\\XFER.LOG", "Zmodem receive C:\\IN\\A.BIN"}},
        {.name = "Ymodem",
         .tvx = {"ry", "dd=C:\\IN", "fln=C:\\IN\\XFER.LOG"},
         .peer = {"sb", "xfer.log"},
         .log = {"Ymodem receive skipped C:\\IN\\XFER.LOG"}},
        {.name = "Xmodem, the log named as the file to store",
         .tvx = {"rx", "fnm=C:\\IN\\XFER.LOG", "fln=C:\\IN\\XFER.LOG"},
         .peer = {"sx", "xfer.log"},
         .log = {"Xmodem receive skipped C:\\IN\\XFER.LOG"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        E2eSession session;
        ASSERT_TRUE(session.LinkReady());
        std::filesystem::create_directory(session.OnDrive("IN"));
        WriteHostFile(session.OnPeer("xfer.log"), "Zmodem receive C:\\IN\\FORGED.BIN\r\n",
                      1600000000);
        WriteHostFile(session.OnPeer("a.bin"), PatternBytes(2000, 64), 1600000000);
        session.StartPeer(row.peer);
        session.StartTvx(row.tvx);
        session.Finish();
        EXPECT_EQ(session.TvxExit, 0) << session.TvxErrors;
        EXPECT_EQ(LogLines(session.OnDrive("IN/XFER.LOG")), row.log);
    }
}

// A stop signal during a transfer ends it as Esc does: the peer is told, the file is logged as
// aborted, and tvx then ends by that signal, as its caller expects. A hang-up is the caller's
// line gone.
TEST(FaultsEndToEnd, AStopSignalEndsTheTransferAndTellsThePeer) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    struct Case {
        const char* name;
        int signalNumber;
        bool tvxReceives;
        const char* logLine;
    };
    const Case cases[] = {
        {"Ctrl-C while tvx sends", SIGINT, false, "Zmodem transmit aborted C:\\LARGE.BIN"},
        {"Ctrl-C while tvx receives", SIGINT, true, "Zmodem receive aborted C:\\IN\\LARGE.BIN"},
        {"SIGTERM while tvx sends", SIGTERM, false, "Zmodem transmit aborted C:\\LARGE.BIN"},
        {"SIGHUP while tvx receives", SIGHUP, true, "Zmodem receive aborted C:\\IN\\LARGE.BIN"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        E2eSession session;
        ASSERT_TRUE(session.LinkReady());
        std::filesystem::create_directory(session.OnDrive("IN"));
        WriteHostFile(row.tvxReceives ? session.OnPeer(LargeFile.name)
                                      : session.OnDrive(LargeFile.name),
                      LargeFile.bytes, LargeFile.mtime);
        if (row.tvxReceives) {
            session.StartPeer({"sz", LargeFile.name});
            session.StartTvx({"rz", "dd=C:\\IN", "fln=C:\\XFER.LOG"});
        } else {
            session.StartPeer({"rz"});
            session.StartTvx({"sz", "fnm=C:\\large.bin", "fln=C:\\XFER.LOG"});
        }
        const std::string growing =
            row.tvxReceives ? session.OnDrive("IN/LARGE.BIN") : session.OnPeer(LargeFile.name);
        ASSERT_TRUE(session.AwaitFileSize(growing, 64 * 1024));
        session.SignalTvx(row.signalNumber);
        session.Finish();
        EXPECT_EQ(session.TvxSignal, row.signalNumber) << session.TvxErrors;
        EXPECT_EQ(LogLines(session.OnDrive("XFER.LOG")), std::vector<std::string>{row.logLine});
        EXPECT_FALSE(session.LineTakenDown)
            << "the peer was not told: " << E2eSession::Tail(session.PeerErrors);
        EXPECT_EQ(Contains(session.TvxErrors, "No Carrier...."), row.signalNumber == SIGHUP)
            << session.TvxErrors;
    }
}

// The carrier loss is what the user reads last: the final status must not cover it.
TEST(FaultsEndToEnd, TheCarrierLossStaysOnTheScreen) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    E2eSession session;
    ASSERT_TRUE(session.LinkReady());
    std::filesystem::create_directory(session.OnDrive("IN"));
    WriteHostFile(session.OnPeer(LargeFile.name), LargeFile.bytes, LargeFile.mtime);
    session.StartPeer({"sz", LargeFile.name});
    session.StartTvxOnTerminal({"rz", "dd=C:\\IN", "fln=C:\\XFER.LOG"});
    ASSERT_TRUE(session.AwaitFileSize(session.OnDrive("IN/LARGE.BIN"), 64 * 1024));
    session.KillPeer();
    session.Finish();
    EXPECT_EQ(session.TvxExit, 0);
    const std::string& screen = session.Screen();
    const std::size_t said = screen.rfind("No Carrier....");
    ASSERT_NE(said, std::string::npos) << "never shown";
    EXPECT_EQ(screen.find("Status", said), std::string::npos) << "covered by the status again";
}

// Esc on tvx's terminal while it sends: the receiver is told with the cancel sequence and
// stops at once by itself, instead of waiting out its own time-outs until the line goes down.
TEST(FaultsEndToEnd, EscWhileSendingTellsTheReceiver) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    struct Case {
        const char* name;
        std::vector<std::string> tvx = {};
        std::vector<std::string> peer = {};
        const char* logLine = "";
    };
    const Case cases[] = {
        {.name = "Zmodem to rz",
         .tvx = {"sz", "fnm=C:\\large.bin", "fln=C:\\XFER.LOG"},
         .peer = {"rz"},
         .logLine = "Zmodem transmit aborted C:\\LARGE.BIN"},
        {.name = "Ymodem to rb",
         .tvx = {"sy", "fnm=C:\\large.bin", "fln=C:\\XFER.LOG"},
         .peer = {"rb"},
         .logLine = "Ymodem transmit aborted C:\\LARGE.BIN"},
        {.name = "Xmodem to rx",
         .tvx = {"sxk", "fnm=C:\\large.bin", "fln=C:\\XFER.LOG"},
         .peer = {"rx", "large.bin"},
         .logLine = "Xmodem1K transmit aborted C:\\LARGE.BIN"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        E2eSession session;
        ASSERT_TRUE(session.LinkReady());
        WriteHostFile(session.OnDrive(LargeFile.name), LargeFile.bytes, LargeFile.mtime);
        session.StartPeer(row.peer);
        session.StartTvxOnTerminal(row.tvx);
        ASSERT_TRUE(session.AwaitFileSize(session.OnPeer(LargeFile.name), 64 * 1024));
        session.Type("\x1b");
        session.Finish();
        EXPECT_EQ(session.TvxExit, 255) << session.TvxErrors;
        EXPECT_EQ(LogLines(session.OnDrive("XFER.LOG")), std::vector<std::string>{row.logLine});
        EXPECT_FALSE(session.LineTakenDown)
            << "the receiver was not told: " << E2eSession::Tail(session.PeerErrors);
        EXPECT_NE(session.PeerExit, 0) << E2eSession::Tail(session.PeerErrors);
    }
}

} // namespace
} // namespace tvx::test
