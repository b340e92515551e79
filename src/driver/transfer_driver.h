// The transfer driver: one engine configured from the settings, its file list, one run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "port/serial_port.h"

namespace tvx {

class TransferProtocol;

// Builds the engine the settings name, configures it, runs the send or the
// receive to its end and disposes of it. The outcome is in LastError and the
// log. Without an engine it raises error 42; a list file that cannot be read
// raises 43 (48 in DSZ mode).
void RunTransfer(SerialPort& port);

// The engine the settings name, configured but not yet given its files; null
// with LastError set when none could be built.
TransferProtocol* BuildEngine(SerialPort& port);

// The entries of a list file's text: one a line (CR LF or LF), each cut to
// 255 characters; a last line without its end counts, an empty line is an
// empty entry.
std::vector<std::string> ListFileEntries(std::string_view text);

} // namespace tvx
