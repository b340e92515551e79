// The status screen of a running transfer: file, byte, block and time gauges, the progress bar,
// the protocol in use and the last error, and the transfer rate the DSZ log reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/transfer_protocol.h"

namespace tvx {

enum TransferDirection : std::uint8_t {
    Upload = 0,
    Download = 1,
};

// Characters per second of the current file as of the last status call.
extern thread_local constinit double LastCps;
// Which way the files go, recorded by the transfer driver before the run.
extern thread_local constinit TransferDirection RecordedDirection;

// `text` with every control byte (below 0x20, and 0x7F) made "?": a name from the line can
// neither move the cursor nor start a line of its own.
std::string WithoutControlBytes(std::string_view text);

// Upload when sending, Download when receiving.
void RecordDirection(bool sending);

// The engine's status hook: updates LastCps on every call, and the seven rows as of the call,
// drawn when the screen next shows or is read (at once for the first and the last call of a
// transfer).
void ShowTransferStatus(TransferProtocol& protocol, bool starting, bool ending);
// Row 4: the text of LastError; a call with LastError 0 leaves the row as it was.
void ShowStatusLine();
// The filled part of the bar on row 3, from column 13: `fraction` (0 to 1) of `width`.
void DrawProgressBar(std::uint8_t width, double fraction);

} // namespace tvx
