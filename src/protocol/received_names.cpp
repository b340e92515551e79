// What a batch receiver makes of the name and size a sender announces.
#include "protocol/received_names.h"

#include <algorithm>

#include "platform/files/dos_files.h"
#include "protocol/offered_names.h"
#include "protocol/transfer_protocol.h"
#include "support/strings.h"

namespace tvx {

namespace {

// A name part as long as the file side keeps one.
constexpr std::size_t MaxNamePart = 64;

// Empty, ".", ".." and "...": no file can be called that.
bool OnlyDots(std::string_view component) {
    return component.find_first_not_of('.') == std::string_view::npos;
}

} // namespace

bool IsControlByte(char c) {
    auto b = static_cast<std::uint8_t>(c);
    return b < 0x20 || b == 0x7F;
}

bool HasControlBytes(std::string_view s) {
    return std::any_of(s.begin(), s.end(), IsControlByte);
}

std::int32_t DecimalField(std::string_view field) {
    if (field.empty() || field.size() > 10)
        return 0;
    std::int64_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
    }
    if (value > LargestFileSize)
        return 0;
    return static_cast<std::int32_t>(value);
}

std::string ReceivedFilePath(std::string_view senderName, std::uint16_t options,
                             std::string_view targetDir) {
    // Control bytes could forge log lines or reach the screen as escape sequences.
    if (HasControlBytes(senderName))
        return {};
    std::string name = UpperCased(senderName);
    std::replace(name.begin(), name.end(), '/', '\\');

    if ((options & KeepSenderPath) == 0) {
        std::string_view part = LastComponent(name);
        if (OnlyDots(part) || part.size() > MaxNamePart)
            return {};
        std::string path = WithBackslash(targetDir) + std::string(part);
        return path.size() > MaxFilePath ? std::string() : path;
    }

    // The sender's directories, but only below the current one: no drive, no
    // root, no way up.
    std::string_view rest = name;
    if (std::size_t colon = rest.rfind(':'); colon != std::string_view::npos)
        rest.remove_prefix(colon + 1);
    std::string path;
    while (!rest.empty()) {
        std::size_t cut = rest.find('\\');
        std::string_view component = rest.substr(0, cut);
        rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
        if (OnlyDots(component))
            continue;
        if (!path.empty())
            path.push_back('\\');
        path += component;
    }
    return path.size() > MaxFilePath ? std::string() : path;
}

} // namespace tvx
