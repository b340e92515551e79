// What a batch receiver makes of the name and size a sender announces: outside input, judged before
// use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tvx {

// Control bytes in a name could forge log lines or reach the screen as
// escape sequences.
bool IsControlByte(char c);
bool HasControlBytes(std::string_view s);

// Decimal digits only; a sign, any other character or a value beyond
// 2 GiB - 1 reads as 0 (unknown).
std::int32_t DecimalField(std::string_view field);

// The DOS path a received file is stored under, or empty when the name is
// refused. Without KeepSenderPath the last part of the name alone goes into
// targetDir; with it the sender's directories are kept, but only below the
// current directory: no drive, no root, no ".." or other all-dot part. A
// name whose last part is longer than 64 or whose path is longer than 79 is
// refused, never cut.
std::string ReceivedFilePath(std::string_view senderName, std::uint16_t options,
                             std::string_view targetDir);

} // namespace tvx
