// The transfer log: one line for every file that ends, plain or in the DSZ record's fixed columns.
#pragma once

#include <string>

#include "protocol/transfer_protocol.h"

namespace tvx {

// The engine's log hook. Appends the event's line to the log (the file named by "DSZLOG" in
// DSZ mode, else LogName), opening it for this call only and creating it when missing; the
// start events open and close it without a line. A log that cannot be opened or written
// costs the line, never the transfer. Installed with or without a log: it also deletes the
// partial file of a failed Xmodem or Ymodem receive, when this transfer created it.
void WriteLogRecord(TransferProtocol& protocol, LogEvent event);

// The engine's accept hook: a received file may go anywhere but onto the log.
bool AcceptTarget(TransferProtocol& protocol);

// The DSZ record of a good file, without its line end.
std::string DszRecord(TransferProtocol& protocol);

} // namespace tvx
