// Fuzz target: the Ymodem header parser. The input becomes the data of a well-formed block 0,
// so every header reaches the parser; the receiver then runs to its end on a line that drops.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_line.h"
#include "support/errors.h"
#include "xymodem/ymodem_engine.h"

namespace tvx::fuzz {
namespace {

std::uint16_t Crc16Xmodem(std::span<const std::uint8_t> data) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : data) {
        crc = static_cast<std::uint16_t>(crc ^ (b << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Block 0 around `header`: SOH for 128 bytes, STX for 1024, NUL padding, CRC-16.
std::vector<std::uint8_t> BlockZero(std::span<const std::uint8_t> header, bool longBlock) {
    const std::size_t size = longBlock ? 1024 : 128;
    std::vector<std::uint8_t> data(size, 0);
    std::copy_n(header.begin(), std::min(size, header.size()), data.begin());
    const std::uint16_t crc = Crc16Xmodem(data);
    std::vector<std::uint8_t> block = {static_cast<std::uint8_t>(longBlock ? 0x02 : 0x01), 0x00,
                                       0xFF};
    block.insert(block.end(), data.begin(), data.end());
    block.push_back(static_cast<std::uint8_t>(crc >> 8));
    block.push_back(static_cast<std::uint8_t>(crc));
    return block;
}

} // namespace
} // namespace tvx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tvx;
    using namespace tvx::fuzz;
    if (size < 1)
        return 0;
    const std::uint8_t setup = data[0];
    const std::vector<std::uint8_t> stream =
        BlockZero(std::span(data + 1, size - 1), (setup & 0x01) != 0 || size > 129);
    ScratchDrive::Empty();
    {
        FuzzLine line;
        YmodemEngine* engine = YmodemEngine::Create(*line.Port, true, (setup & 0x04) != 0);
        if (engine == nullptr)
            Fail("the engine could not be made");
        InstallQuietHooks(*engine);
        if ((setup & 0x02) != 0)
            engine->AddOptions(KeepSenderPath);
        if (!engine->SetTargetDir("C:\\"))
            Fail("the scratch drive is not a target directory");
        ReceiveRun run{.CutAtEnd = true};
        RunReceiver(line, *engine, stream, run);
        delete engine;
    }
    // A header alone carries no file data, whatever size it announces.
    if (ScratchDrive::TotalFileBytes() != 0)
        Fail("a header alone left file data on the disk");
    return 0;
}
