// The chain of exit procedures and the signals that must run it.
#include "platform/exit_chain.h"

#include <atomic>
#include <csignal>

namespace tvx {

namespace {

// Process-wide: the chain belongs to the process, not to one side of a test.
std::atomic<ExitProcedure> Head{nullptr};
volatile std::sig_atomic_t InSignal = 0;

extern "C" void OnStopSignal(int signalNumber) {
    InSignal = 1;
    RunExitChain();
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

} // namespace

ExitProcedure InstallExitProcedure(ExitProcedure procedure) {
    return Head.exchange(procedure);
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
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&action.sa_mask, signalNumber);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signalNumber, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool StoppingOnSignal() {
    return InSignal != 0;
}

[[noreturn]] void StopProgram(int exitCode) {
    throw ProgramExit{exitCode};
}

} // namespace tvx
