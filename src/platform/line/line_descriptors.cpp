// A line's descriptors: a device or TCP connection opened, descriptors taken over and given back.
#include "platform/line/line_descriptors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tvx {

namespace {

// Turns a line target into a read and a write descriptor, and makes each fit for a non-blocking
// line while recording how it was found. Opening comes first and sets Owned, which later decides
// whether closing touches the descriptors at all. Take-over then works on one descriptor at a
// time, and its record must be given back before the close, while the number still names the same
// file. A failing step puts its reason in `why` and undoes what it had already done.
std::string SystemText(int error) {
    return std::strerror(error);
}

// A descriptor handed over must be open, for reading or writing as it is used.
bool CheckInherited(int descriptor, bool forReading, std::string& why) {
    int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0) {
        why = "descriptor " + std::to_string(descriptor) + ": " + SystemText(errno);
        return false;
    }
    // The access mode is a small number, not a set of bits: O_RDONLY is 0 on Linux and cannot be
    // tested with a mask. Comparing against the one wrong mode lets O_RDWR pass for both
    // directions.
    int mode = flags & O_ACCMODE;
    if (forReading ? mode == O_WRONLY : mode == O_RDONLY) {
        why = "descriptor " + std::to_string(descriptor) + " is not open for " +
              (forReading ? "reading" : "writing");
        return false;
    }
    return true;
}

// The outcome of a non-blocking connect: 0, or the error.
int FinishConnect(int socketDescriptor) {
    pollfd look{socketDescriptor, POLLOUT, 0};
    int ready;
    do
        ready = poll(&look, 1, ConnectMilliseconds);
    while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return ETIMEDOUT;
    if (ready < 0)
        return errno;
    // Becoming writable only means the attempt has ended, well or badly; SO_ERROR tells which,
    // with 0 for a connection that is up.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socketDescriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

// Tries one address and gives a connected socket the caller must close, or -1 with the cause in
// `error` and the socket already closed. EINPROGRESS is the normal answer of a non-blocking
// connect, so only then is the outcome waited for.
int ConnectTo(const addrinfo& address, int& error) {
    int socketDescriptor = socket(
        address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
    if (socketDescriptor < 0) {
        error = errno;
        return -1;
    }
    error = 0;
    if (connect(socketDescriptor, address.ai_addr, address.ai_addrlen) != 0)
        error = errno == EINPROGRESS ? FinishConnect(socketDescriptor) : errno;
    if (error != 0) {
        close(socketDescriptor);
        return -1;
    }
    int on = 1;
    setsockopt(socketDescriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(socketDescriptor, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    return socketDescriptor;
}

bool OpenTcp(const LineTarget& target, LineDescriptors& descriptors, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    int looked = getaddrinfo(target.Host.c_str(), target.Port.c_str(), &hints, &addresses);
    if (looked != 0) {
        why = looked == EAI_SYSTEM ? SystemText(errno) : gai_strerror(looked);
        return false;
    }
    // Reported if the list holds no address to try; otherwise each failed attempt replaces it, so
    // `why` tells of the last address tried.
    int error = EADDRNOTAVAIL;
    int connected = -1;
    for (const addrinfo* address = addresses; address != nullptr && connected < 0;
         address = address->ai_next)
        connected = ConnectTo(*address, error);
    freeaddrinfo(addresses);
    if (connected < 0) {
        why = SystemText(error);
        return false;
    }
    descriptors = {connected, connected, true};
    return true;
}

} // namespace

bool OpenLineDescriptors(const LineTarget& target, LineDescriptors& descriptors, std::string& why) {
    descriptors = {};
    switch (target.TargetKind) {
    case LineTarget::Kind::Device: {
        int device = open(target.Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (device < 0) {
            why = SystemText(errno);
            return false;
        }
        descriptors = {device, device, true};
        return true;
    }
    case LineTarget::Kind::Stdio:
    case LineTarget::Kind::Descriptors:
        if (!CheckInherited(target.ReadDescriptor, true, why) ||
            !CheckInherited(target.WriteDescriptor, false, why))
            return false;
        descriptors = {target.ReadDescriptor, target.WriteDescriptor, false};
        return true;
    case LineTarget::Kind::Tcp:
        return OpenTcp(target, descriptors, why);
    }
    why = "unknown kind of line";
    return false;
}

void CloseLineDescriptors(LineDescriptors& descriptors) {
    if (descriptors.Owned) {
        if (descriptors.Read >= 0)
            close(descriptors.Read);
        // A device or TCP line has the same number in both fields. Closing it twice could hit an
        // unrelated file that another thread has just opened under that number.
        if (descriptors.Write >= 0 && descriptors.Write != descriptors.Read)
            close(descriptors.Write);
    }
    descriptors = {};
}

bool TakeOverDescriptor(int descriptor, bool opened, SavedDescriptor& saved, std::string& why) {
    saved = {};
    int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0) {
        why = SystemText(errno);
        return false;
    }
    // Filled in only once the flags are changed, so an earlier failure leaves an empty record, for
    // which GiveBackDescriptor does nothing.
    saved.Descriptor = descriptor;
    saved.Flags = flags;
    if (!isatty(descriptor))
        return true;
    if (tcgetattr(descriptor, &saved.Settings) != 0) {
        // The text is taken before giving back, whose own system calls may overwrite errno.
        why = SystemText(errno);
        GiveBackDescriptor(saved);
        saved = {};
        return false;
    }
    // Set only after the settings have been read; until then giving back restores the flags alone
    // and cannot apply blank settings to the terminal.
    saved.Terminal = true;
    termios raw = saved.Settings;
    cfmakeraw(&raw);
    // Carrier is watched through the modem status, not by the kernel: a
    // carrier drop must not hang the descriptor up for good, nor send the
    // program SIGHUP when the line is its controlling terminal.
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (opened)
        raw.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    if (tcsetattr(descriptor, TCSANOW, &raw) != 0) {
        why = SystemText(errno);
        GiveBackDescriptor(saved);
        saved = {};
        return false;
    }
    // Done after the switch to raw mode has succeeded, so that the failure path above still
    // restores the settings exactly as found.
    if (opened)
        saved.Settings.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    return true;
}

void GiveBackDescriptor(const SavedDescriptor& saved) {
    if (saved.Descriptor < 0)
        return;
    if (saved.Terminal)
        tcsetattr(saved.Descriptor, TCSANOW, &saved.Settings);
    // Status flags belong to the open file description, which other processes may share, such as
    // the shell that passed on its terminal. O_NONBLOCK left behind would make their reads fail
    // with EAGAIN.
    fcntl(saved.Descriptor, F_SETFL, saved.Flags);
}

std::string DescribeLineTarget(const LineTarget& target) {
    switch (target.TargetKind) {
    case LineTarget::Kind::Device:
        return target.Path;
    case LineTarget::Kind::Stdio:
        return "stdio";
    case LineTarget::Kind::Descriptors:
        if (target.ReadDescriptor == target.WriteDescriptor)
            return "fd:" + std::to_string(target.ReadDescriptor);
        return "fd:" + std::to_string(target.ReadDescriptor) + "," +
               std::to_string(target.WriteDescriptor);
    case LineTarget::Kind::Tcp:
        // A colon in the host means an IPv6 address, and the brackets keep it apart from the port:
        // host ::1 and port 23 give "tcp:[::1]:23".
        if (target.Host.find(':') != std::string::npos)
            return "tcp:[" + target.Host + "]:" + target.Port;
        return "tcp:" + target.Host + ":" + target.Port;
    }
    return "?";
}

} // namespace tvx
