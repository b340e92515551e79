// The error screen, the usage screen and the port-open messages, on the screen and as plain lines.
#include "driver/error_screens.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include "harness/pty_pair.h"
#include "platform/console/console.h"
#include "platform/exit_chain.h"
#include "support/errors.h"
#include "support/timers.h"

namespace tvx {
namespace {

// Returns what is waiting in the descriptor at this moment, without blocking. The tests hold the
// writing end open, so a plain read on an empty pipe would wait forever; the zero timeout turns
// that case into the end of the loop. What is read is gone, so each call returns only the text
// written since the last one.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    while (true) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 0) <= 0)
            break;
        ssize_t n = read(fd, buffer, sizeof buffer);
        // Zero means the other end was closed and a negative value an error; both end the loop and
        // keep the text gathered so far.
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// No terminal: the screen's cells are kept and the texts go to a pipe as
// plain lines, as they go to stderr for a caller that keeps the record.
class ErrorScreensTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The clock is put in place before the console starts, so ticks already come from clock_
        // when it does. The old source is kept for TearDown.
        previousClock_ = InstallTickSource(&clock_);
        // In each pair, index 0 is the end the test reads and index 1 the end the console writes
        // to.
        ASSERT_EQ(pipe(plain_), 0);
        ASSERT_EQ(pipe(output_), 0);
        ConsoleOptions options;
        options.OutputDescriptor = output_[1];
        options.InputDescriptor = -1;
        // The plain lines arrive here and are read back from plain_[0], apart from anything sent
        // to the output descriptor.
        options.ErrorDescriptor = plain_[1];
        options.ControllingTerminalPath = "";
        options.InstallSignalHandlers = false;
        ConsoleStart(options);
        RangeErrorName.clear();
    }

    // The order matters: the console stops while its descriptors are still open, and the tick
    // source goes back last, because clock_ is destroyed with the fixture and must not stay
    // installed.
    void TearDown() override {
        ConsoleStop();
        RunExitChain();
        for (int fd : {plain_[0], plain_[1], output_[0], output_[1]})
            close(fd);
        InstallTickSource(previousClock_);
    }

    // Shows the error screen and checks that it ends the program with 0.
    std::string ShowError(std::uint8_t code) {
        try {
            ReportCommandLineError(code);
            // Reached only when the call returns normally instead of throwing ProgramExit.
            ADD_FAILURE() << "the error screen returned";
        } catch (const ProgramExit& stop) {
            EXPECT_EQ(stop.ExitCode, 0);
        }
        // Reading empties the pipe, so a test can call this repeatedly and get the text of one
        // screen each time.
        return ReadAll(plain_[0]);
    }

    VirtualClock clock_;
    TickSource* previousClock_ = nullptr;
    int plain_[2] = {-1, -1};
    int output_[2] = {-1, -1};
};

TEST_F(ErrorScreensTest, ScreenForCodeOneLineByLine) {
    std::string plain = ShowError(1);
    const char* rows[] = {"", "TVX has detected a command line error!!!!!!",
                          "", "Type       : Multi Protocols Specified",
                          "", "Solution   : Specify 1 Protocol.",
                          "", ""};
    // Screen rows count from 1 and the array from 0, hence the shift by one.
    for (int row = 1; row <= 8; ++row)
        EXPECT_EQ(TheScreen().RowText(row), rows[row - 1]) << row;
    // The leading line end is the empty first row of the screen, and each doubled one stands for
    // the empty row between two texts.
    EXPECT_EQ(plain, "\nTVX has detected a command line error!!!!!!\n\n"
                     "Type       : Multi Protocols Specified\n\n"
                     "Solution   : Specify 1 Protocol.\n\n");
    // Nothing reaches a descriptor that is not a terminal.
    EXPECT_EQ(ReadAll(output_[0]), "");
}

// Reports written before the error screen (the port's, which do not end their line) stay lines of
// their own, and the screen's record follows them with its own empty first line.
TEST_F(ErrorScreensTest, ReportsBeforeTheScreenAreLinesOfTheirOwn) {
    const std::string report = "Error during processing (10008): Insufficient memory";
    // Two reports are shown so that both joins are covered: from one report to the next, and from
    // the last report to the screen.
    ShowText(report);
    ShowText(report);
    EXPECT_EQ(ShowError(45), report + "\n" + report + "\n" +
                                 "\nTVX has detected a command line error!!!!!!\n\n"
                                 "Type       : No Carrier ...\n\n"
                                 "Solution   : Check that the proper comport was selected.\n\n");
}

TEST_F(ErrorScreensTest, TypeAndSolutionOfEveryKindOfRow) {
    struct Row {
        const char* name;
        std::uint8_t code;
        const char* rangeName;
        // Copied into LastError before the call. It shows up in the expected text for code 42,
        // where 12960 also proves that the number is not cut to a byte.
        ErrorCode lastError;
        const char* type;
        const char* solution; // null: the line holds only "Solution   : "
    };
    const Row rows[] = {
        {"range with its keyword", 33, "COM", 0, "Range Error - COM", "Valid range is 1 - 36"},
        {"td in lower case", 25, "td", 0, "Range Error - td", "Valid Range is 0 - 255"},
        {"data bits", 41, "DTB", 0, "Range Error - DTB", "Valid range is 5 - 8"},
        {"irq", 35, "IRQ", 0, "Range Error - IRQ", "Specify a IRQ Value in the range of 0 - 15"},
        {"parity", 39, "PAR", 0, "Range Error - PAR",
         "Specify NoParity, OddParity, EvenParity, MarkParity, or SpaceParity"},
        {"a path", 26, "", 0, "Invalid Path - DD", "Enter a Valid Path."},
        {"no carrier", 45, "", 0, "No Carrier ...", "Check that the proper comport was selected."},
        {"dszlog", 50, "", 0, "DSZLOG environment variable does not exist.",
         "Set the DSZLOG environment variable"},
        {"protocol set-up", 42, "", 8, "Protocol Setup Failed, Error = 8", nullptr},
        {"protocol set-up, large code", 42, "", 12960, "Protocol Setup Failed, Error = 12960",
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No command line is read here, so the globals that the screen takes its details from are
        // filled by hand.
        RangeErrorName = row.rangeName;
        LastError = row.lastError;
        std::string plain = ShowError(row.code);
        // The row number is the same on each pass, so every error screen must start again at the
        // top instead of continuing below the previous one.
        EXPECT_EQ(TheScreen().RowText(4), std::string("Type       : ") + row.type);
        EXPECT_EQ(TheScreen().RowText(5), "");
        if (row.solution) {
            EXPECT_EQ(TheScreen().RowText(6), std::string("Solution   : ") + row.solution);
            // A row with a solution ends in an empty line; a row without one stops after a single
            // line end.
            EXPECT_TRUE(plain.ends_with(std::string("Solution   : ") + row.solution + "\n\n"));
        } else {
            // The row text comes back without its trailing blank, while the plain line below keeps
            // it.
            EXPECT_EQ(TheScreen().RowText(6), "Solution   :");
            EXPECT_TRUE(plain.ends_with("\nSolution   : \n")) << plain;
        }
        EXPECT_EQ(TheScreen().RowText(7), "");
    }
    // SetUp clears RangeErrorName but not LastError, so the last code is removed here before other
    // tests run.
    LastError = 0;
}

TEST_F(ErrorScreensTest, UsageScreenColumnsAndTexts) {
    // Unlike the error screen, this call returns to its caller, so no exception is expected. There
    // is no input descriptor, and the prompt for Enter must not hold the test up.
    ShowUsage();
    std::string plain = ReadAll(plain_[0]);
    EXPECT_TRUE(plain.starts_with("Corvane Protocol Module Version 1.01d (DigiBoard)\n\n"
                                  "Command Summary Listing\n\n"
                                  "sxr - send relax xmodem  sx  - send xmodem      "
                                  "sxc - send xmodem crc\n"))
        << plain;
    EXPECT_NE(plain.find("\nrx  - recv xmodem        rxg - recv xmodem 1kG  "
                         "rxk - recv zmodem 1k\n"),
              std::string::npos);
    EXPECT_NE(plain.find("\nstb - stop bits          dtb - databits         "
                         "dsz - use dsz standards\n\n"
                         "For Greater Detail Refer To The Documentation\n\n"
                         "Press Enter to Continue......."),
              std::string::npos);
    // Each of the fourteen lines has its entries at columns 1, 26 and 49.
    std::size_t start = plain.find("sxr - ");
    for (int line = 0; line < 14; ++line) {
        std::size_t end = plain.find('\n', start);
        std::string text = plain.substr(start, end - start);
        SCOPED_TRACE(text);
        // Indexes count from 0, so columns 1, 26 and 49 are characters 0, 25 and 48. The blanks at
        // 24 and 47 show that the entry before does not run into the next column.
        EXPECT_NE(text[0], ' ');
        EXPECT_EQ(text[24], ' ');
        EXPECT_NE(text[25], ' ');
        EXPECT_EQ(text[47], ' ');
        EXPECT_NE(text[48], ' ');
        // Steps over the line end to the first character of the next line.
        start = end + 1;
    }
    // The screen is cleared once the user pressed Enter.
    EXPECT_EQ(TheScreen().RowText(1), "");
}

TEST_F(ErrorScreensTest, PortOpenMessagesOnlyForTheirCodes) {
    struct Row {
        ErrorCode code;
        const char* message; // empty: nothing is written
    };
    // The last three codes must stay silent; 8904, for instance, lies between codes that do have a
    // message.
    const Row rows[] = {
        {8901, "Buffer Size Incorrect\n"},
        {8, "Not Enough Memory to Initialize Port\n"},
        {8906, "No UART Chip.\n"},
        {2900, "Too Many Ports Opened\n"},
        {8903, "Invalid Baud Rate for current port\n"},
        {8907, "Invalid Parity Specified\n"},
        {8900, ""},
        {8904, ""},
        {2960, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        LastError = row.code;
        // The code is passed through LastError, not as an argument, and the call returns instead
        // of ending the program.
        ReportPortOpenFailure();
        EXPECT_EQ(ReadAll(plain_[0]), row.message);
    }
    LastError = 0;
}

// With a terminal, the beep reaches it before any text of the error screen.
TEST(ErrorScreenOnATerminal, BeepsBeforeAnyText) {
    // This test does not use the fixture, so it installs the clock and starts and stops the
    // console itself.
    VirtualClock clock;
    TickSource* previousClock = InstallTickSource(&clock);
    test::PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    // The console gets the slave end as its terminal, and the test reads what was sent from the
    // master end.
    int terminal = pty.slave;
    ConsoleOptions options;
    options.OutputDescriptor = terminal;
    options.InputDescriptor = terminal;
    // With no error descriptor, the texts are looked for on the terminal alone.
    options.ErrorDescriptor = -1;
    options.ControllingTerminalPath = "";
    options.InstallSignalHandlers = false;
    ConsoleStart(options);
    // Without a recognised terminal the checks below would say nothing about the beep, so the test
    // stops here.
    ASSERT_TRUE(HasTerminal());
    EXPECT_THROW(ReportCommandLineError(3), ProgramExit);
    std::string sent = ReadAll(pty.master);
    std::size_t bell = sent.find('\a');
    // The position is used in the comparison that follows, which makes sense only if a bell was
    // found.
    ASSERT_NE(bell, std::string::npos);
    EXPECT_LT(bell, sent.find("TVX has detected"));
    // The terminal stream may carry control sequences around the text, so it is searched rather
    // than compared as a whole.
    EXPECT_NE(sent.find("Invalid Parameter"), std::string::npos);
    ConsoleStop();
    RunExitChain();
    // The clock is a local variable, so the former source must be back before it goes out of
    // scope.
    InstallTickSource(previousClock);
}

} // namespace
} // namespace tvx
