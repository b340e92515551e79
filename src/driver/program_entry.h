// The run sequence: start-up, the usage screen, the command line and the completed settings.
#pragma once

#include <span>
#include <string>

namespace tvx {

// Each subsystem's start-up work, in the program's start-up order.
void StartSubsystems();

// The whole run after start-up; returns the exit code. An error screen ends
// the run early through StopProgram.
int RunProgram(std::span<const std::string> arguments);

} // namespace tvx
