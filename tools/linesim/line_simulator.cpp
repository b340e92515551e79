// tvx_linesim: runs two commands joined by a simulated serial line and reports on it.
//
//   tvx_linesim [options] -- COMMAND-A ... -- COMMAND-B ...
//
// Each command gets a pseudo-terminal whose path replaces {LINE} in its arguments,
// or with --stdio-a / --stdio-b / --stdio a socket as its standard input and output
// (programs that flush their terminal at exit lose their last bytes on a pty).
// Bytes are relayed at the line rate (10 bits a character) with a one-way latency
// and seeded faults, by default from A to B only. The exit status is 0 when both
// commands exited 0, 1 when one did not, 2 for a bad command line, 3 on time-out.
#include "line_direction.h"
#include "line_side.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tvx {
namespace {

// Two child commands exchange bytes through a single-threaded event loop that delays and damages
// them like a serial line. ParseOptions fills the Options that Relay then reads by reference, and
// Relay::Run opens both ends, starts the commands and loops until both are reaped. A pass first
// delivers what is due, then checks hang-ups, then sleeps in ppoll, and last reaps children and
// reads new bytes into the line. The two directions share one buffer and one thread, so the
// buffer's content is good only until the next read or delivery. Report turns the collected counts
// and exit statuses into the exit code.
constexpr std::int64_t Never = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t Millisecond = 1'000'000;

// The initial values here are the defaults that Usage prints as text, so a change to one needs the
// same change in the other. Zero means "no limit" for Bps and TimeoutSeconds.
struct Options {
    double Bps = 115200;
    double LatencyMs = 0;
    LineFaults Faults;
    std::uint64_t Seed = 1;
    bool BothWays = false;
    bool StdioA = false;
    bool StdioB = false;
    double TimeoutSeconds = 0;
    double HangUpMs = 2000;
    std::string Output;
    std::string Trace;
    std::vector<std::string> CommandA;
    std::vector<std::string> CommandB;
};

// Goes to stderr, which keeps it apart from the report that Relay::Report writes to standard
// output.
void Usage() {
    std::fputs("usage: tvx_linesim [options] -- COMMAND-A [ARG...] -- COMMAND-B [ARG...]\n"
               "  --bps N            line rate in bits per second, 10 bits a character"
               " (115200; 0: unlimited)\n"
               "  --latency-ms X     one-way latency (0)\n"
               "  --ber X            bit error rate per data bit (0)\n"
               "  --burst-every N    a garbage burst about every N bytes (0: none)\n"
               "  --burst-length N   bytes per garbage burst (32)\n"
               "  --drop-rate R      probability that a byte is lost (0)\n"
               "  --seed N           seed of the faults (1)\n"
               "  --both-ways        faults in both directions, not only from A to B\n"
               "  --stdio, --stdio-a, --stdio-b\n"
               "                     the line is the command's stdin and stdout (a socket)\n"
               "  --timeout S        stop both commands after S seconds (0: never)\n"
               "  --hangup-ms N      hang up on a command N ms after its peer has gone (2000)\n"
               "  --output FILE      the commands' messages go to FILE\n"
               "  --trace FILE       every delivery, timed, with its bytes in hex\n"
               "{LINE} in a command is replaced with the path of its pseudo-terminal.\n",
               stderr);
}

// Accepts a whole non-negative number such as "1e3" (1000). The end pointer rejects an empty text
// and trailing characters as in "12x"; the final comparison rejects negative values and also NaN,
// which compares false with everything.
bool ParseNumber(const char* text, double& value) {
    char* end = nullptr;
    // strtod sets errno on overflow but does not clear it on success, so an old error would
    // otherwise make a good number fail.
    errno = 0;
    value = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && value >= 0;
}

// Works in two phases: options up to the first "--", then the two commands. For "--bps 9600 -- x
// {LINE} -- y" the first loop stops at the first "--", A becomes "x {LINE}" and B becomes "y".
// False means a message has been printed and main shows the usage.
bool ParseOptions(int argc, char** argv, Options& options) {
    int at = 1;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
        const std::string name = argv[at];
        if (name == "--both-ways" || name == "--stdio" || name == "--stdio-a" ||
            name == "--stdio-b") {
            options.BothWays |= name == "--both-ways";
            options.StdioA |= name == "--stdio" || name == "--stdio-a";
            options.StdioB |= name == "--stdio" || name == "--stdio-b";
            continue;
        }
        // Checking the name against this table first lets the last branch of the chain below mean
        // just one thing, a value out of range. A new option with a value must be added both here
        // and in that chain.
        static const char* const valueOptions[] = {"--bps",         "--latency-ms",   "--ber",
                                                   "--burst-every", "--burst-length", "--drop-rate",
                                                   "--seed",        "--timeout",      "--hangup-ms",
                                                   "--output",      "--trace"};
        if (std::find(std::begin(valueOptions), std::end(valueOptions), name) ==
            std::end(valueOptions)) {
            std::fprintf(stderr, "linesim: unknown option: %s\n", name.c_str());
            return false;
        }
        if (at + 1 >= argc) {
            std::fprintf(stderr, "linesim: %s needs a value\n", name.c_str());
            return false;
        }
        // The next argument is taken as the value whatever it looks like, and the index moves past
        // it so that the loop does not read it as an option.
        const char* text = argv[++at];
        if (name == "--output" || name == "--trace") {
            (name == "--output" ? options.Output : options.Trace) = text;
            continue;
        }
        double value = 0;
        if (!ParseNumber(text, value)) {
            std::fprintf(stderr, "linesim: %s: not a number: %s\n", name.c_str(), text);
            return false;
        }
        // The two probabilities carry their upper limit in the condition, so "--ber 1.5" matches
        // no branch and ends in the range error. The casts to integers cut off fractions:
        // "--burst-every 0.5" becomes 0, which means no bursts.
        if (name == "--bps")
            options.Bps = value;
        else if (name == "--latency-ms")
            options.LatencyMs = value;
        else if (name == "--ber" && value <= 1)
            options.Faults.BitErrorRate = value;
        else if (name == "--burst-every")
            options.Faults.BurstEvery = static_cast<std::uint64_t>(value);
        else if (name == "--burst-length")
            options.Faults.BurstLength = static_cast<std::uint32_t>(value);
        else if (name == "--drop-rate" && value <= 1)
            options.Faults.DropRate = value;
        else if (name == "--seed")
            options.Seed = static_cast<std::uint64_t>(value);
        else if (name == "--timeout")
            options.TimeoutSeconds = value;
        else if (name == "--hangup-ms")
            options.HangUpMs = value;
        else {
            std::fprintf(stderr, "linesim: %s: value out of range: %s\n", name.c_str(), text);
            return false;
        }
    }
    // Done after the loop so that the order of the two options does not matter. An explicit length
    // of 0 is also replaced by 32 when bursts are on.
    if (options.Faults.BurstEvery > 0 && options.Faults.BurstLength == 0)
        options.Faults.BurstLength = 32;
    std::vector<std::string>* command = &options.CommandA;
    // The increment skips the "--" that ended the options. Without any "--" the index is already
    // past the end, both commands stay empty and the check below reports it.
    for (++at; at < argc; ++at) {
        // Only the first separator found here switches to B; a later "--" is passed to B as an
        // ordinary argument.
        if (std::strcmp(argv[at], "--") == 0 && command == &options.CommandA) {
            command = &options.CommandB;
            continue;
        }
        command->push_back(argv[at]);
    }
    if (options.CommandA.empty() || options.CommandB.empty()) {
        std::fputs("linesim: two commands are needed\n", stderr);
        return false;
    }
    return true;
}

// Nanoseconds on the monotonic clock, which does not jump when the wall clock is set. Only
// differences between two results have a meaning, and all deadlines in Relay are on this scale.
std::int64_t Now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

double Seconds(std::int64_t ns) {
    return static_cast<double>(ns) / 1e9;
}

// User and system time together. The microsecond parts are added without a carry, since the
// division takes care of it: 1.6 s and 0.7 s give 1 + 1300000 / 1e6 = 2.3.
double CpuSeconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The relay: one poll over both lines and the child-exit signal, with a time-out
// computed from the next byte due, the next room on the wire and the deadlines.
class Relay {
  public:
    // Keeps a reference to the options, so they must outlive the relay; main declares them first
    // for this reason.
    explicit Relay(const Options& options) : Settings(options) {
        // Time for one character of 10 bits: 115200 bits per second give 86805 ns after
        // truncation. A rate of 0 gives 0 ns, which stands for an unlimited line and also avoids
        // the division by zero.
        const std::int64_t charNs =
            options.Bps > 0 ? static_cast<std::int64_t>(10e9 / options.Bps) : 0;
        const auto latencyNs = static_cast<std::int64_t>(options.LatencyMs * 1e6);
        const LineFaults none;
        Sides[0] = std::make_unique<LineSide>("a", options.CommandA, options.StdioA);
        Sides[1] = std::make_unique<LineSide>("b", options.CommandB, options.StdioB);
        // Doubling the seed gives each direction its own: seed 1 becomes 2 and 3, seed 2 becomes 4
        // and 5, so neighbouring seeds never share a value.
        Directions[0] = std::make_unique<LineDirection>(charNs, latencyNs, options.Faults,
                                                        options.Seed * 2 + 0);
        Directions[1] = std::make_unique<LineDirection>(
            charNs, latencyNs, options.BothWays ? options.Faults : none, options.Seed * 2 + 1);
    }

    int Run();

  private:
    bool Start();
    void Deliver(int direction, std::int64_t now);
    void Receive(int direction, std::int64_t now);
    void ReapChildren();
    void TraceDelivery(int direction, std::int64_t now, std::size_t count);
    void CheckHangUps(std::int64_t now);
    std::int64_t NextWake(std::int64_t now) const;
    int Report(std::int64_t elapsed, bool timedOut) const;

    const Options& Settings;
    std::array<std::unique_ptr<LineSide>, 2> Sides;
    std::array<std::unique_ptr<LineDirection>, 2> Directions; // 0: a to b, 1: b to a
    std::array<bool, 2> Blocked{};                            // the far side is full
    // Indexed by the side that will lose its line, not by the one that has gone. Never means that
    // no grace period has begun.
    std::array<std::int64_t, 2> HangUpAt{Never, Never};
    int ChildSignal = -1;
    std::FILE* TraceFile = nullptr;
    std::int64_t Begin = 0;
    // Shared by Deliver, Receive and TraceDelivery, and it also caps how much one read or write
    // can move.
    std::array<unsigned char, 65536> Buffer{};
};

// Prepares signals and the trace before any command runs. A false return can leave the first
// command running, so Run kills both sides on failure.
bool Relay::Start() {
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    // SIGCHLD must be blocked before the commands start: an exit before the first ppoll then stays
    // pending and is found through the descriptor. Unblocked, it would be dropped by its default
    // action.
    sigprocmask(SIG_BLOCK, &child, nullptr);
    ChildSignal = signalfd(-1, &child, SFD_NONBLOCK | SFD_CLOEXEC);
    if (ChildSignal < 0) {
        std::fprintf(stderr, "linesim: signalfd: %s\n", std::strerror(errno));
        return false;
    }
    // Writing to a socket whose reader has gone would otherwise kill the relay; now write fails
    // with EPIPE and Deliver handles it.
    signal(SIGPIPE, SIG_IGN);
    if (!Settings.Trace.empty() && !(TraceFile = std::fopen(Settings.Trace.c_str(), "w"))) {
        std::fprintf(stderr, "linesim: %s: %s\n", Settings.Trace.c_str(), std::strerror(errno));
        return false;
    }
    Begin = Now();
    // Both lines are opened before either command starts, so a failure to open leaves no command
    // to stop.
    for (auto& side : Sides)
        if (!side->Open())
            return false;
    for (auto& side : Sides)
        if (!side->Start(Settings.Output))
            return false;
    return true;
}

// Direction d carries bytes from side d to side 1 - d. It writes until nothing is due or the
// receiver is full, and drops the queue when nobody can receive it, so that the direction can
// become empty.
void Relay::Deliver(int direction, std::int64_t now) {
    LineDirection& line = *Directions[direction];
    LineSide& far = *Sides[1 - direction];
    if (far.Exited || far.HungUp || far.Line < 0) {
        line.DiscardAll();
        return;
    }
    while (!Blocked[direction]) {
        // The bytes are copied out but stay queued until Consume removes the number actually
        // written. If 100 are due and 60 are written, the other 40 come again in the next round.
        const std::size_t due = line.Due(now, Buffer.data(), Buffer.size());
        if (due == 0)
            return;
        const ssize_t written = write(far.Line, Buffer.data(), due);
        if (written > 0) {
            // Must come before the next call of Due, which overwrites the buffer that the trace
            // prints from.
            TraceDelivery(direction, now, static_cast<std::size_t>(written));
            line.Consume(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EINTR)) {
            // EAGAIN ends the loop until Run sees POLLOUT; EINTR leaves the flag false, so the
            // write is tried again at once.
            Blocked[direction] = errno == EAGAIN;
            continue;
        }
        line.DiscardAll(); // the far side has gone: EPIPE, EIO
        return;
    }
}

void Relay::Receive(int direction, std::int64_t now) {
    LineSide& near = *Sides[direction];
    // Reads no more than the wire can take now. The rest waits in the kernel, so a command that
    // sends faster than the line rate is eventually held back as it would be by a real port.
    const std::size_t room = std::min(Directions[direction]->Room(now), Buffer.size());
    if (room == 0 || near.SourceClosed)
        return;
    const ssize_t got = read(near.Line, Buffer.data(), room);
    if (got > 0)
        Directions[direction]->Accept(Buffer.data(), static_cast<std::size_t>(got), now);
    else if (got == 0 || (errno != EAGAIN && errno != EINTR))
        near.SourceClosed = true; // end of file, or EIO once a pty's slave has closed
}

void Relay::TraceDelivery(int direction, std::int64_t now, std::size_t count) {
    if (!TraceFile)
        return;
    std::fprintf(TraceFile, "%10.3f ms %s %4zu:", static_cast<double>(now - Begin) / 1e6,
                 direction == 0 ? "a>b" : "b>a", count);
    for (std::size_t i = 0; i < count; ++i)
        std::fprintf(TraceFile, " %02x", Buffer[i]);
    std::fputc('\n', TraceFile);
}

// Signals of one kind do not queue, so two exits can arrive as one SIGCHLD. The descriptor is
// therefore only emptied, and wait4 is repeated until it has no more ended children to give.
void Relay::ReapChildren() {
    signalfd_siginfo info{};
    while (read(ChildSignal, &info, sizeof info) == sizeof info) {
    }
    for (;;) {
        int status = 0;
        rusage usage{};
        const pid_t pid = wait4(-1, &status, WNOHANG, &usage);
        if (pid <= 0)
            return;
        // Each pid is offered to both sides; Reap takes it only on the side it belongs to.
        for (auto& side : Sides)
            side->Reap(pid, status, usage);
    }
}

// Once a command has gone and all it sent has arrived, its peer loses the line
// after a grace period, as a modem drops carrier; a peer that waits for more
// must not wait forever.
void Relay::CheckHangUps(std::int64_t now) {
    for (int side = 0; side < 2; ++side) {
        LineSide& gone = *Sides[side];
        LineSide& peer = *Sides[1 - side];
        // An exit alone is not enough: output may still be unread in the kernel or travelling on
        // the simulated line, and the peer should get it before the grace period starts.
        if (!gone.Exited || !gone.SourceClosed || !Directions[side]->Empty() || peer.HungUp)
            continue;
        // Set once, so later passes do not push the moment back. With the default of 2000 ms, a
        // line found finished at 5 s is hung up at 7 s.
        if (HangUpAt[1 - side] == Never)
            HangUpAt[1 - side] = now + static_cast<std::int64_t>(Settings.HangUpMs * 1e6);
        if (now >= HangUpAt[1 - side]) {
            peer.HangUp();
            Directions[side]->DiscardAll();
        }
    }
}

std::int64_t Relay::NextWake(std::int64_t now) const {
    std::int64_t wake = Never;
    for (int direction = 0; direction < 2; ++direction) {
        const LineDirection& line = *Directions[direction];
        // A blocked direction waits for POLLOUT instead. Its bytes are already due, so counting
        // them would give a zero time-out and a busy loop.
        if (!Blocked[direction])
            wake = std::min(wake, line.NextDue());
        // A full wire is not polled for input, so the time when room returns has to wake the loop.
        // A closed source has nothing left to read and needs no such wake-up.
        if (!Sides[direction]->SourceClosed && line.Room(now) == 0)
            wake = std::min(wake, line.RoomAt());
        wake = std::min(wake, HangUpAt[direction]);
    }
    return wake;
}

int Relay::Run() {
    if (!Start()) {
        for (auto& side : Sides)
            side->Kill(SIGKILL);
        return 1;
    }
    const std::int64_t begin = Now();
    const std::int64_t deadline =
        Settings.TimeoutSeconds > 0
            ? begin + static_cast<std::int64_t>(Settings.TimeoutSeconds * 1e9)
            : Never;
    bool timedOut = false;
    std::int64_t killAt = Never;
    // Ends as soon as both commands are reaped, even with bytes still on the line, since nobody is
    // left to read them.
    while (!(Sides[0]->Exited && Sides[1]->Exited)) {
        std::int64_t now = Now();
        // The flag makes SIGTERM go out once. With "--timeout 5" it is sent at about 5 s, and
        // whatever still runs gets SIGKILL about 2 s later.
        if (now >= deadline && !timedOut) {
            timedOut = true;
            for (auto& side : Sides)
                side->Kill(SIGTERM);
            killAt = now + 2000 * Millisecond;
        }
        if (now >= killAt) {
            for (auto& side : Sides)
                side->Kill(SIGKILL);
            killAt = Never;
        }
        // Delivery comes before the hang-up check, so the last bytes handed over in this pass
        // already count as arrived there.
        for (int direction = 0; direction < 2; ++direction)
            Deliver(direction, now);
        CheckHangUps(now);

        std::array<pollfd, 3> watch{};
        // Position of each side in the poll array, or -1 when it is not watched. Entry 0 is the
        // child signal; if side a has nothing to watch, side b moves up to entry 1.
        std::array<int, 2> slot{-1, -1};
        nfds_t count = 0;
        watch[count++] = {ChildSignal, POLLIN, 0};
        for (int side = 0; side < 2; ++side) {
            LineSide& near = *Sides[side];
            if (near.Line < 0)
                continue;
            short events = 0;
            if (!near.SourceClosed && Directions[side]->Room(now) > 0)
                events |= POLLIN;
            // The direction that writes to this side is the opposite one, hence the index 1 -
            // side.
            if (Blocked[1 - side])
                events |= POLLOUT;
            // poll reports a hang-up even when no events are asked for, so a closed line left in
            // the array would wake the loop again and again.
            if (events == 0)
                continue;
            slot[side] = static_cast<int>(count);
            watch[count++] = {near.Line, events, 0};
        }
        std::int64_t wake = std::min({NextWake(now), deadline, killAt});
        timespec timeout{};
        timespec* wait = nullptr;
        if (wake != Never) {
            // A moment that has already passed becomes a zero wait, because ppoll refuses a
            // negative time. 2500000000 ns are split into 2 s and 500000000 ns; with no moment at
            // all the null pointer waits for a descriptor.
            const std::int64_t ns = std::max<std::int64_t>(wake - now, 0);
            timeout = {static_cast<time_t>(ns / 1'000'000'000),
                       static_cast<long>(ns % 1'000'000'000)};
            wait = &timeout;
        }
        if (ppoll(watch.data(), count, wait, nullptr) < 0 && errno != EINTR) {
            std::fprintf(stderr, "linesim: poll: %s\n", std::strerror(errno));
            return 1;
        }
        // The sleep may have been long, and the bytes read below must enter the line with the time
        // they arrived, not the time the pass began.
        now = Now();
        if (watch[0].revents != 0)
            ReapChildren();
        for (int side = 0; side < 2; ++side) {
            if (slot[side] < 0)
                continue;
            const short revents = watch[static_cast<std::size_t>(slot[side])].revents;
            if (revents & POLLOUT)
                Blocked[1 - side] = false;
            // A hang-up also leads to a read: remaining bytes can still be fetched, and the read
            // that finds none marks the source as closed.
            if (revents & (POLLIN | POLLHUP | POLLERR))
                Receive(side, now);
        }
    }
    return Report(Now() - begin, timedOut);
}

// Prints one "linesim:" line per subject in key=value form and returns the exit status of the
// program.
int Relay::Report(std::int64_t elapsed, bool timedOut) const {
    std::printf("linesim: line bps=%.0f latency-ms=%g ber=%g burst-every=%llu burst-length=%u "
                "drop-rate=%g seed=%llu faults=%s\n",
                Settings.Bps, Settings.LatencyMs, Settings.Faults.BitErrorRate,
                static_cast<unsigned long long>(Settings.Faults.BurstEvery),
                Settings.Faults.BurstLength, Settings.Faults.DropRate,
                static_cast<unsigned long long>(Settings.Seed),
                Settings.BothWays ? "both-ways" : "a-to-b");
    const char* names[] = {"a-to-b", "b-to-a"};
    std::int64_t first = Never;
    std::int64_t last = -1;
    for (int direction = 0; direction < 2; ++direction) {
        const LineDirection& line = *Directions[direction];
        const DirectionCounts& counts = line.Counts();
        std::printf("linesim: %s relayed=%llu delivered=%llu flipped-bits=%llu dropped=%llu "
                    "bursts=%llu garbage=%llu discarded=%llu\n",
                    names[direction], static_cast<unsigned long long>(counts.Relayed),
                    static_cast<unsigned long long>(counts.Delivered),
                    static_cast<unsigned long long>(counts.FlippedBits),
                    static_cast<unsigned long long>(counts.Dropped),
                    static_cast<unsigned long long>(counts.Bursts),
                    static_cast<unsigned long long>(counts.Garbage),
                    static_cast<unsigned long long>(counts.Discarded));
        // A negative value marks a direction without activity and must not become the minimum. If
        // neither direction was active, the active time is printed as 0.
        if (line.FirstActivity >= 0)
            first = std::min(first, line.FirstActivity);
        last = std::max(last, line.LastActivity);
    }
    bool allZero = !timedOut;
    for (const auto& side : Sides) {
        // A command ended by a signal gets the code -1, so it can never count as a success.
        const int code = WIFEXITED(side->Status) ? WEXITSTATUS(side->Status) : -1;
        const int stopSignal = WIFSIGNALED(side->Status) ? WTERMSIG(side->Status) : 0;
        allZero = allZero && code == 0;
        std::printf("linesim: side %s exit=%d signal=%d user=%.3f sys=%.3f cpu=%.3f\n",
                    side->Name.c_str(), code, stopSignal,
                    static_cast<double>(side->Usage.ru_utime.tv_sec) +
                        static_cast<double>(side->Usage.ru_utime.tv_usec) / 1e6,
                    static_cast<double>(side->Usage.ru_stime.tv_sec) +
                        static_cast<double>(side->Usage.ru_stime.tv_usec) / 1e6,
                    CpuSeconds(side->Usage));
    }
    rusage self{};
    // Covers the relay process alone; the commands' own times come from wait4 and are printed per
    // side.
    getrusage(RUSAGE_SELF, &self);
    std::printf("linesim: elapsed=%.3f active=%.3f relay-cpu=%.3f result=%s\n", Seconds(elapsed),
                last >= 0 && first != Never ? Seconds(last - first) : 0.0, CpuSeconds(self),
                timedOut ? "timed-out" : (allZero ? "both-exited-0" : "failed"));
    std::fflush(stdout);
    // The time-out wins over the exit codes: commands that answer SIGTERM by exiting with 0 still
    // give 3.
    return timedOut ? 3 : (allZero ? 0 : 1);
}

} // namespace
} // namespace tvx

int main(int argc, char** argv) {
    tvx::Options options;
    if (!tvx::ParseOptions(argc, argv, options)) {
        tvx::Usage();
        return 2;
    }
    tvx::Relay relay(options);
    return relay.Run();
}
