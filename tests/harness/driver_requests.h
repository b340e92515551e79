// INT 14h requests by name, for tests that drive a line end without the port layer.
#pragma once

#include <cstdint>

#include "harness/bytes.h"
#include "platform/line/int14.h"

namespace tvx::test {

// One request to `driver` for port `portIndex`; returns the registers as answered.
inline Int14Registers Request(Int14Driver& driver, Int14Function function, std::uint8_t al = 0,
                              std::uint16_t bx = 0, std::uint16_t cx = 0,
                              std::uint8_t portIndex = 0) {
    Int14Registers r;
    r.SetFunction(function);
    r.AL = al;
    r.SetBX(bx);
    r.SetCX(cx);
    r.SetDX(portIndex);
    driver.Call(r);
    return r;
}
// The same by AH, for a function the driver does not know.
inline Int14Registers Request(Int14Driver& driver, std::uint8_t ah, std::uint8_t al = 0,
                              std::uint16_t bx = 0, std::uint16_t cx = 0,
                              std::uint8_t portIndex = 0) {
    return Request(driver, static_cast<Int14Function>(ah), al, bx, cx, portIndex);
}

// The same on the calling thread's installed driver: what a side's program sees.
class DriverRequests {
  public:
    explicit DriverRequests(std::uint8_t portIndex = 0) : port_(portIndex) {}

    Int14Registers Call(Int14Function function, std::uint8_t al = 0, std::uint16_t bx = 0,
                        std::uint16_t cx = 0) {
        return Request(*InstalledInt14Driver, function, al, bx, cx, port_);
    }
    bool CharWaiting() {
        return (Call(Int14Function::Status).AH & Int14LineStatus::DataReady) != 0;
    }
    bool Carrier() {
        return (Call(Int14Function::Status).AL & Int14ModemStatus::CarrierDetect) != 0;
    }
    // -1 when nothing waits.
    int ReadChar() {
        Int14Registers r = Call(Int14Function::ReadChar);
        return (r.AH & Int14LineStatus::NothingReceived) ? -1 : r.AL;
    }
    bool WriteChar(std::uint8_t byte) {
        return (Call(Int14Function::WriteChar, byte).AH & Int14LineStatus::NoRoom) == 0;
    }
    bool Write(const Bytes& bytes) {
        for (std::uint8_t byte : bytes)
            if (!WriteChar(byte))
                return false;
        return true;
    }
    std::uint16_t OutputFree() { return Call(Int14Function::OutputFree).AX(); }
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
