// The default option word of new ports, which the command line may change.
#pragma once

#include <cstdint>

namespace tvx {

inline constexpr std::uint16_t InitialPortOptions = 0x0077;

// Both port constructors start from this word.
extern thread_local constinit std::uint16_t DefaultPortOptions;

} // namespace tvx
