// A terminal line's format, flow control and modem lines through termios and ioctls.
#include "platform/line/terminal_settings.h"

#include <sys/ioctl.h>

#include "platform/line/int14.h"

namespace tvx {

namespace {

// Applies and reads serial settings on a terminal descriptor, translating between small register
// codes and the termios flags. The termios setters fetch the current settings, change the bits
// they deal with and write the result back, so unrelated settings survive. Speeds are looked up by
// search in either direction; character sizes are indexed directly, which SetTerminalFormat does
// after LineFormatValid has bounded the index. Modem lines bypass termios and go through ioctls.
struct SpeedRow {
    std::uint8_t Code;
    speed_t Speed;
};
// The codes have a gap, 11, so rows are searched rather than indexed.
constexpr SpeedRow SpeedCodes[] = {
    {2, B300},  {3, B600},   {4, B1200},  {5, B2400},   {6, B4800},
    {7, B9600}, {8, B19200}, {9, B38400}, {10, B57600}, {12, B115200},
};

// Indexed by data bits minus five: 3 gives CS8.
constexpr tcflag_t CharacterSizes[] = {CS5, CS6, CS7, CS8};

} // namespace

bool SpeedOfCode(std::uint8_t code, speed_t& speed) {
    for (const SpeedRow& row : SpeedCodes)
        if (row.Code == code) {
            speed = row.Speed;
            return true;
        }
    return false;
}

std::uint8_t CodeOfSpeed(speed_t speed) {
    for (const SpeedRow& row : SpeedCodes)
        if (row.Speed == speed)
            return row.Code;
    return 0;
}

// Speed code 0 is allowed separately because SpeedOfCode finds no row for it; `speed` here is a
// throwaway output.
bool LineFormatValid(const LineFormat& format) {
    speed_t speed = B0;
    return format.Parity <= 2 && format.StopBits <= 1 && format.DataBits <= 3 &&
           (format.SpeedCode == 0 || SpeedOfCode(format.SpeedCode, speed));
}

bool SetTerminalFormat(int terminal, const LineFormat& format) {
    speed_t speed = B0;
    termios settings{};
    if (!LineFormatValid(format) || tcgetattr(terminal, &settings) != 0)
        return false;
    // The size is a multi-bit field, so it is cleared first: setting CS7 over an old CS8 could
    // otherwise leave CS8.
    settings.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
    settings.c_cflag |= CharacterSizes[format.DataBits];
    if (format.Parity != 0)
        settings.c_cflag |= PARENB | (format.Parity == 1 ? PARODD : 0);
    if (format.StopBits == 1)
        settings.c_cflag |= CSTOPB;
    // After validation this is false just for code 0. `speed` is then still B0, which must not be
    // applied, since B0 as an output speed hangs up the line.
    bool newSpeed = SpeedOfCode(format.SpeedCode, speed);
    if (newSpeed && (cfsetispeed(&settings, speed) != 0 || cfsetospeed(&settings, speed) != 0))
        return false;
    if (tcsetattr(terminal, TCSANOW, &settings) == 0)
        return true;
    // The C library reports a terminal that changed the character size or
    // parity on its own as a failure, though the rest took. A pseudo-terminal
    // always does (it is 8 bits without parity, whatever it is told): the
    // format is taken when the speed and stop bits are; 0Ch tells the truth.
    termios now{};
    if (tcgetattr(terminal, &now) != 0)
        return false;
    return (!newSpeed || cfgetospeed(&now) == speed) &&
           ((now.c_cflag & CSTOPB) != 0) == (format.StopBits == 1);
}

bool GetTerminalFormat(int terminal, LineFormat& format) {
    termios settings{};
    if (tcgetattr(terminal, &settings) != 0)
        return false;
    // PARENB decides first: a PARODD bit without it still reads as no parity.
    format.Parity = (settings.c_cflag & PARENB) == 0 ? 0 : (settings.c_cflag & PARODD) != 0 ? 1 : 2;
    format.StopBits = (settings.c_cflag & CSTOPB) != 0 ? 1 : 0;
    format.DataBits = 3;
    for (std::uint8_t bits = 0; bits < 4; ++bits)
        if ((settings.c_cflag & CSIZE) == CharacterSizes[bits])
            format.DataBits = bits;
    format.SpeedCode = CodeOfSpeed(cfgetospeed(&settings));
    return true;
}

bool FlowControlValid(std::uint8_t bh) {
    return bh == 0 || bh == 2 || bh == 3;
}

bool SetTerminalFlowControl(int terminal, std::uint8_t bh, std::uint8_t bl, std::uint8_t cl,
                            std::uint8_t ch) {
    termios settings{};
    if (!FlowControlValid(bh) || tcgetattr(terminal, &settings) != 0)
        return false;
    // BL 0 switches off both kinds of flow control, whereas a nonzero BL can add the RTS/CTS
    // handshake and removes nothing.
    if (bh == 0 && bl == 0) {
        settings.c_cflag &= ~CRTSCTS;
        settings.c_iflag &= ~(IXON | IXOFF | IXANY);
    } else if (bh == 0) {
        if ((bl & (Int14ModemLines::Rts | Int14ModemLines::Cts)) != 0)
            settings.c_cflag |= CRTSCTS;
    } else if (bh == 3) {
        settings.c_iflag |= IXON | IXOFF;
    } else {
        // Just BH 2 is left here. It replaces the two characters without turning XON/XOFF on.
        settings.c_cc[VSTART] = cl;
        settings.c_cc[VSTOP] = ch;
    }
    return tcsetattr(terminal, TCSANOW, &settings) == 0;
}

void SetTerminalModemLines(int terminal, std::uint8_t lines) {
    // Each line lands in exactly one mask: `lines` 1 raises DTR and lowers RTS. Setting and
    // clearing by mask leaves the other modem bits as they are.
    int raise = 0, lower = 0;
    ((lines & Int14ModemLines::Dtr) != 0 ? raise : lower) |= TIOCM_DTR;
    ((lines & Int14ModemLines::Rts) != 0 ? raise : lower) |= TIOCM_RTS;
    ioctl(terminal, TIOCMBIS, &raise);
    ioctl(terminal, TIOCMBIC, &lower);
}

} // namespace tvx
