// What a batch sender announces of a file.
#include "protocol/offered_names.h"

#include "protocol/batch_values.h"
#include "protocol/transfer_protocol.h"
#include "support/strings.h"

namespace tvx {

// Builds a file's batch header text: unless SendFullPath is set, FileInfoText shortens the path
// through LastComponent, which scans back to an IsPathDelimiter character, then it adds size and
// date.
bool IsPathDelimiter(char c) {
    return c == ':' || c == '\\' || c == '/';
}

std::string_view LastComponent(std::string_view path) {
    std::size_t at = path.size();
    // For "C:\UP\A.TXT" this stops at 6, giving "A.TXT"; a trailing delimiter gives an empty view.
    while (at > 0 && !IsPathDelimiter(path[at - 1]))
        --at;
    return path.substr(at);
}

std::string FileInfoText(std::string_view path, std::uint16_t options, std::int32_t size,
                         std::uint32_t packedDate) {
    std::string text((options & SendFullPath) != 0 ? path : LastComponent(path));
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        else if (c == '\\')
            c = '/';
    }
    text.push_back('\0');
    text += LongToText(size);
    if (packedDate != 0) {
        text.push_back(' ');
        // A nonzero but invalid date becomes 0 in PackedToUnix, so twelve zeros are sent; the cast
        // keeps dates past 2038, negative as signed, intact.
        text += LongToOctal(static_cast<std::uint32_t>(PackedToUnix(packedDate)));
    }
    return text;
}

} // namespace tvx
