// minicom and picocom run the built tvx through their own transfer commands, with the programs
// and settings the README gives them, against lrzsz on the other end of the line.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e/e2e_session.h"

namespace tvx::test {

// Every README command line these tests run, for the check that none goes untested.
const std::vector<std::string>& TerminalProgramReadmeLines();

namespace {

// The picocom lines of the README, as it prints them. The tests put the line's pseudo-terminal
// in place of /dev/ttyUSB0 and a log of their own in place of /tmp/tvx.log.
const std::string PicocomZmodemLine =
    R"(picocom --send-cmd "env TVX_COM1=stdio DSZLOG=/tmp/tvx.log tvx sz dsz" --receive-cmd "env TVX_COM1=stdio DSZLOG=/tmp/tvx.log tvx rz dsz" /dev/ttyUSB0)";
const std::string PicocomYmodemLine =
    R"(picocom --send-cmd "env TVX_COM1=stdio DSZLOG=/tmp/tvx.log tvx sy dsz" --receive-cmd "env TVX_COM1=stdio DSZLOG=/tmp/tvx.log tvx ry dsz" /dev/ttyUSB0)";

// What minicom shows on its own screen, never on tvx's.
const std::string MinicomStatusLine = "CTRL-A Z for help";
// What tvx's status screen shows while it runs.
const std::string TvxStatus = "Active Protocol:";

std::string Readme() {
    return ReadHostFile(README_PATH);
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Polls `done` until it holds; false when the guard ran out first. Screens and files change
// without telling anyone, so they are looked at again and again.
bool Eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + RunGuard;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A tmux server of the test's own with one 100 x 30 pane running `command` in `dir`; the
// server, the pane's program and everything it started go with it, however the test ends.
class TmuxTerminal {
  public:
    TmuxTerminal(const std::string& dir, const std::vector<std::string>& command)
        : socketDir_("tvx-e2e-tmux") {
        // The pane stays with its last screen when its program ends (picocom does when the
        // line goes down), so that the test can still read it.
        WriteHostFile(socketDir_ / "tmux.conf", "set-option -g remain-on-exit on\n", 1600000000);
        std::vector<std::string> start{"new-session", "-d", "-x", "100", "-y", "30", "-c", dir};
        start.insert(start.end(), command.begin(), command.end());
        started_ = Run(start, nullptr) == 0;
        std::string pid;
        if (started_ && Run({"display-message", "-p", "#{pane_pid}"}, &pid) == 0)
            panePid_ = std::atoi(pid.c_str());
        EXPECT_TRUE(started_ && panePid_ > 0) << "tmux did not start " << command.front();
    }
    ~TmuxTerminal() {
        std::string dead;
        if (panePid_ > 0 && Run({"display-message", "-p", "#{pane_dead}"}, &dead) == 0 &&
            dead.rfind("0", 0) == 0)
            kill(-panePid_, SIGKILL);
        if (started_)
            Run({"kill-server"}, nullptr);
    }
    TmuxTerminal(const TmuxTerminal&) = delete;
    TmuxTerminal& operator=(const TmuxTerminal&) = delete;

    std::string Screen() {
        std::string text;
        Run({"capture-pane", "-p"}, &text);
        return text;
    }
    // False when `text` did not show within the guard; the test then reports the screen.
    bool AwaitScreen(const std::string& text) {
        return Eventually([&] { return Screen().find(text) != std::string::npos; });
    }
    bool AwaitScreenWithout(const std::string& text) {
        return Eventually([&] { return Screen().find(text) == std::string::npos; });
    }
    // Key names as tmux knows them ("C-a", "Enter", "Down", "Space"), one after the other.
    void Keys(const std::vector<std::string>& keys) {
        std::vector<std::string> command{"send-keys"};
        command.insert(command.end(), keys.begin(), keys.end());
        EXPECT_EQ(Run(command, nullptr), 0);
    }
    void Type(const std::string& text) { EXPECT_EQ(Run({"send-keys", "-l", text}, nullptr), 0); }

  private:
    // One tmux command, bounded by `timeout` so that a stuck server fails the test instead of
    // hanging it; its exit code, and what it printed in `output`.
    int Run(const std::vector<std::string>& arguments, std::string* output) {
        std::vector<std::string> argv{"timeout", "60", "tmux", "-f", socketDir_ / "tmux.conf"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const std::string printed = socketDir_ / "tmux.out";
        const pid_t child = fork();
        if (child == 0) {
            const int null = open("/dev/null", O_RDWR);
            const int out = open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null, 0);
            dup2(out, 1);
            dup2(out, 2);
            // A server apart from any tmux the tests run in, its socket in a directory of
            // its own; UTF-8, so that tvx's shade characters are cells of their own.
            setenv("TMUX_TMPDIR", socketDir_.Path().c_str(), 1);
            unsetenv("TMUX");
            setenv("LC_ALL", "C.UTF-8", 1);
            std::vector<char*> pointers;
            for (const std::string& argument : argv)
                pointers.push_back(const_cast<char*>(argument.c_str()));
            pointers.push_back(nullptr);
            execvp(pointers[0], pointers.data());
            _exit(127);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child)
            return -1;
        if (output != nullptr)
            *output = HostFileExists(printed) ? ReadHostFile(printed) : std::string();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    ScratchDir socketDir_;
    bool started_ = false;
    pid_t panePid_ = 0;
};

// The environment of a terminal program: a home of the test's own, the built tvx on the path
// and nothing of the user's tvx settings.
std::vector<std::string> ProgramEnvironment(const std::string& home, const TvxOnPath& tvx) {
    return {"env",        "-u", "DSZLOG", "-u", "TVX_COM1", "HOME=" + home, "PATH=" + tvx.Path(),
            "TERM=screen"};
}

// Three files of odd sizes with 8 + 3 names, so that the chosen names are bare DOS names.
std::vector<TestFile> UploadFiles() {
    return {
        {.name = "alpha.txt", .bytes = PatternBytes(3001, 41), .mtime = 1600000000},
        {.name = "bravo.bin", .bytes = PatternBytes(1, 42), .mtime = 1500000002},
        {.name = "charlie.dat", .bytes = PatternBytes(20005, 43), .mtime = 1650000000},
    };
}

// The DSZ records of a run in the order of the files, each under its upper-case bare name. No
// "bd=" is given, so the line rate is 0; Xmodem's size counts the padding of the last block.
void ExpectDszLog(const std::string& log, const std::vector<TestFile>& files,
                  const std::vector<std::int64_t>& sizes, std::int64_t block) {
    const std::vector<std::string> lines = LogLines(log);
    ASSERT_EQ(lines.size(), files.size()) << "one line a file";
    for (std::size_t i = 0; i < files.size(); ++i)
        ExpectDszRecord(lines[i], sizes[i], 0, 0, block, Upper(files[i].name));
}

std::vector<std::int64_t> Sizes(const std::vector<TestFile>& files) {
    std::vector<std::int64_t> sizes;
    for (const TestFile& file : files)
        sizes.push_back(static_cast<std::int64_t>(file.bytes.size()));
    return sizes;
}

// One entry of the README's minicom table: "| A | zmodem | `program` | Y | U | Y | Y | Y |".
struct MinicomEntry {
    char letter = 0;
    std::string name;
    std::string program;
    // Name, U/D, FullScr, IO-Red. and Multi, as minicom keeps them in front of the name.
    std::string flags;
};

std::vector<std::string> Cells(const std::string& row) {
    std::vector<std::string> cells;
    std::size_t start = 1;
    for (std::size_t bar = row.find('|', start); bar != std::string::npos;
         bar = row.find('|', start)) {
        std::string cell = row.substr(start, bar - start);
        cell.erase(0, cell.find_first_not_of(' '));
        cell.erase(cell.find_last_not_of(' ') + 1);
        cells.push_back(cell);
        start = bar + 1;
    }
    return cells;
}

std::vector<MinicomEntry> ReadmeMinicomEntries() {
    std::vector<MinicomEntry> entries;
    std::istringstream lines(Readme());
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> cells =
            line.rfind("| ", 0) == 0 ? Cells(line) : std::vector<std::string>{};
        if (cells.size() != 8 || cells[0].size() != 1 || cells[0][0] < 'A' || cells[0][0] > 'L' ||
            cells[2].size() < 2 || cells[2].front() != '`')
            continue;
        entries.push_back({.letter = cells[0][0],
                           .name = cells[1],
                           .program = cells[2].substr(1, cells[2].size() - 2),
                           .flags = cells[3] + cells[4] + cells[5] + cells[6] + cells[7]});
    }
    return entries;
}

// minicom on the line with the README's entries in a configuration of its own: a .minirc.dfl
// in a home of the test's, the user's own never read. Uploads come from and downloads go to
// `dir`, and the log goes where /tmp/tvx.log stands in the README's lines.
class Minicom {
  public:
    Minicom(const std::string& line, const std::string& dir, const std::string& log)
        : home_("tvx-e2e-home"), entries_(ReadmeMinicomEntries()) {
        std::string config;
        for (const MinicomEntry& entry : entries_) {
            const std::string slot = std::to_string(entry.letter - 'A' + 1);
            config += "pu pname" + slot + " " + entry.flags + entry.name + "\n";
            config += "pu pprog" + slot + " " + Replaced(entry.program, "/tmp/tvx.log", log) + "\n";
        }
        // minicom's own defaults, written down so that a system-wide configuration cannot
        // change them under the test.
        config += "pu updir " + dir + "\npu downdir " + dir + "\n";
        config += "pu fselw Yes\npu askdndir No\npu zauto D\n";
        WriteHostFile(home_ / ".minirc.dfl", config, 1600000000);
        // By the device itself: minicom locks a device by its last name, and every session's
        // link has the same one.
        const std::string device = std::filesystem::canonical(line).string();
        std::vector<std::string> command = ProgramEnvironment(home_.Path(), tvx_);
        command.insert(command.end(), {"minicom", "-D", device, "-b", "115200", "-o"});
        terminal_.emplace(dir, command);
    }

    TmuxTerminal& Terminal() { return *terminal_; }
    const MinicomEntry* Entry(char letter) const {
        for (const MinicomEntry& entry : entries_)
            if (entry.letter == letter)
                return &entry;
        return nullptr;
    }
    // Where an entry stands in its menu: after the entries before it in the same direction.
    int MenuPosition(const MinicomEntry& wanted) const {
        int position = 0;
        for (const MinicomEntry& entry : entries_) {
            if (entry.letter == wanted.letter)
                return position;
            position += entry.flags[1] == wanted.flags[1] ? 1 : 0;
        }
        return position;
    }
    // Opens the upload or download menu and chooses the entry.
    bool Choose(const MinicomEntry& entry) {
        const bool upload = entry.flags[1] == 'U';
        Terminal().Keys({"C-a", upload ? "s" : "r"});
        if (!Terminal().AwaitScreen(upload ? "[Upload]" : "[Download]"))
            return false;
        std::vector<std::string> keys(static_cast<std::size_t>(MenuPosition(entry)), "Down");
        keys.push_back("Enter");
        Terminal().Keys(keys);
        return true;
    }

  private:
    ScratchDir home_;
    TvxOnPath tvx_;
    std::vector<MinicomEntry> entries_;
    std::optional<TmuxTerminal> terminal_;
};

struct TransferCase {
    const char* name;
    // The README's minicom entry, or the picocom line.
    char entry = 0;
    const std::string* picocomLine = nullptr;
    // lrzsz on the other end, with the names of the files when it needs them.
    std::vector<std::string> peer = {};
    bool peerNamesFiles = false;
    std::size_t files = 3;
    // Xmodem: the receiver keeps the padding of the last block, of this size.
    std::size_t padBlock = 0;
    // The block size of the DSZ records.
    std::int64_t block = 1024;
    // A download minicom starts by itself when the sender starts: no keys.
    bool startsByItself = false;
};

std::vector<TestFile> CaseFiles(const TransferCase& row) {
    std::vector<TestFile> files = UploadFiles();
    files.resize(row.files);
    return files;
}

std::vector<std::string> PeerCommand(const TransferCase& row, const std::vector<TestFile>& files) {
    std::vector<std::string> peer = row.peer;
    if (row.peerNamesFiles)
        for (const TestFile& file : files)
            peer.push_back(file.name);
    return peer;
}

bool LogComplete(const std::string& log, std::size_t lines) {
    return HostFileExists(log) && LogLines(log).size() >= lines;
}

// Waits for the log line of every file, then for lrzsz.
void AwaitTransfer(E2eSession& session, TmuxTerminal& terminal, const std::string& log,
                   std::size_t files) {
    EXPECT_TRUE(Eventually([&] { return LogComplete(log, files); })) << terminal.Screen();
    session.Finish();
    EXPECT_EQ(session.PeerExit, 0) << E2eSession::Tail(session.PeerErrors);
}

// What arrived at lrzsz from an upload: every file whole and dated, or for Xmodem, padded.
void ExpectUploaded(E2eSession& session, const TransferCase& row,
                    const std::vector<TestFile>& files, const std::string& log) {
    for (const TestFile& file : files) {
        if (row.padBlock > 0)
            ExpectPaddedReceived(session.OnPeer(file.name), file, row.padBlock, 0x1A);
        else
            ExpectReceived(session.OnPeer(file.name), file);
    }
    ExpectDszLog(log, files, Sizes(files), row.block);
}

// What tvx stored from a download in the directory it ran in, under upper-case names.
void ExpectDownloaded(E2eSession& session, const TransferCase& row,
                      const std::vector<TestFile>& files, const std::string& log) {
    std::vector<std::int64_t> sizes;
    for (const TestFile& file : files) {
        const std::string stored = session.OnDrive(Upper(file.name));
        if (row.padBlock > 0)
            ExpectPaddedReceived(stored, file, row.padBlock, 0x1A);
        else
            ExpectReceived(stored, file);
        sizes.push_back(static_cast<std::int64_t>(
            HostFileExists(stored) ? std::filesystem::file_size(stored) : 0));
    }
    ExpectDszLog(log, files, sizes, row.block);
}

const TransferCase MinicomUploads[] = {
    {.name = "zmodem", .entry = 'A', .peer = {"rz"}},
    {.name = "ymodem", .entry = 'B', .peer = {"rb"}},
    {.name = "xmodem",
     .entry = 'C',
     .peer = {"rx"},
     .peerNamesFiles = true,
     .files = 1,
     .padBlock = 128,
     .block = 128},
};

const TransferCase MinicomDownloads[] = {
    {.name = "zmodem, started by minicom itself",
     .entry = 'D',
     .peer = {"sz"},
     .peerNamesFiles = true,
     .startsByItself = true},
    // sb sends 128-byte blocks unless told otherwise.
    {.name = "ymodem", .entry = 'E', .peer = {"sb"}, .peerNamesFiles = true, .block = 128},
    {.name = "xmodem, under the name minicom asks for",
     .entry = 'F',
     .peer = {"sx"},
     .peerNamesFiles = true,
     .files = 1,
     .padBlock = 128,
     .block = 128},
};

const TransferCase PicocomUploads[] = {
    {.name = "zmodem", .picocomLine = &PicocomZmodemLine, .peer = {"rz"}},
    {.name = "ymodem", .picocomLine = &PicocomYmodemLine, .peer = {"rb"}},
};

const TransferCase PicocomDownloads[] = {
    {.name = "zmodem", .picocomLine = &PicocomZmodemLine, .peer = {"sz"}, .peerNamesFiles = true},
    {.name = "ymodem",
     .picocomLine = &PicocomYmodemLine,
     .peer = {"sb"},
     .peerNamesFiles = true,
     .block = 128},
};

// minicom's upload command, through its menu and its file selection window, hands tvx the
// tagged files as bare names: each arrives whole as a file of its own, with a log line of its
// own. The receiver starts once tvx runs, so that nothing it sends reaches minicom instead.
// FullScr hands tvx the terminal: minicom's screen comes back by itself when tvx ends.
TEST(TerminalProgramsEndToEnd, MinicomUploads) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    for (const TransferCase& row : MinicomUploads) {
        SCOPED_TRACE(row.name);
        E2eSession session;
        ASSERT_TRUE(session.LinkReady());
        ScratchDir logDir("tvx-e2e-log");
        const std::string log = logDir / "tvx.log";
        const std::vector<TestFile> files = CaseFiles(row);
        for (const TestFile& file : files)
            WriteHostFile(session.OnDrive(file.name), file.bytes, file.mtime);
        Minicom minicom(session.TvxLine(), session.Drive().Path(), log);
        TmuxTerminal& terminal = minicom.Terminal();
        const MinicomEntry* entry = minicom.Entry(row.entry);
        ASSERT_NE(entry, nullptr) << "the README has no minicom entry " << row.entry;
        ASSERT_TRUE(terminal.AwaitScreen(MinicomStatusLine)) << terminal.Screen();
        ASSERT_TRUE(minicom.Choose(*entry)) << terminal.Screen();
        // "Select one or more files for upload", or with Multi N "Select a file for upload".
        ASSERT_TRUE(terminal.AwaitScreen("for upload]")) << terminal.Screen();
        // Down from "[..]" to the first file; each Space tags a file and moves on.
        std::vector<std::string> keys{"j"};
        keys.insert(keys.end(), files.size(), "Space");
        keys.push_back("Enter");
        terminal.Keys(keys);
        ASSERT_TRUE(terminal.AwaitScreen(TvxStatus)) << terminal.Screen();
        session.StartPeer(PeerCommand(row, files));
        AwaitTransfer(session, terminal, log, files.size());
        EXPECT_TRUE(terminal.AwaitScreenWithout(TvxStatus)) << terminal.Screen();
        ExpectUploaded(session, row, files, log);
    }
}

// minicom's download command, and for Zmodem minicom itself when the sender starts, runs tvx
// in the download directory; the Xmodem entry takes the name minicom asks for.
TEST(TerminalProgramsEndToEnd, MinicomDownloads) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    for (const TransferCase& row : MinicomDownloads) {
        SCOPED_TRACE(row.name);
        E2eSession session;
        ASSERT_TRUE(session.LinkReady());
        ScratchDir logDir("tvx-e2e-log");
        const std::string log = logDir / "tvx.log";
        const std::vector<TestFile> files = CaseFiles(row);
        WritePeerFiles(session, files);
        Minicom minicom(session.TvxLine(), session.Drive().Path(), log);
        TmuxTerminal& terminal = minicom.Terminal();
        const MinicomEntry* entry = minicom.Entry(row.entry);
        ASSERT_NE(entry, nullptr) << "the README has no minicom entry " << row.entry;
        ASSERT_TRUE(terminal.AwaitScreen(MinicomStatusLine)) << terminal.Screen();
        // The sender waits for its receiver, which it reaches through minicom.
        session.StartPeer(PeerCommand(row, files));
        if (!row.startsByItself) {
            ASSERT_TRUE(minicom.Choose(*entry)) << terminal.Screen();
            if (entry->flags[0] == 'Y') {
                ASSERT_TRUE(terminal.AwaitScreen("Please enter file name")) << terminal.Screen();
                terminal.Type(files.front().name);
                terminal.Keys({"Enter"});
            }
        }
        AwaitTransfer(session, terminal, log, files.size());
        EXPECT_TRUE(terminal.AwaitScreenWithout(TvxStatus)) << terminal.Screen();
        ExpectDownloaded(session, row, files, log);
    }
}

// The README's picocom line, run by bash in picocom's directory: Ctrl-A Ctrl-S asks for the
// names and appends them to the send command, each a file of its own with a log line of its
// own; picocom reports tvx's exit code when it ends.
TEST(TerminalProgramsEndToEnd, PicocomUploads) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    const std::string readme = Readme();
    for (const TransferCase& row : PicocomUploads) {
        SCOPED_TRACE(row.name);
        ASSERT_NE(readme.find(*row.picocomLine), std::string::npos) << *row.picocomLine;
        E2eSession session;
        ASSERT_TRUE(session.LinkReady());
        ScratchDir logDir("tvx-e2e-log");
        ScratchDir home("tvx-e2e-home");
        TvxOnPath tvx;
        const std::string log = logDir / "tvx.log";
        const std::vector<TestFile> files = CaseFiles(row);
        std::string names;
        for (const TestFile& file : files) {
            WriteHostFile(session.OnDrive(file.name), file.bytes, file.mtime);
            names += (names.empty() ? "" : " ") + file.name;
        }
        const std::string line = Replaced(
            Replaced(*row.picocomLine, "/dev/ttyUSB0", session.TvxLine()), "/tmp/tvx.log", log);
        std::vector<std::string> command = ProgramEnvironment(home.Path(), tvx);
        command.insert(command.end(), {"bash", "-c", line});
        TmuxTerminal terminal(session.Drive().Path(), command);
        ASSERT_TRUE(terminal.AwaitScreen("Terminal ready")) << terminal.Screen();
        terminal.Keys({"C-a", "C-s"});
        ASSERT_TRUE(terminal.AwaitScreen("*** file:")) << terminal.Screen();
        terminal.Type(names);
        terminal.Keys({"Enter"});
        ASSERT_TRUE(terminal.AwaitScreen(TvxStatus)) << terminal.Screen();
        session.StartPeer(PeerCommand(row, files));
        AwaitTransfer(session, terminal, log, files.size());
        EXPECT_TRUE(terminal.AwaitScreen("*** exit status: 0")) << terminal.Screen();
        ExpectUploaded(session, row, files, log);
    }
}

// Ctrl-A Ctrl-R, then Enter at picocom's prompt, runs the receive command in picocom's
// directory.
TEST(TerminalProgramsEndToEnd, PicocomDownloads) {
    TVX_REQUIRE_TVX_RUNS_TRANSFERS();
    const std::string readme = Readme();
    for (const TransferCase& row : PicocomDownloads) {
        SCOPED_TRACE(row.name);
        ASSERT_NE(readme.find(*row.picocomLine), std::string::npos) << *row.picocomLine;
        E2eSession session;
        ASSERT_TRUE(session.LinkReady());
        ScratchDir logDir("tvx-e2e-log");
        ScratchDir home("tvx-e2e-home");
        TvxOnPath tvx;
        const std::string log = logDir / "tvx.log";
        const std::vector<TestFile> files = CaseFiles(row);
        WritePeerFiles(session, files);
        const std::string line = Replaced(
            Replaced(*row.picocomLine, "/dev/ttyUSB0", session.TvxLine()), "/tmp/tvx.log", log);
        std::vector<std::string> command = ProgramEnvironment(home.Path(), tvx);
        command.insert(command.end(), {"bash", "-c", line});
        TmuxTerminal terminal(session.Drive().Path(), command);
        ASSERT_TRUE(terminal.AwaitScreen("Terminal ready")) << terminal.Screen();
        session.StartPeer(PeerCommand(row, files));
        terminal.Keys({"C-a", "C-r"});
        ASSERT_TRUE(terminal.AwaitScreen("*** file:")) << terminal.Screen();
        terminal.Keys({"Enter"});
        AwaitTransfer(session, terminal, log, files.size());
        EXPECT_TRUE(terminal.AwaitScreen("*** exit status: 0")) << terminal.Screen();
        ExpectDownloaded(session, row, files, log);
    }
}

} // namespace

const std::vector<std::string>& TerminalProgramReadmeLines() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> all{PicocomZmodemLine, PicocomYmodemLine};
        for (const MinicomEntry& entry : ReadmeMinicomEntries())
            for (const auto& cases : {std::span(MinicomUploads), std::span(MinicomDownloads)})
                for (const TransferCase& row : cases)
                    if (row.entry == entry.letter)
                        all.push_back(entry.program);
        return all;
    }();
    return lines;
}

} // namespace tvx::test
