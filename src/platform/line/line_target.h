// Where a COM port's line goes: the TVX_COM<n> setting, read into its parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tvx {

// The highest COM number the program can be asked for.
inline constexpr int HighestComNumber = 36;

struct LineTarget {
    enum class Kind { Device, Stdio, Descriptors, Tcp };
    Kind TargetKind = Kind::Device;
    std::string Path;         // Device: the device or pty path
    int ReadDescriptor = -1;  // Stdio (0) and Descriptors
    int WriteDescriptor = -1; // Stdio (1) and Descriptors
    std::string Host;         // Tcp
    std::string Port;         // Tcp: a port number or service name
    bool Local = false;       // ",local": carrier is always present
    bool Telnet = false;      // ",telnet": telnet framing on the line
};

// Reads a TVX_COM<n> value: a path, "stdio", "fd:N", "fd:R,W" or
// "tcp:HOST:PORT", then options ",local" and ",telnet". Nothing when the
// value is malformed; `why` then says what is wrong.
std::optional<LineTarget> ParseLineTarget(std::string_view value, std::string& why);

// The target of COM `comNumber` (1 to 36) from the environment: TVX_COM<n>,
// or /dev/ttyS<n-1> when that is unset.
std::optional<LineTarget> LineTargetOfCom(int comNumber, std::string& why);

} // namespace tvx
