// However the process ends, the line goes back to the caller as it was found.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>

#include "platform/console/console.h"
#include "platform/exit_chain.h"
#include "platform/line/host_driver_fixtures.h"
#include "platform/line/host_int14_driver.h"

namespace tvx {
namespace {

using namespace tvx::testing;

// ---- The ways a process ends, met for real where the child can meet them

void ReturnFromMain() {
    RunExitChain(); // as main does after the run
    _exit(0);
}

void WriteToAReadOnlyPage() {
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED)
        *static_cast<volatile char*>(page) = 1;
}

// Deeper than any stack: each frame holds on to a page of it.
volatile int DeepestFrame = 1 << 30;

[[gnu::noinline]] int Recurse(int depth) {
    volatile char frame[4096];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    if (depth == DeepestFrame)
        return 0;
    return Recurse(depth + 1) + frame[depth % sizeof frame];
}

void RunOutOfStack() {
    Recurse(0);
}

void ReadPastTheEndOfAMappedFile() {
    int empty = memfd_create("empty", MFD_CLOEXEC);
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, empty, 0);
    if (page != MAP_FAILED)
        (void)*static_cast<volatile char*>(page);
}

// The division itself, not the sanitizer's report of it.
[[gnu::no_sanitize("integer-divide-by-zero")]] void DivideByZero() {
    volatile int dividend = 7;
    volatile int zero = 0;
    volatile int quotient = dividend / zero;
    (void)quotient;
}

void ExecuteAnIllegalInstruction() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_trap(); // ud2
#else
    raise(SIGILL);
#endif
}

void Abort() {
    std::abort(); // where a failed assert ends
}

void ThrowPastEveryHandler() {
    // Nothing above a thread's function catches, as nothing above main does.
    std::thread([] { throw std::bad_alloc(); }).join();
}

// The first stop signal only asks the transfer to end; a second ends the program at once.
void SendTerminateTwice() {
    raise(SIGTERM);
    raise(SIGTERM);
}

void SendSegmentationFault() {
    kill(getpid(), SIGSEGV); // no fault to repeat when the handler returns
}

void SendQuit() {
    raise(SIGQUIT);
}

// ---- The lines a caller hands over, and what it expects back

enum class LineKind { Socket, StdioTerminal, TerminalPath };

struct LineRow {
    const char* name;
    LineKind kind;
};

constexpr auto HangUp = static_cast<tcflag_t>(HUPCL);

// The caller's side of one line: its descriptor and what it was before.
struct CallerLine {
    explicit CallerLine(LineKind kind) : kind_(kind) {
        if (kind == LineKind::Socket) {
            descriptor = socket_.ours;
            return;
        }
        descriptor = pty_.slave;
        // HUPCL on, as a modem port has it, to see what the line leaves of it.
        termios settings{};
        if (tcgetattr(descriptor, &settings) == 0) {
            settings.c_cflag |= HangUp;
            tcsetattr(descriptor, TCSANOW, &settings);
        }
        terminal = tcgetattr(descriptor, &before) == 0;
    }

    bool Ok() const { return kind_ == LineKind::Socket ? socket_.Ok() : pty_.Ok() && terminal; }

    std::string Target() const {
        switch (kind_) {
        case LineKind::Socket:
            return socket_.Target();
        case LineKind::StdioTerminal:
            return "stdio";
        case LineKind::TerminalPath:
            return pty_.slavePath;
        }
        return "";
    }

    // The descriptor's open file description is the caller's own, shared
    // with the line (a device opened by its path has one of its own).
    bool SharesDescription() const { return kind_ != LineKind::TerminalPath; }

    // The settings the caller finds afterwards: its own, but that a device
    // opened by its path is left without HUPCL, so that DTR stays up.
    termios Expected() const {
        termios expected = before;
        if (kind_ == LineKind::TerminalPath)
            expected.c_cflag &= ~HangUp;
        return expected;
    }

    // In the child, before the line is opened.
    void Hand() const {
        if (kind_ == LineKind::StdioTerminal) {
            dup2(descriptor, 0);
            dup2(descriptor, 1);
        }
        setenv("TVX_COM1", Target().c_str(), 1);
    }

    // In the child, once the line is open: non-blocking, raw.
    bool TakenOver() const {
        if (SharesDescription() && (fcntl(descriptor, F_GETFL) & O_NONBLOCK) == 0)
            return false;
        termios now{};
        return !terminal || (tcgetattr(descriptor, &now) == 0 && (now.c_lflag & ICANON) == 0);
    }

    int descriptor = -1;
    bool terminal = false;
    termios before{};

  private:
    LineKind kind_;
    SocketPair socket_;
    test::PtyPair pty_{true};
};

bool SameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetospeed(&a) == cfgetospeed(&b);
}

// ---- The child: a line opened as the program opens it, then an ending

int ReportDescriptor = -1;
ExitProcedure HeadBeforeReport = nullptr;
HostInt14Driver* ChildDriver = nullptr;
std::uint64_t CallsBeforeTheEnd = 0;

constexpr char ChainMark[] = "(the exit chain ran)";

// On the chain below the driver's own procedure: says that the chain ran,
// and whether the line wrote, polled or asked the device anything on the
// way ('w'), or only gave its descriptors back ('q'). Marks the place on
// stderr too, among what else is said there.
void ReportTheLine() {
    InstallExitProcedure(HeadBeforeReport);
    char verdict = ChildDriver->Statistics(0).SystemCalls() == CallsBeforeTheEnd ? 'q' : 'w';
    (void)!write(ReportDescriptor, &verdict, 1);
    (void)!write(2, ChainMark, sizeof ChainMark - 1);
}

[[noreturn]] void RunChild(const CallerLine& line, void (*end)(), int report, int errors) {
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    dup2(errors, 2);
    ReportDescriptor = report;
    line.Hand();
    // Started as the program starts its console, without a terminal here.
    ConsoleOptions options;
    options.OutputDescriptor = options.InputDescriptor = options.ErrorDescriptor = -1;
    options.ControllingTerminalPath.clear();
    ConsoleStart(options);
    HeadBeforeReport = InstallExitProcedure(ReportTheLine);
    ChildDriver = new HostInt14Driver(-1);
    if (!Opened(*ChildDriver, 0) || !Put(*ChildDriver, 0, 'z'))
        _exit(90);
    if (!line.TakenOver())
        _exit(91);
    CallsBeforeTheEnd = ChildDriver->Statistics(0).SystemCalls();
    end();
    _exit(92); // the ending did not end the process
}

// What the child reported until it ended; a child that never ends is killed
// once the guard is over, and reports nothing more.
std::string CollectReport(int report, pid_t child) {
    std::string seen;
    for (;;) {
        pollfd look{report, POLLIN, 0};
        if (poll(&look, 1, GuardMilliseconds) <= 0) {
            kill(child, SIGKILL);
            return seen + "(hung)";
        }
        char buffer[16];
        ssize_t got = read(report, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return seen;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
}

// How a child ended, what its exit chain reported and what it said on stderr.
struct Ended {
    bool ran = false;
    int status = 0;
    std::string report;
    std::string errors;

    // The signal that ended it; 0 for exit status 0, -1 for any other end.
    int Signal() const {
        if (ran && WIFSIGNALED(status))
            return WTERMSIG(status);
        return ran && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
    }
    std::string Describe() const {
        if (!ran)
            return "no child";
        if (WIFSIGNALED(status))
            return std::string("signal ") + strsignal(WTERMSIG(status));
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
};

Ended RunToTheEnd(const CallerLine& line, void (*end)()) {
    Ended ended;
    int report[2];
    int errors[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return ended;
    if (pipe2(errors, O_CLOEXEC) != 0) {
        close(report[0]);
        close(report[1]);
        return ended;
    }
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        close(errors[0]);
        RunChild(line, end, report[1], errors[1]);
    }
    close(report[1]);
    close(errors[1]);
    if (child > 0) {
        ended.report = CollectReport(report[0], child);
        Bytes said = ReadWaiting(errors[0]);
        ended.errors.assign(said.begin(), said.end());
        ended.ran = waitpid(child, &ended.status, 0) == child;
    }
    close(report[0]);
    close(errors[0]);
    return ended;
}

TEST(LineHandBack, EveryEndingGivesTheLineBack) {
    struct EndingRow {
        const char* name;
        void (*end)();
        int signal; // that ends the process; 0 for exit status 0
        // Only the chain outside a signal handler writes out what is pending;
        // in one, the line only gives its descriptors back and closes them.
        char report;
        // What the child's stderr must show after the chain ran; null for
        // anything.
        const char* says = nullptr;
    };
    const EndingRow endings[] = {
        {.name = "return from main", .end = ReturnFromMain, .signal = 0, .report = 'w'},
        {.name = "SIGTERM twice, a stop signal",
         .end = SendTerminateTwice,
         .signal = SIGTERM,
         .report = 'q'},
        {.name = "write to a read-only page",
         .end = WriteToAReadOnlyPage,
         .signal = SIGSEGV,
         .report = 'q'},
        {.name = "stack overflow", .end = RunOutOfStack, .signal = SIGSEGV, .report = 'q'},
        {.name = "SIGSEGV sent", .end = SendSegmentationFault, .signal = SIGSEGV, .report = 'q'},
        {.name = "read past the end of a mapped file",
         .end = ReadPastTheEndOfAMappedFile,
         .signal = SIGBUS,
         .report = 'q'},
        {.name = "division by zero", .end = DivideByZero, .signal = SIGFPE, .report = 'q'},
        {.name = "illegal instruction",
         .end = ExecuteAnIllegalInstruction,
         .signal = SIGILL,
         .report = 'q'},
        {.name = "abort", .end = Abort, .signal = SIGABRT, .report = 'q'},
        // The line first, then the library's word on what was thrown.
        {.name = "uncaught exception",
         .end = ThrowPastEveryHandler,
         .signal = SIGABRT,
         .report = 'q',
         .says = "std::bad_alloc"},
        {.name = "SIGQUIT sent", .end = SendQuit, .signal = SIGQUIT, .report = 'q'},
    };
    const LineRow lines[] = {
        {.name = "fd: a socket", .kind = LineKind::Socket},
        {.name = "stdio: a terminal", .kind = LineKind::StdioTerminal},
        {.name = "a terminal's path", .kind = LineKind::TerminalPath},
    };
    for (const LineRow& lineRow : lines) {
        for (const EndingRow& ending : endings) {
            SCOPED_TRACE(std::string(lineRow.name) + ", " + ending.name);
            CallerLine line(lineRow.kind);
            ASSERT_TRUE(line.Ok());
            int flags = fcntl(line.descriptor, F_GETFL);
            ASSERT_EQ(flags & O_NONBLOCK, 0);

            Ended ended = RunToTheEnd(line, ending.end);
            ASSERT_TRUE(ended.ran);
            EXPECT_EQ(ended.Signal(), ending.signal) << ended.Describe();
            EXPECT_EQ(ended.report, std::string(1, ending.report)); // the chain ran, once
            if (ending.says != nullptr) {
                EXPECT_NE(ended.errors.find(ending.says, ended.errors.find(ChainMark)),
                          std::string::npos)
                    << ended.errors;
            }
            EXPECT_EQ(fcntl(line.descriptor, F_GETFL), flags);
            if (line.terminal) {
                termios after{};
                ASSERT_EQ(tcgetattr(line.descriptor, &after), 0);
                EXPECT_EQ(after.c_cflag & HangUp, line.Expected().c_cflag & HangUp);
                EXPECT_TRUE(SameSettings(after, line.Expected()));
            }
        }
    }
}

} // namespace
} // namespace tvx
