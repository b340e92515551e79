// The descriptors behind a COM port's line: opened or inherited, taken over, given back.
#pragma once

#include <string>
#include <termios.h>

#include "platform/line/line_target.h"

namespace tvx {

struct LineDescriptors {
    int Read = -1;
    int Write = -1;
    // Opened here, so closed when the line is done; the standard and
    // inherited descriptors belong to the caller and are never closed.
    bool Owned = false;
};

// How long a TCP connection may take to come up, per address.
inline constexpr int ConnectMilliseconds = 10000;

// Opens what `target` names: a device path read-write, without becoming
// the controlling terminal, non-blocking; "stdio" is 0 and 1; "fd:" ones
// are checked to be open the right way; "tcp:" connects, with TCP_NODELAY
// and keep-alive. False with the reason in `why` (the system's text for
// the failure, e.g. "No such file or directory", "Connection refused").
bool OpenLineDescriptors(const LineTarget& target, LineDescriptors& descriptors, std::string& why);
void CloseLineDescriptors(LineDescriptors& descriptors);

// A descriptor as a line found it.
struct SavedDescriptor {
    int Descriptor = -1;
    int Flags = -1;
    bool Terminal = false;
    termios Settings{};
};

// Makes a descriptor fit to be a line: non-blocking, and a terminal in raw
// mode, 8 bits, ignoring the modem's carrier line (the line watches carrier
// itself). A terminal `opened` by the line itself is closed by it, and that
// close must leave DTR up, or a modem hangs up on the caller after the
// transfer: HUPCL is cleared in the settings it runs with and in those it
// gets back. A descriptor the caller keeps gets its own settings back
// unchanged. On failure it is left as it was and `why` says what failed.
bool TakeOverDescriptor(int descriptor, bool opened, SavedDescriptor& saved, std::string& why);
// Gives back the flags and terminal settings; nothing for an empty record.
// Safe in a signal handler: fcntl and tcsetattr only.
void GiveBackDescriptor(const SavedDescriptor& saved);

// The target as the user wrote it, without options: "/dev/ttyUSB0",
// "stdio", "fd:3,4", "tcp:bbs.example:23".
std::string DescribeLineTarget(const LineTarget& target);

} // namespace tvx
