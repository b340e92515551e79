// Bytes per second through SerialPort on real lines, and the system calls they cost.
//
// One side is the port as the engines use it (WriteBlock while there is room,
// CharWaiting and ReadChar to receive); the other end of the line is driven
// with plain large read()s and write()s by a second thread. A plain read()
// loop on the same kind of line is printed beside it as the floor.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/line/host_int14_driver.h"
#include "port/device_layer.h"
#include "port/port_registry.h"
#include "port/serial_port.h"

namespace {

using Clock = std::chrono::steady_clock;

// TVX_BENCH_MIB sets the amount; 64 MiB each way by default.
const std::size_t TotalBytes = [] {
    const char* mib = std::getenv("TVX_BENCH_MIB");
    return static_cast<std::size_t>(mib ? std::atoi(mib) : 64) << 20;
}();
constexpr std::size_t Chunk = 64 * 1024;

struct Line {
    std::string Target; // TVX_COM1 for our side
    int Far = -1;       // the other end
    int Near = -1;      // our end, when it is a descriptor we must close
};

Line SocketLine() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        std::exit(1);
    return {"fd:" + std::to_string(fds[0]), fds[1], fds[0]};
}

Line PtyLine() {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        std::exit(1);
    return {ptsname(master), master, -1};
}

void CloseLine(Line& line) {
    close(line.Far);
    if (line.Near >= 0)
        close(line.Near);
}

double MegabytesPerSecond(std::size_t bytes, Clock::duration elapsed) {
    return bytes / 1e6 / std::chrono::duration<double>(elapsed).count();
}

void Report(const char* what, std::size_t bytes, Clock::duration elapsed,
            const tvx::HostLineStatistics& statistics) {
    double kib = bytes / 1024.0;
    std::printf("%-34s %9.1f MB/s  %7.4f system calls/KiB  (%llu reads, %llu writes, %llu polls)\n",
                what, MegabytesPerSecond(bytes, elapsed), statistics.SystemCalls() / kib,
                static_cast<unsigned long long>(statistics.Reads),
                static_cast<unsigned long long>(statistics.Writes),
                static_cast<unsigned long long>(statistics.Polls));
}

tvx::SerialPort* OpenPort(tvx::HostInt14Driver& driver, const Line& line) {
    setenv("TVX_COM1", line.Target.c_str(), 1);
    tvx::InstalledInt14Driver = &driver;
    return tvx::SerialPort::Open(0, 4096, 4096);
}

// The far end writes; the port reads one character at a time, as the engines do.
void Receive(const char* name, Line line) {
    tvx::HostInt14Driver driver;
    tvx::SerialPort* port = OpenPort(driver, line);
    if (port == nullptr) {
        std::printf("%s: cannot open the line\n", name);
        return;
    }
    std::thread writer([&] {
        std::vector<char> data(Chunk, 'x');
        for (std::size_t sent = 0; sent < TotalBytes;) {
            ssize_t n = write(line.Far, data.data(), data.size());
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    });
    auto start = Clock::now();
    std::size_t got = 0;
    std::uint64_t sum = 0;
    while (got < TotalBytes) {
        if (!port->CharWaiting()) {
            port->WaitForLine(55);
            continue;
        }
        std::uint8_t c;
        port->ReadChar(c);
        sum += c;
        ++got;
    }
    auto elapsed = Clock::now() - start;
    writer.join();
    Report(name, got, elapsed, driver.Statistics(0));
    if (sum != TotalBytes * 'x')
        std::printf("  (data damaged)\n");
    delete port;
    driver.Release(0);
}

// The port writes 1024-byte blocks while there is room; the far end reads.
void Send(const char* name, Line line) {
    tvx::HostInt14Driver driver;
    tvx::SerialPort* port = OpenPort(driver, line);
    if (port == nullptr) {
        std::printf("%s: cannot open the line\n", name);
        return;
    }
    std::thread reader([&] {
        std::vector<char> data(Chunk);
        for (std::size_t got = 0; got < TotalBytes;) {
            ssize_t n = read(line.Far, data.data(), data.size());
            if (n <= 0)
                return;
            got += static_cast<std::size_t>(n);
        }
    });
    std::vector<std::uint8_t> block(1024, 'y');
    auto start = Clock::now();
    for (std::size_t sent = 0; sent < TotalBytes;) {
        if (port->OutputFree() < block.size()) {
            port->WaitForLine(55);
            continue;
        }
        std::uint16_t count = 0;
        port->WriteBlock(block.data(), static_cast<std::uint16_t>(block.size()), count);
        sent += count;
    }
    while (port->OutputCount() > 0)
        port->WaitForLine(55);
    reader.join();
    auto elapsed = Clock::now() - start;
    Report(name, TotalBytes, elapsed, driver.Statistics(0));
    delete port;
    driver.Release(0);
}

// The floor: the far end writes, our end is drained with plain 64 KiB reads.
void PlainReads(const char* name, Line line) {
    int near = line.Near;
    if (near < 0) {
        near = open(line.Target.c_str(), O_RDWR | O_NOCTTY);
        termios raw{};
        tcgetattr(near, &raw);
        cfmakeraw(&raw);
        tcsetattr(near, TCSANOW, &raw);
    }
    std::thread writer([&] {
        std::vector<char> data(Chunk, 'x');
        for (std::size_t sent = 0; sent < TotalBytes;) {
            ssize_t n = write(line.Far, data.data(), data.size());
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    });
    std::vector<char> data(Chunk);
    tvx::HostLineStatistics statistics;
    auto start = Clock::now();
    for (std::size_t got = 0; got < TotalBytes;) {
        ssize_t n = read(near, data.data(), data.size());
        if (n <= 0)
            break;
        ++statistics.Reads;
        got += static_cast<std::size_t>(n);
    }
    auto elapsed = Clock::now() - start;
    writer.join();
    Report(name, TotalBytes, elapsed, statistics);
    if (near != line.Near)
        close(near);
}

} // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    tvx::PortRegistryStart();
    tvx::DeviceLayerStart();
    std::printf("%zu MiB each way\n", TotalBytes >> 20);
    struct Kind {
        const char* Name;
        Line (*Make)();
    };
    for (Kind kind : {Kind{"socket pair", SocketLine}, Kind{"pseudo-terminal", PtyLine}}) {
        std::string receive = std::string(kind.Name) + ": SerialPort receive";
        std::string send = std::string(kind.Name) + ": SerialPort send";
        std::string plain = std::string(kind.Name) + ": plain read() floor";
        Line line = kind.Make();
        Receive(receive.c_str(), line);
        CloseLine(line);
        line = kind.Make();
        Send(send.c_str(), line);
        CloseLine(line);
        line = kind.Make();
        PlainReads(plain.c_str(), line);
        CloseLine(line);
    }
    return 0;
}
