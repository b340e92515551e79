// Test helpers for the port: a driver that records every request and the fixture around it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/line/int14.h"
#include "port/device_layer.h"
#include "port/port_options.h"
#include "port/port_registry.h"
#include "port/serial_port.h"
#include "support/errors.h"
#include "support/memory.h"
#include "support/tick_source.h"

namespace tvx::test {

// Records the registers of every request as they went in and as they came
// back, and answers like one simple, served port with a receive queue and
// transmit room. A test replaces the answer to any function through
// Answers[AH]; the replacement sees the registers as sent.
class RecordingDriver final : public Int14Driver {
  public:
    struct Exchange {
        Int14Registers Sent;
        Int14Registers Returned;
    };
    struct Received {
        std::uint8_t Char;
        // Line-status error bits delivered with the character (0x02, 0x04, 0x08).
        std::uint8_t Flags;
    };
    using Answer = std::function<void(Int14Registers&)>;

    std::vector<Exchange> Exchanges;
    std::map<std::uint8_t, Answer> Answers;
    std::vector<std::pair<std::uint8_t, std::uint32_t>> Waits;
    // Runs at every WaitForLine, after it has been recorded.
    std::function<void(std::uint8_t, std::uint32_t)> OnWait;

    // The simple port.
    bool Serves = true;
    std::deque<Received> Incoming;
    std::vector<std::uint8_t> Sent;
    std::uint16_t TransmitSize = 4096;
    std::uint16_t ReceiveSize = 4096;
    std::uint16_t TransmitFree = 4096;
    std::uint8_t ModemStatusByte = 0xB0;
    std::uint8_t Lines = 0;
    std::uint8_t LineFormat[4] = {0, 0, 3, 0}; // BH, BL, CH, CL

    void Call(Int14Registers& registers) override {
        Exchange exchange{registers, {}};
        auto answer = Answers.find(registers.AH);
        if (answer != Answers.end())
            answer->second(registers);
        else
            SimplePort(registers);
        exchange.Returned = registers;
        Exchanges.push_back(exchange);
    }

    void WaitForLine(std::uint8_t portIndex, std::uint32_t milliseconds) override {
        Waits.emplace_back(portIndex, milliseconds);
        if (OnWait)
            OnWait(portIndex, milliseconds);
    }

    void Feed(std::string_view text, std::uint8_t flags = 0) {
        for (char c : text)
            Incoming.push_back({static_cast<std::uint8_t>(c), flags});
    }

    // AH of every request, in order.
    std::vector<std::uint8_t> Functions() const {
        std::vector<std::uint8_t> functions;
        for (const Exchange& exchange : Exchanges)
            functions.push_back(exchange.Sent.AH);
        return functions;
    }
    const Int14Registers& LastSent() const { return Exchanges.back().Sent; }
    void Forget() {
        Exchanges.clear();
        Waits.clear();
    }

  private:
    // Transmitter holding and shift registers empty.
    static constexpr std::uint8_t Idle =
        Int14LineStatus::TransmitRoom | Int14LineStatus::TransmitterEmpty;

    void SimplePort(Int14Registers& r) {
        switch (r.Function()) {
        case Int14Function::WriteChar:
            if (TransmitFree == 0) {
                r.AH = Int14LineStatus::NoRoom | Idle;
                break;
            }
            Sent.push_back(r.AL);
            --TransmitFree;
            Status(r);
            break;
        case Int14Function::ReadChar:
            if (Incoming.empty()) {
                r.AH = Int14LineStatus::NothingReceived;
                break;
            }
            r.AL = Incoming.front().Char;
            r.AH = Idle | Incoming.front().Flags;
            Incoming.pop_front();
            break;
        case Int14Function::Status:
            Status(r);
            break;
        case Int14Function::SetLine:
            LineFormat[0] = r.BH;
            LineFormat[1] = r.BL;
            LineFormat[2] = r.CH;
            LineFormat[3] = r.CL;
            Status(r);
            break;
        case Int14Function::ModemLines:
            if (r.AL == 1)
                Lines = r.BL;
            else
                r.BL = Lines;
            Status(r);
            break;
        case Int14Function::Open:
            if (Serves) {
                r.SetCX(0x1954);
                r.AH = 0;
            }
            break;
        case Int14Function::LookAhead:
            if (Incoming.empty()) {
                r.AH = Int14Refused;
                break;
            }
            r.AL = Incoming.front().Char;
            r.AH = Idle | Incoming.front().Flags;
            break;
        case Int14Function::InputCount:
            r.SetAX(static_cast<std::uint16_t>(Incoming.size()));
            break;
        case Int14Function::GetLine:
            r.BH = LineFormat[0];
            r.BL = LineFormat[1];
            r.CH = LineFormat[2];
            r.CL = LineFormat[3];
            r.AH = 0;
            break;
        case Int14Function::PurgeInput:
            Incoming.clear();
            r.AH = 0;
            break;
        case Int14Function::PurgeOutput:
            TransmitFree = TransmitSize;
            r.AH = 0;
            break;
        case Int14Function::OutputFree:
            r.SetAX(TransmitFree);
            break;
        case Int14Function::BufferSize:
            r.SetBX(r.AL == 0 ? TransmitSize : ReceiveSize);
            r.DH = 0;
            break;
        case Int14Function::FlowControl:
            r.AH = 0;
            break;
        case Int14Function::Break:
        case Int14Function::Command17:
        case Int14Function::FlowMarks:
        case Int14Function::Command20:
            break; // no result
        }
    }

    void Status(Int14Registers& r) {
        r.AH =
            static_cast<std::uint8_t>(Idle | (Incoming.empty() ? 0 : Int14LineStatus::DataReady));
        r.AL = ModemStatusByte;
    }
};

// What the recording error handler saw.
struct HandlerCall {
    SerialPort* Port;
    ErrorCode Code;
    ErrorCode LastErrorSeen;
};

inline thread_local std::vector<HandlerCall> HandlerCalls;

inline void RecordingHandler(SerialPort& port, ErrorCode& code) {
    HandlerCalls.push_back({&port, code, LastError});
}

inline thread_local bool AbortAnswer = false;
inline thread_local int AbortChecks = 0;

inline bool ScriptedAbort() {
    ++AbortChecks;
    return AbortAnswer;
}

// Each test starts from a started registry and device layer, no open port,
// the recording driver installed, the default options, no memory failure and
// a virtual clock; whatever a test leaves open is closed afterwards.
class PortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previousSource_ = InstallTickSource(&clock_);
        previousDriver_ = InstalledInt14Driver;
        InstalledInt14Driver = &driver_;
        PortRegistryStart();
        DeviceLayerStart();
        DefaultPortOptions = InitialPortOptions;
        FailMemoryRequest(0);
        HandlerCalls.clear();
        AbortAnswer = false;
        AbortChecks = 0;
        LastError = 0;
    }

    void TearDown() override {
        for (PortState*& slot : OpenPorts)
            if (slot != nullptr)
                slot->CloseRoutine(slot);
        FailMemoryRequest(0);
        DefaultPortOptions = InitialPortOptions;
        InstalledInt14Driver = previousDriver_;
        InstallTickSource(previousSource_);
    }

    // A port state opened directly through the device layer, requests forgotten.
    PortState* OpenState(std::uint8_t portIndex = 0) {
        PortState* state = nullptr;
        DeviceOpen(state, portIndex, 4096, 4096);
        driver_.Forget();
        return state;
    }

    static int OpenSlotCount() {
        int count = 0;
        for (PortState* slot : OpenPorts)
            count += slot != nullptr;
        return count;
    }

    RecordingDriver driver_;
    VirtualClock clock_{1000};

  private:
    TickSource* previousSource_ = nullptr;
    Int14Driver* previousDriver_ = nullptr;
};

} // namespace tvx::test
