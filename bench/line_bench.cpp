// Whole transfers through the line simulator: tvx beside lrzsz, at line rate and on noisy lines.
//
// Figures, not tests. Each run is one tvx_linesim with a sender and a receiver;
// a run is complete when the received file equals the one sent. Runs go in
// parallel, since each spends its time waiting on the simulated line.
//   TVX_LINE_BENCH_KIB        file size of the rate runs (256)
//   TVX_LINE_BENCH_RUNS       runs per rate case; the median is shown (3)
//   TVX_LINE_BENCH_NOISY_KIB  file size of the noisy runs (64)
//   TVX_LINE_BENCH_SEEDS      seeds per noisy case (3)
//   TVX_LINE_BENCH_JOBS       runs at once (24)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr double Bps = 115200;
constexpr double Cps = Bps / 10; // 10 bits a character

int EnvNumber(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

enum class Protocol { Zmodem, Ymodem, YmodemG, Xmodem1K, XmodemCrc };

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
    const double blocks = std::ceil(fileBytes / protocol.BlockData);
    double wireBytes = blocks * protocol.BlockWire;
    double turnarounds = protocol.Handshakes;
    if (protocol.Which == Protocol::Zmodem)
        wireBytes = fileBytes * (1 + 7.0 / 256) + blocks * (2 + 4 * (1 + 7.0 / 256));
    if (protocol.StopAndWait) {
        wireBytes += blocks; // the ACKs
        turnarounds += blocks;
    }
    const double seconds = wireBytes / Cps + turnarounds * 2 * latencySeconds;
    return fileBytes / (seconds * Cps);
}

enum class Side { Tvx, Lrzsz };

struct SidePair {
    Side Sender;
    Side Receiver;
    const char* Name;
};

const SidePair Pairs[] = {
    {Side::Tvx, Side::Tvx, "tvx -> tvx"},
    {Side::Lrzsz, Side::Lrzsz, "lrzsz -> lrzsz"},
    {Side::Tvx, Side::Lrzsz, "tvx -> lrzsz"},
    {Side::Lrzsz, Side::Tvx, "lrzsz -> tvx"},
};

struct LineFault {
    const char* Name;
    const char* Options; // tvx_linesim options
};

const LineFault Faults[] = {
    {"clean", ""},
    {"ber 1e-6", "--ber 1e-6 --both-ways"},
    {"ber 1e-5", "--ber 1e-5 --both-ways"},
    {"ber 1e-4", "--ber 1e-4 --both-ways"},
    {"bursts 64B/16K", "--burst-every 16384 --burst-length 64 --both-ways"},
};

struct Run {
    const ProtocolInfo* Protocol;
    const SidePair* Pair;
    double LatencyMs = 0;
    const LineFault* Fault = nullptr;
    int Seed = 1;
    std::string Source;
    fs::path Directory;
    double TimeoutSeconds = 0;
    // results
    bool Complete = false;
    double Wall = 0;
    double Active = 0;
    double SenderCpu = 0;
    double ReceiverCpu = 0;
    std::string Result{};
    bool DamagedAsGood = false;
};

bool SupportedBy(const ProtocolInfo& protocol, const SidePair& pair) {
    return (pair.Sender == Side::Tvx || protocol.LrzszSend) &&
           (pair.Receiver == Side::Tvx || protocol.LrzszReceive);
}

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

std::vector<std::string> Arguments(const Run& run) {
    const ProtocolInfo& protocol = *run.Protocol;
    const fs::path send = run.Directory / "send";
    const fs::path receive = run.Directory / "receive";
    std::vector<std::string> args = {LINESIM_BINARY,
                                     "--bps",
                                     "115200",
                                     "--latency-ms",
                                     std::to_string(run.LatencyMs),
                                     "--seed",
                                     std::to_string(run.Seed),
                                     "--timeout",
                                     std::to_string(run.TimeoutSeconds),
                                     "--output",
                                     (run.Directory / "messages.txt").string()};
    if (run.Fault)
        for (const std::string& word : Words(run.Fault->Options))
            args.push_back(word);
    if (run.Pair->Sender == Side::Lrzsz)
        args.push_back("--stdio-a");
    if (run.Pair->Receiver == Side::Lrzsz)
        args.push_back("--stdio-b");
    args.push_back("--");
    if (run.Pair->Sender == Side::Tvx) {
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
        args.push_back(protocol.Batch ? "dd=C:\\IN" : "fnm=C:\\IN\\DATA.BIN");
    } else {
        args.insert(args.end(), {"env", "-C", (receive / "IN").string()});
        for (const std::string& word : Words(protocol.LrzszReceive))
            args.push_back(word);
        if (!protocol.Batch)
            args.push_back("DATA.BIN");
    }
    return args;
}

pid_t Launch(const Run& run) {
    fs::create_directories(run.Directory / "send");
    fs::create_directories(run.Directory / "receive" / "IN");
    fs::copy_file(run.Source, run.Directory / "send" / "DATA.BIN",
                  fs::copy_options::overwrite_existing);
    std::vector<std::string> args = Arguments(run);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string report = (run.Directory / "linesim.txt").string();
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        const int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, 0);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

double Field(const std::string& text, const std::string& line, const std::string& key) {
    const std::size_t at = text.find(line);
    if (at == std::string::npos)
        return 0;
    const std::size_t end = text.find('\n', at);
    const std::string row = text.substr(at, end - at);
    const std::size_t keyAt = row.find(" " + key + "=");
    return keyAt == std::string::npos ? 0 : std::atof(row.c_str() + keyAt + key.size() + 2);
}

bool SameFile(const fs::path& a, const fs::path& b) {
    std::ifstream first(a, std::ios::binary);
    std::ifstream second(b, std::ios::binary);
    if (!first || !second)
        return false;
    return std::string(std::istreambuf_iterator<char>(first), {}) ==
           std::string(std::istreambuf_iterator<char>(second), {});
}

void Collect(Run& run) {
    std::ifstream in(run.Directory / "linesim.txt");
    const std::string text(std::istreambuf_iterator<char>(in), {});
    run.Wall = Field(text, "linesim: elapsed", "elapsed");
    run.Active = Field(text, "linesim: elapsed", "active");
    run.SenderCpu = Field(text, "linesim: side a", "cpu");
    run.ReceiverCpu = Field(text, "linesim: side b", "cpu");
    const std::size_t at = text.find("result=");
    run.Result =
        at == std::string::npos ? "no report" : text.substr(at + 7, text.find('\n', at) - at - 7);
    // lrzsz stores an upper-case name in lower case.
    run.Complete = false;
    for (const auto& entry : fs::directory_iterator(run.Directory / "receive" / "IN"))
        run.Complete = run.Complete || SameFile(run.Source, entry.path());
    // What tvx's log says of a file that did not arrive intact: a failure, or (never) good.
    if (!run.Complete && run.Pair->Receiver == Side::Tvx) {
        std::ifstream log(run.Directory / "receive" / "RECEIVE.LOG");
        const std::string logged(std::istreambuf_iterator<char>(log), {});
        const bool good = logged.find(" receive C:") != std::string::npos;
        run.Result = good ? "DAMAGED FILE LOGGED GOOD" : "failure logged";
        run.DamagedAsGood = good;
    }
}

void RunAll(std::vector<Run>& runs, int jobs) {
    std::map<pid_t, std::size_t> running;
    std::size_t next = 0;
    std::size_t done = 0;
    while (done < runs.size()) {
        while (next < runs.size() && static_cast<int>(running.size()) < jobs) {
            running[Launch(runs[next])] = next;
            ++next;
        }
        int status = 0;
        const pid_t pid = wait(&status);
        if (pid < 0)
            break;
        auto found = running.find(pid);
        if (found == running.end())
            continue;
        Collect(runs[found->second]);
        running.erase(found);
        ++done;
        if (isatty(2))
            std::fprintf(stderr, "\r%zu of %zu runs", done, runs.size());
    }
    if (isatty(2))
        std::fprintf(stderr, "\n");
}

double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void MakeFile(const fs::path& path, std::size_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(bytes, '\0');
    for (char& c : data)
        c = static_cast<char>(random() & 0xFF);
    std::ofstream(path, std::ios::binary) << data;
}

struct Group {
    std::vector<const Run*> Runs;
};

// Groups runs that differ only by repetition or seed, in the order they were made.
std::vector<Group> GroupRuns(const std::vector<Run>& runs) {
    std::vector<Group> groups;
    std::map<std::string, std::size_t> index;
    for (const Run& run : runs) {
        const std::string key = std::string(run.Protocol->Name) + run.Pair->Name +
                                std::to_string(run.LatencyMs) + (run.Fault ? run.Fault->Name : "");
        auto [at, added] = index.emplace(key, groups.size());
        if (added)
            groups.emplace_back();
        groups[at->second].Runs.push_back(&run);
    }
    return groups;
}

} // namespace

int main() {
    const int kib = EnvNumber("TVX_LINE_BENCH_KIB", 256);
    const int repeats = EnvNumber("TVX_LINE_BENCH_RUNS", 3);
    const int noisyKib = EnvNumber("TVX_LINE_BENCH_NOISY_KIB", 64);
    const int seeds = EnvNumber("TVX_LINE_BENCH_SEEDS", 3);
    const int jobs = EnvNumber("TVX_LINE_BENCH_JOBS", 24);

    char pattern[] = "/tmp/tvx-line-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;
    const fs::path rateFile = work / "rate.bin";
    const fs::path noisyFile = work / "noisy.bin";
    MakeFile(rateFile, static_cast<std::size_t>(kib) * 1024, 1);
    MakeFile(noisyFile, static_cast<std::size_t>(noisyKib) * 1024, 2);

    // TVX_LINE_BENCH_ONLY: "rate" or "noisy" runs one of the two tables.
    const char* only = std::getenv("TVX_LINE_BENCH_ONLY");
    const bool wantRate = !only || std::strcmp(only, "noisy") != 0;
    const bool wantNoisy = !only || std::strcmp(only, "rate") != 0;
    std::vector<Run> rate;
    std::vector<Run> noisy;
    int serial = 0;
    for (const ProtocolInfo& protocol : Protocols) {
        if (!wantRate)
            break;
        for (const SidePair& pair : Pairs) {
            if (!SupportedBy(protocol, pair))
                continue;
            for (double latency : {0.0, 50.0}) {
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
        for (const LineFault& fault : Faults)
            for (const SidePair& pair : Pairs) {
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
    std::vector<Run> all = rate;
    all.insert(all.end(), noisy.begin(), noisy.end());
    std::fprintf(stderr, "tvx_bench_line: %zu runs, %d at once, in %s\n", all.size(), jobs,
                 work.c_str());
    RunAll(all, jobs);
    std::copy(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(rate.size()), rate.begin());
    std::copy(all.begin() + static_cast<std::ptrdiff_t>(rate.size()), all.end(), noisy.begin());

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
                if (!run->Complete)
                    continue;
                ++complete;
                active.push_back(run->Active);
                wall.push_back(run->Wall);
                sendCpu.push_back(run->SenderCpu);
                receiveCpu.push_back(run->ReceiverCpu);
            }
            const double elapsed = Median(active);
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
                if (run->Complete && run->Active > 0)
                    goodput.push_back(noisyKib * 1024.0 / run->Active);
                else
                    failures += "seed " + std::to_string(run->Seed) + " " + run->Result + "; ";
            }
            const double median = Median(goodput);
            // Time against the clean line, same protocol, pair and size.
            const std::string key = std::string(first.Protocol->Name) + first.Pair->Name;
            if (first.Fault == &Faults[0])
                cleanGoodput[key] = median;
            const double slower = median > 0 ? cleanGoodput[key] / median : 0;
            std::printf("%-10s %-15s %-15s %2zu/%-2zu %9.0f %8.3f %8.2f  %s\n",
                        first.Protocol->Name, first.Fault->Name, first.Pair->Name, goodput.size(),
                        group.Runs.size(), median, median / Cps, slower, failures.c_str());
        }
    }
    if (!std::getenv("TVX_LINE_BENCH_KEEP"))
        fs::remove_all(work);
    else
        std::printf("\nRuns kept in %s\n", work.c_str());
    return 0;
}
