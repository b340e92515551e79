// The command line: keywords, values and paths read into TransferSettings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tvx {

// Reads every argument into TransferSettings; on the first error shows the
// error screen and ends the program, so it returns only when all were accepted.
void ParseCommandLine(std::span<const std::string> arguments);

// The same reading without the screen: the error screen's code, or 0.
std::uint8_t ReadCommandLine(std::span<const std::string> arguments);

// Every keyword's text as matched, "=" included, in the order they are tested:
// what the manual must describe.
std::vector<std::string_view> KeywordTexts();

// A directory search for `name` (wildcards honoured, every attribute allowed)
// finds something.
bool FileExists(std::string_view name);

// False when `text` holds a character that no file or directory name may
// hold, or a "\" where none is allowed.
bool NameCharsValid(std::string_view text, bool allowBackslash);

// 0 for a well-formed file path in an existing directory; 1 bad drive, 2 bad
// directory characters, 3 directory not found, 4 no name, 5 bad name
// characters, 6 name longer than 8, 7 extension longer than 3.
std::uint8_t CheckPath(std::string_view path);

} // namespace tvx
