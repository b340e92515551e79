// Whole-program figures for tvx beside lrzsz, each a median of runs taken in the same session:
//   z  the Zmodem data phase over a socket pair (tvx's receiver with td=0), process start to end,
//      at 256 and 64 MiB, five runs, with tvx's ratios to lrzsz against their targets
//   f  the cost of a file: a Zmodem and a Ymodem batch of 20 files of 4 KiB, with tvx's td=0
//      and with its defaults, against lrzsz and against the receiver's documented pauses
//   t  Zmodem throughput and CPU over a socket pair and two kinds of relayed pty lines
//   i  CPU while waiting for a silent peer
//   m  peak memory sending and receiving a 256 MiB file
//   d  the cost of the status screen on a terminal
// TVX_BENCH_ONLY picks tables by letter (all by default). TVX_BENCH_DATA_MIB sets the sizes of z
// ("256,64"), TVX_BENCH_RUNS the runs of z and f (5), TVX_BENCH_MIB the size of t and d (64).
//
// Every side is a direct child of this program, so wait4 gives its own CPU time and peak
// resident size. Pseudo-terminal lines are relayed here (openpty), not by socat, so no relay
// process is counted against a side. lrzsz always gets a socket on its standard input and
// output: it flushes its terminal at exit, which on a pseudo-terminal throws away its last reply.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_common.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using bench::Median;
using bench::SameContents;
using bench::Verdict;

constexpr int Runs = 3;
// Runs of the tables whose figures are set against targets.
const int TargetRuns = bench::EnvNumber("TVX_BENCH_RUNS", 5);
constexpr std::chrono::seconds IdleWait{20};
constexpr std::size_t MemoryFileBytes = std::size_t{256} << 20;
// A guard against a hung run, not a measurement.
constexpr std::chrono::seconds RunGuard{600};
// How long a receiver may outlive its sender when both are on ptys (see RunTransfer).
constexpr std::chrono::seconds ReceiverGrace{5};

const std::size_t TransferBytes = static_cast<std::size_t>(bench::EnvNumber("TVX_BENCH_MIB", 64))
                                  << 20;

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "tvx_bench_transfer: %s\n", why.c_str());
    std::exit(1);
}

void KeepOnExec(int fd) {
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
}
void CloseOnExec(int fd) {
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// A scratch directory for one run, removed with everything in it.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = "/tmp/tvx-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            Fail("cannot make a temporary directory");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The files a run sends, all in one directory (a tvx sender's drive C:): one file DATA.BIN, or
// a batch F00.BIN, F01.BIN ... with LIST.TXT naming them. Random, so that nothing compresses or
// escapes less; sparse (all zeros, never read from disk) where only the sides' memory matters.
class SourceFiles {
  public:
    SourceFiles(std::size_t count, std::size_t bytesEach, bool sparse) : bytes_(count * bytesEach) {
        fs::create_directories(Dir());
        for (std::size_t i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "F%02zu.BIN", i);
            names_.push_back(count == 1 ? "DATA.BIN" : name);
            if (!Fill(PathOf(names_.back()), bytesEach, sparse, 20261222 + i))
                Fail("cannot write " + PathOf(names_.back()));
        }
        if (count > 1) {
            std::ofstream list(PathOf("LIST.TXT"));
            for (const std::string& name : names_)
                list << "C:\\" << name << "\n";
        }
    }
    std::string Dir() const { return dir_ / "out"; }
    std::string PathOf(const std::string& name) const { return Dir() + "/" + name; }
    const std::vector<std::string>& Names() const { return names_; }
    std::size_t Bytes() const { return bytes_; }

  private:
    static bool Fill(const std::string& path, std::size_t bytes, bool sparse, std::uint64_t seed) {
        if (!sparse)
            return bench::WriteRandomFile(path, bytes, seed);
        std::ofstream{path, std::ios::binary}.close();
        return truncate(path.c_str(), static_cast<off_t>(bytes)) == 0;
    }

    ScratchDir dir_;
    std::vector<std::string> names_;
    std::size_t bytes_;
};

// What one side of a run is: its program, where it runs and which descriptors it gets.
struct Side {
    std::vector<std::string> argv{};
    std::vector<std::pair<std::string, std::string>> env{};
    std::string dir{};
    int lineFd = -1;     // kept open at its own number (tvx's fd:N)
    int stdioFd = -1;    // standard input and output (lrzsz)
    int terminalFd = -1; // a pseudo-terminal slave as its controlling terminal and screen
};

struct Outcome {
    double seconds = 0;    // from start to its exit
    double cpuSeconds = 0; // user plus system
    long maxRssKiB = 0;
    int status = 0;
};

pid_t Launch(const Side& side, const std::string& errorPath) {
    std::vector<char*> argv;
    for (const auto& word : side.argv)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        Fail("fork failed");
    if (pid != 0)
        return pid;
    setsid();
    for (const auto& [name, value] : side.env)
        setenv(name.c_str(), value.c_str(), 1);
    if (!side.dir.empty() && chdir(side.dir.c_str()) != 0)
        _exit(127);
    const int null = open("/dev/null", O_RDWR);
    const int errors = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (side.terminalFd >= 0) {
        ioctl(side.terminalFd, TIOCSCTTY, 0);
        dup2(side.terminalFd, 0);
        dup2(side.terminalFd, 1);
        dup2(side.terminalFd, 2);
    } else {
        dup2(side.stdioFd >= 0 ? side.stdioFd : null, 0);
        dup2(side.stdioFd >= 0 ? side.stdioFd : null, 1);
        dup2(errors, 2);
    }
    if (side.lineFd >= 0)
        KeepOnExec(side.lineFd);
    execvp(argv[0], argv.data());
    _exit(127);
}

// Runs the sides together and waits for all of them; a side still running after `limit` is
// killed (the idle runs end that way), and so is every side of a run past the guard.
// Runs the sides to their ends, killing what is left after `limit`, or `afterFirst` once one
// side has ended.
std::vector<Outcome> RunSides(const std::vector<Side>& sides, std::chrono::seconds limit,
                              const std::string& errorPath,
                              std::optional<std::chrono::seconds> afterFirst = std::nullopt) {
    const auto start = Clock::now();
    std::vector<pid_t> pids;
    for (const auto& side : sides)
        pids.push_back(Launch(side, errorPath));
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool oneEnded = false;
    std::vector<bool> reaped(pids.size(), false);
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        auto deadline = start + limit;
        if (afterFirst) {
            ended.wait_until(lock, deadline, [&] { return oneEnded; });
            deadline = std::min(deadline, Clock::now() + *afterFirst);
        }
        if (!ended.wait_until(lock, deadline, [&] { return done; }))
            for (std::size_t i = 0; i < pids.size(); ++i)
                if (!reaped[i])
                    kill(pids[i], SIGKILL);
    });
    std::vector<Outcome> outcomes(sides.size());
    for (std::size_t left = sides.size(); left > 0; --left) {
        int status = 0;
        rusage usage{};
        const pid_t pid = wait4(-1, &status, 0, &usage);
        if (pid < 0)
            Fail("wait4 failed");
        const auto at = std::find(pids.begin(), pids.end(), pid);
        if (at == pids.end()) {
            ++left;
            continue;
        }
        const auto index = static_cast<std::size_t>(at - pids.begin());
        {
            std::lock_guard lock(mutex);
            reaped[index] = true;
            oneEnded = true;
        }
        ended.notify_one();
        Outcome& outcome = outcomes[index];
        outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        outcome.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                             (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        outcome.maxRssKiB = usage.ru_maxrss;
        outcome.status = status;
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    ended.notify_one();
    watchdog.join();
    return outcomes;
}

// Moves bytes between the far ends of two lines until told to stop, never blocking on a full
// side: each direction keeps what the other could not take yet.
class Relay {
  public:
    Relay(int a, int b) : a_(a), b_(b) {
        if (pipe2(stop_, O_CLOEXEC) != 0)
            Fail("pipe failed");
        fcntl(a_, F_SETFL, fcntl(a_, F_GETFL) | O_NONBLOCK);
        fcntl(b_, F_SETFL, fcntl(b_, F_GETFL) | O_NONBLOCK);
        thread_ = std::thread([this] { Run(); });
    }
    ~Relay() {
        const char byte = 0;
        (void)!write(stop_[1], &byte, 1);
        thread_.join();
        close(stop_[0]);
        close(stop_[1]);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

  private:
    struct Direction {
        int from, to;
        std::vector<char> buffer = std::vector<char>(64 * 1024);
        std::size_t start = 0, end = 0;
        bool closed = false;
    };

    void Run() {
        Direction forward{a_, b_}, backward{b_, a_};
        for (;;) {
            pollfd fds[3] = {{stop_[0], POLLIN, 0}, {a_, 0, 0}, {b_, 0, 0}};
            Want(forward, fds[1], fds[2]);
            Want(backward, fds[2], fds[1]);
            if (poll(fds, 3, -1) < 0 && errno != EINTR)
                return;
            if (fds[0].revents != 0)
                return;
            Move(forward);
            Move(backward);
        }
    }
    static void Want(const Direction& d, pollfd& from, pollfd& to) {
        if (d.closed)
            return;
        if (d.start == d.end)
            from.events |= POLLIN;
        else
            to.events |= POLLOUT;
    }
    static void Move(Direction& d) {
        if (d.closed)
            return;
        if (d.start == d.end) {
            const ssize_t got = read(d.from, d.buffer.data(), d.buffer.size());
            if (got > 0) {
                d.start = 0;
                d.end = static_cast<std::size_t>(got);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                d.closed = true; // a pty master reads EIO while nobody has the slave open
                return;
            }
        }
        while (d.start < d.end) {
            const ssize_t put = write(d.to, d.buffer.data() + d.start, d.end - d.start);
            if (put <= 0) {
                if (put < 0 && errno != EAGAIN && errno != EINTR)
                    d.closed = true;
                return;
            }
            d.start += static_cast<std::size_t>(put);
        }
    }

    int a_, b_;
    int stop_[2];
    std::thread thread_;
};

// Reads and drops whatever a terminal shows, as a terminal emulator would.
class Drain {
  public:
    explicit Drain(int fd) : relay_(fd, Sink()) {}

  private:
    static int Sink() {
        static const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        return null;
    }
    Relay relay_;
};

// One end of a line as a side sees it, plus what the benchmark holds of it.
struct End {
    std::string tvxTarget; // TVX_COM1
    int sideFd = -1;       // handed to the side (socket) or -1 (pty path)
    int farFd = -1;        // the benchmark's end: pty master or the other socket of a relay
    int heldFd = -1;       // pty slave kept open so the master never reads EIO between runs
};

std::pair<int, int> SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        Fail("socketpair failed");
    return {fds[0], fds[1]};
}

std::pair<int, int> RawPty() {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        Fail("openpty failed");
    termios mode{};
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    const winsize size{.ws_row = 25, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
    ioctl(slave, TIOCSWINSZ, &size);
    CloseOnExec(master);
    CloseOnExec(slave);
    return {master, slave};
}

enum class Program { Tvx, Lrzsz };
enum class LineKind { Socket, Pty, PtyBoth };

const char* Name(Program program) {
    return program == Program::Tvx ? "tvx" : "lrzsz";
}

// The line between two sides: one socket pair, or (pty) each side on its own end, relayed here.
class Line {
  public:
    Line(LineKind kind, Program sender, Program receiver) {
        if (kind == LineKind::Socket) {
            auto [a, b] = SocketPair();
            ends_[0] = SocketEnd(a);
            ends_[1] = SocketEnd(b);
            return;
        }
        const bool lrzszOnPty = kind == LineKind::PtyBoth;
        ends_[0] = PtyOrSocketEnd(sender, lrzszOnPty);
        ends_[1] = PtyOrSocketEnd(receiver, lrzszOnPty);
        relay_ = std::make_unique<Relay>(ends_[0].farFd, ends_[1].farFd);
    }
    ~Line() {
        relay_.reset();
        for (const End& end : ends_)
            for (int fd : {end.sideFd, end.farFd, end.heldFd})
                if (fd >= 0)
                    close(fd);
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    const End& operator[](int side) const { return ends_[side]; }

  private:
    static End SocketEnd(int fd) { return {.tvxTarget = "fd:" + std::to_string(fd), .sideFd = fd}; }
    static End PtyOrSocketEnd(Program program, bool lrzszOnPty) {
        if (program == Program::Lrzsz && !lrzszOnPty) {
            auto [side, far] = SocketPair();
            return {.tvxTarget = "", .sideFd = side, .farFd = far};
        }
        auto [master, slave] = RawPty();
        if (program == Program::Lrzsz)
            return {.tvxTarget = "", .sideFd = slave, .farFd = master};
        char path[64];
        if (ttyname_r(slave, path, sizeof path) != 0)
            Fail("ttyname failed");
        return {.tvxTarget = path, .farFd = master, .heldFd = slave};
    }

    End ends_[2];
    std::unique_ptr<Relay> relay_;
};

#ifndef TVX_BINARY
#error TVX_BINARY must name the built tvx
#endif

enum class Protocol { Zmodem, Ymodem };

// A batch goes by its list file, one file by its name.
Side Sender(Program program, Protocol protocol, const End& end, const SourceFiles& files) {
    const bool zmodem = protocol == Protocol::Zmodem;
    if (program == Program::Lrzsz) {
        Side side{.argv = {zmodem ? "sz" : "sb", "-q", zmodem ? "-b" : "-k"},
                  .dir = files.Dir(),
                  .stdioFd = end.sideFd};
        side.argv.insert(side.argv.end(), files.Names().begin(), files.Names().end());
        return side;
    }
    const std::string what =
        files.Names().size() == 1 ? "fnm=C:\\" + files.Names()[0] : "@fl=C:\\LIST.TXT";
    return {.argv = {TVX_BINARY, zmodem ? "sz" : "sy", what},
            .env = {{"TVX_COM1", end.tvxTarget}, {"TVX_DRIVE_C", files.Dir()}},
            .lineFd = end.sideFd};
}

// Receives into root/IN, which must exist. `noPause`: tvx without its half-second pause before
// each invitation ("td=0"), which lrzsz does not make.
Side Receiver(Program program, Protocol protocol, const End& end, const std::string& root,
              bool noPause = false) {
    const bool zmodem = protocol == Protocol::Zmodem;
    if (program == Program::Lrzsz)
        return {
            .argv = {zmodem ? "rz" : "rb", "-q", "-b"}, .dir = root + "/IN", .stdioFd = end.sideFd};
    Side side{.argv = {TVX_BINARY, zmodem ? "rz" : "ry", "dd=C:\\IN"},
              .env = {{"TVX_COM1", end.tvxTarget}, {"TVX_DRIVE_C", root}},
              .lineFd = end.sideFd};
    if (noPause)
        side.argv.push_back("td=0");
    return side;
}

std::string UpperCase(std::string name) {
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// The first file that did not arrive whole, or "" when every one did. Names are matched without
// regard to case, since each receiver stores them in its own.
std::string FirstDamaged(const SourceFiles& files, const std::string& inDir) {
    std::vector<std::pair<std::string, std::string>> received;
    for (const auto& entry : fs::directory_iterator(inDir))
        received.emplace_back(UpperCase(entry.path().filename().string()), entry.path().string());
    for (const std::string& name : files.Names()) {
        const auto at = std::find_if(received.begin(), received.end(),
                                     [&](const auto& got) { return got.first == name; });
        if (at == received.end())
            return name + " (missing)";
        if (!SameContents(at->second, files.PathOf(name)))
            return name + " (" + std::to_string(fs::file_size(at->second)) + " bytes, not as sent)";
    }
    return "";
}

struct RunOptions {
    Protocol protocol = Protocol::Zmodem;
    bool senderOnTerminal = false;
    bool noPause = false; // tvx's receiver with td=0
};

struct Transfer {
    double seconds = 0; // process start to end
    double megabytesPerSecond = 0;
    Outcome sender, receiver;
};

// One transfer of the source files; checks every received copy byte for byte.
Transfer RunTransfer(LineKind kind, Program sender, Program receiver, const SourceFiles& files,
                     RunOptions options = {}) {
    ScratchDir in;
    const std::string inDir = in / "IN";
    fs::create_directories(inDir);
    Line line(kind, sender, receiver);
    Side send = Sender(sender, options.protocol, line[0], files);
    Side receive = Receiver(receiver, options.protocol, line[1], in.Path(), options.noPause);
    std::optional<std::pair<int, int>> terminal;
    std::unique_ptr<Drain> screen;
    if (options.senderOnTerminal) {
        terminal = RawPty();
        // A terminal in its usual mode, so the screen goes through the line discipline.
        termios mode{};
        tcgetattr(terminal->second, &mode);
        mode.c_oflag |= OPOST | ONLCR;
        tcsetattr(terminal->second, TCSANOW, &mode);
        send.terminalFd = terminal->second;
        screen = std::make_unique<Drain>(terminal->first);
    }
    // lrzsz on a pty flushes its terminal as it exits and so throws away its last bytes ("OO"
    // from sz): its peer waits for them in vain. The transfer is over when the sender has ended;
    // the receiver is given a few seconds more, then stopped.
    const bool bothOnPtys = kind == LineKind::PtyBoth;
    const auto outcomes = RunSides({send, receive}, RunGuard, in / "errors.txt",
                                   bothOnPtys ? std::optional(ReceiverGrace) : std::nullopt);
    screen.reset();
    if (terminal) {
        close(terminal->first);
        close(terminal->second);
    }
    if (const std::string damaged = FirstDamaged(files, inDir); !damaged.empty()) {
        std::ifstream errors(in / "errors.txt");
        std::string text((std::istreambuf_iterator<char>(errors)), {});
        Fail(std::string("transfer ") + Name(sender) + " -> " + Name(receiver) +
             " did not deliver " + damaged + "; its sides said:\n" + text);
    }
    const double seconds =
        bothOnPtys ? outcomes[0].seconds : std::max(outcomes[0].seconds, outcomes[1].seconds);
    return {.seconds = seconds,
            .megabytesPerSecond = files.Bytes() / 1e6 / seconds,
            .sender = outcomes[0],
            .receiver = outcomes[1]};
}

struct Figures {
    std::vector<double> seconds, rate, sendCpu, receiveCpu, sendRss, receiveRss;
    void Add(const Transfer& t) {
        seconds.push_back(t.seconds);
        rate.push_back(t.megabytesPerSecond);
        sendCpu.push_back(t.sender.cpuSeconds);
        receiveCpu.push_back(t.receiver.cpuSeconds);
        sendRss.push_back(static_cast<double>(t.sender.maxRssKiB));
        receiveRss.push_back(static_cast<double>(t.receiver.maxRssKiB));
    }
};

struct Pair {
    Program sender, receiver;
    const char* label;
    bool noPause = false;
};
constexpr Pair Pairs[] = {
    {.sender = Program::Tvx, .receiver = Program::Tvx, .label = "tvx sz   -> tvx rz"},
    {.sender = Program::Lrzsz, .receiver = Program::Lrzsz, .label = "lrzsz sz -> lrzsz rz"},
    {.sender = Program::Tvx, .receiver = Program::Lrzsz, .label = "tvx sz   -> lrzsz rz"},
    {.sender = Program::Lrzsz, .receiver = Program::Tvx, .label = "lrzsz sz -> tvx rz"},
    {.sender = Program::Tvx,
     .receiver = Program::Tvx,
     .label = "tvx sz   -> tvx rz td=0",
     .noPause = true},
};

const char* Title(LineKind kind) {
    switch (kind) {
    case LineKind::Socket:
        return "socket pair (tvx on fd:N, lrzsz on a socket)";
    case LineKind::Pty:
        return "relayed pseudo-terminal pair (tvx on a pty, lrzsz on a socket)";
    case LineKind::PtyBoth:
        return "relayed pseudo-terminal pair (both on ptys; time to the sender's end, since lrzsz "
               "throws its last bytes away on a pty and its peer waits for them in vain)";
    }
    return "";
}

void ThroughputTable(const SourceFiles& source) {
    for (LineKind kind : {LineKind::Socket, LineKind::Pty, LineKind::PtyBoth}) {
        Figures figures[std::size(Pairs)];
        for (int run = 0; run < Runs; ++run)
            for (std::size_t p = 0; p < std::size(Pairs); ++p)
                figures[p].Add(RunTransfer(kind, Pairs[p].sender, Pairs[p].receiver, source,
                                           {.noPause = Pairs[p].noPause}));
        const double mb = source.Bytes() / 1e6;
        std::printf("\nZmodem, %zu MiB random, unthrottled over a %s, median of %d\n",
                    source.Bytes() >> 20, Title(kind), Runs);
        std::printf("  %-24s %9s %12s %12s %14s %14s\n", "pair", "MB/s", "send CPU s", "recv CPU s",
                    "send CPU s/MB", "recv CPU s/MB");
        for (std::size_t p = 0; p < std::size(Pairs); ++p) {
            const Figures& f = figures[p];
            std::printf("  %-24s %9.1f %12.3f %12.3f %14.5f %14.5f\n", Pairs[p].label,
                        Median(f.rate), Median(f.sendCpu), Median(f.receiveCpu),
                        Median(f.sendCpu) / mb, Median(f.receiveCpu) / mb);
        }
        const Figures& ours = figures[0];
        const Figures& theirs = figures[1];
        std::printf(
            "  %-24s %9.2f %12.2f %12.2f   (tvx / lrzsz; target MB/s >= 1.50, CPU <= 1.00)\n",
            "ratio tvx/lrzsz", Median(ours.rate) / Median(theirs.rate),
            Median(ours.sendCpu) / Median(theirs.sendCpu),
            Median(ours.receiveCpu) / Median(theirs.receiveCpu));
    }
}

enum class Bound { AtLeast, AtMost };

// A ratio set against its target, on a line of its own.
void PrintTarget(const char* what, double ratio, Bound bound, double target) {
    const double shown = bench::AsShown(ratio);
    const bool met = bound == Bound::AtLeast ? shown >= target : shown <= target;
    std::printf("  %-44s %6.2f   target %s %.1f   %s\n", what, ratio,
                bound == Bound::AtLeast ? ">=" : "<=", target, Verdict(met));
}

// tvx's receiver without its invitation pauses throughout, so that the figures are what the
// engines and the line cost.
constexpr Pair DataPairs[] = {
    {.sender = Program::Tvx,
     .receiver = Program::Tvx,
     .label = "tvx sz   -> tvx rz td=0",
     .noPause = true},
    {.sender = Program::Lrzsz, .receiver = Program::Lrzsz, .label = "lrzsz sz -> lrzsz rz"},
    {.sender = Program::Tvx, .receiver = Program::Lrzsz, .label = "tvx sz   -> lrzsz rz"},
    {.sender = Program::Lrzsz,
     .receiver = Program::Tvx,
     .label = "lrzsz sz -> tvx rz td=0",
     .noPause = true},
};

void DataPhaseTable(std::size_t mib) {
    const SourceFiles source(1, mib << 20, false);
    Figures figures[std::size(DataPairs)];
    for (int run = 0; run < TargetRuns; ++run)
        for (std::size_t p = 0; p < std::size(DataPairs); ++p)
            figures[p].Add(RunTransfer(LineKind::Socket, DataPairs[p].sender, DataPairs[p].receiver,
                                       source, {.noPause = DataPairs[p].noPause}));
    const double mb = source.Bytes() / 1e6;
    std::printf("\nZmodem data phase: %zu MiB random over a socket pair, process start to end, "
                "median of %d\n",
                mib, TargetRuns);
    std::printf("  %-24s %9s %14s %14s\n", "pair", "MB/s", "send CPU s/MB", "recv CPU s/MB");
    for (std::size_t p = 0; p < std::size(DataPairs); ++p)
        std::printf("  %-24s %9.1f %14.5f %14.5f\n", DataPairs[p].label, Median(figures[p].rate),
                    Median(figures[p].sendCpu) / mb, Median(figures[p].receiveCpu) / mb);
    const Figures& ours = figures[0];
    const Figures& theirs = figures[1];
    const double rateTarget = mib >= 256 ? 2.0 : 1.5;
    const double rate = Median(ours.rate) / Median(theirs.rate);
    const double send = Median(ours.sendCpu) / Median(theirs.sendCpu);
    const double receive = Median(ours.receiveCpu) / Median(theirs.receiveCpu);
    PrintTarget("MB/s, tvx -> tvx over lrzsz -> lrzsz", rate, Bound::AtLeast, rateTarget);
    PrintTarget("sender CPU s/MB, tvx sz over lrzsz sz", send, Bound::AtMost, 0.5);
    PrintTarget("receiver CPU s/MB, tvx rz over lrzsz rz", receive, Bound::AtMost, 0.5);
    // The same against the same peer, which sets the pace each side works at.
    std::printf("  (both to lrzsz rz: sender %.2f; both from lrzsz sz: receiver %.2f)\n",
                Median(figures[2].sendCpu) / Median(theirs.sendCpu),
                Median(figures[3].receiveCpu) / Median(theirs.receiveCpu));
}

constexpr std::size_t BatchFiles = 20;
constexpr std::size_t BatchFileBytes = 4096;
constexpr double PerFileTargetMs = 5;
// The receiver's documented pause before each invitation: a td=9 tick timer, done once the
// tick count passes its expiry tick, so 9 to 10 tick lengths by where in its tick it starts;
// the longest, 10 ticks of 1/18.2 s, is what a file may spend on it.
constexpr double InvitePause = (9 + 1) / 18.2;

struct BatchCase {
    const char* label;
    Protocol protocol;
    Program program; // both sides
    bool noPause;
};
constexpr BatchCase BatchCases[] = {
    {"tvx sz   -> tvx rz td=0", Protocol::Zmodem, Program::Tvx, true},
    {"tvx sz   -> tvx rz", Protocol::Zmodem, Program::Tvx, false},
    {"lrzsz sz -> lrzsz rz", Protocol::Zmodem, Program::Lrzsz, false},
    {"tvx sy   -> tvx ry td=0", Protocol::Ymodem, Program::Tvx, true},
    {"tvx sy   -> tvx ry", Protocol::Ymodem, Program::Tvx, false},
    {"lrzsz sb -> lrzsz rb", Protocol::Ymodem, Program::Lrzsz, false},
};

// The invitations a receiver may pause before in a batch: Zmodem's first and one after each
// file (the first ends as soon as a header is waiting, but the receiver's start throws away
// what came before it, so when the sender was quicker it runs in full); Ymodem's before each
// file's header and before the empty header that ends the batch.
std::size_t PausedInvitations(Protocol) {
    return BatchFiles + 1;
}

void PrintBatchRow(const BatchCase& row, double seconds, double lrzszSeconds) {
    const double perFile = seconds / BatchFiles * 1e3;
    std::printf("  %-24s %8.3f %9.2f", row.label, seconds, perFile);
    if (row.program == Program::Lrzsz) {
        std::printf("\n");
        return;
    }
    const double pauses =
        row.noPause ? 0 : PausedInvitations(row.protocol) * InvitePause / BatchFiles * 1e3;
    const double excess = perFile - pauses;
    // lrzsz's Ymodem takes seconds a file, its Zmodem under a millisecond.
    const double ratio = seconds / lrzszSeconds;
    std::printf(ratio < 0.01 ? " %8.4f" : ratio < 100 ? " %8.2f" : " %8.0f", ratio);
    std::printf(" %9.2f %9.2f   target <= %.0f ms   %s\n", pauses, excess, PerFileTargetMs,
                Verdict(bench::AsShown(excess) <= PerFileTargetMs));
}

void PerFileTable() {
    const SourceFiles batch(BatchFiles, BatchFileBytes, false);
    std::vector<double> seconds[std::size(BatchCases)];
    for (int run = 0; run < TargetRuns; ++run)
        for (std::size_t c = 0; c < std::size(BatchCases); ++c) {
            const BatchCase& row = BatchCases[c];
            seconds[c].push_back(RunTransfer(LineKind::Socket, row.program, row.program, batch,
                                             {.protocol = row.protocol, .noPause = row.noPause})
                                     .seconds);
        }
    std::printf(
        "\nPer-file cost: a batch of %zu files of %zu KiB random, unthrottled over a socket "
        "pair, process start to end, median of %d.\nThe receiver's documented pause: "
        "a td=9 tick timer (9 to 10 ticks, at most %.1f ms) before each invitation, %zu in a "
        "Zmodem batch, %zu in a Ymodem one;\n\"pauses\" is their longest share of a file, "
        "\"excess\" the rest of its time.\n",
        BatchFiles, BatchFileBytes >> 10, TargetRuns, InvitePause * 1e3,
        PausedInvitations(Protocol::Zmodem), PausedInvitations(Protocol::Ymodem));
    std::printf("  %-24s %8s %9s %8s %9s %9s\n", "pair", "batch s", "ms/file", "x lrzsz",
                "pauses ms", "excess ms");
    for (std::size_t c = 0; c < std::size(BatchCases); ++c) {
        const auto lrzsz = std::find_if(std::begin(BatchCases), std::end(BatchCases), [&](auto& b) {
            return b.protocol == BatchCases[c].protocol && b.program == Program::Lrzsz;
        });
        PrintBatchRow(BatchCases[c], Median(seconds[c]),
                      Median(seconds[lrzsz - std::begin(BatchCases)]));
    }
}

// Each program waiting for a peer that never says anything, on a socket whose far end is held
// open and never read; runs still going after the wait are ended by the benchmark.
void IdleTable() {
    struct Case {
        const char* label;
        Program program;
        bool sending;
    };
    const Case cases[] = {
        {.label = "tvx rz   (nobody sends)", .program = Program::Tvx, .sending = false},
        {.label = "lrzsz rz (nobody sends)", .program = Program::Lrzsz, .sending = false},
        {.label = "tvx sz   (nobody answers)", .program = Program::Tvx, .sending = true},
        {.label = "lrzsz sz (nobody answers)", .program = Program::Lrzsz, .sending = true},
    };
    SourceFiles source(1, 1 << 20, false);
    ScratchDir in;
    std::vector<Side> sides;
    std::vector<int> held;
    // Idle sides do not compete for the processor, so every run of every case waits at once.
    for (int run = 0; run < Runs; ++run)
        for (const Case& c : cases) {
            auto [near, far] = SocketPair();
            held.push_back(near);
            held.push_back(far);
            const End end{.tvxTarget = "fd:" + std::to_string(near), .sideFd = near};
            const std::string dir = in / ("run" + std::to_string(sides.size()));
            fs::create_directories(dir + "/IN");
            sides.push_back(c.sending ? Sender(c.program, Protocol::Zmodem, end, source)
                                      : Receiver(c.program, Protocol::Zmodem, end, dir));
        }
    const auto outcomes = RunSides(sides, IdleWait, in / "errors.txt");
    for (int fd : held)
        close(fd);
    std::printf("\nWaiting up to %lld s for a silent peer (socket), median of %d; target under "
                "0.05 CPU s\n",
                static_cast<long long>(IdleWait.count()), Runs);
    std::printf("  %-26s %10s %10s  %s\n", "side", "CPU s", "waited s", "how it ended");
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        std::vector<double> cpu, waited;
        std::string how;
        for (int run = 0; run < Runs; ++run) {
            const Outcome& o = outcomes[static_cast<std::size_t>(run) * std::size(cases) + c];
            cpu.push_back(o.cpuSeconds);
            waited.push_back(o.seconds);
            if (run == 0)
                how = WIFSIGNALED(o.status)
                          ? "still waiting, killed"
                          : "gave up, exit " + std::to_string(WEXITSTATUS(o.status));
        }
        std::printf("  %-26s %10.4f %10.1f  %s\n", cases[c].label, Median(cpu), Median(waited),
                    how.c_str());
    }
}

void MemoryTable() {
    SourceFiles source(1, MemoryFileBytes, true);
    Figures ours, theirs;
    for (int run = 0; run < Runs; ++run) {
        ours.Add(RunTransfer(LineKind::Socket, Program::Tvx, Program::Tvx, source));
        theirs.Add(RunTransfer(LineKind::Socket, Program::Lrzsz, Program::Lrzsz, source));
    }
    std::printf("\nPeak resident memory (ru_maxrss), Zmodem, %zu MiB sparse file over a socket, "
                "median of %d; target under 4 MB\n",
                MemoryFileBytes >> 20, Runs);
    std::printf("  %-10s %12s %12s %8s\n", "side", "tvx KiB", "lrzsz KiB", "ratio");
    std::printf("  %-10s %12.0f %12.0f %8.2f\n", "sending", Median(ours.sendRss),
                Median(theirs.sendRss), Median(ours.sendRss) / Median(theirs.sendRss));
    std::printf("  %-10s %12.0f %12.0f %8.2f\n", "receiving", Median(ours.receiveRss),
                Median(theirs.receiveRss), Median(ours.receiveRss) / Median(theirs.receiveRss));
    std::printf("  (%zu MiB at %.1f MB/s tvx, %.1f MB/s lrzsz)\n", MemoryFileBytes >> 20,
                Median(ours.rate), Median(theirs.rate));
}

void DisplayTable(const SourceFiles& source) {
    Figures plain, shown;
    for (int run = 0; run < Runs; ++run) {
        plain.Add(
            RunTransfer(LineKind::Socket, Program::Tvx, Program::Tvx, source, {.noPause = true}));
        shown.Add(RunTransfer(LineKind::Socket, Program::Tvx, Program::Tvx, source,
                              {.senderOnTerminal = true, .noPause = true}));
    }
    const double ratio = Median(shown.rate) / Median(plain.rate);
    // Both without the receiver's invitation pauses, whose length varies by a tick and more.
    std::printf(
        "\nStatus screen: tvx sz -> tvx rz td=0, %zu MiB over a socket, sender with and without "
        "a terminal, median of %d; target within 10 %%\n",
        source.Bytes() >> 20, Runs);
    std::printf("  %-22s %9s %12s\n", "sender", "MB/s", "send CPU s");
    std::printf("  %-22s %9.1f %12.3f\n", "no terminal", Median(plain.rate), Median(plain.sendCpu));
    std::printf("  %-22s %9.1f %12.3f\n", "pty as its terminal", Median(shown.rate),
                Median(shown.sendCpu));
    std::printf("  %-22s %9.2f %12.2f   (%+.1f %% throughput)\n", "ratio shown/plain", ratio,
                Median(shown.sendCpu) / Median(plain.sendCpu), (ratio - 1) * 100);
}

// Runs one table and says how long it took, the making of its files included.
template <typename Table> void Timed(Table table) {
    const auto start = Clock::now();
    table();
    std::printf("  (this table took %.0f s)\n",
                std::chrono::duration<double>(Clock::now() - start).count());
    std::fflush(stdout);
}

} // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    const char* only = std::getenv("TVX_BENCH_ONLY");
    auto wanted = [&](char table) {
        return only == nullptr || std::strchr(only, table) != nullptr;
    };
    std::printf("tvx_bench_transfer: %s against lrzsz, %u cores\n", TVX_BINARY,
                std::thread::hardware_concurrency());
    std::fflush(stdout);
    if (wanted('z'))
        for (int mib : bench::EnvNumbers("TVX_BENCH_DATA_MIB", {256, 64}))
            Timed([&] { DataPhaseTable(static_cast<std::size_t>(mib)); });
    if (wanted('f'))
        Timed(PerFileTable);
    std::unique_ptr<SourceFiles> source;
    if (wanted('t') || wanted('d'))
        source = std::make_unique<SourceFiles>(1, TransferBytes, false);
    if (wanted('t'))
        Timed([&] { ThroughputTable(*source); });
    if (wanted('i'))
        Timed(IdleTable);
    if (wanted('m'))
        Timed(MemoryTable);
    if (wanted('d'))
        Timed([&] { DisplayTable(*source); });
    return 0;
}
