// Fuzz target: what a batch receiver makes of a sender's file information. A stored name stays
// below the target, within the length limits and free of control bytes; a size is a valid
// file size; the Zmodem parser agrees with the name and number readers it is built on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_line.h"
#include "platform/files/dos_files.h"
#include "protocol/received_names.h"
#include "zmodem/zmodem_engine.h"

namespace tvx::fuzz {
namespace {

bool OnlyDots(std::string_view part) {
    return part.find_first_not_of('.') == std::string_view::npos;
}

// A stored path: under the target without KeepSenderPath, else relative and never upward.
void CheckStoredPath(const std::string& path, std::uint16_t options, std::string_view target) {
    if (path.empty())
        return;
    if (path.size() > MaxFilePath)
        Fail("a stored path is longer than the file side allows");
    if (HasControlBytes(path))
        Fail("a stored path holds control bytes");
    std::string_view rest = path;
    if ((options & KeepSenderPath) == 0) {
        std::string dir(target);
        if (!dir.empty() && dir.back() != '\\' && dir.back() != ':')
            dir += '\\';
        if (rest.substr(0, dir.size()) != dir)
            Fail("a stored path leaves the target directory");
        rest.remove_prefix(dir.size());
        if (rest.find('\\') != std::string_view::npos || rest.size() > 64)
            Fail("a stored name keeps a directory or is too long");
    } else if (rest.find(':') != std::string_view::npos || rest.front() == '\\') {
        Fail("a kept sender path names a drive or the root");
    }
    while (!rest.empty()) {
        const std::size_t cut = rest.find('\\');
        if (OnlyDots(rest.substr(0, cut)))
            Fail("a stored path has an empty or all-dot part");
        rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
    }
}

// DecimalField against a plain reading of the same text.
void CheckDecimal(std::string_view field) {
    const std::int32_t value = DecimalField(field);
    std::int64_t expected = 0;
    const bool digits = !field.empty() && field.size() <= 10 &&
                        field.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits)
        expected = std::stoll(std::string(field));
    if (expected > LargestFileSize)
        expected = 0;
    if (value != expected)
        Fail("a decimal field reads differently from its digits");
}

} // namespace
} // namespace tvx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tvx;
    using namespace tvx::fuzz;
    if (size < 1)
        return 0;
    static constexpr std::string_view Targets[] = {"C:\\", "C:\\IN", "IN\\", ""};
    const std::uint16_t options = (data[0] & 1) != 0 ? KeepSenderPath : 0;
    const std::string_view target = Targets[(data[0] >> 1) & 3];
    const std::string_view info(reinterpret_cast<const char*>(data + 1), size - 1);

    // The readers on their own: the name up to its NUL, and the next field.
    const std::string_view name = info.substr(0, info.find('\0'));
    CheckStoredPath(ReceivedFilePath(name, options, target), options, target);
    const std::size_t fieldStart = std::min(info.size(), name.size() + 1);
    const std::string_view afterName = info.substr(fieldStart);
    CheckDecimal(afterName.substr(0, afterName.find_first_of(std::string_view("\0 ", 2))));

    // The Zmodem parser over the same bytes as a ZFILE subpacket.
    ScratchDrive::Empty();
    FuzzLine line;
    ZmodemEngine* engine = ZmodemEngine::Create(*line.Port, 0);
    if (engine == nullptr)
        Fail("the engine could not be made");
    engine->AddOptions(options);
    engine->SetTargetDir(target.empty() ? "C:\\" : target);
    const std::size_t length = std::min<std::size_t>(info.size(), engine->Codec.DataBufferSize());
    engine->ParseFileInfo(reinterpret_cast<const std::uint8_t*>(info.data()), length);
    if (engine->FileSize < 0)
        Fail("a parsed file size is negative");
    if (!engine->NameRefused)
        CheckStoredPath(engine->GetFilePath(), options, target.empty() ? "C:\\" : target);
    delete engine;
    return 0;
}
