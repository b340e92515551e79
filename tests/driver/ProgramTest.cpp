// The tvx executable run as a child without a terminal: screens as plain lines, exit codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tvx {
namespace {

struct RunResult {
    int exitCode = -1;
    std::string errorOutput;
    std::string output;
};

std::string Drain(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// Runs tvx in a session of its own, so that it has no controlling terminal,
// with stdin from /dev/null and stdout and stderr into pipes.
RunResult RunTvx(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return {};
    pid_t child = fork();
    if (child == 0) {
        setsid();
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        if (freopen("/dev/null", "r", stdin) == nullptr)
            _exit(126);
        unsetenv("DSZLOG");
        for (const std::string& setting : environment)
            putenv(const_cast<char*>(setting.c_str()));
        std::vector<char*> argv{const_cast<char*>(TVX_BINARY)};
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        execv(TVX_BINARY, argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    RunResult result;
    // Small outputs: a pipe holds them, so reading one after the other is safe.
    result.output = Drain(out[0]);
    result.errorOutput = Drain(err[0]);
    int status = 0;
    waitpid(child, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(Program, UsageScreenForNoArgumentsOrAQuestionMark) {
    for (std::vector<std::string> arguments : {std::vector<std::string>{}, {"?"}}) {
        RunResult run = RunTvx(arguments);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, "");
        EXPECT_NE(run.errorOutput.find("Corvane Protocol Module Version 1.01d (DigiBoard)\n"),
                  std::string::npos)
            << run.errorOutput;
        EXPECT_NE(run.errorOutput.find("sxr - send relax xmodem  sx  - send xmodem"),
                  std::string::npos);
        EXPECT_NE(run.errorOutput.find("Press Enter to Continue......."), std::string::npos);
    }
}

TEST(Program, ErrorScreenAsPlainLines) {
    RunResult run = RunTvx({"sz", "com=40"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errorOutput, "\n"
                               "TVX has detected a command line error!!!!!!\n"
                               "\n"
                               "Type       : Range Error - COM\n"
                               "\n"
                               "Solution   : Valid range is 1 - 36\n"
                               "\n");
}

TEST(Program, DszModeNeedsDszlog) {
    RunResult missing = RunTvx({"dsz", "rz"});
    EXPECT_EQ(missing.exitCode, 0);
    EXPECT_NE(missing.errorOutput.find("Type       : DSZLOG environment variable does not exist."),
              std::string::npos)
        << missing.errorOutput;
    // With the variable the run goes on to the port, here one that cannot be opened.
    RunResult given =
        RunTvx({"dsz", "rz"}, {"DSZLOG=/tmp/tvx-dsz.log", "TVX_COM1=/nonexistent/line"});
    EXPECT_EQ(given.exitCode, 0);
    EXPECT_EQ(given.errorOutput.find("DSZLOG"), std::string::npos) << given.errorOutput;
    EXPECT_NE(given.errorOutput.find("COM1 (/nonexistent/line)"), std::string::npos)
        << given.errorOutput;
}

TEST(Program, AGoodCommandLineGoesOnToThePortItNames) {
    RunResult run = RunTvx({"sz", "com=2", "fnm=file.zip"}, {"TVX_COM2=/nonexistent/line"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "");
    // No error screen: the line's own report of the target it could not open.
    EXPECT_EQ(run.errorOutput.find("command line error"), std::string::npos) << run.errorOutput;
    EXPECT_NE(run.errorOutput.find("tvx: COM2 (/nonexistent/line): No such file or directory"),
              std::string::npos)
        << run.errorOutput;
}

} // namespace
} // namespace tvx
