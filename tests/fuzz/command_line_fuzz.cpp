// Fuzz target: the command line. Arguments split from the input at NUL bytes are read twice
// from fresh settings: reading must be safe and give the same answer and settings each time.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/error_screens.h"
#include "driver/transfer_settings.h"
#include "fuzz/fuzz_line.h"
#include "port/port_options.h"
#include "support/errors.h"

namespace tvx::fuzz {
namespace {

// A small tree for the names on the line to find: a file to send, a list of
// files and a directory to receive into.
void MakeTree() {
    const std::string& root = ScratchDrive::Root();
    std::ofstream(root + "/A.BIN") << "data";
    std::ofstream(root + "/LIST.TXT") << "C:\\A.BIN\r\n";
    std::filesystem::create_directory(root + "/IN");
}

std::uint8_t ReadFresh(const std::vector<std::string>& arguments) {
    ResetSettings();
    DefaultPortOptions = InitialPortOptions;
    RangeErrorName.clear();
    LastError = 0;
    return ReadCommandLine(arguments);
}

} // namespace
} // namespace tvx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tvx;
    using namespace tvx::fuzz;
    // Real command lines are short; longer ones only slow the search.
    if (size > 512)
        return 0;
    std::vector<std::string> arguments(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            arguments.emplace_back();
        else
            arguments.back() += static_cast<char>(data[i]);
    }
    ScratchDrive::Empty();
    MakeTree();
    const std::uint8_t first = ReadFresh(arguments);
    const TransferSettingsRecord settings = TransferSettings;
    const std::uint16_t portOptions = DefaultPortOptions;
    if (ReadFresh(arguments) != first || !(TransferSettings == settings) ||
        DefaultPortOptions != portOptions)
        Fail("the same command line read twice gave different settings");
    return 0;
}
