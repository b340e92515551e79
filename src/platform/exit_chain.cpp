// The chain of exit procedures and the signals that must run it.
#include "platform/exit_chain.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <unistd.h>

namespace tvx {

namespace {

// Process-wide: the chain belongs to the process, not to one side of a test.
std::atomic<ExitProcedure> Head{nullptr};
volatile std::sig_atomic_t OnlySafeWork = 0;

constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The signals with a default action that ends the process which a program
// meets or is sent: faults, abort, quit, resource limits, the alarm and the
// user signals. Not SIGTRAP (a debugger's) nor the profilers' timers;
// SIGPIPE is ignored, SIGKILL cannot be caught.
constexpr int FatalSignals[] = {SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGABRT, SIGQUIT,
                                SIGSYS,  SIGXCPU, SIGXFSZ, SIGALRM, SIGUSR1, SIGUSR2};

// Room for the fatal handlers when what failed is the stack itself. Static:
// it is there before anything can go wrong.
alignas(16) char AlternateStack[64 * 1024];

std::terminate_handler LibraryTerminate = nullptr;

// The stop signal the program was asked to end with, 0 while there is none.
volatile std::sig_atomic_t PendingStop = 0;

// Ends the process now, through the chain, with the usual status of `signalNumber`.
void StopAtOnce(int signalNumber) {
    OnlySafeWork = 1;
    RunExitChain();
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

// The first stop signal only asks: the step loop ends the transfer as Esc does, and the
// program then ends with that signal. A second one, or the alarm of a stop that takes too
// long, ends the program at once.
extern "C" void OnStopSignal(int signalNumber) {
    if (PendingStop == 0) {
        PendingStop = signalNumber;
        alarm(StopGraceSeconds);
        return;
    }
    StopAtOnce(PendingStop);
}

// The default action comes back before the signal is raised again, and the
// signal stays blocked until the handler returns: then it is delivered and
// ends the process, with the core dump of a fault. A fault of the program's
// own code happens again on return and ends it the same way.
extern "C" void OnFatalSignal(int signalNumber) {
    // The alarm of a stop that took too long: the stop's own signal ends the process.
    if (signalNumber == SIGALRM && PendingStop != 0)
        signalNumber = PendingStop;
    OnlySafeWork = 1;
    RunExitChain();
    struct sigaction usual {};
    usual.sa_handler = SIG_DFL;
    sigemptyset(&usual.sa_mask);
    sigaction(signalNumber, &usual, nullptr);
    raise(signalNumber);
}

// The program is broken past its own stop: the chain does only safe work, the
// library says which exception it was, and abort ends the process (its
// SIGABRT then finds the chain empty).
[[noreturn]] void OnTerminate() {
    OnlySafeWork = 1;
    RunExitChain();
    if (LibraryTerminate != nullptr)
        LibraryTerminate();
    std::abort();
}

// Only where none is set yet: a sanitizer may have given the thread its own.
void ProvideAlternateStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0)
        return;
    stack_t ours{};
    ours.ss_sp = AlternateStack;
    ours.ss_size = sizeof AlternateStack;
    sigaltstack(&ours, nullptr);
}

} // namespace

ExitProcedure InstallExitProcedure(ExitProcedure procedure) {
    return Head.exchange(procedure);
}

ExitLink::~ExitLink() {
    ExitProcedure self = procedure_;
    if (linked_.exchange(false))
        Head.compare_exchange_strong(self, previous_.load());
}

void ExitLink::Link() {
    if (!linked_.exchange(true))
        previous_.store(InstallExitProcedure(procedure_));
}

void ExitLink::Unlink() {
    if (linked_.exchange(false))
        InstallExitProcedure(previous_.exchange(nullptr));
}

void RunExitChain() {
    // Each procedure is taken off the head before it runs, so a signal that
    // arrives during the chain never runs a procedure twice.
    for (ExitProcedure procedure = Head.exchange(nullptr); procedure != nullptr;
         procedure = Head.exchange(nullptr))
        procedure();
}

void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : StopSignals)
        sigaddset(&action.sa_mask, signalNumber);
    for (int signalNumber : StopSignals)
        sigaction(signalNumber, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    InstallFatalHandlers();
}

void InstallFatalHandlers() {
    ProvideAlternateStack();
    struct sigaction action {};
    action.sa_handler = OnFatalSignal;
    action.sa_flags = SA_ONSTACK;
    // Nothing else may run the chain meanwhile; a second fault while its own
    // signal is blocked ends the process at once.
    sigemptyset(&action.sa_mask);
    for (int signalNumber : FatalSignals)
        sigaddset(&action.sa_mask, signalNumber);
    for (int signalNumber : StopSignals)
        sigaddset(&action.sa_mask, signalNumber);
    for (int signalNumber : FatalSignals)
        sigaction(signalNumber, &action, nullptr);
    if (std::get_terminate() != OnTerminate)
        LibraryTerminate = std::set_terminate(OnTerminate);
}

int StopSignalPending() {
    return PendingStop;
}

void EndOnStopSignal() {
    if (PendingStop == 0)
        return;
    alarm(0);
    // The chain has run: the signal's default action ends the process with its usual status.
    std::signal(PendingStop, SIG_DFL);
    std::raise(PendingStop);
}

bool StoppingOnSignal() {
    return OnlySafeWork != 0;
}

[[noreturn]] void StopProgram(int exitCode) {
    throw ProgramExit{exitCode};
}

} // namespace tvx
