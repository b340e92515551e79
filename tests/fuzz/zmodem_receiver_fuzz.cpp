// Fuzz target: the Zmodem receiver fed a whole hostile stream. It must end on its own, stay
// inside its buffers, and write no more file data than the stream carried.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fuzz/fuzz_line.h"
#include "zmodem/zmodem_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tvx;
    using namespace tvx::fuzz;
    return FuzzReceive(data, size,
                       [](FuzzLine& line, std::uint8_t setup, ReceiveRun& run,
                          std::span<const std::uint8_t> stream) {
                           const bool big = (setup & 0x04) != 0;
                           std::unique_ptr<ZmodemEngine> engine(
                               ZmodemEngine::Create(*line.Port, big ? ZmodemBigBuffers : 0));
                           if (!engine)
                               Fail("the engine could not be made");
                           InstallQuietHooks(*engine);
                           if ((setup & 0x02) != 0)
                               engine->AddOptions(KeepSenderPath);
                           engine->SetBigBlocks(big);
                           engine->SetRecover((setup & 0x08) != 0);
                           engine->SetFileManagement((setup & 0x80) != 0, (setup & 0x40) != 0,
                                                     (setup >> 4) & 3);
                           if (!engine->SetTargetDir("C:\\"))
                               Fail("the scratch drive is not a target directory");
                           RunReceiver(line, *engine, stream, run);
                       });
}
