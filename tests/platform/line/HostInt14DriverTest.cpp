// The host INT 14h driver request by request: opening, refusals, line settings, restore.
#include "platform/line/host_int14_driver.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "platform/exit_chain.h"
#include "platform/line/host_driver_fixtures.h"
#include "support/memory.h"

namespace tvx {
namespace {

using namespace tvx::testing;

// The diagnostic descriptor as a pipe the test reads.
struct Diagnostics {
    Diagnostics() {
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            ends[0] = ends[1] = -1;
    }
    ~Diagnostics() {
        for (int end : ends)
            if (end >= 0)
                close(end);
    }
    std::string Text() {
        Bytes bytes = ReadWaiting(ends[0]);
        return std::string(bytes.begin(), bytes.end());
    }
    int ends[2];
};

termios SettingsOf(int master) {
    termios settings{};
    EXPECT_EQ(tcgetattr(master, &settings), 0);
    return settings;
}

bool SameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetospeed(&a) == cfgetospeed(&b);
}

TEST(HostInt14Driver, OpensAPtyAndReportsItsRings) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    ComSetting com(1, pty.slavePath);
    HostInt14Driver driver;
    Int14Registers open = OpenRequest(driver, 0);
    EXPECT_NE(open.CX(), OpenProbe);
    EXPECT_EQ(open.AH, 0);
    EXPECT_TRUE(driver.Serving(0));
    for (std::uint8_t which : {0, 1}) {
        Int14Registers size = Request(Int14Function::BufferSize, 0);
        size.AL = which;
        driver.Call(size);
        EXPECT_EQ(size.DH, 0);
        EXPECT_GE(size.BX(), 32768);
    }
    Int14Registers status = Call(driver, Int14Function::Status, 0);
    EXPECT_EQ(status.AH & DataReady, 0);
    EXPECT_NE(status.AH & TransmitterEmpty, 0);
    EXPECT_NE(status.AL & Carrier, 0); // a pty has no modem lines: carrier while open
    EXPECT_EQ(Call(driver, Int14Function::OutputFree, 0).AX(), TransmitSize(driver, 0));
}

TEST(HostInt14Driver, ASecondOpenKeepsTheLineAndReleaseLetsItOpenAfresh) {
    SocketPair first, second;
    ASSERT_TRUE(first.Ok() && second.Ok());
    HostInt14Driver driver;
    {
        ComSetting com(4, first.Target());
        ASSERT_TRUE(Opened(driver, 3));
    }
    ComSetting com(4, second.Target());
    ASSERT_TRUE(Opened(driver, 3)); // still the first line
    ASSERT_TRUE(Put(driver, 3, 'a'));
    driver.WaitForLine(3, 0);
    EXPECT_EQ(ReadExactly(first.peer, 1), Bytes{'a'});

    driver.Release(3);
    EXPECT_FALSE(driver.Serving(3));
    EXPECT_EQ(Call(driver, Int14Function::WriteChar, 3).AH, Int14Refused);
    ASSERT_TRUE(Opened(driver, 3)); // TVX_COM4 read again
    ASSERT_TRUE(Put(driver, 3, 'b'));
    driver.WaitForLine(3, 0);
    EXPECT_EQ(ReadExactly(second.peer, 1), Bytes{'b'});
}

TEST(HostInt14Driver, TargetsThatCannotBeOpenedAreNotServedAndSaySo) {
    // A number far above what the test opens: closed, and never reused.
    int closedDescriptor = 987;
    ASSERT_LT(fcntl(closedDescriptor, F_GETFD), 0);
    int writeOnly[2];
    ASSERT_EQ(pipe(writeOnly), 0);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::string refusedPort = std::to_string(ntohs(address.sin_port));
    close(listener); // nobody listens there now

    struct Row {
        std::string name;
        std::string value;
        std::string line;
    };
    const Row rows[] = {
        {.name = "missing device",
         .value = "/nonexistent/ttyUSB9",
         .line = "tvx: COM2 (/nonexistent/ttyUSB9): No such file or directory\n"},
        {.name = "malformed setting",
         .value = "/dev/ttyS0,fast",
         .line = "tvx: COM2: TVX_COM2: unknown option \"fast\"\n"},
        {.name = "closed descriptor",
         .value = "fd:" + std::to_string(closedDescriptor),
         .line = "tvx: COM2 (fd:" + std::to_string(closedDescriptor) + "): descriptor " +
                 std::to_string(closedDescriptor) + ": Bad file descriptor\n"},
        {.name = "descriptor not open for reading",
         .value = "fd:" + std::to_string(writeOnly[1]),
         .line = "tvx: COM2 (fd:" + std::to_string(writeOnly[1]) + "): descriptor " +
                 std::to_string(writeOnly[1]) + " is not open for reading\n"},
        {.name = "connection refused",
         .value = "tcp:127.0.0.1:" + refusedPort,
         .line = "tvx: COM2 (tcp:127.0.0.1:" + refusedPort + "): Connection refused\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ComSetting com(2, row.value);
        Diagnostics diagnostics;
        HostInt14Driver driver(diagnostics.ends[1]);
        int descriptors = OpenDescriptorCount();
        Int14Registers open = OpenRequest(driver, 1);
        EXPECT_EQ(open.CX(), OpenProbe);
        EXPECT_EQ(diagnostics.Text(), row.line);
        EXPECT_FALSE(driver.Serving(1));
        EXPECT_EQ(OpenDescriptorCount(), descriptors);
        EXPECT_EQ(Call(driver, Int14Function::WriteChar, 1).AH, Int14Refused);
    }
    close(writeOnly[0]);
    close(writeOnly[1]);
}

TEST(HostInt14Driver, AnUnsetSettingMeansTheMatchingTtyS) {
    unsetenv("TVX_COM36");
    Diagnostics diagnostics;
    HostInt14Driver driver(diagnostics.ends[1]);
    if (Opened(driver, 35))
        GTEST_SKIP() << "/dev/ttyS35 opens here";
    EXPECT_EQ(diagnostics.Text().rfind("tvx: COM36 (/dev/ttyS35): ", 0), 0u);
}

// The report names the COM number the user gave, the port index plus one in
// the program's 8 bits.
TEST(HostInt14Driver, APortBeyondTheLastIsNotServed) {
    struct Row {
        const char* name;
        std::uint16_t portIndex;
        const char* line;
    };
    const Row rows[] = {
        {.name = "the one after the last",
         .portIndex = 36,
         .line = "tvx: COM37: no such port (COM1 to COM36)\n"},
        {.name = "far beyond",
         .portIndex = 98,
         .line = "tvx: COM99: no such port (COM1 to COM36)\n"},
        {.name = "the highest 8-bit number",
         .portIndex = 254,
         .line = "tvx: COM255: no such port (COM1 to COM36)\n"},
        {.name = "COM 0, whose index wrapped",
         .portIndex = 255,
         .line = "tvx: COM0: no such port (COM1 to COM36)\n"},
        {.name = "an index wider than 8 bits",
         .portIndex = 256,
         .line = "tvx: COM257: no such port (COM1 to COM36)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Diagnostics diagnostics;
        HostInt14Driver driver(diagnostics.ends[1]);
        Int14Registers open = Request(Int14Function::Open, 0);
        open.SetDX(row.portIndex);
        open.AL = 1;
        open.SetCX(OpenProbe);
        driver.Call(open);
        EXPECT_EQ(open.CX(), OpenProbe);
        EXPECT_EQ(diagnostics.Text(), row.line);
    }
}

TEST(HostInt14Driver, RefusesEveryRequestOnAPortNotOpen) {
    struct Row {
        const char* name;
        Int14Function function;
        std::uint8_t ah, al, dh;
    };
    const Row rows[] = {
        {.name = "write char",
         .function = Int14Function::WriteChar,
         .ah = Int14Refused,
         .al = 0x41,
         .dh = 0},
        {.name = "read char",
         .function = Int14Function::ReadChar,
         .ah = Int14Refused,
         .al = 0x41,
         .dh = 0},
        {.name = "status", .function = Int14Function::Status, .ah = 0, .al = 0, .dh = 0},
        {.name = "set line",
         .function = Int14Function::SetLine,
         .ah = Int14Refused,
         .al = 0x41,
         .dh = 0},
        {.name = "modem lines", .function = Int14Function::ModemLines, .ah = 0, .al = 0, .dh = 0},
        {.name = "look ahead",
         .function = Int14Function::LookAhead,
         .ah = Int14Refused,
         .al = 0x41,
         .dh = 0},
        {.name = "input count",
         .function = Int14Function::InputCount,
         .ah = 0,
         .al = 0,
         .dh = Int14Refused},
        {.name = "get line",
         .function = Int14Function::GetLine,
         .ah = Int14Refused,
         .al = 0x41,
         .dh = 0},
        {.name = "purge input",
         .function = Int14Function::PurgeInput,
         .ah = Int14Refused,
         .al = 0x41,
         .dh = 0},
        {.name = "purge output",
         .function = Int14Function::PurgeOutput,
         .ah = Int14Refused,
         .al = 0x41,
         .dh = 0},
        {.name = "output free", .function = Int14Function::OutputFree, .ah = 0, .al = 0, .dh = 0},
        {.name = "buffer size",
         .function = Int14Function::BufferSize,
         .ah = static_cast<std::uint8_t>(Int14Function::BufferSize),
         .al = 0x41,
         .dh = Int14Refused},
        {.name = "flow control",
         .function = Int14Function::FlowControl,
         .ah = Int14Refused,
         .al = 0x41,
         .dh = 0},
    };
    HostInt14Driver driver;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Int14Registers registers = Request(row.function, 5);
        registers.AL = 0x41;
        driver.Call(registers);
        EXPECT_EQ(registers.AH, row.ah);
        EXPECT_EQ(registers.AL, row.al);
        EXPECT_EQ(registers.DH, row.dh);
    }
}

TEST(HostInt14Driver, PutsAPtyInRawModeAndGivesItsSettingsBackAtRelease) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    ComSetting com(1, pty.slavePath);
    termios before = SettingsOf(pty.master);
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    int descriptors = OpenDescriptorCount();
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    termios raw = SettingsOf(pty.master);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
    EXPECT_NE(raw.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(raw.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));

    driver.Release(0);
    EXPECT_TRUE(SameSettings(SettingsOf(pty.master), before));
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST(HostInt14Driver, TheExitChainShutsEveryLineDown) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    ComSetting com(1, pty.slavePath);
    termios before = SettingsOf(pty.master);
    int descriptors = OpenDescriptorCount();
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    ASSERT_TRUE(Put(driver, 0, 'z'));

    RunExitChain();
    EXPECT_EQ(ReadWaiting(pty.master), Bytes{'z'}); // pending output written out first
    EXPECT_TRUE(SameSettings(SettingsOf(pty.master), before));
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    EXPECT_FALSE(driver.Serving(0));
    EXPECT_EQ(Call(driver, Int14Function::ReadChar, 0).AH, Int14Refused);

    ASSERT_TRUE(Opened(driver, 0)); // and opens again
    RunExitChain();                 // which put the exit procedure back on the chain
    EXPECT_FALSE(driver.Serving(0));
}

TEST(HostInt14Driver, InheritedDescriptorsAreGivenBackNeverClosed) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    ComSetting com(1, line.Target());
    int flags = fcntl(line.ours, F_GETFL);
    ASSERT_EQ(flags & O_NONBLOCK, 0);
    {
        HostInt14Driver driver;
        ASSERT_TRUE(Opened(driver, 0));
        EXPECT_NE(fcntl(line.ours, F_GETFL) & O_NONBLOCK, 0);
    }
    EXPECT_EQ(fcntl(line.ours, F_GETFL), flags);
}

// A modem hangs up when DTR drops at the last close of its port. A device
// the driver opened is closed by it: HUPCL goes, for the run too (a process
// killed outright is closed by the kernel). A descriptor the caller keeps
// gets the caller's settings back unchanged. A pty has no DTR: the settings
// it is left with tell.
TEST(HostInt14Driver, ClosingTheLineLeavesDtrAsItIs) {
    enum class Closing { Release, ExitChain };
    struct Row {
        const char* name;
        bool byPath; // else handed over as fd:N
        Closing closing;
    };
    const Row rows[] = {
        {.name = "opened by its path, released", .byPath = true, .closing = Closing::Release},
        {.name = "opened by its path, at the end", .byPath = true, .closing = Closing::ExitChain},
        {.name = "handed over, released", .byPath = false, .closing = Closing::Release},
        {.name = "handed over, at the end", .byPath = false, .closing = Closing::ExitChain},
    };
    constexpr auto HangUp = static_cast<tcflag_t>(HUPCL);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::PtyPair pty(true);
        ASSERT_TRUE(pty.Ok());
        termios before = SettingsOf(pty.slave);
        before.c_cflag |= HangUp;
        ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);
        before = SettingsOf(pty.slave);
        ASSERT_EQ(before.c_cflag & HangUp, HangUp);
        ComSetting com(1, row.byPath ? pty.slavePath : "fd:" + std::to_string(pty.slave));
        HostInt14Driver driver;
        ASSERT_TRUE(Opened(driver, 0));
        EXPECT_EQ(SettingsOf(pty.slave).c_cflag & HangUp, row.byPath ? 0u : HangUp);

        if (row.closing == Closing::Release)
            driver.Release(0);
        else
            RunExitChain();
        termios expected = before;
        if (row.byPath)
            expected.c_cflag &= ~HangUp;
        termios after = SettingsOf(pty.slave);
        EXPECT_EQ(after.c_cflag & HangUp, expected.c_cflag & HangUp);
        EXPECT_TRUE(SameSettings(after, expected));
    }
}

TEST(HostInt14Driver, LineSettingsReachTheTerminalAndReadBack) {
    struct Row {
        const char* name;
        std::uint8_t parity, stopBits, dataBits, speedCode;
        speed_t speed;
    };
    const Row rows[] = {
        {.name = "300 8N1",
         .parity = 0,
         .stopBits = 0,
         .dataBits = 3,
         .speedCode = 2,
         .speed = B300},
        {.name = "600 7E1",
         .parity = 2,
         .stopBits = 0,
         .dataBits = 2,
         .speedCode = 3,
         .speed = B600},
        {.name = "1200 7O2",
         .parity = 1,
         .stopBits = 1,
         .dataBits = 2,
         .speedCode = 4,
         .speed = B1200},
        {.name = "2400 8N2",
         .parity = 0,
         .stopBits = 1,
         .dataBits = 3,
         .speedCode = 5,
         .speed = B2400},
        {.name = "4800 6N1",
         .parity = 0,
         .stopBits = 0,
         .dataBits = 1,
         .speedCode = 6,
         .speed = B4800},
        {.name = "9600 5N1",
         .parity = 0,
         .stopBits = 0,
         .dataBits = 0,
         .speedCode = 7,
         .speed = B9600},
        {.name = "19200 8E1",
         .parity = 2,
         .stopBits = 0,
         .dataBits = 3,
         .speedCode = 8,
         .speed = B19200},
        {.name = "38400 8O1",
         .parity = 1,
         .stopBits = 0,
         .dataBits = 3,
         .speedCode = 9,
         .speed = B38400},
        {.name = "57600 7E2",
         .parity = 2,
         .stopBits = 1,
         .dataBits = 2,
         .speedCode = 10,
         .speed = B57600},
        {.name = "115200 8N1",
         .parity = 0,
         .stopBits = 0,
         .dataBits = 3,
         .speedCode = 12,
         .speed = B115200},
    };
    constexpr tcflag_t Sizes[] = {CS5, CS6, CS7, CS8};
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    ComSetting com(1, pty.slavePath);
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Int14Registers set = Request(Int14Function::SetLine, 0);
        set.BH = row.parity;
        set.BL = row.stopBits;
        set.CH = row.dataBits;
        set.CL = row.speedCode;
        driver.Call(set);
        ASSERT_NE(set.AH, Int14Refused);

        termios device = SettingsOf(pty.master);
        EXPECT_EQ(cfgetospeed(&device), row.speed);
        EXPECT_EQ(cfgetispeed(&device), row.speed);
        EXPECT_EQ((device.c_cflag & CSTOPB) != 0, row.stopBits == 1);
        // A pseudo-terminal keeps 8 bits without parity whatever it is told;
        // a terminal that takes them shows them.
        bool asAsked = (device.c_cflag & CSIZE) == Sizes[row.dataBits] &&
                       (device.c_cflag & PARENB) == (row.parity != 0 ? PARENB : 0u);
        bool eightNone = (device.c_cflag & CSIZE) == CS8 && (device.c_cflag & PARENB) == 0;
        EXPECT_TRUE(asAsked || eightNone);
        std::uint8_t parity = (device.c_cflag & PARENB) == 0 ? 0
                              : (device.c_cflag & PARODD)    ? 1
                                                             : 2;
        std::uint8_t dataBits = (device.c_cflag & CSIZE) == CS8 ? 3 : row.dataBits;

        Int14Registers get = Call(driver, Int14Function::GetLine, 0);
        ASSERT_NE(get.AH, Int14Refused);
        EXPECT_EQ(get.BH, parity);
        EXPECT_EQ(get.BL, row.stopBits);
        EXPECT_EQ(get.CH, dataBits);
        EXPECT_EQ(get.CL, row.speedCode);
    }
}

TEST(HostInt14Driver, SpeedCodeZeroKeepsTheSpeedAndASpeedWithoutACodeReadsBackAsNone) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    ComSetting com(1, pty.slavePath);
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    Int14Registers set = Request(Int14Function::SetLine, 0);
    set.CH = 3;
    set.CL = 10;
    driver.Call(set);
    set = Request(Int14Function::SetLine, 0);
    set.BL = 1;
    set.CH = 3;
    set.CL = 0;
    driver.Call(set);
    ASSERT_NE(set.AH, Int14Refused);
    termios device = SettingsOf(pty.master);
    EXPECT_EQ(cfgetospeed(&device), static_cast<speed_t>(B57600));
    EXPECT_NE(device.c_cflag & CSTOPB, 0u);

    cfsetospeed(&device, B110);
    cfsetispeed(&device, B110);
    ASSERT_EQ(tcsetattr(pty.master, TCSANOW, &device), 0);
    Int14Registers get = Call(driver, Int14Function::GetLine, 0);
    ASSERT_NE(get.AH, Int14Refused);
    EXPECT_EQ(get.CL, 0);
}

TEST(HostInt14Driver, LineFormatsWithoutMeaningAreRefused) {
    struct Row {
        const char* name;
        std::uint8_t parity, stopBits, dataBits, speedCode;
    };
    const Row rows[] = {
        {.name = "parity 3", .parity = 3, .stopBits = 0, .dataBits = 3, .speedCode = 7},
        {.name = "speed code 11", .parity = 0, .stopBits = 0, .dataBits = 3, .speedCode = 11},
        {.name = "speed code 1", .parity = 0, .stopBits = 0, .dataBits = 3, .speedCode = 1},
        {.name = "9 data bits", .parity = 0, .stopBits = 0, .dataBits = 4, .speedCode = 7},
        {.name = "3 stop bits", .parity = 0, .stopBits = 2, .dataBits = 3, .speedCode = 7},
    };
    PtyPair pty;
    SocketPair socket;
    ASSERT_TRUE(pty.Ok() && socket.Ok());
    ComSetting com1(1, pty.slavePath), com2(2, socket.Target());
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    ASSERT_TRUE(Opened(driver, 1));
    for (const Row& row : rows)
        for (std::uint8_t port : {0, 1}) {
            SCOPED_TRACE(std::string(row.name) + (port == 0 ? " on a pty" : " on a socket"));
            Int14Registers set = Request(Int14Function::SetLine, port);
            set.BH = row.parity;
            set.BL = row.stopBits;
            set.CH = row.dataBits;
            set.CL = row.speedCode;
            driver.Call(set);
            EXPECT_EQ(set.AH, Int14Refused);
        }
}

TEST(HostInt14Driver, ALineThatIsNoTerminalKeepsTheFormatItIsGiven) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    ComSetting com(1, line.Target());
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    Int14Registers set = Request(Int14Function::SetLine, 0);
    set.BH = 1;
    set.BL = 1;
    set.CH = 2;
    set.CL = 12;
    driver.Call(set);
    ASSERT_NE(set.AH, Int14Refused);
    set = Request(Int14Function::SetLine, 0);
    set.CH = 3;
    set.CL = 0; // keeps 115200
    driver.Call(set);
    Int14Registers get = Call(driver, Int14Function::GetLine, 0);
    EXPECT_EQ(get.BH, 0);
    EXPECT_EQ(get.BL, 0);
    EXPECT_EQ(get.CH, 3);
    EXPECT_EQ(get.CL, 12);
}

TEST(HostInt14Driver, ModemLinesAreSetWhereTheDeviceHasThemAndRememberedElsewhere) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    ComSetting com(1, pty.slavePath);
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    using Lines = Int14ModemLines;
    for (std::uint8_t lines :
         {Lines::Dtr, Lines::Rts, std::uint8_t{0}, std::uint8_t{Lines::Dtr | Lines::Rts}}) {
        SCOPED_TRACE("lines " + std::to_string(lines));
        Int14Registers write = Request(Int14Function::ModemLines, 0);
        write.AL = 1;
        write.BL = lines;
        driver.Call(write);
        Int14Registers read = Request(Int14Function::ModemLines, 0);
        read.AL = 0;
        driver.Call(read);
        EXPECT_EQ(read.BL & (Lines::Dtr | Lines::Rts), lines);
    }
    int slave = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    int bits = 0;
    bool modemLines = ioctl(slave, TIOCMGET, &bits) == 0;
    close(slave);
    if (!modemLines)
        GTEST_SKIP() << "this pty has no modem lines: DTR and RTS are only remembered";
    EXPECT_NE(bits & TIOCM_DTR, 0);
    EXPECT_NE(bits & TIOCM_RTS, 0);
}

TEST(HostInt14Driver, FlowControlReachesTheTerminal) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    ComSetting com(1, pty.slavePath);
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    auto flow = [&](std::uint8_t bh, std::uint8_t bl, std::uint8_t cl = 0, std::uint8_t ch = 0) {
        Int14Registers registers = Request(Int14Function::FlowControl, 0);
        registers.BH = bh;
        registers.BL = bl;
        registers.CL = cl;
        registers.CH = ch;
        driver.Call(registers);
        return registers.AH != Int14Refused;
    };
    ASSERT_TRUE(flow(0, Int14ModemLines::Rts | Int14ModemLines::Cts));
    EXPECT_NE(SettingsOf(pty.master).c_cflag & CRTSCTS, 0u);
    ASSERT_TRUE(flow(3, 0));
    EXPECT_EQ(SettingsOf(pty.master).c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
    ASSERT_TRUE(flow(2, 0, 0x11, 0x13));
    termios device = SettingsOf(pty.master);
    EXPECT_EQ(device.c_cc[VSTART], 0x11);
    EXPECT_EQ(device.c_cc[VSTOP], 0x13);
    ASSERT_TRUE(flow(0, 0)); // all off
    device = SettingsOf(pty.master);
    EXPECT_EQ(device.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(device.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_FALSE(flow(5, 0));
}

TEST(HostInt14Driver, ABreakOnAPtyReturns) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    ComSetting com(1, pty.slavePath);
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    ASSERT_TRUE(Put(driver, 0, 'q'));
    Int14Registers registers = Request(Int14Function::Break, 0);
    driver.Call(registers);
    EXPECT_EQ(ReadWaiting(pty.master), Bytes{'q'}); // what came before went first
}

// Fault run: the n-th memory request fails, for n = 1, 2 ... until the open
// succeeds; every failed open is refused and leaves nothing open.
TEST(HostInt14Driver, AnOpenShortOfMemoryIsRefusedAndLeavesNothingBehind) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    ComSetting com(1, line.Target(",telnet"));
    Diagnostics diagnostics;
    HostInt14Driver driver(diagnostics.ends[1]);
    int descriptors = OpenDescriptorCount();
    int flags = fcntl(line.ours, F_GETFL);
    bool opened = false;
    for (std::uint64_t n = 1; n < 20 && !opened; ++n) {
        SCOPED_TRACE("failing request " + std::to_string(n));
        FailMemoryRequest(n);
        Int14Registers open = OpenRequest(driver, 0);
        FailMemoryRequest(0);
        opened = open.AH != Int14Refused;
        EXPECT_NE(open.CX(), OpenProbe);
        if (!opened) {
            EXPECT_FALSE(driver.Serving(0));
            EXPECT_EQ(OpenDescriptorCount(), descriptors);
            EXPECT_EQ(fcntl(line.ours, F_GETFL), flags);
        }
    }
    EXPECT_TRUE(opened);
    EXPECT_EQ(diagnostics.Text(), "");
}

} // namespace
} // namespace tvx
