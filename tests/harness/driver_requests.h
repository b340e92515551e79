// INT 14h requests by name, for tests that drive a line end without the port layer.
#pragma once

#include <cstdint>

#include "harness/bytes.h"
#include "platform/line/int14.h"

namespace tvx::test {

// One request to `driver` for port `portIndex`; returns the registers as answered.
inline Int14Registers Request(Int14Driver& driver, std::uint8_t function, std::uint8_t al = 0,
                              std::uint16_t bx = 0, std::uint16_t cx = 0,
                              std::uint8_t portIndex = 0) {
    Int14Registers r;
    r.AH = function;
    r.AL = al;
    r.SetBX(bx);
    r.SetCX(cx);
    r.SetDX(portIndex);
    driver.Call(r);
    return r;
}

// The same on the calling thread's installed driver: what a side's program sees.
class DriverRequests {
  public:
    explicit DriverRequests(std::uint8_t portIndex = 0) : port_(portIndex) {}

    Int14Registers Call(std::uint8_t function, std::uint8_t al = 0, std::uint16_t bx = 0,
                        std::uint16_t cx = 0) {
        return Request(*InstalledInt14Driver, function, al, bx, cx, port_);
    }
    bool CharWaiting() { return (Call(0x03).AH & 0x01) != 0; }
    bool Carrier() { return (Call(0x03).AL & 0x80) != 0; }
    // -1 when nothing waits.
    int ReadChar() {
        Int14Registers r = Call(0x02);
        return (r.AH & 0x80) ? -1 : r.AL;
    }
    bool WriteChar(std::uint8_t byte) { return (Call(0x01, byte).AH & 0x80) == 0; }
    bool Write(const Bytes& bytes) {
        for (std::uint8_t byte : bytes)
            if (!WriteChar(byte))
                return false;
        return true;
    }
    std::uint16_t OutputFree() { return Call(0x12).AX(); }
    void WaitForLine(std::uint32_t milliseconds = 55) {
        InstalledInt14Driver->WaitForLine(port_, milliseconds);
    }
    // Reads `count` bytes, waiting for the line between them.
    Bytes ReadExactly(std::size_t count) {
        Bytes got;
        while (got.size() < count) {
            int byte = ReadChar();
            if (byte >= 0)
                got.push_back(static_cast<std::uint8_t>(byte));
            else
                WaitForLine();
        }
        return got;
    }

  private:
    std::uint8_t port_;
};

} // namespace tvx::test
