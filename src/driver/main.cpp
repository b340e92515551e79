// The tvx executable: start-up, one run, the exit chain, the exit code.
#include <string>
#include <vector>

#include "driver/program_entry.h"
#include "platform/exit_chain.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    int exitCode = 0;
    try {
        tvx::StartSubsystems();
        exitCode = tvx::RunProgram(arguments);
    } catch (const tvx::ProgramExit& stop) {
        exitCode = stop.ExitCode;
    }
    tvx::RunExitChain();
    // Asked to stop by a signal: the caller sees it end by that signal, line handed back.
    tvx::EndOnStopSignal();
    return exitCode;
}
