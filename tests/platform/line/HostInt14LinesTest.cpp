// The host INT 14h driver on each kind of line: stdio of a child, TCP, telnet with a peer.
#include "platform/line/host_int14_driver.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/wait.h>
#include <termios.h>

#include "platform/line/host_driver_fixtures.h"
#include "platform/line/telnet_framing.h"

namespace tvx {
namespace {

using namespace tvx::testing;

constexpr std::size_t Mebibyte = 1 << 20;

// The child's exit status: 0 when everything went as it should.
int ChildEchoesUpperCaseAsLowerCase(int expectedCount) {
    ComSetting com(1, "stdio");
    int flags0 = fcntl(0, F_GETFL), flags1 = fcntl(1, F_GETFL);
    termios before{};
    bool terminal = tcgetattr(0, &before) == 0;
    HostInt14Driver driver(-1);
    if (!Opened(driver, 0))
        return 10;
    if (terminal) {
        termios now{};
        tcgetattr(0, &now);
        if ((now.c_lflag & ICANON) != 0 || (now.c_oflag & OPOST) != 0)
            return 11;
    }
    Bytes received = Receive(driver, 0, static_cast<std::size_t>(expectedCount));
    if (received.size() != static_cast<std::size_t>(expectedCount))
        return 12;
    for (std::uint8_t& byte : received)
        byte = static_cast<std::uint8_t>(byte | 0x20);
    received.push_back('\n'); // in raw mode a newline goes out as it is
    if (!Send(driver, 0, received))
        return 13;
    driver.Release(0);
    if (fcntl(0, F_GETFL) != flags0 || fcntl(1, F_GETFL) != flags1)
        return 14;
    if (terminal) {
        termios after{};
        tcgetattr(0, &after);
        if (after.c_lflag != before.c_lflag || after.c_oflag != before.c_oflag)
            return 15;
    }
    return 0;
}

pid_t StartEchoChild(int line) {
    pid_t child = fork();
    if (child == 0) {
        dup2(line, 0);
        dup2(line, 1);
        _exit(ChildEchoesUpperCaseAsLowerCase(3));
    }
    return child;
}

int ChildStatus(pid_t child) {
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(HostInt14Lines, StdioIsTheLineOfAChildProcess) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    pid_t child = StartEchoChild(line.ours);
    ASSERT_GT(child, 0);
    WriteAll(line.peer, {'A', 'B', 'C'});
    EXPECT_EQ(ReadExactly(line.peer, 4), (Bytes{'a', 'b', 'c', '\n'}));
    EXPECT_EQ(ChildStatus(child), 0);
}

TEST(HostInt14Lines, StdioOnATerminalIsRawForTheRunAndRestoredAfter) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    int slave = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_NE(before.c_oflag & OPOST, 0u);
    pid_t child = StartEchoChild(slave);
    ASSERT_GT(child, 0);
    close(slave);
    // Input typed before the child's raw mode would be held for a newline.
    for (int round = 0; round < GuardRounds; ++round) {
        termios now{};
        if (tcgetattr(pty.master, &now) == 0 && (now.c_lflag & ICANON) == 0)
            break;
        poll(nullptr, 0, 1);
    }
    WriteAll(pty.master, {'X', 'Y', 'Z'});
    // ONLCR would have made the newline CR LF.
    EXPECT_EQ(ReadExactly(pty.master, 4), (Bytes{'x', 'y', 'z', '\n'}));
    EXPECT_EQ(ChildStatus(child), 0);
}

// A listener on 127.0.0.1 at a port of the system's choice.
struct Listener {
    Listener() {
        descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(descriptor, 1) != 0 ||
            getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
    }
    ~Listener() { close(descriptor); }
    std::string Target(const char* options = "") const {
        return "tcp:127.0.0.1:" + std::to_string(port) + options;
    }
    int descriptor = -1;
    int port = 0;
};

TEST(HostInt14Lines, ATcpConnectionToALocalListenerCarriesBothWays) {
    Listener listener;
    ASSERT_GT(listener.port, 0);
    ComSetting com(1, listener.Target());
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    int peer = accept(listener.descriptor, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    Bytes down = Pattern(300000);
    {
        FarWriter writer(peer, down);
        EXPECT_TRUE(Receive(driver, 0, down.size()) == down);
    }
    Bytes up = Pattern(200000);
    FarReader reader(peer, up.size());
    ASSERT_TRUE(Send(driver, 0, up));
    EXPECT_TRUE(reader.Take() == up);
    close(peer);
    for (int round = 0; HasCarrier(driver, 0) && round < GuardRounds; ++round)
        driver.WaitForLine(0, 55);
    EXPECT_FALSE(HasCarrier(driver, 0));
}

// ---- Telnet

constexpr std::uint8_t Iac = Telnet::Iac;

// Lets the driver take everything the peer has sent so far.
void TakeAllSent(HostInt14Driver& driver, std::size_t wireBytes, Bytes& data) {
    for (int round = 0; driver.Statistics(0).BytesRead < wireBytes && round < GuardRounds;
         ++round) {
        driver.WaitForLine(0, 55);
        TakeWaiting(driver, 0, data);
    }
    TakeWaiting(driver, 0, data);
}

TEST(HostInt14Lines, ATelnetLineHidesCommandsAndAnswersRequests) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    ComSetting com(1, line.Target(",telnet"));
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    const Bytes wire = {'A',
                        'B',
                        Iac,
                        Iac,
                        'C',
                        Iac,
                        Telnet::Do,
                        Telnet::OptionBinary,
                        'D',
                        Iac,
                        Telnet::Sb,
                        24,
                        1,
                        Iac,
                        Telnet::Se,
                        'E',
                        Iac,
                        Telnet::Will,
                        Telnet::OptionSuppressGoAhead,
                        Iac,
                        Telnet::Nop,
                        'F',
                        13,
                        0,
                        Iac,
                        Telnet::Do,
                        Telnet::OptionEcho,
                        13,
                        10};
    WriteAll(line.peer, wire);
    Bytes data;
    TakeAllSent(driver, wire.size(), data);
    EXPECT_EQ(data, (Bytes{'A', 'B', 0xFF, 'C', 'D', 'E', 'F', 13, 0, 13, 10}));
    EXPECT_EQ(ReadWaiting(line.peer),
              (Bytes{Iac, Telnet::Will, Telnet::OptionBinary, Iac, Telnet::Do,
                     Telnet::OptionSuppressGoAhead, Iac, Telnet::Wont, Telnet::OptionEcho}));

    ASSERT_TRUE(Send(driver, 0, {'x', 0xFF, 'y', 13, 0, 0xFF}));
    EXPECT_EQ(ReadWaiting(line.peer), (Bytes{'x', Iac, Iac, 'y', 13, 0, Iac, Iac}));
}

TEST(HostInt14Lines, ATelnetLineDecodesTheSameWhateverThePeerSplits) {
    const Bytes wire = {'a', Iac, Iac, Iac, Telnet::Do, Telnet::OptionBinary, 'b', Iac, Telnet::Sb,
                        31,  0,   Iac, Iac, Iac,        Telnet::Se,           'c', Iac, Telnet::Nop,
                        'd'};
    const Bytes data = {'a', 0xFF, 'b', 'c', 'd'};
    const Bytes answers = {Iac, Telnet::Will, Telnet::OptionBinary};
    for (std::size_t cut = 1; cut < wire.size(); ++cut) {
        SCOPED_TRACE("split at " + std::to_string(cut));
        SocketPair line;
        ASSERT_TRUE(line.Ok());
        ComSetting com(1, line.Target(",telnet"));
        HostInt14Driver driver;
        ASSERT_TRUE(Opened(driver, 0));
        Bytes received;
        WriteAll(line.peer, Bytes(wire.begin(), wire.begin() + cut));
        TakeAllSent(driver, cut, received);
        WriteAll(line.peer, Bytes(wire.begin() + cut, wire.end()));
        TakeAllSent(driver, wire.size(), received);
        EXPECT_EQ(received, data);
        EXPECT_EQ(ReadWaiting(line.peer), answers);
    }
}

TEST(HostInt14Lines, ATelnetLineCarriesAMebibyteOfEveryByteValue) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    ComSetting com(1, line.Target(",telnet"));
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    Bytes data = Pattern(Mebibyte);
    Bytes wire(2 * data.size());
    wire.resize(TelnetFraming::Encode(data, wire).Produced);
    {
        FarWriter writer(line.peer, wire);
        EXPECT_TRUE(Receive(driver, 0, data.size()) == data);
    }
    FarReader reader(line.peer, wire.size());
    ASSERT_TRUE(Send(driver, 0, data));
    EXPECT_TRUE(reader.Take() == wire);
}

TEST(HostInt14Lines, ATelnetBreakIsTheTelnetCommand) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    ComSetting com(1, line.Target(",telnet"));
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    ASSERT_TRUE(Put(driver, 0, 'k'));
    Int14Registers registers = Request(Int14Function::Break, 0);
    driver.Call(registers);
    EXPECT_EQ(ReadWaiting(line.peer), (Bytes{'k', Iac, Telnet::Break}));
}

TEST(HostInt14Lines, ATcpTelnetLineAsksForBinaryAndLeavesTheAgreementUnanswered) {
    Listener listener;
    ASSERT_GT(listener.port, 0);
    ComSetting com(1, listener.Target(",telnet"));
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    int peer = accept(listener.descriptor, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(ReadExactly(peer, 12), (Bytes{Iac, Telnet::Will, 0, Iac, Telnet::Do, 0, Iac,
                                            Telnet::Will, 3, Iac, Telnet::Do, 3}));
    const Bytes agreement = {Iac, Telnet::Do, 0, Iac, Telnet::Will, 0, 'k'};
    WriteAll(peer, agreement);
    Bytes data;
    TakeAllSent(driver, agreement.size(), data);
    EXPECT_EQ(data, Bytes{'k'});
    EXPECT_EQ(ReadWaiting(peer), Bytes{});
    close(peer);
}

} // namespace
} // namespace tvx
