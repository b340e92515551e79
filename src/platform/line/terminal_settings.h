// A terminal line's format, flow control and modem lines, through termios and ioctls.
#pragma once

#include <cstdint>
#include <termios.h>

namespace tvx {

// The line format as the registers carry it: parity 0 none, 1 odd, 2 even;
// stop bits - 1; data bits - 5; a speed code (2 = 300 ... 9 = 38400,
// 10 = 57600, 12 = 115200; 0 keeps the speed).
struct LineFormat {
    std::uint8_t Parity = 0;
    std::uint8_t StopBits = 0;
    std::uint8_t DataBits = 3;
    std::uint8_t SpeedCode = 0;
};

bool LineFormatValid(const LineFormat& format);
// False for a code that names no speed (0 included).
bool SpeedOfCode(std::uint8_t code, speed_t& speed);
// 0 for a speed that has no code.
std::uint8_t CodeOfSpeed(speed_t speed);

// Each is a tcgetattr and a tcsetattr (or just the tcgetattr); false when
// the terminal refuses. A terminal that takes the speed and stop bits but
// keeps its own character size and parity (a pseudo-terminal) takes the
// format.
bool SetTerminalFormat(int terminal, const LineFormat& format);
bool GetTerminalFormat(int terminal, LineFormat& format);
// BX 0: all off. BH 0: handshake on the lines in BL (RTS 0x02 and CTS 0x10
// are what a host port has; DTR and DSR handshaking it has not). BH 3:
// XON/XOFF on. BH 2: the XON and XOFF characters in CL and CH. Others are
// refused.
bool FlowControlValid(std::uint8_t bh);
bool SetTerminalFlowControl(int terminal, std::uint8_t bh, std::uint8_t bl, std::uint8_t cl,
                            std::uint8_t ch);
// Bit 0 DTR, bit 1 RTS: raised or lowered as asked (two ioctls).
void SetTerminalModemLines(int terminal, std::uint8_t lines);

} // namespace tvx
