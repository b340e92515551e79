// The exit chain: order, exactly-once, the program's stop and stop signals.
#include "platform/exit_chain.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace tvx {
namespace {

std::string Trace;
ExitProcedure SavedByFirst = nullptr;
ExitProcedure SavedBySecond = nullptr;

void FirstInstalled() {
    InstallExitProcedure(SavedByFirst);
    Trace += "first;";
}

void SecondInstalled() {
    InstallExitProcedure(SavedBySecond);
    Trace += "second;";
}

void InstallBoth() {
    SavedByFirst = InstallExitProcedure(FirstInstalled);
    SavedBySecond = InstallExitProcedure(SecondInstalled);
}

TEST(ExitChain, RunsInReverseOrderOfInstallationExactlyOnce) {
    Trace.clear();
    InstallBoth();
    RunExitChain();
    EXPECT_EQ(Trace, "second;first;");
    RunExitChain();
    EXPECT_EQ(Trace, "second;first;");
}

TEST(ExitChain, StopProgramIsObservableAndLeavesTheChainToMain) {
    Trace.clear();
    InstallBoth();
    try {
        StopProgram(0);
        FAIL() << "StopProgram returned";
    } catch (const ProgramExit& stop) {
        EXPECT_EQ(stop.ExitCode, 0);
    }
    EXPECT_EQ(Trace, "");
    RunExitChain();
    EXPECT_EQ(Trace, "second;first;");
}

std::string LinkTrace;
ExitProcedure SavedBelow = nullptr;

void BelowTheLink() {
    InstallExitProcedure(SavedBelow);
    LinkTrace += "below;";
}

void LinkedProcedure();
ExitLink TheLink{LinkedProcedure};

void LinkedProcedure() {
    TheLink.Unlink();
    LinkTrace += "linked;";
}

void ScopedProcedure() {
    LinkTrace += "scoped;";
}

// Starts from an empty chain with one procedure on it, below the link under test.
void StartBelow() {
    RunExitChain();
    LinkTrace.clear();
    SavedBelow = InstallExitProcedure(BelowTheLink);
}

TEST(ExitLink, PutsItsProcedureOnTheChainOnceAndHandsOnToTheRest) {
    StartBelow();
    TheLink.Link();
    TheLink.Link(); // a second link must not make the procedure its own successor
    EXPECT_TRUE(TheLink.Linked());
    RunExitChain();
    EXPECT_EQ(LinkTrace, "linked;below;");
    EXPECT_FALSE(TheLink.Linked());

    // Once run, it can be linked again.
    StartBelow();
    TheLink.Link();
    RunExitChain();
    EXPECT_EQ(LinkTrace, "linked;below;");
}

TEST(ExitLink, ALinkThatEndsAtTheHeadTakesItsProcedureOff) {
    StartBelow();
    {
        ExitLink scoped{ScopedProcedure};
        scoped.Link();
    }
    RunExitChain();
    EXPECT_EQ(LinkTrace, "below;");
}

int SignalPipe = -1;
ExitProcedure SavedInChild = nullptr;

void WriteToPipe() {
    InstallExitProcedure(SavedInChild);
    (void)!write(SignalPipe, "ran", 3);
}

// A stop signal asks: the program ends its transfer, runs its chain and ends with the signal's
// usual status. A second signal, or a stop that is not done in time, ends it at once, through
// the chain all the same.
TEST(ExitChain, StopSignalsAskFirstAndEndTheProcessWithTheirStatus) {
    enum class After { ProgramEnds, SecondSignal, NothingHappens };
    struct Case {
        const char* name;
        int signalNumber;
        After after;
    };
    const Case cases[] = {
        {"SIGINT, then the program's own end", SIGINT, After::ProgramEnds},
        {"SIGTERM, then the program's own end", SIGTERM, After::ProgramEnds},
        {"SIGHUP, then the program's own end", SIGHUP, After::ProgramEnds},
        {"SIGINT twice", SIGINT, After::SecondSignal},
        {"SIGTERM, then a stop that never comes", SIGTERM, After::NothingHappens},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            SignalPipe = fds[1];
            InstallSignalHandlers();
            SavedInChild = InstallExitProcedure(WriteToPipe);
            raise(row.signalNumber);
            // Only asked so far: the program goes on, and knows which signal it was.
            if (StopSignalPending() == row.signalNumber)
                (void)!write(SignalPipe, "asked ", 6);
            switch (row.after) {
            case After::ProgramEnds:
                RunExitChain();
                EndOnStopSignal();
                break;
            case After::SecondSignal:
                raise(row.signalNumber);
                break;
            case After::NothingHappens:
                for (;;)
                    pause();
            }
            _exit(99); // not reached: the signal ends the process
        }
        close(fds[1]);
        char buffer[16] = {};
        std::string seen;
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            seen.append(buffer, static_cast<std::size_t>(n));
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(seen, "asked ran");
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), row.signalNumber);
    }
}

} // namespace
} // namespace tvx
