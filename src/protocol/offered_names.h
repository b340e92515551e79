// What a batch sender announces of a file: its name as the receiver sees it, its size and date.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tvx {

// Path delimiters of a DOS path; "/" too, as peers write it.
bool IsPathDelimiter(char c);

// The characters after the last delimiter, all of them.
std::string_view LastComponent(std::string_view path);

// The file information of a batch header: the name in lower case with "/"
// separators (the whole path with SendFullPath, else its last part, never
// cut), a zero byte, the size in decimal and, for a date other than 0, a
// blank and the date as 12 octal digits. The closing zero byte is the
// caller's.
std::string FileInfoText(std::string_view path, std::uint16_t options, std::int32_t size,
                         std::uint32_t packedDate);

} // namespace tvx
