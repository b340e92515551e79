// The chain of exit procedures, and the program's own stop from deep inside.
#pragma once

#include <atomic>

namespace tvx {

using ExitProcedure = void (*)();

// Puts `procedure` at the head of the chain and returns the previous head. An
// exit procedure reinstates the head it replaced (through this call) before
// doing its own work, so that the rest of the chain runs after it.
ExitProcedure InstallExitProcedure(ExitProcedure procedure);

// One procedure's place on the chain. Link puts the procedure at the head
// once and remembers the head it replaced; Unlink, which the procedure calls
// first when it runs, reinstates that head once. Both are safe in a signal
// handler. A link that ends while its procedure is still the head takes it
// off, so the chain never calls into what is gone.
class ExitLink {
  public:
    explicit constexpr ExitLink(ExitProcedure procedure) : procedure_(procedure) {}
    ~ExitLink();
    ExitLink(const ExitLink&) = delete;
    ExitLink& operator=(const ExitLink&) = delete;

    void Link();
    void Unlink();
    bool Linked() const { return linked_.load(); }

  private:
    ExitProcedure procedure_;
    std::atomic<bool> linked_{false};
    std::atomic<ExitProcedure> previous_{nullptr};
};

// Runs the chain from its head until it is empty. However the program ends,
// this happens once: later calls find the chain empty.
void RunExitChain();

// SIGINT, SIGTERM and SIGHUP ask the program to stop: the first only records
// the signal (StopSignalPending), for the transfer to end as after Esc; the
// program then runs its chain and ends with that signal's usual status
// (EndOnStopSignal). A second one, or a stop that is not done within
// StopGraceSeconds, runs the chain and ends the process at once. SIGPIPE is
// ignored so that a vanished peer shows up as a write error. Installs the
// fatal handlers below too.
void InstallSignalHandlers();

inline constexpr unsigned StopGraceSeconds = 5;

// The stop signal received, or 0.
int StopSignalPending();

// After the exit chain: ends the process with the pending stop signal's usual
// status, when there is one; returns otherwise.
void EndOnStopSignal();

// Runs the exit chain once on a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT, and others whose default action ends the process: SIGQUIT,
// SIGSYS, SIGXCPU, SIGXFSZ, SIGALRM, SIGUSR1, SIGUSR2), then lets the
// signal's default action end the process, core dump included; the handlers
// run on an alternate stack, so that a stack overflow is served too. An
// uncaught exception runs the chain as well, then the library's report of
// it and abort. So the line and the terminal go back to the caller however
// the process ends, short of SIGKILL.
void InstallFatalHandlers();

// True while the chain runs inside a signal handler or on the way to abort
// from std::terminate. Exit procedures then do only what is safe there
// (restoring a terminal, giving descriptor flags back, closing descriptors)
// and leave memory and pending output to the end of the process.
bool StoppingOnSignal();

// The program's own stop, thrown by StopProgram and caught only in main,
// which runs the exit chain and returns ExitCode. Tests catch it to observe a
// stop.
struct ProgramExit {
    int ExitCode;
};

[[noreturn]] void StopProgram(int exitCode);

} // namespace tvx
