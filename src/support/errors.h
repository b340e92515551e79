// Error codes: the one code every layer leaves in LastError, and the text for any code.
#pragma once

#include <cstdint>
#include <string>

namespace tvx {

using ErrorCode = std::uint16_t;

// Codes of 10000 and above are the soft form of the code 10000 lower.
inline constexpr ErrorCode SoftErrorOffset = 10000;

// Program-wide values are thread_local: a test that runs a sender and a receiver
// in one process gives each side its own thread, so each has its own copy,
// exactly as two programs would.
extern thread_local constinit ErrorCode LastError;

// The message for any 16-bit code; never fails.
std::string ErrorText(ErrorCode code);

} // namespace tvx
