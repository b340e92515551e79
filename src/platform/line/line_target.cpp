// Reading TVX_COM<n> settings into line targets.
#include "platform/line/line_target.h"

#include <charconv>
#include <cstdlib>
#include <vector>

namespace tvx {

namespace {

// Turns a setting string into a LineTarget: the value is cut at commas, the first part picks the
// kind by exact word or prefix, and the parts after it are read as options. Parsing works on views
// into the caller's string, and just the host, port or path is copied out. A failure comes back as
// an empty optional with the reason in `why`, which LineTargetOfCom prefixes with the variable's
// name. Descriptor numbers must be non-negative decimals with nothing after them, so "3x" and "-1"
// are refused.
std::optional<int> Descriptor(std::string_view text) {
    int value = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

// Gives at least one part, even for an empty value, so the caller may read parts[0] unchecked.
// "fd:3,4,local" becomes "fd:3", "4" and "local"; a trailing comma adds an empty last part.
std::vector<std::string_view> SplitAtCommas(std::string_view value) {
    std::vector<std::string_view> parts;
    for (std::size_t comma; (comma = value.find(',')) != std::string_view::npos;) {
        parts.push_back(value.substr(0, comma));
        value.remove_prefix(comma + 1);
    }
    parts.push_back(value);
    return parts;
}

// With no write text both directions share one descriptor: "fd:5" reads and writes 5.
bool ReadDescriptors(std::string_view readText, std::string_view maybeWrite, LineTarget& target) {
    auto read = Descriptor(readText);
    if (!read)
        return false;
    target.ReadDescriptor = *read;
    target.WriteDescriptor = *read;
    if (!maybeWrite.empty()) {
        auto write = Descriptor(maybeWrite);
        if (!write)
            return false;
        target.WriteDescriptor = *write;
    }
    return true;
}

} // namespace

std::optional<LineTarget> ParseLineTarget(std::string_view value, std::string& why) {
    std::vector<std::string_view> parts = SplitAtCommas(value);
    LineTarget target;
    std::size_t first = 1;
    std::string_view head = parts[0];
    if (head.empty()) {
        why = "empty line target";
        return std::nullopt;
    }
    if (head == "stdio") {
        target.TargetKind = LineTarget::Kind::Stdio;
        target.ReadDescriptor = 0;
        target.WriteDescriptor = 1;
    } else if (head.starts_with("fd:")) {
        target.TargetKind = LineTarget::Kind::Descriptors;
        // "fd:R,W": the write descriptor is the next comma-separated part.
        std::string_view write;
        // The second part counts as the write descriptor just when it is a number. In "fd:3,local"
        // it is not, so `first` stays 1 and "local" is read as an option.
        if (parts.size() > 1 && Descriptor(parts[1])) {
            write = parts[1];
            first = 2;
        }
        if (!ReadDescriptors(head.substr(3), write, target)) {
            why = "bad descriptor in \"" + std::string(value) + "\"";
            return std::nullopt;
        }
    } else if (head.starts_with("tcp:")) {
        target.TargetKind = LineTarget::Kind::Tcp;
        std::string_view address = head.substr(4);
        // The last colon separates the port, so "[::1]:23" splits into "[::1]" and "23". An empty
        // host or port is refused.
        std::size_t colon = address.rfind(':');
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size()) {
            why = "expected tcp:HOST:PORT in \"" + std::string(value) + "\"";
            return std::nullopt;
        }
        target.Host = std::string(address.substr(0, colon));
        target.Port = std::string(address.substr(colon + 1));
        // "[::1]" for an IPv6 address with colons of its own.
        if (target.Host.size() > 2 && target.Host.front() == '[' && target.Host.back() == ']')
            target.Host = target.Host.substr(1, target.Host.size() - 2);
    } else {
        target.TargetKind = LineTarget::Kind::Device;
        target.Path = std::string(head);
    }
    // An empty part matches no option, so a trailing comma fails here.
    for (std::size_t i = first; i < parts.size(); ++i) {
        if (parts[i] == "local") {
            target.Local = true;
        } else if (parts[i] == "telnet") {
            target.Telnet = true;
        } else {
            why = "unknown option \"" + std::string(parts[i]) + "\"";
            return std::nullopt;
        }
    }
    return target;
}

std::optional<LineTarget> LineTargetOfCom(int comNumber, std::string& why) {
    std::string name = "TVX_COM" + std::to_string(comNumber);
    const char* value = std::getenv(name.c_str());
    // Unset and empty differ: unset falls back to the serial device, while an empty value is
    // parsed and refused.
    if (value == nullptr) {
        LineTarget target;
        target.Path = "/dev/ttyS" + std::to_string(comNumber - 1);
        return target;
    }
    auto target = ParseLineTarget(value, why);
    if (!target)
        why = name + ": " + why;
    return target;
}

} // namespace tvx
