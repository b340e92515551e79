// One end-to-end run: the built tvx on a pseudo-terminal that socat links to an lrzsz peer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace tvx::test {

// The longest a run may take before its programs are killed, so that a broken build fails
// instead of hanging. A guard, not a measurement: every run ends by itself long before.
inline constexpr std::chrono::seconds RunGuard{60};
inline constexpr int RunGuardMilliseconds = 60000;
// How long a peer may go on after tvx has ended before the line is taken down under it; a
// peer that finished with tvx ends at once.
inline constexpr std::chrono::seconds PeerLinger{5};

// A fresh directory, removed with everything in it.
class ScratchDir {
  public:
    explicit ScratchDir(const char* name) {
        std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot make a temporary directory";
            return;
        }
        path_ = pattern;
    }
    ~ScratchDir() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A directory whose `tvx` is the built one, first on the PATH, as an installed tvx would be.
class TvxOnPath {
  public:
    TvxOnPath() : dir_("tvx-e2e-bin") {
        std::error_code failed;
        std::filesystem::create_symlink(TVX_BINARY, dir_ / "tvx", failed);
        EXPECT_FALSE(failed) << failed.message();
    }
    std::string Path() const {
        const char* inherited = std::getenv("PATH");
        return dir_.Path() + ":" + (inherited != nullptr ? inherited : "/usr/bin:/bin");
    }

  private:
    ScratchDir dir_;
};

// Reproducible contents: the same size and seed give the same bytes.
inline std::string PatternBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

inline void WriteHostFile(const std::string& path, const std::string& bytes, std::time_t mtime) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
    const utimbuf times{.actime = mtime, .modtime = mtime};
    EXPECT_EQ(utime(path.c_str(), &times), 0) << path;
}

inline bool HostFileExists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

inline std::string ReadHostFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file.good()) << "missing " << path;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Waits, looking again at each change in the directory of `path`, until `done` holds; false
// when the guard ran out first.
inline bool AwaitChange(const std::string& path, const std::function<bool()>& done) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MODIFY) < 0)
        return false;
    bool reached = false;
    const auto deadline = std::chrono::steady_clock::now() + RunGuard;
    for (;;) {
        if (done()) {
            reached = true;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{.fd = watch, .events = POLLIN, .revents = 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            break;
        char events[4096];
        if (read(watch, events, sizeof events) < 0)
            break;
    }
    close(watch);
    return reached;
}

// Waits until the host file at `path`, as it grows, satisfies `done`.
inline bool AwaitFile(const std::string& path,
                      const std::function<bool(const std::string&)>& done) {
    return AwaitChange(path, [&] { return HostFileExists(path) && done(ReadHostFile(path)); });
}

inline std::time_t HostFileTime(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mtime : -1;
}

// The names in a host directory, sorted.
inline std::vector<std::string> HostDirNames(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A log's lines without their CR LF; a line without CR LF is a failure.
inline std::vector<std::string> LogLines(const std::string& path) {
    std::vector<std::string> lines;
    if (!HostFileExists(path))
        return lines;
    const std::string text = ReadHostFile(path);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "log line without CR LF: " << text.substr(start);
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// A file the run sends or should receive: host name, contents and modification time.
struct TestFile {
    std::string name;
    std::string bytes;
    std::time_t mtime = 0;
};

// Sizes that catch the edge cases of every block protocol: nothing, one byte, odd lengths
// around the block sizes and, when asked, 1 MiB of random data. DOS keeps file times to two
// seconds, so every time is even.
inline std::vector<TestFile> BatchFiles(bool withLarge) {
    std::vector<TestFile> files = {
        {.name = "empty.bin", .bytes = "", .mtime = 1600000000},
        {.name = "one.bin", .bytes = PatternBytes(1, 1), .mtime = 1600003602},
        {.name = "odd.bin", .bytes = PatternBytes(12345, 2), .mtime = 1500000000},
        {.name = "block.bin", .bytes = PatternBytes(1025, 3), .mtime = 1234567890},
    };
    if (withLarge)
        files.push_back(
            {.name = "large.bin", .bytes = PatternBytes(1 << 20, 4), .mtime = 1700000000});
    return files;
}

inline std::string Upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Checks one received file: bytes, size and date.
inline void ExpectReceived(const std::string& path, const TestFile& file) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(HostFileExists(path));
    const std::string got = ReadHostFile(path);
    EXPECT_EQ(got.size(), file.bytes.size());
    EXPECT_TRUE(got == file.bytes) << "contents differ";
    EXPECT_EQ(HostFileTime(path), file.mtime);
}

// An Xmodem receiver keeps the padding of the last block: the file starts with the sent bytes
// and goes on to a whole block with fill characters.
inline void ExpectPaddedReceived(const std::string& path, const TestFile& file, std::size_t block,
                                 char fill) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(HostFileExists(path));
    const std::string got = ReadHostFile(path);
    ASSERT_GE(got.size(), file.bytes.size());
    EXPECT_TRUE(got.compare(0, file.bytes.size(), file.bytes) == 0) << "contents differ";
    EXPECT_LT(got.size() - file.bytes.size(), block);
    EXPECT_EQ(got.substr(file.bytes.size()), std::string(got.size() - file.bytes.size(), fill));
}

// Checks one DSZ record column by column. The rate of the transfer depends on the machine, so
// the cps field is checked for its form only: a right-justified number followed by " cps", in
// 10 columns or, for a number too long for them, as wide as it needs.
inline void ExpectDszRecord(const std::string& line, std::int64_t size, std::int64_t rate,
                            std::int64_t errors, std::int64_t block, const std::string& path) {
    SCOPED_TRACE(line);
    auto field = [](std::int64_t number, const std::string& suffix, std::size_t width) {
        const std::string digits = std::to_string(number);
        const std::string text = digits + suffix;
        if (digits.size() > width)
            return text;
        if (text.size() > width)
            return text.substr(0, width);
        return std::string(width - text.size(), ' ') + text;
    };
    const std::string head = "Z" + field(size, "", 7) + " " + field(rate, " bps ", 10);
    ASSERT_EQ(line.substr(0, head.size()), head);
    std::size_t at = head.size();
    std::size_t blanks = 0;
    while (at + blanks < line.size() && line[at + blanks] == ' ')
        ++blanks;
    std::size_t digits = 0;
    while (at + blanks + digits < line.size() &&
           std::isdigit(static_cast<unsigned char>(line[at + blanks + digits])))
        ++digits;
    ASSERT_GT(digits, 0u) << "no cps number";
    const std::string cps = field(std::stoll(line.substr(at + blanks, digits)), " cps", 10);
    ASSERT_EQ(line.substr(at, cps.size()), cps);
    at += cps.size();
    const std::string tail =
        field(errors, " errors", 11) + "     0 " + field(block, "", 5) + " " + path;
    EXPECT_EQ(line.substr(at), tail);
}

// The built tvx and one peer on a linked pseudo-terminal pair, each in a directory of its own.
class E2eSession {
  public:
    E2eSession() : drive_("tvx-e2e-c"), peerDir_("tvx-e2e-peer"), linkDir_("tvx-e2e-link") {
        StartLink();
    }
    ~E2eSession() {
        for (pid_t* child : {&tvx_, &peer_})
            if (*child > 0) {
                kill(-*child, SIGKILL);
                waitpid(*child, nullptr, 0);
            }
        if (terminal_ >= 0)
            close(terminal_);
        if (socat_ > 0) {
            kill(socat_, SIGTERM);
            waitpid(socat_, nullptr, 0);
        }
        if (socatErrors_ >= 0)
            close(socatErrors_);
        if (peerEnd_ >= 0)
            close(peerEnd_);
    }
    E2eSession(const E2eSession&) = delete;
    E2eSession& operator=(const E2eSession&) = delete;

    bool LinkReady() const { return linkReady_; }
    // The host directory behind C:\ and the peer's working directory.
    const ScratchDir& Drive() const { return drive_; }
    const ScratchDir& PeerDir() const { return peerDir_; }
    std::string TvxLine() const { return linkDir_ / "tvx"; }

    // The peer reads and writes its end of the line on stdin and stdout, in its own process
    // group so that the guard can stop it with its children. Only the peer holds that end
    // from now on, so the line goes down when the peer ends.
    void StartPeer(std::vector<std::string> argv) {
        const std::string errors = linkDir_ / "peer.err";
        const int line = peerEnd_;
        peer_ = fork();
        if (peer_ == 0) {
            setpgid(0, 0);
            if (chdir(peerDir_.Path().c_str()) != 0)
                _exit(126);
            const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err < 0)
                _exit(126);
            dup2(line, 0);
            dup2(line, 1);
            dup2(err, 2);
            Exec(argv, true);
        }
        setpgid(peer_, peer_);
        close(peerEnd_);
        peerEnd_ = -1;
    }

    // tvx in a session of its own, without a controlling terminal: stdin from /dev/null,
    // stdout and stderr into files. `environment` adds NAME=VALUE settings.
    void StartTvx(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
        StartTvxWith(std::move(arguments), std::move(environment), false, TvxLine());
    }

    // tvx with a pseudo-terminal of its own as controlling terminal and screen, as a user sees
    // it; the test reads the screen and types on the keyboard.
    void StartTvxOnTerminal(std::vector<std::string> arguments) {
        terminal_ = posix_openpt(O_RDWR | O_NOCTTY);
        char name[128] = {};
        if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0 ||
            ptsname_r(terminal_, name, sizeof name) != 0) {
            ADD_FAILURE() << "no pseudo-terminal for the screen";
            return;
        }
        terminalName_ = name;
        StartTvxWith(std::move(arguments), {}, true, TvxLine());
    }

    // tvx on a line of the caller's choice (a TVX_COM1 value); `lineFd`, when not -1, is
    // handed to it as descriptor 3.
    void StartTvxOnLine(std::vector<std::string> arguments, const std::string& line, int lineFd) {
        lineFd_ = lineFd;
        StartTvxWith(std::move(arguments), {}, false, line);
    }

    // Reads the screen until `text` shows; false when tvx ended or the guard ran out first.
    bool AwaitScreen(const std::string& text) {
        while (screen_.find(text) == std::string::npos)
            if (!ReadScreen(RunGuardMilliseconds))
                return false;
        return true;
    }
    void Type(const std::string& keys) {
        EXPECT_EQ(write(terminal_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Waits until the host file `path` holds at least `bytes` bytes; false when the guard ran out.
    static bool AwaitFileSize(const std::string& path, off_t bytes) {
        return AwaitChange(path, [&] {
            struct stat info {};
            return stat(path.c_str(), &info) == 0 && info.st_size >= bytes;
        });
    }

    void KillPeer() {
        if (peer_ > 0)
            kill(-peer_, SIGKILL);
    }
    // A signal to tvx alone, as from the shell or the program that started it.
    void SignalTvx(int signalNumber) {
        if (tvx_ > 0)
            kill(tvx_, signalNumber);
    }

    // Waits for both programs, killing them when the guard runs out, and collects what they
    // wrote.
    void Finish() {
        std::mutex lock;
        std::condition_variable changed;
        bool tvxEnded = false;
        bool done = false;
        std::thread guard([&] {
            std::unique_lock<std::mutex> hold(lock);
            const auto giveUp = std::chrono::steady_clock::now() + RunGuard;
            // A peer that still waits once tvx has ended (tvx stopped early) would sit out
            // its own long time-outs: the line goes down for it, as when tvx hangs up.
            if (changed.wait_until(hold, giveUp, [&] { return tvxEnded; }) &&
                !LingerDraining(hold, changed, done) && socat_ > 0) {
                LineTakenDown = true;
                kill(socat_, SIGTERM);
            }
            if (changed.wait_until(hold, giveUp, [&] { return done; }))
                return;
            GuardFired = true;
            for (pid_t child : {tvx_, peer_})
                if (child > 0)
                    kill(-child, SIGKILL);
        });
        if (terminal_ >= 0)
            while (ReadScreen(RunGuardMilliseconds)) {
            }
        TvxExit = Reap(tvx_, lock, &TvxSignal);
        {
            std::lock_guard<std::mutex> hold(lock);
            tvxEnded = true;
        }
        changed.notify_one();
        PeerExit = Reap(peer_, lock);
        {
            std::lock_guard<std::mutex> hold(lock);
            done = true;
        }
        changed.notify_one();
        guard.join();
        TvxErrors = ReadIfThere(linkDir_ / "tvx.err");
        TvxOutput = ReadIfThere(linkDir_ / "tvx.out");
        PeerErrors = ReadIfThere(linkDir_ / "peer.err");
        EXPECT_FALSE(GuardFired) << "a program hung and was killed\ntvx: " << TvxErrors
                                 << "\npeer: " << Tail(PeerErrors);
    }

    // Waits up to PeerLinger for the peer to end while the line's tvx end is read and thrown
    // away, as a real line's far end takes what is sent after it hung up: a peer that was told
    // to stop must not be held up writing into a link nobody reads any more. True when the
    // peer ended.
    bool LingerDraining(std::unique_lock<std::mutex>& hold, std::condition_variable& changed,
                        const bool& done) {
        const int line = open(TvxLine().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        const auto until = std::chrono::steady_clock::now() + PeerLinger;
        bool ended = false;
        while (!(ended = done) && std::chrono::steady_clock::now() < until) {
            hold.unlock();
            char sink[4096];
            while (line >= 0 && read(line, sink, sizeof sink) > 0) {
            }
            hold.lock();
            changed.wait_for(hold, std::chrono::milliseconds(20), [&] { return done; });
        }
        if (line >= 0)
            close(line);
        return ended;
    }

    // tvx's C:\ drive, as a host path.
    std::string OnDrive(const std::string& name) const { return drive_ / name; }
    std::string OnPeer(const std::string& name) const { return peerDir_ / name; }

    int TvxExit = -1;
    // The signal that ended tvx, or 0 when it exited.
    int TvxSignal = 0;
    int PeerExit = -1;
    bool GuardFired = false;
    // The peer still ran well after tvx had ended, and the line was taken down under it.
    bool LineTakenDown = false;
    std::string TvxErrors;
    std::string TvxOutput;
    std::string PeerErrors;
    const std::string& Screen() const { return screen_; }

    // The end of a long text (lrzsz's progress lines) for failure messages.
    static std::string Tail(const std::string& text) {
        return text.size() > 600 ? "..." + text.substr(text.size() - 600) : text;
    }

  private:
    static std::string ReadIfThere(const std::string& path) {
        return HostFileExists(path) ? ReadHostFile(path) : std::string();
    }

    [[noreturn]] static void Exec(std::vector<std::string>& argv, bool searchPath) {
        std::vector<char*> pointers;
        for (std::string& argument : argv)
            pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        if (searchPath)
            execvp(pointers[0], pointers.data());
        else
            execv(pointers[0], pointers.data());
        _exit(127);
    }

    // socat prints that it starts its transfer loop once the pseudo-terminal and its link
    // exist. Its messages stay in a pipe that is read only at the end: closing it early would
    // stop socat at its next message, before it has passed the last bytes on.
    //
    // The peer's end is a socket, not a second pseudo-terminal: lrzsz flushes its terminal
    // (TCIOFLUSH) right after its last write when it exits, and on a pseudo-terminal that
    // throws away whatever socat has not read yet, often sz's closing "OO", so that tvx would
    // wait out its full time for it. A socket keeps every byte, and closes the link when the
    // peer ends, as a modem hangs up.
    void StartLink() {
        int errors[2];
        int cable[2];
        if (drive_.Path().empty() || pipe2(errors, O_CLOEXEC) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, cable) != 0)
            return;
        const std::string tvxEnd = "pty,raw,echo=0,link=" + TvxLine();
        socat_ = fork();
        if (socat_ == 0) {
            dup2(errors[1], 2);
            dup2(cable[0], 3);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            std::vector<std::string> argv{"socat", "-d", "-d", tvxEnd, "FD:3"};
            Exec(argv, true);
        }
        close(errors[1]);
        close(cable[0]);
        socatErrors_ = errors[0];
        peerEnd_ = cable[1];
        std::string said;
        char buffer[512];
        while (said.find("starting data transfer loop") == std::string::npos) {
            pollfd ready{.fd = socatErrors_, .events = POLLIN, .revents = 0};
            if (poll(&ready, 1, RunGuardMilliseconds) <= 0)
                break;
            const ssize_t got = read(socatErrors_, buffer, sizeof buffer);
            if (got <= 0)
                break;
            said.append(buffer, static_cast<std::size_t>(got));
        }
        linkReady_ = said.find("starting data transfer loop") != std::string::npos &&
                     HostFileExists(TvxLine());
        if (!linkReady_)
            ADD_FAILURE() << "socat did not set up the line: " << said;
    }

    void StartTvxWith(std::vector<std::string> arguments, std::vector<std::string> environment,
                      bool onTerminal, const std::string& line) {
        const std::string out = linkDir_ / "tvx.out";
        const std::string err = linkDir_ / "tvx.err";
        const std::string terminalName = terminalName_;
        const int lineFd = lineFd_;
        tvx_ = fork();
        if (tvx_ != 0)
            return;
        setsid();
        if (chdir(drive_.Path().c_str()) != 0)
            _exit(126);
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(errFd, 2);
        if (onTerminal) {
            // Opened by a session leader without a terminal, it becomes the controlling one.
            const int screen = open(terminalName.c_str(), O_RDWR);
            dup2(screen, 0);
            dup2(screen, 1);
        } else {
            const int null = open("/dev/null", O_RDONLY);
            const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null, 0);
            dup2(outFd, 1);
        }
        if (lineFd == 3)
            fcntl(3, F_SETFD, 0);
        else if (lineFd >= 0)
            dup2(lineFd, 3);
        setenv("TVX_COM1", line.c_str(), 1);
        setenv("TVX_DRIVE_C", drive_.Path().c_str(), 1);
        unsetenv("DSZLOG");
        for (std::string& setting : environment)
            putenv(setting.data());
        std::vector<std::string> argv{TVX_BINARY};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Exec(argv, false);
    }

    // One read of the screen; false at its end (tvx gone) or when nothing came in time.
    bool ReadScreen(int milliseconds) {
        pollfd ready{.fd = terminal_, .events = POLLIN, .revents = 0};
        if (poll(&ready, 1, milliseconds) <= 0)
            return false;
        char buffer[4096];
        const ssize_t got = read(terminal_, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        screen_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    // The exit code, or -1 for a child that did not exit normally (or was never started).
    // `signal`, when given, is set to the signal that ended the child, or 0.
    static int Reap(pid_t& child, std::mutex& lock, int* signal = nullptr) {
        if (child <= 0)
            return -1;
        int status = 0;
        const pid_t got = waitpid(child, &status, 0);
        std::lock_guard<std::mutex> hold(lock);
        child = 0;
        if (got < 0)
            return -1;
        if (signal != nullptr)
            *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    ScratchDir drive_;
    ScratchDir peerDir_;
    ScratchDir linkDir_;
    pid_t socat_ = 0;
    int socatErrors_ = -1;
    int peerEnd_ = -1;
    bool linkReady_ = false;
    pid_t tvx_ = 0;
    pid_t peer_ = 0;
    int terminal_ = -1;
    std::string terminalName_;
    std::string screen_;
    int lineFd_ = -1;
};

// Whether the built tvx gets as far as running a transfer: it is started as an Xmodem
// receiver on one end of a socket pair, and a transfer that runs asks for its first block on
// the other end. What stops it instead is given in `reason`.
inline bool TvxRunsTransfers(std::string& reason) {
    int line[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line) != 0) {
        reason = "no socket pair";
        return false;
    }
    E2eSession probe;
    probe.StartTvxOnLine({"rx", "fnm=C:\\PROBE.BIN"}, "fd:3", line[1]);
    close(line[1]);
    pollfd ready{.fd = line[0], .events = POLLIN, .revents = 0};
    char asked = 0;
    const bool runs = poll(&ready, 1, RunGuardMilliseconds) > 0 && read(line[0], &asked, 1) == 1;
    close(line[0]);
    probe.Finish();
    reason = probe.TvxErrors;
    return runs;
}

// Fails a test at once, with the reason, when the built tvx cannot run a transfer at all (a
// sanitizer stopping it before the first byte), instead of failing it on a missing file.
#define TVX_REQUIRE_TVX_RUNS_TRANSFERS()                                                           \
    do {                                                                                           \
        static std::string stopReason;                                                             \
        static const bool runs = ::tvx::test::TvxRunsTransfers(stopReason);                        \
        if (!runs)                                                                                 \
            FAIL() << "tvx stops before any transfer: " << stopReason;                             \
    } while (false)

// Puts the files on tvx's drive C: with the list file C:\LIST.TXT naming them, one DOS path a
// line, CR LF ended.
inline void WriteList(E2eSession& session, const std::vector<TestFile>& files) {
    std::string list;
    for (const TestFile& file : files) {
        WriteHostFile(session.OnDrive(file.name), file.bytes, file.mtime);
        list += "C:\\" + file.name + "\r\n";
    }
    WriteHostFile(session.OnDrive("LIST.TXT"), list, 1600000000);
}

// Puts the files in the peer's directory and returns their names.
inline std::vector<std::string> WritePeerFiles(E2eSession& session,
                                               const std::vector<TestFile>& files) {
    std::vector<std::string> names;
    for (const TestFile& file : files) {
        WriteHostFile(session.OnPeer(file.name), file.bytes, file.mtime);
        names.push_back(file.name);
    }
    return names;
}

} // namespace tvx::test
