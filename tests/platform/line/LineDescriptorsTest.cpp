// A line's descriptors on their own: each kind opened or refused, taken over and given back.
#include "platform/line/line_descriptors.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "platform/line/host_driver_fixtures.h"

namespace tvx {
namespace {

using testing::SocketPair;

// The check is an EXPECT because ASSERT needs a function returning void. After a failed parse, the
// test goes on with an empty target and the reason is already reported.
LineTarget Parsed(const std::string& text) {
    std::string why;
    std::optional<LineTarget> target = ParseLineTarget(text, why);
    EXPECT_TRUE(target.has_value()) << text << ": " << why;
    return target.value_or(LineTarget{});
}

// A loopback TCP port that nothing listens on: bound, then closed.
std::string ClosedLoopbackPort() {
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which lets the system choose a free one;
    // getsockname then tells which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    // The port is stored in network byte order and must be converted before it is written as a
    // number.
    return std::to_string(ntohs(address.sin_port));
}

TEST(LineDescriptors, ATargetThatCannotBeOpenedSaysWhy) {
    int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int writeOnly = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Duplicating and closing gives a number that was valid a moment ago and is now free. It stays
    // a bad descriptor only while nothing else is left open in its place.
    int closed = dup(readOnly);
    close(closed);
    ASSERT_GE(readOnly, 0);
    ASSERT_GE(writeOnly, 0);
    struct Row {
        std::string name;
        std::string target;
        std::string why;
    };
    // All these targets parse; the refusal has to come from opening them. With a single number the
    // descriptor serves both ways, so the read-only one passes for reading and is refused for
    // writing.
    const Row rows[] = {
        {.name = "a device that is not there",
         .target = "/dev/tvx-no-such-device",
         .why = "No such file or directory"},
        {.name = "a descriptor that is not open",
         .target = "fd:" + std::to_string(closed),
         .why = "descriptor " + std::to_string(closed) + ": Bad file descriptor"},
        {.name = "one descriptor both ways, open for reading only",
         .target = "fd:" + std::to_string(readOnly),
         .why = "descriptor " + std::to_string(readOnly) + " is not open for writing"},
        {.name = "a read descriptor open for writing only",
         .target = "fd:" + std::to_string(writeOnly),
         .why = "descriptor " + std::to_string(writeOnly) + " is not open for reading"},
        {.name = "a TCP port nothing listens on",
         .target = "tcp:127.0.0.1:" + ClosedLoopbackPort(),
         .why = "Connection refused"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The fields start with stale values, so finding -1 and not owned afterwards shows that a
        // failed open resets them.
        LineDescriptors descriptors{.Read = 99, .Write = 99, .Owned = true};
        std::string why;
        EXPECT_FALSE(OpenLineDescriptors(Parsed(row.target), descriptors, why));
        EXPECT_EQ(why, row.why);
        EXPECT_EQ(descriptors.Read, -1);
        EXPECT_FALSE(descriptors.Owned);
    }
    close(readOnly);
    close(writeOnly);
}

TEST(LineDescriptors, ADeviceIsOpenedNonBlockingAndClosedButInheritedOnesAreKept) {
    testing::PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    LineDescriptors device;
    std::string why;
    ASSERT_TRUE(OpenLineDescriptors(Parsed(pty.slavePath), device, why)) << why;
    EXPECT_TRUE(device.Owned);
    EXPECT_EQ(device.Read, device.Write);
    EXPECT_NE(fcntl(device.Read, F_GETFL) & O_NONBLOCK, 0);
    // Closing sets the field to -1, so the number is copied first to ask the system about it.
    const int opened = device.Read;
    CloseLineDescriptors(device);
    EXPECT_EQ(fcntl(opened, F_GETFL), -1);
    EXPECT_EQ(device.Read, -1);

    SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    LineDescriptors inherited;
    ASSERT_TRUE(OpenLineDescriptors(Parsed(pair.Target()), inherited, why)) << why;
    EXPECT_FALSE(inherited.Owned);
    EXPECT_EQ(inherited.Read, pair.ours);
    // One number in the target serves both directions, so both fields hold the caller's
    // descriptor.
    EXPECT_EQ(inherited.Write, pair.ours);
    CloseLineDescriptors(inherited);
    EXPECT_NE(fcntl(pair.ours, F_GETFL), -1) << "the caller's descriptor stays open";
}

// Of the control characters only VMIN and VTIME are compared, the two that govern reads in raw
// mode. The separate speed fields are not compared.
bool SameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

TEST(LineDescriptors, APtysSettingsAreRawForTheLineAndGivenBackAfter) {
    for (bool opened : {false, true}) {
        SCOPED_TRACE(opened ? "opened by the line" : "the caller's");
        test::PtyPair pty;
        ASSERT_TRUE(pty.Ok());
        termios before{};
        ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
        // HUPCL is switched on beforehand, so that the two cases can differ: it must be cleared
        // for a device the line opened and left alone on the caller's.
        before.c_cflag |= HUPCL;
        ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);
        // The settings are read again because tcsetattr reports success even if only some of the
        // changes were made. What the terminal really holds is the baseline.
        ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
        const int flagsBefore = fcntl(pty.slave, F_GETFL);

        SavedDescriptor saved;
        std::string why;
        ASSERT_TRUE(TakeOverDescriptor(pty.slave, opened, saved, why)) << why;
        EXPECT_TRUE(saved.Terminal);
        termios during{};
        ASSERT_EQ(tcgetattr(pty.slave, &during), 0);
        EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_NE(during.c_cflag & CLOCAL, 0u) << "carrier is the line's to watch";
        // CSIZE is a field of several bits, so it is masked and compared with CS8 as a whole;
        // testing for a nonzero result would accept other sizes.
        EXPECT_EQ(during.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ((during.c_cflag & HUPCL) != 0, !opened);
        EXPECT_NE(fcntl(pty.slave, F_GETFL) & O_NONBLOCK, 0);

        GiveBackDescriptor(saved);
        termios after{};
        ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
        EXPECT_EQ(fcntl(pty.slave, F_GETFL), flagsBefore);
        // Everything must return to the earlier state, except that HUPCL stays off if the line
        // opened the device.
        termios expected = before;
        if (opened)
            expected.c_cflag &= ~static_cast<tcflag_t>(HUPCL); // the close leaves DTR up
        EXPECT_TRUE(SameSettings(after, expected));
    }
}

TEST(LineDescriptors, ASocketIsTakenOverWithoutTerminalSettings) {
    SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    const int flagsBefore = fcntl(pair.ours, F_GETFL);
    SavedDescriptor saved;
    std::string why;
    ASSERT_TRUE(TakeOverDescriptor(pair.ours, false, saved, why)) << why;
    EXPECT_FALSE(saved.Terminal);
    EXPECT_NE(fcntl(pair.ours, F_GETFL) & O_NONBLOCK, 0);
    GiveBackDescriptor(saved);
    EXPECT_EQ(fcntl(pair.ours, F_GETFL), flagsBefore);

    GiveBackDescriptor(SavedDescriptor{}); // an empty record: nothing
    // The number is duplicated and closed to get one that is certainly not open.
    int closed = dup(pair.peer);
    close(closed);
    EXPECT_FALSE(TakeOverDescriptor(closed, false, saved, why));
    EXPECT_EQ(why, "Bad file descriptor");
    // The record was filled by the first takeover, so -1 shows that a failed one does not leave an
    // old descriptor to be given back.
    EXPECT_EQ(saved.Descriptor, -1);
}

TEST(LineDescriptors, ATargetIsDescribedAsTheUserWroteItWithoutOptions) {
    struct Row {
        const char* target;
        const char* described;
    };
    // A comma does not always begin an option: in "fd:3,4" it separates two descriptors and must
    // stay, while ",local" and ",telnet" are cut off. The brackets around an IPv6 address stay as
    // well. Nothing is opened, so the devices and hosts need not exist.
    const Row rows[] = {
        {"/dev/ttyUSB0,local", "/dev/ttyUSB0"},
        {"stdio,telnet", "stdio"},
        {"fd:3", "fd:3"},
        {"fd:3,4", "fd:3,4"},
        {"tcp:bbs.example:23,telnet", "tcp:bbs.example:23"},
        {"tcp:[::1]:2323", "tcp:[::1]:2323"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        EXPECT_EQ(DescribeLineTarget(Parsed(row.target)), row.described);
    }
}

} // namespace
} // namespace tvx
