// The README's command lines, run by bash as a user pastes them, against lrzsz.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e/e2e_session.h"

namespace tvx::test {

// Defined with the terminal-program tests, which run these lines.
const std::vector<std::string>& TerminalProgramReadmeLines();

namespace {

// The README's lines, exactly as it prints them. The tests put their own directories in place
// of /srv/files, /bbs/node1 and /bbs/files and the line's pseudo-terminal in place of
// /dev/ttyUSB0, and run each line in a directory of their own (the firmware lines' $PWD), with
// the built tvx first on the path.
const std::string SendLine =
    R"(TVX_DRIVE_C=/srv/files TVX_COM1=/dev/ttyUSB0 tvx sz fnm=C:/OUT/FIRMWARE.BIN fln='C:\LOGS\XFER.LOG')";
const std::string StdioReceiveLine =
    R"(TVX_DRIVE_C=/srv/files DSZLOG=/srv/files/dsz.log TVX_COM2=stdio tvx rz com=2 dd='C:\IN' dsz)";
const std::string UsageLine = "tvx";
const std::string UsageQuestionLine = "tvx '?'";
const std::string BbsLine =
    R"(DSZLOG=/bbs/node1/dsz.log TVX_DRIVE_C=/bbs/files TVX_COM1=fd:3 tvx rz dsz zov dd='C:\UPLOAD')";
const std::string BbsTelnetLine =
    R"(DSZLOG=/bbs/node1/dsz.log TVX_DRIVE_C=/bbs/files TVX_COM1=fd:3,telnet tvx rz dsz zov dd='C:\UPLOAD')";
const std::string FirmwareXmodemLine =
    R"(TVX_DRIVE_C=$PWD TVX_COM1=/dev/ttyUSB0,local tvx sxk bd=115200 fnm=C:/FW.BIN fln='C:\FW.LOG')";
const std::string FirmwareYmodemLine =
    R"(TVX_DRIVE_C=$PWD TVX_COM1=/dev/ttyUSB0,local tvx sy bd=115200 fnm=C:/FW.BIN fln='C:\FW.LOG')";

const std::string* const ReadmeLines[] = {
    &SendLine, &StdioReceiveLine, &UsageLine,          &UsageQuestionLine,
    &BbsLine,  &BbsTelnetLine,    &FirmwareXmodemLine, &FirmwareYmodemLine,
};

std::string Readme() {
    return ReadHostFile(README_PATH);
}

// The part of the README that tells how to use tvx.
std::string UsingPart() {
    const std::string readme = Readme();
    const std::size_t start = readme.find("\n## Using tvx");
    if (start == std::string::npos)
        return {};
    const std::size_t end = readme.find("\n## ", start + 1);
    return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A program of the test's, in its own process group so that the guard can stop it with its
// children.
struct Child {
    pid_t pid = 0;
    int exit = -1;

    ~Child() {
        if (pid > 0) {
            // The child itself too, in case it has not made its group yet.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Waits for its end; kills it when the guard runs out first.
    void Wait() {
        const auto deadline = std::chrono::steady_clock::now() + RunGuard;
        int status = 0;
        while (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "a program hung and was killed";
                kill(-pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid > 0)
            exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid = 0;
    }
};

// Where a started program reads, writes and runs.
struct Plumbing {
    std::string dir;
    std::string errors;
    // Standard input and output; -1 for /dev/null.
    int line = -1;
    // Handed over as descriptor 3 when not -1.
    int three = -1;
};

void Start(Child& child, std::vector<std::string> argv, const Plumbing& plumbing,
           const std::string& path) {
    child.pid = fork();
    if (child.pid != 0)
        return;
    // A session and a process group of its own, and no terminal: tvx's screen, without one,
    // is a few plain lines on stderr, and never the test's terminal.
    setsid();
    if (chdir(plumbing.dir.c_str()) != 0)
        _exit(126);
    const int errors = open(plumbing.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (plumbing.line >= 0) {
        dup2(plumbing.line, 0);
        dup2(plumbing.line, 1);
    } else {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
    }
    dup2(errors, 2);
    if (plumbing.three == 3)
        fcntl(3, F_SETFD, 0);
    else if (plumbing.three >= 0)
        dup2(plumbing.three, 3);
    for (const char* name : {"DSZLOG", "TVX_COM1", "TVX_COM2", "TVX_DRIVE_C"})
        unsetenv(name);
    if (!path.empty())
        setenv("PATH", path.c_str(), 1);
    std::vector<char*> pointers;
    for (std::string& argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    execvp(pointers[0], pointers.data());
    _exit(127);
}

// Runs a README line with bash, after checking that the README prints it; `substitutions`
// put the test's own values in place of the README's.
void StartLine(Child& shell, const std::string& line,
               const std::vector<std::pair<std::string, std::string>>& substitutions,
               const Plumbing& plumbing, const TvxOnPath& tvx) {
    ASSERT_NE(Readme().find(line), std::string::npos) << "not in the README: " << line;
    std::string command = line;
    for (const auto& [from, to] : substitutions)
        command = Replaced(command, from, to);
    Start(shell, {"bash", "-c", command}, plumbing, tvx.Path());
}

// The DSZ records, in the order of the files, under `prefix` and the upper-case name. The line
// rate is 0: no "bd=" is given, and a pseudo-terminal or a socket reports none.
void ExpectDszLog(const std::vector<std::string>& lines, const std::vector<TestFile>& files,
                  const std::string& prefix) {
    ASSERT_EQ(lines.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i)
        ExpectDszRecord(lines[i], static_cast<std::int64_t>(files[i].bytes.size()), 0, 0, 1024,
                        prefix + Upper(files[i].name));
}

// Whether a command runs tvx: "tvx" as a word of it, also at the start of a quoted one.
bool RunsTvx(const std::string& command) {
    for (std::size_t at = command.find("tvx"); at != std::string::npos;
         at = command.find("tvx", at + 1)) {
        const bool starts =
            at == 0 || std::string_view(" '\"").find(command[at - 1]) != std::string_view::npos;
        const bool ends = at + 3 == command.size() || command[at + 3] == ' ';
        if (starts && ends)
            return true;
    }
    return false;
}

// The opening lines of the usage part: a Zmodem send from a device, and a DSZ-mode receive
// on standard input and output, the line a door is handed. One line on the pseudo-terminal of
// an lrzsz peer, the other with the pseudo-terminal as its standard input and output.
TEST(ReadmeEndToEnd, TheOpeningLines) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    TvxOnPath tvx;
    {
        SCOPED_TRACE(SendLine);
        E2eSession session;
        ASSERT_TRUE(session.LinkReady());
        const TestFile file{
            .name = "firmware.bin", .bytes = PatternBytes(70001, 51), .mtime = 1600000000};
        std::filesystem::create_directories(session.OnDrive("OUT"));
        std::filesystem::create_directories(session.OnDrive("LOGS"));
        WriteHostFile(session.OnDrive("OUT/FIRMWARE.BIN"), file.bytes, file.mtime);
        session.StartPeer({"rz"});
        Child shell;
        StartLine(shell, SendLine,
                  {{"/srv/files", session.Drive().Path()}, {"/dev/ttyUSB0", session.TvxLine()}},
                  {.dir = session.Drive().Path(), .errors = session.OnDrive("tvx.err")}, tvx);
        shell.Wait();
        session.Finish();
        EXPECT_EQ(shell.exit, 0) << ReadHostFile(session.OnDrive("tvx.err"));
        EXPECT_EQ(session.PeerExit, 0) << E2eSession::Tail(session.PeerErrors);
        ExpectReceived(session.OnPeer(file.name), file);
        EXPECT_EQ(LogLines(session.OnDrive("LOGS/XFER.LOG")),
                  std::vector<std::string>{"Zmodem transmit C:/OUT/FIRMWARE.BIN"});
    }
    {
        SCOPED_TRACE(StdioReceiveLine);
        E2eSession session;
        ASSERT_TRUE(session.LinkReady());
        const std::vector<TestFile> files = BatchFiles(false);
        std::filesystem::create_directories(session.OnDrive("IN"));
        std::vector<std::string> peer{"sz"};
        for (const std::string& name : WritePeerFiles(session, files))
            peer.push_back(name);
        session.StartPeer(peer);
        const int line = open(session.TvxLine().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(line, 0);
        Child shell;
        StartLine(
            shell, StdioReceiveLine, {{"/srv/files", session.Drive().Path()}},
            {.dir = session.Drive().Path(), .errors = session.OnDrive("tvx.err"), .line = line},
            tvx);
        close(line);
        shell.Wait();
        session.Finish();
        EXPECT_EQ(shell.exit, 0) << ReadHostFile(session.OnDrive("tvx.err"));
        EXPECT_EQ(session.PeerExit, 0) << E2eSession::Tail(session.PeerErrors);
        for (const TestFile& file : files)
            ExpectReceived(session.OnDrive("IN/" + Upper(file.name)), file);
        ExpectDszLog(LogLines(session.OnDrive("dsz.log")), files, "C:\\IN\\");
    }
}

// `tvx` alone and `tvx '?'` show the usage screen, as plain lines on stderr without a terminal.
// The directory holds a file with a one-letter name, which an unquoted ? would stand for.
TEST(ReadmeEndToEnd, TheUsageScreen) {
    TvxOnPath tvx;
    for (const std::string* line : {&UsageLine, &UsageQuestionLine}) {
        SCOPED_TRACE(*line);
        ScratchDir dir("tvx-e2e-usage");
        WriteHostFile(dir / "x", "", 1600000000);
        Child shell;
        StartLine(shell, *line, {}, {.dir = dir.Path(), .errors = dir / "tvx.err"}, tvx);
        shell.Wait();
        EXPECT_EQ(shell.exit, 0);
        const std::string shown = ReadHostFile(dir / "tvx.err");
        EXPECT_NE(shown.find("Command Summary Listing"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("command line error"), std::string::npos) << shown;
    }
}

// Telnet as bulletin-board software speaks it to a caller, between tvx's socket and the
// caller's transfer program: a data byte 0xFF goes out as IAC IAC, the session opens with
// option requests, and tvx's framing is taken off what it sends.
class TelnetCaller {
  public:
    TelnetCaller(int board, int caller) : board_(board), caller_(caller) {
        fcntl(board_, F_SETFL, O_NONBLOCK);
        fcntl(caller_, F_SETFL, O_NONBLOCK);
        // WILL ECHO, WILL SUPPRESS-GO-AHEAD, DO BINARY, WILL BINARY.
        toBoard_ = {'\xFF', '\xFB', '\x01', '\xFF', '\xFB', '\x03',
                    '\xFF', '\xFD', '\x00', '\xFF', '\xFB', '\x00'};
        relay_ = std::thread([this] { Relay(); });
    }
    ~TelnetCaller() {
        relay_.join();
        close(board_);
        close(caller_);
    }
    TelnetCaller(const TelnetCaller&) = delete;
    TelnetCaller& operator=(const TelnetCaller&) = delete;

  private:
    enum class Unframe { Data, Command, Option, Sub, SubCommand };

    void FromCaller(const char* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            toBoard_.push_back(bytes[i]);
            if (bytes[i] == '\xFF')
                toBoard_.push_back('\xFF');
        }
    }
    void FromBoard(const char* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const auto byte = static_cast<unsigned char>(bytes[i]);
            switch (unframe_) {
            case Unframe::Data:
                if (byte == 0xFF)
                    unframe_ = Unframe::Command;
                else
                    toCaller_.push_back(bytes[i]);
                break;
            case Unframe::Command:
                if (byte == 0xFF)
                    toCaller_.push_back(bytes[i]);
                unframe_ = byte >= 0xFB && byte <= 0xFE ? Unframe::Option
                           : byte == 0xFA               ? Unframe::Sub
                                                        : Unframe::Data;
                break;
            case Unframe::Option:
                unframe_ = Unframe::Data;
                break;
            case Unframe::Sub:
                if (byte == 0xFF)
                    unframe_ = Unframe::SubCommand;
                break;
            case Unframe::SubCommand:
                unframe_ = byte == 0xF0 ? Unframe::Data : Unframe::Sub;
                break;
            }
        }
    }
    // Writes what it can of `pending` to `fd`; false when the other side is gone.
    static bool Flush(int fd, std::string& pending) {
        if (pending.empty())
            return true;
        const ssize_t wrote = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (wrote > 0)
            pending.erase(0, static_cast<std::size_t>(wrote));
        return wrote >= 0 || errno == EAGAIN;
    }
    // Passes bytes both ways until both sides have ended, each end passed on as a shutdown.
    void Relay() {
        bool boardOpen = true;
        bool callerOpen = true;
        const auto deadline = std::chrono::steady_clock::now() + RunGuard;
        while ((boardOpen || callerOpen || !toBoard_.empty() || !toCaller_.empty()) &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd ready[2] = {
                {.fd = board_,
                 .events = static_cast<short>((boardOpen ? POLLIN : 0) |
                                              (toBoard_.empty() ? 0 : POLLOUT)),
                 .revents = 0},
                {.fd = caller_,
                 .events = static_cast<short>((callerOpen ? POLLIN : 0) |
                                              (toCaller_.empty() ? 0 : POLLOUT)),
                 .revents = 0},
            };
            if (poll(ready, 2, 100) < 0)
                break;
            char bytes[16384];
            if (boardOpen && (ready[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t got = read(board_, bytes, sizeof bytes);
                if (got > 0)
                    FromBoard(bytes, static_cast<std::size_t>(got));
                else if (got == 0 || errno != EAGAIN)
                    boardOpen = false;
            }
            if (callerOpen && (ready[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t got = read(caller_, bytes, sizeof bytes);
                if (got > 0)
                    FromCaller(bytes, static_cast<std::size_t>(got));
                else if (got == 0 || errno != EAGAIN)
                    callerOpen = false;
            }
            if (!Flush(board_, toBoard_))
                toBoard_.clear();
            if (!Flush(caller_, toCaller_))
                toCaller_.clear();
            if (!boardOpen && toCaller_.empty())
                shutdown(caller_, SHUT_WR);
            if (!callerOpen && toBoard_.empty())
                shutdown(board_, SHUT_WR);
        }
    }

    int board_;
    int caller_;
    std::string toBoard_;
    std::string toCaller_;
    Unframe unframe_ = Unframe::Data;
    std::thread relay_;
};

// The bulletin-board lines: a caller uploads through the socket on descriptor 3, in a telnet
// session too. The caller's sz asks to overwrite every file; "zov" keeps the one already
// uploaded, and the new ones arrive whole with a DSZ record each.
TEST(ReadmeEndToEnd, BulletinBoardUploads) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    TvxOnPath tvx;
    for (const std::string* line : {&BbsLine, &BbsTelnetLine}) {
        SCOPED_TRACE(*line);
        const bool telnet = line == &BbsTelnetLine;
        ScratchDir node("tvx-e2e-node");
        ScratchDir files("tvx-e2e-files");
        ScratchDir caller("tvx-e2e-caller");
        std::filesystem::create_directories(files / "UPLOAD");
        const std::string kept = PatternBytes(4000, 61);
        WriteHostFile(files / "UPLOAD/KEEP.BIN", kept, 1600000000);
        const std::vector<TestFile> uploads = BatchFiles(false);
        std::vector<std::string> sender{"sz", "-y"};
        for (const TestFile& file : uploads) {
            WriteHostFile(caller / file.name, file.bytes, file.mtime);
            sender.push_back(file.name);
        }
        WriteHostFile(caller / "keep.bin", PatternBytes(3000, 62), 1700000000);
        sender.push_back("keep.bin");

        int board[2];
        int session[2] = {-1, -1};
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, board), 0);
        if (telnet) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, session), 0);
        }
        Child peer;
        Start(peer, sender,
              {.dir = caller.Path(),
               .errors = caller / "sz.err",
               .line = telnet ? session[1] : board[1]},
              "");
        Child shell;
        StartLine(shell, *line, {{"/bbs/node1", node.Path()}, {"/bbs/files", files.Path()}},
                  {.dir = node.Path(), .errors = node / "tvx.err", .three = board[0]}, tvx);
        close(board[0]);
        std::optional<TelnetCaller> relay;
        if (telnet) {
            close(session[1]);
            relay.emplace(board[1], session[0]);
        } else {
            close(board[1]);
        }
        shell.Wait();
        peer.Wait();
        relay.reset();
        EXPECT_EQ(shell.exit, 0) << ReadHostFile(node / "tvx.err");
        EXPECT_EQ(peer.exit, 0) << E2eSession::Tail(ReadHostFile(caller / "sz.err"));
        for (const TestFile& file : uploads)
            ExpectReceived(files / ("UPLOAD/" + Upper(file.name)), file);
        EXPECT_TRUE(ReadHostFile(files / "UPLOAD/KEEP.BIN") == kept) << "a file was replaced";
        std::vector<std::string> log = LogLines(node / "dsz.log");
        ASSERT_EQ(log.size(), uploads.size() + 1);
        EXPECT_EQ(log.back(), "Zmodem receive skipped C:\\UPLOAD\\KEEP.BIN");
        log.pop_back();
        ExpectDszLog(log, uploads, "C:\\UPLOAD\\");
    }
}

// Firmware from the current directory to a board's receiver (lrzsz here) by Xmodem-1K and by
// Ymodem, on a device line without carrier detect.
TEST(ReadmeEndToEnd, FirmwareToABoard) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    TvxOnPath tvx;
    const struct Case {
        const std::string* line;
        std::vector<std::string> receiver;
        std::string logLine;
        // Xmodem: the receiver keeps the padding of the last 1K block.
        bool padded;
    } cases[] = {
        {&FirmwareXmodemLine, {"rx", "-c", "fw.bin"}, "Xmodem1K transmit C:/FW.BIN", true},
        {&FirmwareYmodemLine, {"rb"}, "Ymodem transmit C:/FW.BIN", false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(*row.line);
        E2eSession session;
        ASSERT_TRUE(session.LinkReady());
        const TestFile file{
            .name = "fw.bin", .bytes = PatternBytes(50001, 71), .mtime = 1600000000};
        WriteHostFile(session.OnDrive("FW.BIN"), file.bytes, file.mtime);
        session.StartPeer(row.receiver);
        Child shell;
        StartLine(shell, *row.line, {{"/dev/ttyUSB0", session.TvxLine()}},
                  {.dir = session.Drive().Path(), .errors = session.OnDrive("tvx.err")}, tvx);
        shell.Wait();
        session.Finish();
        EXPECT_EQ(shell.exit, 0) << ReadHostFile(session.OnDrive("tvx.err"));
        EXPECT_EQ(session.PeerExit, 0) << E2eSession::Tail(session.PeerErrors);
        if (row.padded)
            ExpectPaddedReceived(session.OnPeer(file.name), file, 1024, 0x1A);
        else
            ExpectReceived(session.OnPeer(file.name), file);
        EXPECT_EQ(LogLines(session.OnDrive("FW.LOG")), std::vector<std::string>{row.logLine});
    }
}

// Every command line of the usage part (a code line or a code span that runs tvx) is one that
// a test runs, so that no line of the README goes untested.
TEST(ReadmeEndToEnd, EveryCommandLineIsRunByATest) {
    std::set<std::string> tested;
    for (const std::string* line : ReadmeLines)
        tested.insert(*line);
    for (const std::string& line : TerminalProgramReadmeLines())
        tested.insert(line);
    std::vector<std::string> commands;
    std::istringstream part(UsingPart());
    for (std::string line; std::getline(part, line);) {
        if (line.rfind("    ", 0) == 0)
            commands.push_back(line.substr(4));
        for (std::size_t open = line.find('`'); open != std::string::npos;) {
            const std::size_t close = line.find('`', open + 1);
            if (close == std::string::npos)
                break;
            commands.push_back(line.substr(open + 1, close - open - 1));
            open = line.find('`', close + 1);
        }
    }
    std::set<std::string> printed;
    for (const std::string& command : commands)
        if (RunsTvx(command))
            printed.insert(command);
    for (const std::string& command : printed)
        EXPECT_EQ(tested.count(command), 1u) << "no test runs this README line: " << command;
    for (const std::string& command : tested)
        EXPECT_EQ(printed.count(command), 1u) << "a test runs a line the README lost: " << command;
}

// The example blocks of tvx(1) as a reader types them: roff escapes undone, lines that end
// in a backslash joined to the next.
std::vector<std::string> ManualExamples() {
    std::istringstream page(ReadHostFile(TVX_MAN_PAGE));
    std::vector<std::string> commands;
    bool inExample = false;
    bool continues = false;
    for (std::string line; std::getline(page, line);) {
        if (line == ".EX" || line == ".EE") {
            inExample = line == ".EX";
            continues = false;
            continue;
        }
        if (!inExample)
            continue;
        std::string typed;
        for (std::size_t at = 0; at < line.size(); ++at) {
            if (line.compare(at, 4, "\\(aq") == 0) {
                typed += '\'';
                at += 3;
            } else if (line.compare(at, 2, "\\e") == 0 || line.compare(at, 2, "\\-") == 0) {
                typed += line[at + 1] == 'e' ? '\\' : '-';
                ++at;
            } else {
                typed += line[at];
            }
        }
        typed.erase(0, typed.find_first_not_of(' '));
        const bool joined = continues;
        continues = typed.ends_with(" \\");
        if (continues)
            typed.resize(typed.size() - 2);
        if (joined)
            commands.back() += ' ' + typed;
        else
            commands.push_back(typed);
    }
    return commands;
}

// Each command line in tvx(1) that runs tvx is one of the README's, which the tests run.
TEST(ReadmeEndToEnd, EveryExampleInTheManualIsATestedLine) {
    std::set<std::string> tested;
    for (const std::string* line : ReadmeLines)
        tested.insert(*line);
    for (const std::string& line : TerminalProgramReadmeLines())
        tested.insert(line);
    std::size_t examples = 0;
    for (const std::string& command : ManualExamples()) {
        if (!RunsTvx(command))
            continue;
        ++examples;
        EXPECT_EQ(tested.count(command), 1u) << "tvx(1) shows a line no test runs: " << command;
    }
    EXPECT_GE(examples, 8u) << "tvx(1) lost its examples";
}

} // namespace
} // namespace tvx::test
