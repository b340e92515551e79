// One end of the simulated line: a command, the line it is given and how it ended.
#pragma once

#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace tvx {

class LineSide {
  public:
    // With stdio the command gets a socket as standard input and output; otherwise a
    // pseudo-terminal whose slave path replaces {LINE} in its arguments.
    LineSide(std::string name, std::vector<std::string> command, bool stdio);
    ~LineSide();
    LineSide(const LineSide&) = delete;
    LineSide& operator=(const LineSide&) = delete;

    // Opens the line; false with a message on stderr when it cannot.
    bool Open();
    // Starts the command in a session of its own; its stderr (and, on a pty, its stdout)
    // goes to outputPath when one is given.
    bool Start(const std::string& outputPath);
    // Records the end of the child; true when pid was ours.
    bool Reap(pid_t pid, int status, const rusage& usage);
    // The line goes dead for the command: end of file on a socket, hang-up on a pty.
    void HangUp();
    void Kill(int signal) const;

    const std::string Name;
    int Line = -1; // our end, non-blocking
    pid_t Pid = -1;
    bool Exited = false;
    bool SourceClosed = false; // nothing more will come from this side
    bool HungUp = false;
    int Status = 0;
    rusage Usage{};

  private:
    std::vector<std::string> Command;
    bool Stdio;
    int Far = -1; // the command's end: the pty slave or the other socket
    std::string SlavePath;
};

} // namespace tvx
