// The transfer log: one line for every file that ends, plain or in the DSZ record's fixed columns.
#pragma once

#include <string>

#include "protocol/transfer_protocol.h"

namespace tvx {

// The engine's log hook. Appends the event's line to the log (the file named by "DSZLOG" in
// DSZ mode, else LogName), opening it for this call only and creating it when missing; the
// start events open and close it without a line. A log that cannot be opened or written
// costs the line, never the transfer.
void WriteLogRecord(TransferProtocol& protocol, LogEvent event);

// The DSZ record of a good file, without its line end.
std::string DszRecord(TransferProtocol& protocol);

} // namespace tvx
