// One end of the simulated line: a command, the line it is given and how it ended.
#include "line_side.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace tvx {

LineSide::LineSide(std::string name, std::vector<std::string> command, bool stdio)
    : Name(std::move(name)), Command(std::move(command)), Stdio(stdio) {}

LineSide::~LineSide() {
    if (Line >= 0)
        close(Line);
    if (Far >= 0)
        close(Far);
}

bool LineSide::Open() {
    if (Stdio) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            std::fprintf(stderr, "linesim: socketpair: %s\n", std::strerror(errno));
            return false;
        }
        Line = fds[0];
        Far = fds[1];
    } else {
        Line = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (Line < 0 || grantpt(Line) != 0 || unlockpt(Line) != 0) {
            std::fprintf(stderr, "linesim: pseudo-terminal: %s\n", std::strerror(errno));
            return false;
        }
        SlavePath = ptsname(Line);
        // Holding the slave open keeps the master readable until the command has
        // opened it, and raw from the first byte.
        Far = open(SlavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (Far < 0) {
            std::fprintf(stderr, "linesim: %s: %s\n", SlavePath.c_str(), std::strerror(errno));
            return false;
        }
        termios raw{};
        if (tcgetattr(Far, &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(Far, TCSANOW, &raw);
        }
    }
    fcntl(Line, F_SETFL, fcntl(Line, F_GETFL) | O_NONBLOCK);
    return true;
}

bool LineSide::Start(const std::string& outputPath) {
    std::vector<std::string> arguments = Command;
    for (std::string& argument : arguments) {
        for (std::size_t at = argument.find("{LINE}"); at != std::string::npos;
             at = argument.find("{LINE}", at + SlavePath.size()))
            argument.replace(at, 6, SlavePath);
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    Pid = fork();
    if (Pid < 0) {
        std::fprintf(stderr, "linesim: fork: %s\n", std::strerror(errno));
        return false;
    }
    if (Pid > 0) {
        // A socket must close on our side too, so that the child's exit reads as end of file.
        if (Stdio) {
            close(Far);
            Far = -1;
        }
        return true;
    }

    // The child: no terminal of its own, so nothing it shows can reach the line.
    setsid();
    signal(SIGPIPE, SIG_DFL);
    const int output =
        outputPath.empty() ? -1 : open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int nothing = open("/dev/null", O_RDWR);
    if (Stdio) {
        dup2(Far, 0);
        dup2(Far, 1);
    } else {
        dup2(nothing, 0);
        if (output >= 0)
            dup2(output, 1);
    }
    if (output >= 0)
        dup2(output, 2);
    closefrom(3);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "linesim: %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
}

bool LineSide::Reap(pid_t pid, int status, const rusage& usage) {
    if (pid != Pid || Exited)
        return false;
    Exited = true;
    Status = status;
    Usage = usage;
    // With the slave closed the master reads what is left, then reports the hang-up.
    if (!Stdio && Far >= 0) {
        close(Far);
        Far = -1;
    }
    return true;
}

void LineSide::HangUp() {
    if (HungUp)
        return;
    HungUp = true;
    if (Stdio) {
        shutdown(Line, SHUT_WR);
        return;
    }
    // Closing the master is a hang-up for whoever holds the slave.
    if (Far >= 0) {
        close(Far);
        Far = -1;
    }
    close(Line);
    Line = -1;
    SourceClosed = true;
}

void LineSide::Kill(int signal) const {
    if (Pid > 0 && !Exited)
        kill(-Pid, signal);
}

} // namespace tvx
