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

int SignalPipe = -1;
ExitProcedure SavedInChild = nullptr;

void WriteToPipe() {
    InstallExitProcedure(SavedInChild);
    (void)!write(SignalPipe, "ran", 3);
}

TEST(ExitChain, StopSignalsRunTheChainOnceThenEndTheProcess) {
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            SignalPipe = fds[1];
            InstallSignalHandlers();
            SavedInChild = InstallExitProcedure(WriteToPipe);
            raise(signalNumber);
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
        EXPECT_EQ(seen, "ran");
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signalNumber);
    }
}

} // namespace
} // namespace tvx
