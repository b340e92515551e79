// What an engine under test logged and reported, one record a side: each side of a test
// transfer runs on its own thread, so the records are thread_local.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "port/serial_port.h"
#include "protocol/transfer_protocol.h"
#include "support/errors.h"

namespace tvx::test {

// What a log hook saw.
struct LogSeen {
    LogEvent Event;
    std::string FilePath;
    std::int32_t FileSize;
    friend bool operator==(const LogSeen&, const LogSeen&) = default;
};
inline void PrintTo(const LogSeen& log, std::ostream* out) {
    *out << "{" << int(log.Event) << " " << log.FilePath << " " << log.FileSize << "}";
}

inline thread_local std::vector<LogSeen> Logs;
inline thread_local std::vector<ErrorCode> Codes;

// The log hook.
inline void RecordLog(TransferProtocol& protocol, LogEvent event) {
    Logs.push_back({event, protocol.FilePath, protocol.FileSize});
}
// The driver always has a handler on its port; with one, a soft code reported during the
// transfer stays in LastError as its base code.
inline void RecordCode(SerialPort& /*port*/, ErrorCode& code) {
    Codes.push_back(code);
}

} // namespace tvx::test
