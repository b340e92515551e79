// A terminal's format and flow control on their own, on a pty: the registers' values into termios
// and back.
#include "platform/line/terminal_settings.h"

#include <gtest/gtest.h>

#include <termios.h>

#include "harness/pty_pair.h"
#include "platform/line/host_driver_fixtures.h"
#include "platform/line/int14.h"

namespace tvx {
namespace {

// Carries a line's format and flow control into termios and back, with small register codes on one
// side and termios constants on the other. The speed and range checks need no terminal. The pty
// tests then apply settings to the slave and read them back, through GetTerminalFormat or directly
// with tcgetattr, and later steps build on what earlier ones set. A socket stands in at the end
// for a descriptor without terminal settings.
TEST(TerminalSettings, SpeedCodesAndSpeedsMapBothWays) {
    struct Row {
        std::uint8_t code;
        speed_t speed;
    };
    const Row rows[] = {{2, B300},  {3, B600},   {4, B1200},  {5, B2400},   {6, B4800},
                        {7, B9600}, {8, B19200}, {9, B38400}, {10, B57600}, {12, B115200}};
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.code));
        speed_t speed = B0;
        ASSERT_TRUE(SpeedOfCode(row.code, speed));
        EXPECT_EQ(speed, row.speed);
        EXPECT_EQ(CodeOfSpeed(row.speed), row.code);
    }
    speed_t speed = B0;
    // The codes have gaps at 0, 1 and 11 and end at 12. Code 0 is still valid in a format, where
    // it keeps the present speed, but it names no speed itself.
    for (std::uint8_t none : {0, 1, 11, 13, 255}) {
        SCOPED_TRACE(static_cast<int>(none));
        EXPECT_FALSE(SpeedOfCode(none, speed));
    }
    // A speed that has no code is reported as 0.
    EXPECT_EQ(CodeOfSpeed(B230400), 0);
}

TEST(TerminalSettings, AFormatIsValidOnlyWithinTheRegistersRanges) {
    struct Row {
        const char* name;
        LineFormat format;
        bool valid;
    };
    // Data bits are stored less five, so 3 means eight. The refused rows set one field each, just
    // past its limit or, for the speed, in the gap at 11.
    const Row rows[] = {
        {"8N1 keeping the speed",
         {.Parity = 0, .StopBits = 0, .DataBits = 3, .SpeedCode = 0},
         true},
        {"7E2 at 115200", {.Parity = 2, .StopBits = 1, .DataBits = 2, .SpeedCode = 12}, true},
        {"5O1 at 300", {.Parity = 1, .StopBits = 0, .DataBits = 0, .SpeedCode = 2}, true},
        {"parity 3", {.Parity = 3}, false},
        {"three stop bits", {.StopBits = 2}, false},
        {"nine data bits", {.DataBits = 4}, false},
        {"speed code 11", {.SpeedCode = 11}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(LineFormatValid(row.format), row.valid);
    }
}

struct PtyTerminal : ::testing::Test {
    // A fatal failure here makes gtest skip the test body, so no test runs on a bad descriptor.
    void SetUp() override { ASSERT_TRUE(pty.Ok()); }
    termios Settings() const {
        termios settings{};
        EXPECT_EQ(tcgetattr(pty.slave, &settings), 0);
        return settings;
    }
    test::PtyPair pty;
};

TEST_F(PtyTerminal, TakesTheSpeedAndStopBitsAndReportsWhatItKept) {
    ASSERT_TRUE(
        SetTerminalFormat(pty.slave, {.Parity = 2, .StopBits = 1, .DataBits = 2, .SpeedCode = 8}));
    LineFormat format;
    ASSERT_TRUE(GetTerminalFormat(pty.slave, format));
    EXPECT_EQ(format.SpeedCode, 8);
    EXPECT_EQ(format.StopBits, 1);
    termios now = Settings();
    EXPECT_EQ(cfgetospeed(&now), B19200);

    // Speed code 0 keeps the speed.
    ASSERT_TRUE(SetTerminalFormat(pty.slave, {.StopBits = 0, .DataBits = 3, .SpeedCode = 0}));
    ASSERT_TRUE(GetTerminalFormat(pty.slave, format));
    // Still 8 from the first call, which is why that call has to come before this one.
    EXPECT_EQ(format.SpeedCode, 8);
    EXPECT_EQ(format.StopBits, 0);
    EXPECT_FALSE(SetTerminalFormat(pty.slave, {.SpeedCode = 11}));
}

TEST_F(PtyTerminal, FlowControlIsSetByKindAndAllOffClearsIt) {
    ASSERT_TRUE(SetTerminalFlowControl(pty.slave, 3, 0, 0, 0));
    EXPECT_EQ(Settings().c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));

    ASSERT_TRUE(SetTerminalFlowControl(pty.slave, 2, 0, 0x11, 0x13));
    EXPECT_EQ(Settings().c_cc[VSTART], 0x11);
    EXPECT_EQ(Settings().c_cc[VSTOP], 0x13);

    // Turns hardware flow control on first, so that the all-off call after it has CRTSCTS to clear
    // as well as the software flags.
    ASSERT_TRUE(
        SetTerminalFlowControl(pty.slave, 0, Int14ModemLines::Rts | Int14ModemLines::Cts, 0, 0));
    ASSERT_TRUE(SetTerminalFlowControl(pty.slave, 0, 0, 0, 0));
    EXPECT_EQ(Settings().c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(Settings().c_cflag & CRTSCTS, 0u);

    // Only 0, 2 and 3 are accepted above. The check and the setter must agree on refusing these.
    for (std::uint8_t refused : {1, 4, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(refused));
        EXPECT_FALSE(FlowControlValid(refused));
        EXPECT_FALSE(SetTerminalFlowControl(pty.slave, refused, 0, 0, 0));
    }
}

TEST(TerminalSettings, ADescriptorThatIsNotATerminalRefusesEverything) {
    // The descriptor is open and valid, so the refusals come from its not being a terminal.
    testing::SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    LineFormat format;
    EXPECT_FALSE(SetTerminalFormat(pair.ours, format));
    EXPECT_FALSE(GetTerminalFormat(pair.ours, format));
    EXPECT_FALSE(SetTerminalFlowControl(pair.ours, 3, 0, 0, 0));
}

} // namespace
} // namespace tvx
