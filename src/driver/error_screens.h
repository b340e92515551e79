// The usage screen, the command-line error screen and the port-open messages.
#pragma once

#include <cstdint>
#include <string>

namespace tvx {

// The keyword whose value was refused, for "Range Error - ".
extern thread_local std::string RangeErrorName;

// Shows the error screen for `code` and ends the program with exit code 0.
[[noreturn]] void ReportCommandLineError(std::uint8_t code);

// Shows the usage screen and returns once the user pressed Enter.
void ShowUsage();

// Writes the message for LastError after a port failed to open, if it has one.
void ReportPortOpenFailure();

} // namespace tvx
