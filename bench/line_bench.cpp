// Whole transfers through the line simulator: tvx beside lrzsz, at line rate and on noisy lines.
//
// Figures, not tests. Each run is one tvx_linesim with a sender and a receiver;
// a run is complete when the received file equals the one sent. Runs go in
// parallel, since each spends its time waiting on the simulated line. Tables:
//   rate    every protocol at 115200 bps, 0 and 50 ms latency, against its ceiling
//   noisy   every protocol between two of one program, bit errors and garbage bursts
//   sender  tvx sz -> lrzsz rz beside lrzsz sz -> lrzsz rz, bit errors both ways, at
//           115200 bps and 1 Mbps: time and completions against lrzsz's own sender
// Settings:
//   TVX_LINE_BENCH_ONLY        tables to run, e.g. "sender" or "rate,noisy" (all)
//   TVX_LINE_BENCH_KIB         file size of the rate runs (256)
//   TVX_LINE_BENCH_RUNS        runs per rate case; the median is shown (3)
//   TVX_LINE_BENCH_NOISY_KIB   file size of the noisy runs (64)
//   TVX_LINE_BENCH_SEEDS       seeds per noisy case (3)
//   TVX_LINE_BENCH_SENDER_KIB  file size of the sender runs at 115200 bps (128)
//   TVX_LINE_BENCH_SENDER_FAST_KIB  ... and at 1 Mbps (1024)
//   TVX_LINE_BENCH_SENDER_SEEDS     seeds per sender case (5)
//   TVX_LINE_BENCH_JOBS        runs at once (24)
//   TVX_LINE_BENCH_KEEP        keep the runs' directories
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_common.h"

namespace {

namespace fs = std::filesystem;

using bench::EnvNumber;
using bench::Median;

// Run has a member of the same name that hides this constant, so code inside that struct has to
// write ::Bps to reach it.
constexpr double Bps = 115200;
constexpr double Cps = Bps / 10; // 10 bits a character
constexpr double FastBps = 1e6;

enum class Protocol { Zmodem, Ymodem, YmodemG, Xmodem1K, XmodemCrc };

// One row feeds two users: Arguments takes the command words, Ceiling takes the numbers. The tvx
// words go out as single arguments, while the lrzsz strings are split at blanks by Words and so
// can carry options.
struct ProtocolInfo {
    Protocol Which;
    const char* Name;
    const char* TvxSend;
    const char* TvxReceive;
    bool Batch;            // the receiver names the file itself
    const char* LrzszSend; // nullptr: lrzsz does not speak it
    const char* LrzszReceive;
    int BlockData;    // file bytes a block
    int BlockWire;    // bytes on the line a block
    bool StopAndWait; // one reply turnaround a block
    int Handshakes;   // turnarounds outside the blocks: start, file, end
};

// Zmodem: random data escapes 7 of 256 byte values (ZDLE, DLE, XON, XOFF and
// their high-bit forms); a 1024-byte subpacket ends in ZDLE, ZCRCG and a 32-bit CRC.
const ProtocolInfo Protocols[] = {
    {.Which = Protocol::Zmodem,
     .Name = "Zmodem",
     .TvxSend = "sz",
     .TvxReceive = "rz",
     .Batch = true,
     .LrzszSend = "sz -b",
     .LrzszReceive = "rz -b -y",
     .BlockData = 1024,
     .BlockWire = 0,
     .StopAndWait = false,
     .Handshakes = 4},
    {.Which = Protocol::Ymodem,
     .Name = "Ymodem",
     .TvxSend = "sy",
     .TvxReceive = "ry",
     .Batch = true,
     .LrzszSend = "sb -k",
     .LrzszReceive = "rb -b -y",
     .BlockData = 1024,
     .BlockWire = 1029,
     .StopAndWait = true,
     .Handshakes = 4},
    {.Which = Protocol::YmodemG,
     .Name = "YmodemG",
     .TvxSend = "syg",
     .TvxReceive = "ryg",
     .Batch = true,
     .LrzszSend = "sb -k",
     .LrzszReceive = nullptr,
     .BlockData = 1024,
     .BlockWire = 1029,
     .StopAndWait = false,
     .Handshakes = 4},
    {.Which = Protocol::Xmodem1K,
     .Name = "Xmodem1K",
     .TvxSend = "sxk",
     .TvxReceive = "rxk",
     .Batch = false,
     .LrzszSend = "sx -k",
     .LrzszReceive = "rx -b -c",
     .BlockData = 1024,
     .BlockWire = 1029,
     .StopAndWait = true,
     .Handshakes = 2},
    {.Which = Protocol::XmodemCrc,
     .Name = "XmodemCRC",
     .TvxSend = "sxc",
     .TvxReceive = "rxc",
     .Batch = false,
     .LrzszSend = "sx",
     .LrzszReceive = "rx -b -c",
     .BlockData = 128,
     .BlockWire = 133,
     .StopAndWait = true,
     .Handshakes = 2},
};

// The best efficiency the protocol allows at this latency: framing, escaping and,
// for stop-and-wait, one ACK and one round trip a block.
double Ceiling(const ProtocolInfo& protocol, double fileBytes, double latencySeconds) {
    // A short last block counts as a full one: 1025 file bytes in 1024-byte blocks make 2 blocks.
    const double blocks = std::ceil(fileBytes / protocol.BlockData);
    // Zmodem's BlockWire is 0, so this product is 0 for it, and the Zmodem branch below sets the
    // whole figure instead.
    double wireBytes = blocks * protocol.BlockWire;
    double turnarounds = protocol.Handshakes;
    // For 256 KiB: the data grows from 262144 to 269312 bytes, and 256 subpackets add 6.109375
    // bytes each, 1564 in all. That makes 270876 bytes on the line and, without latency, a ceiling
    // of about 0.968.
    if (protocol.Which == Protocol::Zmodem)
        wireBytes = fileBytes * (1 + 7.0 / 256) + blocks * (2 + 4 * (1 + 7.0 / 256));
    // Streaming protocols skip this, so latency costs them only their handshakes, however long the
    // file is.
    if (protocol.StopAndWait) {
        wireBytes += blocks; // the ACKs
        turnarounds += blocks;
    }
    // Latency counts one way, hence the factor 2. Ymodem with 256 KiB at 50 ms: 263680 wire bytes
    // take 22.9 s, and 260 turnarounds of 0.1 s add 26 s, so the ceiling drops to about 0.465.
    const double seconds = wireBytes / Cps + turnarounds * 2 * latencySeconds;
    // At zero latency Cps cancels out and only file bytes over wire bytes remains. SenderRuns
    // relies on this to apply the result to a line of another speed.
    return fileBytes / (seconds * Cps);
}

enum class Side { Tvx, Lrzsz };

struct SidePair {
    Side Sender;
    Side Receiver;
    const char* Name;
};

// SenderPairs picks entries 1 and 2 by index, so a new pair belongs at the end.
const SidePair Pairs[] = {
    {Side::Tvx, Side::Tvx, "tvx -> tvx"},
    {Side::Lrzsz, Side::Lrzsz, "lrzsz -> lrzsz"},
    {Side::Tvx, Side::Lrzsz, "tvx -> lrzsz"},
    {Side::Lrzsz, Side::Tvx, "lrzsz -> tvx"},
};

struct LineFault {
    const char* Name;
    // Split at blanks by Words, so the empty string of the clean line adds no arguments at all.
    const char* Options; // tvx_linesim options
};

// The order matters: the noisy table recognises its baseline by the address of entry 0, and
// SenderFaults takes entries 2 and 3 by index.
const LineFault Faults[] = {
    {"clean", ""},
    {"ber 1e-6", "--ber 1e-6 --both-ways"},
    {"ber 1e-5", "--ber 1e-5 --both-ways"},
    {"ber 1e-4", "--ber 1e-4 --both-ways"},
    {"bursts 64B/16K", "--burst-every 16384 --burst-length 64 --both-ways"},
};

// The fields down to TimeoutSeconds are set when the run is made, the rest by Collect after it has
// ended. The designated initialisers that build runs must name fields in this order. The pointers
// refer to the constant tables above, so a Run can be copied freely.
struct Run {
    const ProtocolInfo* Protocol;
    const SidePair* Pair;
    double Bps = ::Bps;
    double LatencyMs = 0;
    // Null in the rate runs, which then pass no fault options; GroupRuns checks for null too. The
    // noisy and sender tables print its name unchecked, so their runs must set it.
    const LineFault* Fault = nullptr;
    int Seed = 1;
    std::string Source;
    // Must differ between runs, since they go in parallel and each writes its own input copy,
    // report and received file there.
    fs::path Directory;
    // Given to the simulator as its limit, and used again by SenderRatio as the divisor when lrzsz
    // has no median time.
    double TimeoutSeconds = 0;
    // results
    bool Complete = false;
    double Wall = 0;
    double Active = 0;
    double SenderCpu = 0;
    double ReceiverCpu = 0;
    // The simulator's own result word, such as both-exited-0, unless tvx received and the file is
    // not whole; then Collect puts its reading of tvx's log here.
    std::string Result{};
    bool DamagedAsGood = false;
};

// Has to be asked before Arguments is called, which turns the lrzsz strings into std::string and
// must not get a null pointer. The noisy loop does without it because it skips YmodemG, the one
// protocol with a null entry.
bool SupportedBy(const ProtocolInfo& protocol, const SidePair& pair) {
    return (pair.Sender == Side::Tvx || protocol.LrzszSend) &&
           (pair.Receiver == Side::Tvx || protocol.LrzszReceive);
}

// Runs of blanks count as one separator and there is no quoting, so an option containing a blank
// cannot be written in the tables.
std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Builds the simulator's options, then "--" and the sender's command, then "--" and the
// receiver's. The sender is therefore side a and the receiver side b, which is how Collect tells
// their CPU times apart.
std::vector<std::string> Arguments(const Run& run) {
    const ProtocolInfo& protocol = *run.Protocol;
    const fs::path send = run.Directory / "send";
    const fs::path receive = run.Directory / "receive";
    std::vector<std::string> args = {LINESIM_BINARY,
                                     "--bps",
                                     std::to_string(static_cast<long>(run.Bps)),
                                     "--latency-ms",
                                     std::to_string(run.LatencyMs),
                                     "--seed",
                                     std::to_string(run.Seed),
                                     "--timeout",
                                     std::to_string(run.TimeoutSeconds),
                                     "--output",
                                     (run.Directory / "messages.txt").string()};
    // The braces of the inner loop's text are not needed, but its position is: fault options must
    // come before the first "--", after which words belong to the sender's command.
    if (run.Fault)
        for (const std::string& word : Words(run.Fault->Options))
            args.push_back(word);
    // An lrzsz side talks over its standard input and output. A tvx side gets the line through
    // TVX_COM1 instead, so it needs no such option.
    if (run.Pair->Sender == Side::Lrzsz)
        args.push_back("--stdio-a");
    if (run.Pair->Receiver == Side::Lrzsz)
        args.push_back("--stdio-b");
    args.push_back("--");
    // bd=115200 is tvx's fastest rate; the simulator sets the pace of a faster line.
    if (run.Pair->Sender == Side::Tvx) {
        // No shell is involved, so {LINE} and the backslashes are passed on exactly as written
        // here. Drive C is the run's send directory, which makes C:\DATA.BIN the copy that Launch
        // put there.
        args.insert(args.end(), {"env", "TVX_DRIVE_C=" + send.string(), "TVX_COM1={LINE}",
                                 TVX_BINARY, protocol.TvxSend, "bd=115200", "fnm=C:\\DATA.BIN"});
    } else {
        for (const std::string& word : Words(protocol.LrzszSend))
            args.push_back(word);
        args.push_back((send / "DATA.BIN").string());
    }
    args.push_back("--");
    if (run.Pair->Receiver == Side::Tvx) {
        args.insert(args.end(),
                    {"env", "TVX_DRIVE_C=" + receive.string(), "TVX_COM1={LINE}", TVX_BINARY,
                     protocol.TvxReceive, "bd=115200", "fln=C:\\RECEIVE.LOG"});
        // A batch protocol carries the file name, so the receiver needs only a directory. Xmodem
        // carries none, so the full name must be given. Both ways the file lands in receive/IN,
        // where Collect looks.
        args.push_back(protocol.Batch ? "dd=C:\\IN" : "fnm=C:\\IN\\DATA.BIN");
    } else {
        // lrzsz receives into its current directory, so env -C moves it to receive/IN first.
        args.insert(args.end(), {"env", "-C", (receive / "IN").string()});
        for (const std::string& word : Words(protocol.LrzszReceive))
            args.push_back(word);
        if (!protocol.Batch)
            args.push_back("DATA.BIN");
    }
    return args;
}

// Lays out the run's directories and starts the simulator without waiting for it; the caller reaps
// the process by the pid returned.
pid_t Launch(const Run& run) {
    fs::create_directories(run.Directory / "send");
    fs::create_directories(run.Directory / "receive" / "IN");
    fs::copy_file(run.Source, run.Directory / "send" / "DATA.BIN",
                  fs::copy_options::overwrite_existing);
    // The argv pointers refer into these strings, so args must stay alive and unchanged until
    // execv. Everything that allocates happens before fork, leaving only plain system calls to the
    // child.
    std::vector<std::string> args = Arguments(run);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string report = (run.Directory / "linesim.txt").string();
    const pid_t pid = fork();
    if (pid == 0) {
        // Standard output and error both go to linesim.txt, the report Collect parses once the
        // process has ended.
        const int out = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        const int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, 0);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit leaves the parent's exit handlers and copied stdio
        // buffers alone, which exit would run and flush a second time.
        _exit(127);
    }
    return pid;
}

double Field(const std::string& text, const std::string& line, const std::string& key) {
    const std::size_t at = text.find(line);
    if (at == std::string::npos)
        return 0;
    const std::size_t end = text.find('\n', at);
    // On a last line without a newline, end is npos and the count is huge, so substr simply takes
    // the rest of the text.
    const std::string row = text.substr(at, end - at);
    // The blank in front keeps a key from matching the tail of a longer one.
    const std::size_t keyAt = row.find(" " + key + "=");
    return keyAt == std::string::npos ? 0 : std::atof(row.c_str() + keyAt + key.size() + 2);
}

// Must run after the simulator has exited, when the report, the received file and the log are
// finished. Completeness is judged by comparing file contents, not by what either program reports.
void Collect(Run& run) {
    std::ifstream in(run.Directory / "linesim.txt");
    const std::string text(std::istreambuf_iterator<char>(in), {});
    run.Wall = Field(text, "linesim: elapsed", "elapsed");
    run.Active = Field(text, "linesim: elapsed", "active");
    run.SenderCpu = Field(text, "linesim: side a", "cpu");
    run.ReceiverCpu = Field(text, "linesim: side b", "cpu");
    // The 7 below is the length of "result="; the value runs to the end of its line.
    const std::size_t at = text.find("result=");
    run.Result =
        at == std::string::npos ? "no report" : text.substr(at + 7, text.find('\n', at) - at - 7);
    // lrzsz stores an upper-case name in lower case.
    run.Complete = false;
    // Every entry is compared because the stored name can vary; one equal file is enough, and an
    // empty directory leaves the run incomplete.
    for (const auto& entry : fs::directory_iterator(run.Directory / "receive" / "IN"))
        run.Complete = run.Complete || bench::SameContents(run.Source, entry.path());
    // What tvx's log says of a file that did not arrive intact: a failure, or (never) good.
    if (!run.Complete && run.Pair->Receiver == Side::Tvx) {
        std::ifstream log(run.Directory / "receive" / "RECEIVE.LOG");
        const std::string logged(std::istreambuf_iterator<char>(log), {});
        const bool good = logged.find(" receive C:") != std::string::npos;
        run.Result = good ? "DAMAGED FILE LOGGED GOOD" : "failure logged";
        run.DamagedAsGood = good;
    }
}

// Keeps up to `jobs` simulators going and starts another whenever one ends. With 30 runs and 24
// jobs, 24 start at once and the other 6 follow as places come free. Each run's results are
// written into its own element, so the order of `runs` does not depend on which finishes first.
void RunAll(std::vector<Run>& runs, int jobs) {
    std::map<pid_t, std::size_t> running;
    std::size_t next = 0;
    std::size_t done = 0;
    while (done < runs.size()) {
        // Free places are filled before waiting. As jobs is at least 1, wait is not reached
        // without something having been launched.
        while (next < runs.size() && static_cast<int>(running.size()) < jobs) {
            running[Launch(runs[next])] = next;
            ++next;
        }
        int status = 0;
        // Any child may be the one reaped, hence the map from pid to run. The exit status goes
        // unread, since Collect takes the outcome from the files.
        const pid_t pid = wait(&status);
        // Without this, a wait that fails because no child is left would make the loop spin
        // forever.
        if (pid < 0)
            break;
        auto found = running.find(pid);
        if (found == running.end())
            continue;
        Collect(runs[found->second]);
        running.erase(found);
        ++done;
        // The carriage return redraws a single line, which is useful only on a terminal, so
        // redirected output gets no progress text.
        if (isatty(2))
            std::fprintf(stderr, "\r%zu of %zu runs", done, runs.size());
    }
    if (isatty(2))
        std::fprintf(stderr, "\n");
}

// Points into the vector handed to GroupRuns and owns nothing, so that vector must outlive the
// group and must not grow meanwhile.
struct Group {
    std::vector<const Run*> Runs;
};

// Groups runs that differ only by repetition or seed, in the order they were made.
std::vector<Group> GroupRuns(const std::vector<Run>& runs) {
    std::vector<Group> groups;
    // The map only finds a group by its key. The order comes from the vector, which the sender and
    // noisy tables both depend on.
    std::map<std::string, std::size_t> index;
    for (const Run& run : runs) {
        // Whatever should separate two rows has to be part of this key; seed, directory and source
        // are left out, so runs differing only in those are merged.
        const std::string key = std::string(run.Protocol->Name) + run.Pair->Name +
                                std::to_string(run.Bps) + std::to_string(run.LatencyMs) +
                                (run.Fault ? run.Fault->Name : "");
        // groups.size() is the index the new group is about to get. If the key is known, emplace
        // changes nothing and `at` leads to the existing group.
        auto [at, added] = index.emplace(key, groups.size());
        if (added)
            groups.emplace_back();
        groups[at->second].Runs.push_back(&run);
    }
    return groups;
}

// The sender under noise: each sender into lrzsz's receiver, so that only the sender differs.
const SidePair* const SenderPairs[] = {&Pairs[2], &Pairs[1]};
// Bit error rates 1e-5 and 1e-4; the clean line and 1e-6 are left to the noisy table.
const LineFault* const SenderFaults[] = {&Faults[2], &Faults[3]};

struct SenderLine {
    double Bps;
    fs::path Source;
};

// The pair loop runs tvx's sender first and lrzsz's second within each line and fault, and
// PrintSenderTable relies on that to pair up its rows. `serial` is shared with the other tables so
// that directory numbers carry on without repeating.
std::vector<Run> SenderRuns(const std::vector<SenderLine>& lines, int seeds, const fs::path& work,
                            int& serial) {
    const ProtocolInfo& zmodem = Protocols[0];
    std::vector<Run> runs;
    for (const SenderLine& line : lines) {
        const double bytes = static_cast<double>(fs::file_size(line.Source));
        // The ceiling is a fraction of the line's speed, so it is multiplied by this line's
        // characters a second. For 128 KiB at 115200 bps the best time is about 11.8 s, and the
        // timeout of ten times that plus 60 comes to about 178 s.
        const double ceilingSeconds = bytes / (Ceiling(zmodem, bytes, 0) * line.Bps / 10);
        for (const LineFault* fault : SenderFaults)
            for (const SidePair* pair : SenderPairs)
                for (int seed = 1; seed <= seeds; ++seed)
                    runs.push_back({.Protocol = &zmodem,
                                    .Pair = pair,
                                    .Bps = line.Bps,
                                    .Fault = fault,
                                    .Seed = seed,
                                    .Source = line.Source.string(),
                                    .Directory = work / ("run" + std::to_string(serial++)),
                                    .TimeoutSeconds = ceilingSeconds * 10 + 60});
    }
    return runs;
}

// A sender run is done when its file arrived whole and both sides ended by themselves, before
// the timeout. Times are medians over all seeds, a run not done counting as slower than any done.
struct SenderFigures {
    int Done = 0;
    int Stopped = 0; // the file arrived whole, but a side had to be stopped
    double Wall = 0;
    double Active = 0;
};

// Runs not done stay in the lists rather than being dropped; otherwise a sender that finished only
// its easy seeds would look fast.
SenderFigures Summarise(const Group& group) {
    SenderFigures figures;
    std::vector<double> wall, active;
    for (const Run* run : group.Runs) {
        const bool done = run->Complete && run->Result == "both-exited-0";
        figures.Done += done ? 1 : 0;
        figures.Stopped += run->Complete && !done ? 1 : 0;
        // Infinity sorts last, so the median turns infinite once enough runs fail. Of 5 seeds, 3
        // done still give a time and 2 do not; of 4, even 2 done do not, as Median takes the upper
        // middle value.
        wall.push_back(done ? run->Wall : HUGE_VAL);
        active.push_back(done ? run->Active : HUGE_VAL);
    }
    figures.Wall = Median(wall);
    figures.Active = Median(active);
    return figures;
}

std::string Seconds(double value) {
    char text[32] = "-";
    // An infinite median means there is no time to show, so the dash stays.
    if (!std::isinf(value))
        std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// tvx's time over lrzsz's against the target; when lrzsz's median run was not done, a bound from
// its timeout.
std::string SenderRatio(double ours, double theirs, double theirTimeout) {
    char ratio[32] = "-";
    const char* verdict = "no figure";
    // Four cases: both medians finite, only tvx's, only lrzsz's, or neither. The last keeps the
    // dash and "no figure".
    if (!std::isinf(ours) && !std::isinf(theirs)) {
        std::snprintf(ratio, sizeof ratio, "%.2f", ours / theirs);
        // The verdict uses the rounded ratio so that it agrees with the printed one: 1.004 shows
        // as 1.00 and is met, 1.006 shows as 1.01 and is not.
        verdict = bench::Verdict(bench::AsShown(ours / theirs) <= 1.0);
    } else if (!std::isinf(ours)) {
        // The timeout takes the place of lrzsz's missing time: 20 s against a timeout of 177.6 s
        // prints "< 0.11".
        std::snprintf(ratio, sizeof ratio, "< %.2f", ours / theirTimeout);
        verdict = bench::Verdict(true);
    } else if (!std::isinf(theirs)) {
        verdict = bench::Verdict(false);
    }
    char text[96];
    std::snprintf(text, sizeof text, " %9s   target <= 1.0   %s", ratio, verdict);
    return text;
}

// Needs the source file to be still on disk, since its size is read here. front() is valid because
// GroupRuns creates a group only together with its first run.
void PrintSenderRow(const Group& group, const SenderFigures& figures, const std::string& ratio) {
    const Run& first = *group.Runs.front();
    std::printf("%8.0f bps %5ju KiB  %-9s %-15s %2d/%-2zu %8s %8s%s", first.Bps,
                static_cast<std::uintmax_t>(fs::file_size(first.Source) / 1024), first.Fault->Name,
                first.Pair->Name, figures.Done, group.Runs.size(), Seconds(figures.Wall).c_str(),
                Seconds(figures.Active).c_str(), ratio.c_str());
    if (figures.Stopped > 0)
        std::printf("   (%d more whole, but stopped)", figures.Stopped);
    std::printf("\n");
}

void PrintSenderTable(const std::vector<Run>& runs, int seeds) {
    std::printf(
        "\nSender under noise: Zmodem into lrzsz rz through tvx_linesim, bit errors both "
        "ways, %d seeds.\nTime is from the sides' start to their end, line time from the "
        "first to the last byte. A run is done when its file\narrived whole and both sides ended "
        "by themselves; those not done stop at ten times the protocol's best\ntime on the "
        "line plus a minute. Times are medians over all seeds, a run not done counting as "
        "slower than\nany done (\"-\": most were not done).\n\n",
        seeds);
    std::printf("%12s %9s  %-9s %-15s %5s %8s %8s %9s\n", "rate", "file", "fault", "pair", "done",
                "time s", "line s", "tvx/lrzsz");
    const std::vector<Group> groups = GroupRuns(runs);
    // Groups come as made: tvx's sender, then lrzsz's, on each line and fault.
    for (std::size_t i = 0; i + 1 < groups.size(); i += 2) {
        const SenderFigures ours = Summarise(groups[i]);
        const SenderFigures theirs = Summarise(groups[i + 1]);
        // Only tvx's row carries the ratio and verdict; lrzsz's row below it is the reference and
        // gets an empty string.
        PrintSenderRow(
            groups[i], ours,
            SenderRatio(ours.Wall, theirs.Wall, groups[i + 1].Runs.front()->TimeoutSeconds));
        PrintSenderRow(groups[i + 1], theirs, "");
    }
}

// Whether TVX_LINE_BENCH_ONLY (a list of table names) names this table; all when it is not set.
bool Wanted(const char* table) {
    const char* only = std::getenv("TVX_LINE_BENCH_ONLY");
    if (only == nullptr)
        return true;
    // Names must match exactly, blanks included: "rate, noisy" selects only rate. A variable that
    // is set but empty selects no table.
    std::istringstream in(only);
    for (std::string word; std::getline(in, word, ',');)
        if (word == table)
            return true;
    return false;
}

} // namespace

// Makes the input files, builds the runs of the wanted tables, runs them in one pool, hands the
// results back to their tables and prints them. The working directory is removed last, because
// printing still reads from it.
int main() {
    const int kib = EnvNumber("TVX_LINE_BENCH_KIB", 256);
    const int repeats = EnvNumber("TVX_LINE_BENCH_RUNS", 3);
    const int noisyKib = EnvNumber("TVX_LINE_BENCH_NOISY_KIB", 64);
    const int seeds = EnvNumber("TVX_LINE_BENCH_SEEDS", 3);
    const int senderKib = EnvNumber("TVX_LINE_BENCH_SENDER_KIB", 128);
    const int senderFastKib = EnvNumber("TVX_LINE_BENCH_SENDER_FAST_KIB", 1024);
    const int senderSeeds = EnvNumber("TVX_LINE_BENCH_SENDER_SEEDS", 5);
    const int jobs = EnvNumber("TVX_LINE_BENCH_JOBS", 24);

    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char pattern[] = "/tmp/tvx-line-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;
    const fs::path rateFile = work / "rate.bin";
    const fs::path noisyFile = work / "noisy.bin";
    const std::vector<SenderLine> senderLines = {{Bps, work / "sender.bin"},
                                                 {FastBps, work / "sender-fast.bin"}};
    // Fixed seeds give the same bytes on every start of the benchmark, so figures can be compared;
    // each file has its own seed and thus its own contents.
    bench::WriteRandomFile(rateFile, static_cast<std::size_t>(kib) * 1024, 1);
    bench::WriteRandomFile(noisyFile, static_cast<std::size_t>(noisyKib) * 1024, 2);
    bench::WriteRandomFile(senderLines[0].Source, static_cast<std::size_t>(senderKib) * 1024, 3);
    bench::WriteRandomFile(senderLines[1].Source, static_cast<std::size_t>(senderFastKib) * 1024,
                           4);

    const bool wantRate = Wanted("rate");
    const bool wantNoisy = Wanted("noisy");
    const bool wantSender = Wanted("sender");
    std::vector<Run> rate;
    std::vector<Run> noisy;
    // One counter across all three tables, because their runs share the pool and must not share a
    // directory.
    int serial = 0;
    for (const ProtocolInfo& protocol : Protocols) {
        if (!wantRate)
            break;
        for (const SidePair& pair : Pairs) {
            if (!SupportedBy(protocol, pair))
                continue;
            for (double latency : {0.0, 50.0}) {
                // Latency is in milliseconds here and in seconds in Ceiling. For Ymodem with 256
                // KiB at 50 ms the best time is about 48.9 s, so the timeout of three times that
                // plus 60 is about 207 s.
                const double ceilingSeconds =
                    kib * 1024.0 / (Ceiling(protocol, kib * 1024.0, latency / 1000) * Cps);
                for (int repeat = 0; repeat < repeats; ++repeat)
                    rate.push_back({.Protocol = &protocol,
                                    .Pair = &pair,
                                    .LatencyMs = latency,
                                    .Seed = repeat + 1,
                                    .Source = rateFile.string(),
                                    .Directory = work / ("run" + std::to_string(serial++)),
                                    .TimeoutSeconds = ceilingSeconds * 3 + 60});
            }
        }
    }
    for (const ProtocolInfo& protocol : Protocols) {
        if (!wantNoisy)
            break;
        if (protocol.Which == Protocol::YmodemG)
            continue; // streaming without error recovery: any error ends the transfer
        // The clean line is first in Faults, so its groups come before the faulty ones of the same
        // protocol, and their goodput is known when "x clean" is worked out.
        for (const LineFault& fault : Faults)
            for (const SidePair& pair : Pairs) {
                // Only a program paired with itself is run here; the mixed pairs appear in the
                // rate and sender tables.
                if (pair.Sender != pair.Receiver)
                    continue;
                const double ceilingSeconds =
                    noisyKib * 1024.0 / (Ceiling(protocol, noisyKib * 1024.0, 0) * Cps);
                for (int seed = 1; seed <= seeds; ++seed)
                    noisy.push_back({.Protocol = &protocol,
                                     .Pair = &pair,
                                     .Fault = &fault,
                                     .Seed = seed,
                                     .Source = noisyFile.string(),
                                     .Directory = work / ("run" + std::to_string(serial++)),
                                     .TimeoutSeconds = ceilingSeconds * 10 + 60});
            }
    }
    std::vector<Run> sender;
    if (wantSender)
        sender = SenderRuns(senderLines, senderSeeds, work, serial);
    // All tables go into one list so that the job limit holds across them. RunAll fills in these
    // copies, so the results must be copied back below.
    std::vector<Run> all = rate;
    all.insert(all.end(), noisy.begin(), noisy.end());
    all.insert(all.end(), sender.begin(), sender.end());
    std::fprintf(stderr, "tvx_bench_line: %zu runs, %d at once, in %s\n", all.size(), jobs,
                 work.c_str());
    const auto start = std::chrono::steady_clock::now();
    RunAll(all, jobs);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Back into their tables, in the order they went in.
    auto next = all.begin();
    // The tables must be listed in the order they were appended to `all`, with their sizes
    // unchanged, or results end up in the wrong rows. An unwanted table is empty and takes
    // nothing.
    for (std::vector<Run>* table : {&rate, &noisy, &sender}) {
        std::copy(next, next + static_cast<std::ptrdiff_t>(table->size()), table->begin());
        next += static_cast<std::ptrdiff_t>(table->size());
    }

    if (wantRate) {
        std::printf("\nLine rate: %d KiB of random data at 115200 bps (11520 characters a second), "
                    "median of %d runs.\n",
                    kib, repeats);
        std::printf(
            "Elapsed is first to last byte on the line; wall adds process start and exit.\n"
            "Efficiency = file bytes / (elapsed x 11520); the ceiling counts framing,\n"
            "escaping and, for stop-and-wait, one ACK and round trip a block.\n"
            "lrzsz cannot receive YmodemG (rb has no G mode), so only tvx receives it.\n\n");
        std::printf("%-10s %7s  %-15s %5s %9s %9s %6s %8s %8s %8s\n", "protocol", "latency",
                    "sender", "done", "elapsed", "wall", "effic", "ceiling", "cpu-send",
                    "cpu-recv");
        for (const Group& group : GroupRuns(rate)) {
            const Run& first = *group.Runs.front();
            std::vector<double> active, wall, sendCpu, receiveCpu;
            int complete = 0;
            for (const Run* run : group.Runs) {
                // Times of incomplete runs would distort the medians, so those runs show only in
                // the done column.
                if (!run->Complete)
                    continue;
                ++complete;
                active.push_back(run->Active);
                wall.push_back(run->Wall);
                sendCpu.push_back(run->SenderCpu);
                receiveCpu.push_back(run->ReceiverCpu);
            }
            const double elapsed = Median(active);
            // With no complete run, Median returns 0 and the guard prints 0 instead of dividing by
            // it. 256 KiB in 24 s gives 262144 / 276480, about 0.948.
            const double efficiency = elapsed > 0 ? kib * 1024.0 / (elapsed * Cps) : 0;
            std::printf("%-10s %4.0f ms  %-15s %2d/%-2zu %8.2fs %8.2fs %6.3f %8.3f %7.2fs %7.2fs\n",
                        first.Protocol->Name, first.LatencyMs, first.Pair->Name, complete,
                        group.Runs.size(), elapsed, Median(wall), efficiency,
                        Ceiling(*first.Protocol, kib * 1024.0, first.LatencyMs / 1000),
                        Median(sendCpu), Median(receiveCpu));
        }
    }
    if (wantNoisy) {
        std::printf("\nNoisy line: %d KiB at 115200 bps, no latency, faults both ways, %d seeds.\n"
                    "Goodput = file bytes / elapsed of the complete runs (median), characters a "
                    "second.\n\n",
                    noisyKib, seeds);
        std::printf("%-10s %-15s %-15s %5s %9s %8s %8s  %s\n", "protocol", "fault", "pair", "done",
                    "goodput", "effic", "x clean", "incomplete runs");
        std::map<std::string, double> cleanGoodput;
        for (const Group& group : GroupRuns(noisy)) {
            const Run& first = *group.Runs.front();
            std::vector<double> goodput;
            std::string failures;
            for (const Run* run : group.Runs) {
                // A complete run whose active time is 0 has no usable goodput, so it is listed
                // with the failures and left out of the done count.
                if (run->Complete && run->Active > 0)
                    goodput.push_back(noisyKib * 1024.0 / run->Active);
                else
                    failures += "seed " + std::to_string(run->Seed) + " " + run->Result + "; ";
            }
            const double median = Median(goodput);
            // Time against the clean line, same protocol, pair and size.
            const std::string key = std::string(first.Protocol->Name) + first.Pair->Name;
            // Comparing addresses works because each run's Fault points into Faults itself, not at
            // a copy.
            if (first.Fault == &Faults[0])
                cleanGoodput[key] = median;
            // A clean goodput of 11000 against 5500 under noise gives 2.00, twice the time. It is
            // 0 when no run here completed, or when the clean line had none.
            const double slower = median > 0 ? cleanGoodput[key] / median : 0;
            std::printf("%-10s %-15s %-15s %2zu/%-2zu %9.0f %8.3f %8.2f  %s\n",
                        first.Protocol->Name, first.Fault->Name, first.Pair->Name, goodput.size(),
                        group.Runs.size(), median, median / Cps, slower, failures.c_str());
        }
    }
    if (wantSender)
        PrintSenderTable(sender, senderSeeds);
    std::printf("\n(the runs of these tables took %.0f s, %d at once)\n", took.count(), jobs);
    // Any value keeps the directories, even an empty one, since only the variable's presence is
    // tested.
    if (!std::getenv("TVX_LINE_BENCH_KEEP"))
        fs::remove_all(work);
    else
        std::printf("\nRuns kept in %s\n", work.c_str());
    return 0;
}
