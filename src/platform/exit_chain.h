// The chain of exit procedures, and the program's own stop from deep inside.
#pragma once

namespace tvx {

using ExitProcedure = void (*)();

// Puts `procedure` at the head of the chain and returns the previous head. An
// exit procedure reinstates the head it replaced (through this call) before
// doing its own work, so that the rest of the chain runs after it.
ExitProcedure InstallExitProcedure(ExitProcedure procedure);

// Runs the chain from its head until it is empty. However the program ends,
// this happens once: later calls find the chain empty.
void RunExitChain();

// Runs the exit chain on SIGINT, SIGTERM and SIGHUP, then ends the process
// with the signal's usual status, and ignores SIGPIPE so that a vanished peer
// shows up as a write error.
void InstallSignalHandlers();

// True while the chain runs inside a signal handler. Exit procedures then do
// only what is safe there (restoring a terminal, closing descriptors) and
// leave memory to the end of the process.
bool StoppingOnSignal();

// The program's own stop, thrown by StopProgram and caught only in main,
// which runs the exit chain and returns ExitCode. Tests catch it to observe a
// stop.
struct ProgramExit {
    int ExitCode;
};

[[noreturn]] void StopProgram(int exitCode);

} // namespace tvx
