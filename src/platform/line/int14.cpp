// The serial board's driver interface.
#include "platform/line/int14.h"

namespace tvx {

// Supplies what a driver gets when it overrides only the pure virtual calls: block writes and
// discards become one Call per byte, and waiting for output becomes WaitForLine. The driver
// pointer is separate in each thread and starts out null.
thread_local constinit Int14Driver* InstalledInt14Driver = nullptr;

std::uint16_t Int14Driver::WriteBlock(std::uint8_t portIndex, const std::uint8_t* data,
                                      std::uint16_t length) {
    std::uint16_t taken = 0;
    while (taken < length) {
        // A fresh block for each byte, because the answer to the last request has overwritten AH.
        Int14Registers registers;
        registers.SetFunction(Int14Function::WriteChar);
        registers.AL = data[taken];
        registers.SetDX(portIndex);
        Call(registers);
        if (registers.AH == Int14Refused || (registers.AH & Int14LineStatus::NoRoom) != 0)
            break;
        // Counts accepted bytes only: if the fourth of five finds no room, 3 is returned and
        // data[3] is the one to send again.
        ++taken;
    }
    return taken;
}

void Int14Driver::WaitForOutput(std::uint8_t portIndex, std::uint32_t milliseconds) {
    WaitForLine(portIndex, milliseconds);
}

std::uint16_t Int14Driver::PeekBlock(std::uint8_t /*portIndex*/, std::uint8_t* /*data*/,
                                     std::uint16_t /*length*/) {
    return 0;
}

void Int14Driver::Discard(std::uint8_t portIndex, std::uint16_t count) {
    for (std::uint16_t i = 0; i < count; ++i) {
        Int14Registers registers;
        registers.SetFunction(Int14Function::ReadChar);
        registers.SetDX(portIndex);
        Call(registers);
    }
}

} // namespace tvx
