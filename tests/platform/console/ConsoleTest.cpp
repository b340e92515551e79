// The console on real ptys and pipes: terminal choice, plain lines, beep, mode restore.
#include "platform/console/console.h"

#include <gtest/gtest.h>

#include "harness/pty_pair.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "platform/console/keyboard.h"
#include "platform/exit_chain.h"
#include "support/tick_source.h"

namespace tvx {
namespace {

// A pseudo-terminal pair: the slave plays the user's terminal, the master
// the terminal emulator that shows its output.
using test::PtyPair;

// A failed pipe() leaves both descriptors at -1, which the destructor skips, so it closes only
// what was opened.
struct Pipe {
    Pipe() {
        if (pipe(fds) != 0)
            fds[0] = fds[1] = -1;
    }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    // Asks for the number of unread bytes without reading or blocking. If the ioctl fails, count
    // stays 0.
    int Waiting() const {
        int count = 0;
        ioctl(fds[0], FIONREAD, &count);
        return count;
    }
    // Reads exactly what is waiting. An empty pipe skips the read, which would otherwise block as
    // long as a write end is open; a short read gives an empty string.
    std::string Take() const {
        std::string text(static_cast<std::size_t>(Waiting()), '\0');
        if (!text.empty() &&
            read(fds[0], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            text.clear();
        return text;
    }
    int fds[2];
};

constexpr std::string_view Sentinel = "<sentinel>";

// Everything the program sent the terminal so far: a sentinel written to the
// slave after the program's output marks the end, so no test has to wait to
// be sure that nothing more is coming.
std::string Shown(const PtyPair& pty) {
    // The slave's output is one queue, so the sentinel comes out of the master after everything
    // written before it. It has no line feed that the terminal driver could change.
    if (write(pty.slave, Sentinel.data(), Sentinel.size()) != static_cast<ssize_t>(Sentinel.size()))
        return "write failed";
    std::string seen;
    // A read may end in the middle of the sentinel, so the search covers all the text gathered so
    // far and not just the last buffer.
    while (seen.find(Sentinel) == std::string::npos) {
        pollfd look{pty.master, POLLIN, 0};
        // The five seconds pass only in a failing test. The mark added to the text then makes the
        // comparison fail and shows what did arrive.
        if (poll(&look, 1, 5000) != 1)
            return seen + "<nothing more>";
        char buffer[4096];
        ssize_t count = read(pty.master, buffer, sizeof buffer);
        if (count <= 0)
            return seen + "<read failed>";
        seen.append(buffer, static_cast<std::size_t>(count));
    }
    // What was read is gone from the pty, so the next call returns only newer output.
    seen.erase(seen.find(Sentinel));
    return seen;
}

// True when every identity in some is also in all. An empty list counts as not contained, because
// all_of is true for no elements and a path that could not be resolved would otherwise pass.
bool Contains(const std::vector<LineIdentity>& all, const std::vector<LineIdentity>& some) {
    return !some.empty() && std::all_of(some.begin(), some.end(), [&](const LineIdentity& one) {
        return std::any_of(all.begin(), all.end(),
                           [&](const LineIdentity& of) { return SameObject(one, of); });
    });
}

class ConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The clock is installed before any test starts the console. The screen is shared by the
        // whole process, so text left by an earlier test has to be cleared.
        previous_ = InstallTickSource(&clock_);
        ASSERT_TRUE(pty_.Ok());
        TheScreen().Clear();
    }
    void TearDown() override {
        // The console is stopped first, while the pty, the pipes and the virtual clock it may use
        // still exist; the members are destroyed only after TearDown.
        ConsoleStop();
        InstallTickSource(previous_);
    }

    // The pty as standard output and input, the pipe as standard error.
    ConsoleOptions PtyOptions() const {
        ConsoleOptions options;
        options.OutputDescriptor = pty_.slave;
        options.InputDescriptor = pty_.slave;
        options.ErrorDescriptor = error_.fds[1];
        // With no path here the console cannot fall back to the terminal from which the tests are
        // run. Signal handlers stay off as well, since they would act on the test process itself;
        // tests that need them fork a child.
        options.ControllingTerminalPath = "";
        options.Utf8 = true;
        options.InstallSignalHandlers = false;
        return options;
    }
    // No terminal anywhere: a pipe as standard output.
    ConsoleOptions PipeOptions() const {
        // Both ends belong to one pipe, so neither descriptor is a terminal, and output_.Waiting()
        // reveals any byte sent to standard output by mistake.
        ConsoleOptions options = PtyOptions();
        options.OutputDescriptor = output_.fds[1];
        options.InputDescriptor = output_.fds[0];
        return options;
    }

    VirtualClock clock_{1000};
    TickSource* previous_ = nullptr;
    PtyPair pty_;
    Pipe error_, output_;
};

TEST_F(ConsoleTest, APtyOnStandardOutputIsTheTerminal) {
    ConsoleStart(PtyOptions());
    EXPECT_TRUE(HasTerminal());
    EXPECT_TRUE(HasKeyboard());
    ShowLine("Hi");
    // The line end becomes a cursor position and not CR LF, because the text reaches the terminal
    // as rendered cells.
    EXPECT_EQ(Shown(pty_), "\x1b[H\x1b[2JHi\x1b[2;1H");
    EXPECT_EQ(error_.Waiting(), 0);
}

TEST_F(ConsoleTest, StandardOutputBeingTheLineFallsBackToTheControllingTerminal) {
    // A second pty plays the controlling terminal, so the text can be looked for on both and must
    // appear only here.
    PtyPair other;
    ASSERT_TRUE(other.Ok());
    ConsoleOptions options = PtyOptions();
    options.ControllingTerminalPath = other.slavePath;
    // The line names the pty by path: the same device as the descriptor.
    options.Line = IdentitiesOfPath(pty_.slavePath);
    ConsoleStart(options);
    ASSERT_TRUE(HasTerminal());
    ShowLine("on the other terminal");
    EXPECT_EQ(Shown(pty_), "");
    EXPECT_NE(Shown(other).find("on the other terminal"), std::string::npos);
}

TEST_F(ConsoleTest, TheLineIsKnownByItsDeviceNotByTheDescriptor) {
    // A second open gives another descriptor number for the same device. O_NOCTTY keeps the pty
    // from becoming the controlling terminal of the test process.
    int again = open(pty_.slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(again, 0);
    ConsoleOptions options = PtyOptions();
    options.Line = IdentitiesOfDescriptor(again);
    ConsoleStart(options);
    EXPECT_FALSE(HasTerminal());
    ShowLine("x");
    EXPECT_EQ(Shown(pty_), "");
    close(again);
}

TEST_F(ConsoleTest, AControllingTerminalThatIsTheLineMeansNoTerminal) {
    // Both candidates fall away: standard output is a pipe, and the path leads to the line.
    ConsoleOptions options = PipeOptions();
    options.ControllingTerminalPath = pty_.slavePath;
    options.Line = IdentitiesOfPath(pty_.slavePath);
    ConsoleStart(options);
    EXPECT_FALSE(HasTerminal());
    EXPECT_EQ(Shown(pty_), "");
}

TEST_F(ConsoleTest, WithoutATerminalTextGoesAsPlainLinesToStandardError) {
    ConsoleStart(PipeOptions());
    EXPECT_FALSE(HasTerminal());
    EXPECT_FALSE(HasKeyboard());
    ShowLine();
    ShowLine("TVX has detected a command line error!!!!!!");
    // This text stays open and the ShowLine after it completes it, so the two make one plain line.
    // The empty line before them takes row 1, which is why the checks below begin with row 2.
    ShowText("Type       : ");
    ShowLine("Multi Protocols Specified");
    FlushScreen();
    EXPECT_EQ(
        error_.Take(),
        "\nTVX has detected a command line error!!!!!!\nType       : Multi Protocols Specified\n");
    // The cells are kept all the same, and nothing is rendered anywhere.
    EXPECT_EQ(TheScreen().RowText(2), "TVX has detected a command line error!!!!!!");
    EXPECT_EQ(TheScreen().RowText(3), "Type       : Multi Protocols Specified");
    EXPECT_EQ(output_.Waiting(), 0);
    // Waiting for Enter returns at once.
    EXPECT_FALSE(KeyWaiting());
    EXPECT_EQ(ReadLine(), "");
}

TEST_F(ConsoleTest, PlainLinesCarryNoTerminalCommands) {
    ConsoleStart(PipeOptions());
    // ESC turns into '?', which leaves "[2J" as harmless text; CR and BEL are dropped, and LF ends
    // the line.
    ShowLine("a\x1b[2Jb\r\n\ac");
    EXPECT_EQ(error_.Take(), "a?[2Jb\nc\n");
}

TEST_F(ConsoleTest, AnUnfinishedPlainLineIsEndedAtExit) {
    ConsoleStart(PipeOptions());
    // ReadLine returns at once without a keyboard and adds nothing, so the line is still open when
    // the exit chain ends it.
    ShowText("Press Enter to Continue.......");
    EXPECT_EQ(ReadLine(), "");
    RunExitChain();
    EXPECT_EQ(error_.Take(), "Press Enter to Continue.......\n");
}

// The record keeps one line per text shown on its own, such as the port's
// error reports, and goes on with an open line only where the screen does.
TEST_F(ConsoleTest, EachTextShownOnItsOwnIsAPlainLineOfItsOwn) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; they work on the
        // console and the shared screen.
        void (*show)();
        const char* plain;
    };
    const Case cases[] = {
        {.name = "reports one after another",
         .show =
             [] {
                 // A second ShowText does not continue the first: the open line is ended and the
                 // report gets a line of its own.
                 ShowText("Error during processing (10008): Insufficient memory");
                 ShowText("Error during processing (10008): Insufficient memory");
             },
         .plain = "Error during processing (10008): Insufficient memory\n"
                  "Error during processing (10008): Insufficient memory\n"},
        {.name = "a line, then a report",
         .show =
             [] {
                 ShowLine("one");
                 ShowText("two");
             },
         .plain = "one\ntwo\n"},
        {.name = "the rest of the line",
         .show =
             [] {
                 // ShowLine does continue an open text as long as the cursor is still at its end.
                 ShowText("Solution   : ");
                 ShowLine("Specify 1 Protocol.");
                 ShowLine();
             },
         .plain = "Solution   : Specify 1 Protocol.\n\n"},
        {.name = "only the end of the line",
         .show =
             [] {
                 // Here the empty ShowLine merely ends the open line; no blank line is added.
                 ShowText("Solution   : ");
                 ShowLine();
             },
         .plain = "Solution   : \n"},
        {.name = "a line after the screen was cleared",
         .show =
             [] {
                 ShowText("Error during processing (10008): Insufficient memory");
                 TheScreen().Clear();
                 ShowLine("No Carrier....");
             },
         .plain = "Error during processing (10008): Insufficient memory\nNo Carrier....\n"},
        {.name = "an empty line after the cursor moved",
         .show =
             [] {
                 // Moving the cursor away parts the text from what follows. "report" gets its line
                 // end, the empty ShowLine then gives a blank line, and "next" follows.
                 ShowText("report");
                 TheScreen().GotoXY(1, 5);
                 ShowLine();
                 ShowLine("next");
             },
         .plain = "report\n\nnext\n"},
        {.name = "an empty text leaves the line open",
         .show =
             [] {
                 ShowText("Solution   : ");
                 ShowText("");
                 ShowLine("Specify 1 Protocol.");
             },
         .plain = "Solution   : Specify 1 Protocol.\n"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The cursor must be home before each case, since its place decides whether a line is
        // continued. The error pipe is read after ConsoleStop because the stop ends a line still
        // open, as after "two".
        TheScreen().Clear();
        ConsoleStart(PipeOptions());
        row.show();
        ConsoleStop();
        EXPECT_EQ(error_.Take(), row.plain);
    }
}

TEST_F(ConsoleTest, StandardErrorBeingTheLineGetsNothing) {
    ConsoleOptions options = PipeOptions();
    // Standard error itself is the line now, so not the text, nor a bell, nor the line end at exit
    // may reach it. The cells are still updated.
    options.Line = IdentitiesOfDescriptor(error_.fds[1]);
    ConsoleStart(options);
    ShowLine("a byte here would break the transfer");
    Beep();
    RunExitChain();
    EXPECT_EQ(error_.Waiting(), 0);
    EXPECT_EQ(TheScreen().RowText(1), "a byte here would break the transfer");
}

TEST_F(ConsoleTest, AWriteOnlyTerminalShowsButHasNoKeyboard) {
    termios before{};
    ASSERT_EQ(tcgetattr(pty_.slave, &before), 0);
    // The same terminal, opened so that it can be written but not read. The mode belongs to the
    // terminal and not to a descriptor, so it can be checked through pty_.slave.
    int writeOnly = open(pty_.slavePath.c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(writeOnly, 0);
    ConsoleOptions options = PtyOptions();
    options.OutputDescriptor = writeOnly;
    options.InputDescriptor = output_.fds[0];
    ConsoleStart(options);
    EXPECT_TRUE(HasTerminal());
    EXPECT_FALSE(HasKeyboard());
    termios during{};
    ASSERT_EQ(tcgetattr(pty_.slave, &during), 0);
    EXPECT_EQ(during.c_lflag, before.c_lflag) << "no keyboard, so the mode stays";
    ShowText("shown");
    EXPECT_EQ(Shown(pty_), "\x1b[H\x1b[2Jshown");
    // Stopped before the descriptor is closed, so the console has no closed descriptor left to
    // draw on.
    ConsoleStop();
    close(writeOnly);
}

TEST_F(ConsoleTest, TheScreenRendersAtMostOncePerTickAndWhenFlushed) {
    ConsoleStart(PtyOptions());
    ShowText("first");
    ShowText(" second");
    EXPECT_EQ(Shown(pty_), "\x1b[H\x1b[2Jfirst");
    // " second" begins with a blank over a cell that is blank already, so the run starts in column
    // 7 and not in column 6.
    FlushScreen();
    EXPECT_EQ(Shown(pty_), "\x1b[1;7Hsecond");
    ShowText(" third");
    EXPECT_EQ(Shown(pty_), "");
    clock_.AdvanceTicks(1);
    EXPECT_FALSE(KeyWaiting()); // the next look after a tick renders what waits
    EXPECT_EQ(Shown(pty_), "\x1b[1;14Hthird");
}

TEST_F(ConsoleTest, TheExitChainRendersWhatIsPending) {
    ConsoleStart(PtyOptions());
    ShowText("one");
    ShowText(" two");
    EXPECT_EQ(Shown(pty_), "\x1b[H\x1b[2Jone");
    // The exit chain does not wait for the next tick: " two" goes out although the clock has not
    // moved.
    RunExitChain();
    // Then the cursor goes below the last row, for the prompt that follows
    // (the pty's ONLCR makes the line feed CR LF).
    EXPECT_EQ(Shown(pty_), "\x1b[1;5Htwo\x1b[1;1H\r\n");
    EXPECT_FALSE(HasTerminal());
}

// A fatal signal runs the exit chain in its handler: the cursor still goes
// below the screen. In a child, so that the signal really ends a process.
TEST_F(ConsoleTest, ASignalEndingTheProgramLeavesTheCursorBelowTheScreen) {
    // The child inherits the pty and a copy of the clock, so it draws on the terminal whose master
    // the parent reads.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ConsoleOptions options = PtyOptions();
        options.InstallSignalHandlers = true;
        ConsoleStart(options);
        ShowLine("one");
        ShowText("two"); // the same tick: left for the final render
        raise(SIGUSR1);
        // Uses _exit so that the child can never return into the test runner. Its code would fail
        // the WIFSIGNALED check in the parent.
        _exit(3); // not reached
    }
    int status = 0;
    // Once the child is gone, all its output lies in the pty. The parent's own slave descriptor
    // keeps the terminal open, so it can still be read.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGUSR1);
    EXPECT_EQ(Shown(pty_), "\x1b[H\x1b[2Jone\x1b[2;1H" // the first render
                           "\x1b[2;1Htwo"              // the final one, from the handler
                           "\x1b[2;1H\r\n");
}

// The kernel's own resize signal, in a child with the pty as its controlling
// terminal: the screen fits the terminal's size at start and after a resize.
TEST_F(ConsoleTest, TheScreenFitsTheTerminalAndFollowsItsResize) {
    // Setting a new size on the master makes the kernel send SIGWINCH to the foreground process
    // group of the terminal, which is the child once the pty is its controlling terminal.
    auto resize = [&](unsigned short columns, unsigned short rows) {
        winsize size{};
        size.ws_col = columns;
        size.ws_row = rows;
        return ioctl(pty_.master, TIOCSWINSZ, &size) == 0;
    };
    ASSERT_TRUE(resize(60, 20));
    // One pipe tells the parent that the child has drawn; the other holds the child until the size
    // has changed.
    Pipe ready, go;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only a session leader without a terminal can take one, so setsid has to come before
        // TIOCSCTTY.
        if (setsid() < 0 || ioctl(pty_.slave, TIOCSCTTY, 0) != 0)
            _exit(10);
        ConsoleOptions options = PtyOptions();
        options.InstallSignalHandlers = true;
        ConsoleStart(options);
        {
            // Keeps the two texts in one frame; otherwise the first ShowText would render alone
            // and the rest would wait for a tick.
            const ScreenUpdate update(TheScreen());
            ShowText(std::string(70, 'x'));
            // Row 22 and the last ten x lie outside a terminal of 60 by 20. The cells keep them,
            // while the frame is cut to 60 columns and the cursor is held in row 20.
            TheScreen().GotoXY(1, 22);
            ShowText("low");
        }
        char byte = 'r';
        if (write(ready.fds[1], &byte, 1) != 1 || read(go.fds[0], &byte, 1) != 1)
            _exit(11);
        // The resize signal came before the byte that was sent after it.
        FlushScreen();
        ConsoleStop();
        _exit(0);
    }
    char byte = 0;
    // The parent holds a write end of this pipe too, so a child that died early would never give
    // an end of file. The time limit keeps the read from hanging.
    pollfd look{ready.fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&look, 1, 10000), 1);
    ASSERT_EQ(read(ready.fds[0], &byte, 1), 1);
    EXPECT_EQ(Shown(pty_), "\x1b[H\x1b[2J" + std::string(60, 'x') + "\x1b[20;4H");
    // The order matters: resize first, then the byte, so that the child goes on only after the new
    // size is set.
    ASSERT_TRUE(resize(80, 25));
    ASSERT_EQ(write(go.fds[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The larger terminal gets a clear and all the cells again. The x that were cut off and the
    // text in row 22 now appear without having been written anew.
    EXPECT_EQ(Shown(pty_), "\x1b[H\x1b[2J" + std::string(70, 'x') + "\x1b[22;1Hlow\x1b[22;1H\r\n");
}

TEST_F(ConsoleTest, BeepRingsTheTerminalThenWaits) {
    ConsoleStart(PtyOptions());
    std::uint64_t before = clock_.Nanoseconds();
    Beep();
    // The wait runs on the virtual clock, so a quarter of a second is measured exactly and costs
    // no real time.
    EXPECT_EQ(clock_.Nanoseconds() - before, 250'000'000u);
    EXPECT_EQ(Shown(pty_), "\x1b[H\x1b[2J\a");
    EXPECT_EQ(error_.Waiting(), 0);
}

TEST_F(ConsoleTest, BeepWithoutATerminalOnlyWaits) {
    ConsoleStart(PipeOptions());
    std::uint64_t before = clock_.Nanoseconds();
    // The pause is as long as with a terminal, so the program keeps its timing, but no BEL byte
    // may go to either pipe.
    Beep();
    EXPECT_EQ(clock_.Nanoseconds() - before, 250'000'000u);
    EXPECT_EQ(error_.Waiting(), 0);
    EXPECT_EQ(output_.Waiting(), 0);
}

// Compares the flags and control characters one by one; comparing the memory of the structures
// could also see padding bytes.
bool SameMode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
           a.c_cflag == b.c_cflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

TEST_F(ConsoleTest, TheRunModeIsSetAndTheExitChainGivesTheOldOneBack) {
    termios before{};
    ASSERT_EQ(tcgetattr(pty_.slave, &before), 0);
    // The pty has to start in line mode with echo, or finding both off later would prove nothing.
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    ASSERT_NE(before.c_lflag & ECHO, 0u);
    ConsoleStart(PtyOptions());
    termios during{};
    ASSERT_EQ(tcgetattr(pty_.slave, &during), 0);
    // Without ICANON keys arrive before Enter is pressed, and without ICRNL Enter stays a CR. IXON
    // off lets Ctrl-S and Ctrl-Q through, and with VMIN and VTIME at 0 a read without a key
    // returns at once.
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(during.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(during.c_cc[VMIN], 0);
    EXPECT_EQ(during.c_cc[VTIME], 0);
    EXPECT_NE(during.c_lflag & ISIG, 0u) << "Ctrl-C still stops the program";
    RunExitChain();
    termios after{};
    ASSERT_EQ(tcgetattr(pty_.slave, &after), 0);
    EXPECT_TRUE(SameMode(before, after));
}

TEST_F(ConsoleTest, StartingAgainGivesTheModeBackFirst) {
    termios before{};
    ASSERT_EQ(tcgetattr(pty_.slave, &before), 0);
    ConsoleStart(PtyOptions());
    // If the second start did not restore the mode first, it would save the run mode as the old
    // one, and the exit chain would then give back the wrong mode.
    ConsoleStart(PtyOptions());
    RunExitChain();
    termios after{};
    ASSERT_EQ(tcgetattr(pty_.slave, &after), 0);
    EXPECT_TRUE(SameMode(before, after));
}

// In a child, so that the signal really ends a process.
TEST_F(ConsoleTest, AStopSignalGivesTheModeBack) {
    termios before{};
    ASSERT_EQ(tcgetattr(pty_.slave, &before), 0);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ConsoleOptions options = PtyOptions();
            options.InstallSignalHandlers = true;
            ConsoleStart(options);
            termios during{};
            // Makes sure that the mode was really changed; otherwise the comparison in the parent
            // would pass without anything being restored.
            if (tcgetattr(pty_.slave, &during) != 0 || (during.c_lflag & ICANON) != 0)
                _exit(2);
            // The first only asks the transfer to stop; a second ends the program at once.
            raise(signalNumber);
            raise(signalNumber);
            _exit(3); // not reached
        }
        int status = 0;
        // The terminal keeps its mode when a process dies, so the parent sees whatever the child
        // left behind.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), signalNumber);
        termios after{};
        ASSERT_EQ(tcgetattr(pty_.slave, &after), 0);
        EXPECT_TRUE(SameMode(before, after));
    }
}

TEST_F(ConsoleTest, SuspendGivesTheModeBackAndContinueTakesItAgain) {
    termios before{};
    ASSERT_EQ(tcgetattr(pty_.slave, &before), 0);
    // Carries the child's finding, since an assertion in the child would not count in the parent.
    Pipe report;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A process group of its own, so that the stop is not discarded as
        // it would be in an orphaned group.
        setpgid(0, 0);
        ConsoleOptions options = PtyOptions();
        options.InstallSignalHandlers = true;
        ConsoleStart(options);
        raise(SIGTSTP); // stopped here until the parent continues it
        // Read only after the child was continued: ICANON off means that the run mode was taken
        // again.
        termios during{};
        char verdict =
            tcgetattr(pty_.slave, &during) == 0 && (during.c_lflag & ICANON) == 0 ? 'y' : 'n';
        (void)!write(report.fds[1], &verdict, 1);
        RunExitChain();
        _exit(0);
    }
    int status = 0;
    // WUNTRACED makes the call return for a stop as well; without it the parent would wait for an
    // end that comes only after its own SIGCONT.
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    termios stopped{};
    ASSERT_EQ(tcgetattr(pty_.slave, &stopped), 0);
    EXPECT_TRUE(SameMode(before, stopped));
    kill(child, SIGCONT);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The child has ended, so its byte is already in the pipe, and Take, which does not wait,
    // finds it.
    EXPECT_EQ(report.Take(), "y");
    termios after{};
    ASSERT_EQ(tcgetattr(pty_.slave, &after), 0);
    EXPECT_TRUE(SameMode(before, after));
}

// A door's case: the line is the controlling terminal. In a child with the
// pty as its controlling terminal, /dev/tty must be known as that pty.
TEST_F(ConsoleTest, DevTtyIsKnownAsTheTerminalBehindIt) {
    // Each step in the child exits with a code of its own, so the status compared in the parent
    // tells which one failed.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setsid() < 0 || ioctl(pty_.slave, TIOCSCTTY, 0) != 0)
            _exit(10);
        // /dev/tty as a path and as a descriptor is the pty.
        if (!Contains(IdentitiesOfPath("/dev/tty"), IdentitiesOfPath(pty_.slavePath)))
            _exit(11);
        int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
        if (tty < 0 || !Contains(IdentitiesOfDescriptor(tty), IdentitiesOfPath(pty_.slavePath)))
            _exit(12);
        // The line is the pty: neither standard output nor /dev/tty may be used.
        ConsoleOptions options = PtyOptions();
        options.ControllingTerminalPath = "/dev/tty";
        // Both possible terminals are now the line, the first as a descriptor and the second
        // through the name /dev/tty.
        options.Line = IdentitiesOfPath(pty_.slavePath);
        ConsoleStart(options);
        if (HasTerminal())
            _exit(13);
        // The line is elsewhere and standard output a pipe: /dev/tty it is.
        options.OutputDescriptor = output_.fds[1];
        // The pipe is the line and standard output at once, so only /dev/tty is left. The console
        // is started again without a stop in between.
        options.Line = IdentitiesOfDescriptor(output_.fds[1]);
        ConsoleStart(options);
        if (!HasTerminal())
            _exit(14);
        ConsoleStop();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Restores one environment variable when it goes.
class ScopedVariable {
  public:
    // A null value removes the variable. The old value is copied before the change, because setenv
    // may overwrite what getenv returned. The name is kept as a pointer, so it must outlive the
    // object, as a literal does.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    // Empty when the variable was not set, which is not the same as set to an empty string: the
    // destructor then removes it.
    std::optional<std::string> old_;
};

TEST_F(ConsoleTest, EveryComTargetCountsAsTheLine) {
    // Gives a text such as "fd:5,6,local": two descriptors and an option in one target.
    std::string descriptors =
        "fd:" + std::to_string(output_.fds[0]) + "," + std::to_string(output_.fds[1]) + ",local";
    ScopedVariable com5("TVX_COM5", descriptors.c_str());
    ScopedVariable com6("TVX_COM6", "stdio");
    ScopedVariable com7("TVX_COM7", pty_.slavePath.c_str());
    ScopedVariable com8("TVX_COM8", "tcp:localhost:2323");
    // A target that cannot be understood must not keep the others from being found.
    ScopedVariable com36("TVX_COM36", "not a target,bogus");
    std::vector<LineIdentity> line = LineIdentitiesFromEnvironment();
    EXPECT_TRUE(Contains(line, IdentitiesOfDescriptor(output_.fds[0])));
    EXPECT_TRUE(Contains(line, IdentitiesOfDescriptor(output_.fds[1])));
    EXPECT_TRUE(Contains(line, IdentitiesOfPath(pty_.slavePath)));
    EXPECT_TRUE(Contains(line, IdentitiesOfDescriptor(pty_.slave)));
    // The tests may run with descriptor 1 closed. It then has no identity, and Contains would be
    // false for the empty list.
    if (!IdentitiesOfDescriptor(1).empty()) {
        EXPECT_TRUE(Contains(line, IdentitiesOfDescriptor(1)));
    }
    EXPECT_FALSE(Contains(line, IdentitiesOfDescriptor(error_.fds[1])));
}

TEST_F(ConsoleTest, ProgramOptionsTakeTheLineAndTheLocaleFromTheEnvironment) {
    ScopedVariable com4("TVX_COM4", pty_.slavePath.c_str());
    // LC_ALL would win over LC_CTYPE, so it has to be unset whatever the environment of the tests
    // holds.
    ScopedVariable all("LC_ALL", nullptr);
    ScopedVariable type("LC_CTYPE", "C.UTF-8");
    ConsoleOptions options = ProgramConsoleOptions();
    EXPECT_TRUE(options.Utf8);
    EXPECT_TRUE(Contains(options.Line, IdentitiesOfPath(pty_.slavePath)));
    EXPECT_EQ(options.OutputDescriptor, 1);
    EXPECT_EQ(options.ErrorDescriptor, 2);
    EXPECT_EQ(options.ControllingTerminalPath, "/dev/tty");
}

// The order is LC_ALL, LC_CTYPE, LANG, and the first that is neither null nor empty decides alone:
// LC_CTYPE "C" means no UTF-8 even when LANG is "en_US.UTF-8".
TEST(ConsoleLocale, TheFirstSetVariableDecides) {
    const struct Row {
        const char* name;
        const char *lcAll, *lcCtype, *lang;
        bool utf8;
    } rows[] = {
        {.name = "none set", .lcAll = nullptr, .lcCtype = nullptr, .lang = nullptr, .utf8 = false},
        {.name = "LANG", .lcAll = nullptr, .lcCtype = nullptr, .lang = "en_US.UTF-8", .utf8 = true},
        {.name = "lower case utf8",
         .lcAll = nullptr,
         .lcCtype = nullptr,
         .lang = "de_DE.utf8",
         .utf8 = true},
        {.name = "mixed case",
         .lcAll = nullptr,
         .lcCtype = "C.Utf-8",
         .lang = nullptr,
         .utf8 = true},
        {.name = "LC_CTYPE before LANG",
         .lcAll = nullptr,
         .lcCtype = "C",
         .lang = "en_US.UTF-8",
         .utf8 = false},
        {.name = "LC_ALL before all",
         .lcAll = "POSIX",
         .lcCtype = "C.UTF-8",
         .lang = "C.UTF-8",
         .utf8 = false},
        {.name = "empty is unset", .lcAll = "", .lcCtype = "", .lang = "fr_FR.UTF-8", .utf8 = true},
        {.name = "Latin-1",
         .lcAll = "de_DE.ISO-8859-1",
         .lcCtype = nullptr,
         .lang = nullptr,
         .utf8 = false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(LocaleIsUtf8(row.lcAll, row.lcCtype, row.lang), row.utf8);
    }
}

TEST(ConsoleIdentity, DescriptorsOfOneObjectAreTheSame) {
    Pipe one, two;
    std::vector<LineIdentity> first = IdentitiesOfDescriptor(one.fds[1]);
    ASSERT_FALSE(first.empty());
    // A duplicate has another number but refers to the same pipe. A second pipe must differ,
    // although it is the same kind of object.
    int copy = dup(one.fds[1]);
    EXPECT_TRUE(Contains(first, IdentitiesOfDescriptor(copy)));
    close(copy);
    EXPECT_FALSE(Contains(first, IdentitiesOfDescriptor(two.fds[1])));
    // What cannot be looked up gives an empty list and not an error, so callers have to expect a
    // list without entries.
    EXPECT_TRUE(IdentitiesOfDescriptor(-1).empty());
    EXPECT_TRUE(IdentitiesOfPath("/no/such/device").empty());
}

TEST(ConsoleIdentity, APtyMasterAlsoStandsForItsSlave) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    // Bytes written to the master come out at the slave, so a line given as the master must also
    // rule out the slave as the terminal.
    EXPECT_TRUE(Contains(IdentitiesOfDescriptor(pty.master), IdentitiesOfPath(pty.slavePath)));
    PtyPair other;
    ASSERT_TRUE(other.Ok());
    // The link holds for the master's own slave only, so a second pty can still serve as the
    // terminal.
    EXPECT_FALSE(Contains(IdentitiesOfDescriptor(pty.master), IdentitiesOfPath(other.slavePath)));
}

} // namespace
} // namespace tvx
