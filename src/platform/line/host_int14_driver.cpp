// The host's INT 14h driver: each request served on the rings of its port's line.
#include "platform/line/host_int14_driver.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "platform/exit_chain.h"
#include "platform/line/line_descriptors.h"
#include "support/memory.h"

namespace tvx {

namespace {

// Every driver alive, so that the exit chain (which may run from a signal
// handler, and so takes no lock) reaches every line. The chain belongs to the
// process, as the drivers' lines do.
constexpr int MostDrivers = 64;
// Turns register requests into work on the HostLine of the port they name: Open creates and starts
// the line, and Call sends other functions to Serve if the line is open, or to Refuse if not. The
// block calls reach the line without registers. A started line belongs to its lines_ slot until
// Release deletes it. Drivers enter themselves in this table so that one exit procedure can shut
// their lines; a line shut that way stays in its slot, closed, until it is released or the port is
// opened again.
std::atomic<HostInt14Driver*> LiveDrivers[MostDrivers];

// The COM number the user gave for a port index. The program counts COM
// numbers in 8 bits and passes the number less one, so COM 0 arrives as
// index 255; a wider index has no number to wrap from.
int ComNumberOf(std::uint16_t portIndex) {
    // Index 0 gives COM 1, 255 wraps to COM 0, and 256 gives COM 257.
    return portIndex <= 0xFF ? static_cast<std::uint8_t>(portIndex + 1) : portIndex + 1;
}

} // namespace

// One link serves all drivers. It joins the chain when Open has started a line, not when a driver
// is constructed.
ExitLink HostInt14Driver::ExitOfDrivers{HostInt14Driver::OnExit};

HostInt14Driver::HostInt14Driver(int diagnosticDescriptor) : diagnostic_(diagnosticDescriptor) {
    for (int place = 0; place < MostDrivers; ++place) {
        // Set to null on each round, because a failed exchange overwrites it with the driver found
        // in that place. With all places taken, registration_ stays -1 and the exit chain does not
        // reach this driver; its destructor still releases its lines.
        HostInt14Driver* empty = nullptr;
        if (LiveDrivers[place].compare_exchange_strong(empty, this)) {
            registration_ = place;
            break;
        }
    }
}

HostInt14Driver::~HostInt14Driver() {
    // The driver leaves the table before its lines are deleted, so that an exit procedure starting
    // later does not find it half gone.
    if (registration_ >= 0)
        LiveDrivers[registration_].store(nullptr);
    for (std::uint8_t port = 0; port < PortCount; ++port)
        Release(port);
}

void HostInt14Driver::OnExit() {
    ExitOfDrivers.Unlink();
    for (std::atomic<HostInt14Driver*>& place : LiveDrivers)
        if (HostInt14Driver* driver = place.load())
            driver->ShutdownAll();
}

void HostInt14Driver::ShutdownAll() {
    // Lines are shut but not deleted, since freeing memory is not allowed in a signal handler. The
    // closed objects keep their statistics, and Release frees them later.
    for (HostLine* line : lines_)
        if (line != nullptr)
            line->Shutdown();
}

void HostInt14Driver::Release(std::uint8_t portIndex) {
    if (portIndex >= PortCount || lines_[portIndex] == nullptr)
        return;
    HostLine* line = lines_[portIndex];
    // Shutdown comes first so that the statistics include the output it drains, and they are
    // copied before the line is deleted. On a line the exit chain has already shut, it returns at
    // once.
    line->Shutdown();
    released_[portIndex] = line->Statistics();
    delete line;
    lines_[portIndex] = nullptr;
}

bool HostInt14Driver::Serving(std::uint8_t portIndex) const {
    return portIndex < PortCount && lines_[portIndex] != nullptr && lines_[portIndex]->IsOpen();
}

HostLineStatistics HostInt14Driver::Statistics(std::uint8_t portIndex) const {
    if (portIndex >= PortCount)
        return {};
    if (lines_[portIndex] != nullptr)
        return lines_[portIndex]->Statistics();
    return released_[portIndex];
}

HostLine* HostInt14Driver::LineOf(const Int14Registers& registers) const {
    // DH and DL read one by one, not as the pair DX: the caller has just
    // stored them as bytes, and a 16-bit load of two fresh byte stores stalls
    // on every request.
    if (registers.DH != 0 || registers.DL >= PortCount)
        return nullptr;
    HostLine* line = lines_[registers.DL];
    return line != nullptr && line->IsOpen() ? line : nullptr;
}

void HostInt14Driver::Call(Int14Registers& registers) {
    // Open is taken out first: its port usually has no line yet, and LineOf would have it refused.
    if (registers.Function() == Int14Function::Open) {
        Open(registers);
        return;
    }
    HostLine* line = LineOf(registers);
    if (line == nullptr) {
        Refuse(registers);
        return;
    }
    line->Service();
    Serve(*line, registers);
}

void HostInt14Driver::WaitForLine(std::uint8_t portIndex, std::uint32_t milliseconds) {
    if (!Serving(portIndex)) {
        // Nothing to wait for, but a waiting caller must not spin.
        poll(nullptr, 0, static_cast<int>(milliseconds));
        return;
    }
    lines_[portIndex]->Wait(milliseconds);
}

// Kept apart from WaitForLine because HostLine::Wait returns at once while received bytes are
// unread, which would make a caller waiting for room spin.
void HostInt14Driver::WaitForOutput(std::uint8_t portIndex, std::uint32_t milliseconds) {
    if (!Serving(portIndex)) {
        poll(nullptr, 0, static_cast<int>(milliseconds));
        return;
    }
    lines_[portIndex]->WaitForOutput(milliseconds);
}

std::uint16_t HostInt14Driver::WriteBlock(std::uint8_t portIndex, const std::uint8_t* data,
                                          std::uint16_t length) {
    if (!Serving(portIndex))
        return 0;
    HostLine& line = *lines_[portIndex];
    line.Service();
    // The result may be less than `length` when the ring fills, and the caller keeps the rest. On
    // a lost link the whole length counts as taken. It never exceeds `length`, so the cast loses
    // nothing.
    return static_cast<std::uint16_t>(line.PutBlock(data, length));
}

std::uint16_t HostInt14Driver::PeekBlock(std::uint8_t portIndex, std::uint8_t* data,
                                         std::uint16_t length) {
    if (!Serving(portIndex))
        return 0;
    HostLine& line = *lines_[portIndex];
    line.Service();
    // The bytes are copied but stay in the ring, so taking them is a separate step, Discard.
    return static_cast<std::uint16_t>(line.PeekBlock(data, length));
}

void HostInt14Driver::Discard(std::uint8_t portIndex, std::uint16_t count) {
    if (Serving(portIndex))
        lines_[portIndex]->Discard(count);
}

// Failures take two forms. A port or target that cannot be opened is reported and leaves the
// registers as they came; a lack of memory is not reported, but answers with CX 0 and AH refused.
void HostInt14Driver::Open(Int14Registers& registers) {
    std::uint16_t portIndex = registers.DX();
    int comNumber = ComNumberOf(portIndex);
    if (portIndex >= PortCount) {
        Report(comNumber, nullptr, "no such port (COM1 to COM36)");
        return; // CX stays Int14OpenProbe: not served
    }
    // Emptying the slot makes the next test true, so the target is looked up and opened afresh.
    if (lines_[portIndex] != nullptr && !lines_[portIndex]->IsOpen())
        Release(static_cast<std::uint8_t>(portIndex)); // shut down by the exit chain
    if (lines_[portIndex] == nullptr) {
        std::string why;
        std::optional<LineTarget> target = LineTargetOfCom(comNumber, why);
        if (!target) {
            Report(comNumber, nullptr, why);
            return;
        }
        HostLine* line = NewChecked<HostLine>();
        // Allocate can fail with some rings already made; deleting the line frees them, and
        // deleting null does nothing.
        if (line == nullptr || !line->Allocate(target->Telnet)) {
            delete line;
            registers.SetCX(0);
            registers.AH = Int14Refused;
            return;
        }
        LineDescriptors descriptors;
        std::string name = DescribeLineTarget(*target);
        if (!OpenLineDescriptors(*target, descriptors, why)) {
            delete line;
            Report(comNumber, name.c_str(), why);
            return;
        }
        if (!line->Start(*target, descriptors, why)) {
            // A line that failed to start is not open, so its destructor's Shutdown returns early
            // and closes nothing. The descriptors must be closed here; after a successful Start,
            // Shutdown does it.
            CloseLineDescriptors(descriptors);
            delete line;
            Report(comNumber, name.c_str(), why);
            return;
        }
        // The slot is filled only after Start succeeds, so a failed attempt leaves it null and the
        // next 06h tries again.
        lines_[portIndex] = line;
        released_[portIndex] = {};
        ExitOfDrivers.Link();
    }
    // Also reached when the port was open already: a repeated 06h succeeds and leaves the line and
    // its settings alone.
    registers.SetCX(0);
    registers.AH = 0;
}

void HostInt14Driver::Report(int comNumber, const char* target, const std::string& why) {
    // Built whole and sent in one write, to keep the report together. Index 255 gives "tvx: COM0:
    // no such port (COM1 to COM36)"; without a target the parentheses are left out.
    std::string text = "tvx: COM" + std::to_string(comNumber);
    if (target != nullptr)
        text += std::string(" (") + target + ")";
    text += ": " + why + "\n";
    if (diagnostic_ >= 0 && write(diagnostic_, text.data(), text.size()) < 0) {
        // Nowhere else to say it.
    }
}

// A port that is not open: each request's own refusal.
void HostInt14Driver::Refuse(Int14Registers& registers) {
    // The refusal goes where each function's caller looks for it. Functions answering with a
    // status get it in AH, while InputCount uses all of AX for its count and so refuses in DH.
    // Status and ModemLines answer zero, which shows neither carrier nor room.
    switch (registers.Function()) {
    case Int14Function::WriteChar:
    case Int14Function::ReadChar:
    case Int14Function::SetLine:
    case Int14Function::LookAhead:
    case Int14Function::GetLine:
    case Int14Function::PurgeInput:
    case Int14Function::PurgeOutput:
    case Int14Function::FlowControl:
        registers.AH = Int14Refused;
        break;
    case Int14Function::Status:
    case Int14Function::ModemLines:
        registers.AH = 0;
        registers.AL = 0;
        break;
    case Int14Function::InputCount:
        registers.SetAX(0);
        registers.DH = Int14Refused;
        break;
    case Int14Function::OutputFree:
        registers.SetAX(0);
        break;
    case Int14Function::BufferSize:
        registers.DH = Int14Refused;
        break;
    case Int14Function::Open: // served by Open before a line is looked for
    case Int14Function::Break:
    case Int14Function::Command17:
    case Int14Function::FlowMarks:
    case Int14Function::Command20:
        break; // no result
    }
}

void HostInt14Driver::Serve(HostLine& line, Int14Registers& registers) {
    switch (registers.Function()) {
    case Int14Function::WriteChar: {
        // Put does not wait: a full ring returns false and the byte is not queued. The status is
        // read afterwards, so TransmitRoom tells whether another byte fits.
        bool put = line.Put(registers.AL);
        registers.AH =
            static_cast<std::uint8_t>(line.LineStatus() | (put ? 0 : Int14LineStatus::NoRoom));
        registers.AL = line.ModemStatus();
        break;
    }
    case Int14Function::ReadChar: {
        std::uint8_t byte = 0;
        if (line.Take(byte)) {
            registers.AL = byte;
            registers.AH = line.LineStatus();
        } else {
            // AL is left as it came, so the caller must test NothingReceived before using it.
            registers.AH =
                static_cast<std::uint8_t>(line.LineStatus() | Int14LineStatus::NothingReceived);
        }
        break;
    }
    case Int14Function::Status:
        // LineStatus looks only at the ring. Without this read, bytes still waiting in the kernel
        // would not show as DataReady.
        line.Refill();
        registers.AH = line.LineStatus();
        registers.AL = line.ModemStatus();
        break;
    case Int14Function::SetLine: {
        LineFormat format{registers.BH, registers.BL, registers.CH, registers.CL};
        // Without a terminal the format is only remembered for GetLine, and a zero speed code
        // keeps the former speed.
        if (!line.SetLine(format)) {
            registers.AH = Int14Refused;
            break;
        }
        registers.AH = line.LineStatus();
        registers.AL = line.ModemStatus();
        break;
    }
    case Int14Function::ModemLines:
        // AL is tested before the modem status overwrites it, and the lines are set before they
        // are read, so BL returns the new state. ModemLines queries the device afresh, and
        // ModemStatus then reuses those bits.
        if (registers.AL == 1)
            line.SetModemLines(registers.BL);
        registers.BL = line.ModemLines();
        registers.AH = line.LineStatus();
        registers.AL = line.ModemStatus();
        break;
    case Int14Function::Break:
        // Can hold the caller for about a second, as earlier output is given that long to leave
        // before the break.
        line.SendBreak();
        break;
    case Int14Function::LookAhead: {
        std::uint8_t byte = 0;
        // The byte stays in the ring for a later read. An empty ring is refused in AH, unlike
        // ReadChar, which adds a status bit.
        if (!line.Peek(byte)) {
            registers.AH = Int14Refused;
            break;
        }
        registers.AL = byte;
        registers.AH = line.LineStatus();
        break;
    }
    case Int14Function::InputCount:
        registers.SetAX(line.InputCount());
        break;
    case Int14Function::GetLine: {
        LineFormat format;
        if (!line.GetLine(format)) {
            registers.AH = Int14Refused;
            break;
        }
        registers.BH = format.Parity;
        registers.BL = format.StopBits;
        registers.CH = format.DataBits;
        registers.CL = format.SpeedCode;
        registers.AH = line.LineStatus();
        break;
    }
    case Int14Function::PurgeInput:
        line.PurgeInput();
        registers.AH = line.LineStatus();
        break;
    case Int14Function::PurgeOutput:
        line.PurgeOutput();
        registers.AH = line.LineStatus();
        break;
    case Int14Function::OutputFree:
        registers.SetAX(line.OutputFree());
        break;
    case Int14Function::BufferSize:
        // AL 0 asks for the transmit size and 1 for the receive size. The size fills BX, so
        // success or refusal goes in DH.
        if (registers.AL > 1) {
            registers.DH = Int14Refused;
            break;
        }
        registers.SetBX(registers.AL == 0 ? line.TransmitSize() : line.ReceiveSize());
        registers.DH = 0;
        break;
    case Int14Function::FlowControl:
        // CL goes before CH, as SetFlowControl declares them. All four are bytes, so a swap would
        // compile unnoticed.
        registers.AH = line.SetFlowControl(registers.BH, registers.BL, registers.CL, registers.CH)
                           ? line.LineStatus()
                           : Int14Refused;
        break;
    // These leave the registers untouched, just as Refuse does, so their caller cannot tell an
    // open port from a closed one.
    case Int14Function::Open: // served by Open before a line is looked for
    case Int14Function::Command17:
    case Int14Function::FlowMarks: // the kernel keeps its own marks
    case Int14Function::Command20:
        break; // nothing to do
    }
}

} // namespace tvx
