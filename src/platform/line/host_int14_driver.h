// The host's INT 14h driver: COM ports served on the lines TVX_COM<n> names.
#pragma once

#include <cstdint>

#include "platform/exit_chain.h"
#include "platform/line/host_line.h"
#include "platform/line/int14.h"
#include "platform/line/line_target.h"

namespace tvx {

// Serves port index n (COM n+1) on the line TVX_COM<n+1> names (unset:
// /dev/ttyS<n>), opened at function 06h. A target that cannot be opened is
// not served: 06h leaves CX at 0x00FF and the driver writes one line to its
// diagnostic descriptor naming the port, the target and the reason, e.g.
// "tvx: COM2 (/dev/ttyUSB9): No such file or directory".
//
// An opened port stays open, whatever the program's port objects do, until
// Release or the driver's end; the exit chain shuts every line of every
// driver down too (pending output written out within a bounded wait, unless
// the chain runs on a signal; terminal settings and descriptor flags given
// back, the descriptors the driver opened closed, a device without HUPCL so
// that DTR stays as it is; standard and inherited ones are never closed).
//
// Requests cost no system call per character: they work on the rings, which
// the line fills and empties in large reads and writes (see HostLine).
class HostInt14Driver final : public Int14Driver {
  public:
    static constexpr std::uint8_t PortCount = HighestComNumber;

    explicit HostInt14Driver(int diagnosticDescriptor = 2);
    ~HostInt14Driver() override;
    HostInt14Driver(const HostInt14Driver&) = delete;
    HostInt14Driver& operator=(const HostInt14Driver&) = delete;

    void Call(Int14Registers& registers) override;
    void WaitForLine(std::uint8_t portIndex, std::uint32_t milliseconds) override;
    void WaitForOutput(std::uint8_t portIndex, std::uint32_t milliseconds) override;
    std::uint16_t WriteBlock(std::uint8_t portIndex, const std::uint8_t* data,
                             std::uint16_t length) override;
    std::uint16_t PeekBlock(std::uint8_t portIndex, std::uint8_t* data,
                            std::uint16_t length) override;
    void Discard(std::uint8_t portIndex, std::uint16_t count) override;

    // Shuts the port's line down and forgets it; the next 06h opens its
    // target afresh (TVX_COM<n> read again). Nothing for a port not open.
    void Release(std::uint8_t portIndex);
    bool Serving(std::uint8_t portIndex) const;
    // All zero for a port never opened.
    HostLineStatistics Statistics(std::uint8_t portIndex) const;
    // Where the one-line reports of unopenable targets go.
    void SetDiagnosticDescriptor(int descriptor) { diagnostic_ = descriptor; }

  private:
    // The line the request is for, if it is open.
    HostLine* LineOf(const Int14Registers& registers) const;
    void Open(Int14Registers& registers);
    void Refuse(Int14Registers& registers);
    void Serve(HostLine& line, Int14Registers& registers);
    void Report(int comNumber, const char* target, const std::string& why);
    void ShutdownAll();
    static void OnExit();
    // The chain's link to the procedure that ends every live driver's lines.
    static ExitLink ExitOfDrivers;

    HostLine* lines_[PortCount] = {};
    HostLineStatistics released_[PortCount] = {};
    int diagnostic_;
    int registration_ = -1; // this driver's place among the live drivers
};

} // namespace tvx
