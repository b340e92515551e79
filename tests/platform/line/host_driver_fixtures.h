// Real lines for the host driver's tests: ptys, socket pairs, TVX_COM<n> settings, requests.
#pragma once

#include "harness/pty_pair.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/line/host_int14_driver.h"

namespace tvx::testing {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t DataReady = Int14LineStatus::DataReady;
constexpr std::uint8_t TransmitterEmpty = Int14LineStatus::TransmitterEmpty;
constexpr std::uint8_t Carrier = Int14ModemStatus::CarrierDetect;
constexpr std::uint8_t NoRoom = Int14LineStatus::NoRoom;
constexpr std::uint8_t NothingReceived = Int14LineStatus::NothingReceived;
constexpr std::uint16_t OpenProbe = Int14OpenProbe;
// A bound on waits that should end at once, so a broken driver fails a
// test instead of hanging it. Never a measure of anything.
constexpr int GuardRounds = 2000;
constexpr int GuardMilliseconds = 20000;

// A pseudo-terminal pair. The driver opens the slave by its path; the test
// keeps the master, the other end of the "cable".
// The driver opens the slave by its path.
struct PtyPair : test::PtyPair {
    PtyPair() : test::PtyPair(false) {}
};

// A connected socket pair: `ours` goes to the driver as fd:N, `peer` plays
// the other side.
struct SocketPair {
    SocketPair() {
        int both[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, both) == 0) {
            ours = both[0];
            peer = both[1];
        }
    }
    ~SocketPair() {
        ClosePeer();
        if (ours >= 0)
            close(ours);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    bool Ok() const { return ours >= 0 && peer >= 0; }
    void ClosePeer() {
        if (peer >= 0)
            close(peer);
        peer = -1;
    }
    std::string Target(const char* options = "") const {
        return "fd:" + std::to_string(ours) + options;
    }

    int ours = -1;
    int peer = -1;
};

// TVX_COM<n> set for the test's life, then as it was.
class ComSetting {
  public:
    ComSetting(int comNumber, const std::string& value)
        : name_("TVX_COM" + std::to_string(comNumber)) {
        if (const char* old = std::getenv(name_.c_str()))
            previous_ = old;
        setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ComSetting() {
        if (previous_)
            setenv(name_.c_str(), previous_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ComSetting(const ComSetting&) = delete;
    ComSetting& operator=(const ComSetting&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

inline Int14Registers Request(Int14Function function, std::uint8_t port) {
    Int14Registers registers;
    registers.SetFunction(function);
    registers.SetDX(port);
    return registers;
}

inline Int14Registers Call(Int14Driver& driver, Int14Function function, std::uint8_t port) {
    Int14Registers registers = Request(function, port);
    driver.Call(registers);
    return registers;
}

inline Int14Registers OpenRequest(Int14Driver& driver, std::uint8_t port) {
    Int14Registers registers = Request(Int14Function::Open, port);
    registers.AL = 1;
    registers.SetCX(OpenProbe);
    driver.Call(registers);
    return registers;
}

inline bool Opened(Int14Driver& driver, std::uint8_t port) {
    Int14Registers registers = OpenRequest(driver, port);
    return registers.CX() != OpenProbe && registers.AH != Int14Refused;
}

inline bool Put(Int14Driver& driver, std::uint8_t port, std::uint8_t byte) {
    Int14Registers registers = Request(Int14Function::WriteChar, port);
    registers.AL = byte;
    driver.Call(registers);
    return (registers.AH & NoRoom) == 0;
}

inline bool HasCarrier(Int14Driver& driver, std::uint8_t port) {
    return (Call(driver, Int14Function::Status, port).AL & Carrier) != 0;
}

inline std::uint16_t OutputFree(Int14Driver& driver, std::uint8_t port) {
    return Call(driver, Int14Function::OutputFree, port).AX();
}

inline std::uint16_t TransmitSize(Int14Driver& driver, std::uint8_t port) {
    Int14Registers registers = Request(Int14Function::BufferSize, port);
    registers.AL = 0;
    driver.Call(registers);
    return registers.BX();
}

// Takes everything waiting through ReadChar.
inline void TakeWaiting(Int14Driver& driver, std::uint8_t port, Bytes& into) {
    for (;;) {
        Int14Registers registers = Call(driver, Int14Function::ReadChar, port);
        if ((registers.AH & NothingReceived) != 0)
            return;
        into.push_back(registers.AL);
    }
}

// Receives `count` bytes the way a protocol engine does: status, then
// characters while data is ready, waiting for the line when none is.
inline Bytes Receive(Int14Driver& driver, std::uint8_t port, std::size_t count) {
    Bytes received;
    received.reserve(count);
    for (int idle = 0; received.size() < count && idle < GuardRounds;) {
        if ((Call(driver, Int14Function::Status, port).AH & DataReady) == 0) {
            driver.WaitForLine(port, 55);
            ++idle;
            continue;
        }
        idle = 0;
        while (received.size() < count) {
            Int14Registers registers = Call(driver, Int14Function::ReadChar, port);
            if ((registers.AH & NothingReceived) != 0)
                break;
            received.push_back(registers.AL);
        }
    }
    return received;
}

// Sends through WriteChar, waiting for the line when the ring is full, then waits
// until the ring is empty.
inline bool Send(Int14Driver& driver, std::uint8_t port, const Bytes& bytes) {
    std::size_t sent = 0;
    for (int idle = 0; sent < bytes.size() && idle < GuardRounds;) {
        if (Put(driver, port, bytes[sent])) {
            ++sent;
            idle = 0;
        } else {
            driver.WaitForLine(port, 55);
            ++idle;
        }
    }
    std::uint16_t size = TransmitSize(driver, port);
    for (int round = 0; OutputFree(driver, port) != size && round < GuardRounds; ++round)
        driver.WaitForLine(port, 55);
    return sent == bytes.size() && OutputFree(driver, port) == size;
}

inline void WriteAll(int descriptor, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t count = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        ASSERT_GT(count, 0) << "write: " << errno;
        done += static_cast<std::size_t>(count);
    }
}

// Reads `count` bytes from a blocking descriptor (fewer if it ends or stays
// silent past the guard).
inline Bytes ReadExactly(int descriptor, std::size_t count) {
    Bytes bytes(count);
    std::size_t done = 0;
    while (done < count) {
        pollfd look{descriptor, POLLIN, 0};
        if (poll(&look, 1, GuardMilliseconds) <= 0)
            break;
        ssize_t got = read(descriptor, bytes.data() + done, count - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

// What a descriptor holds right now.
inline Bytes ReadWaiting(int descriptor) {
    Bytes bytes;
    for (;;) {
        pollfd look{descriptor, POLLIN, 0};
        if (poll(&look, 1, 0) <= 0 || (look.revents & POLLIN) == 0)
            return bytes;
        std::uint8_t buffer[4096];
        ssize_t got = read(descriptor, buffer, sizeof buffer);
        if (got <= 0)
            return bytes;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
}

inline Bytes Pattern(std::size_t count) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9) + (i >> 17));
    return bytes;
}

// Writes `bytes` to `descriptor` from another thread, as the far end does.
class FarWriter {
  public:
    FarWriter(int descriptor, Bytes bytes)
        : bytes_(std::move(bytes)), thread_([this, descriptor] { WriteAll(descriptor, bytes_); }) {}
    ~FarWriter() { thread_.join(); }

  private:
    Bytes bytes_;
    std::thread thread_;
};

// Reads `count` bytes from `descriptor` on another thread.
class FarReader {
  public:
    FarReader(int descriptor, std::size_t count)
        : thread_([this, descriptor, count] { bytes_ = ReadExactly(descriptor, count); }) {}
    Bytes Take() {
        thread_.join();
        return std::move(bytes_);
    }

  private:
    Bytes bytes_;
    std::thread thread_;
};

inline int OpenDescriptorCount() {
    int count = 0;
    if (DIR* directory = opendir("/proc/self/fd")) {
        while (readdir(directory) != nullptr)
            ++count;
        closedir(directory);
    }
    return count;
}

inline std::uint64_t ReceiveCalls(const HostLineStatistics& statistics) {
    return statistics.Reads + statistics.Polls + statistics.StatusQueries;
}

} // namespace tvx::testing
