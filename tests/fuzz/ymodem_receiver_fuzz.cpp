// Fuzz target: the Ymodem receiver fed a whole hostile stream, plain or streaming. It must end
// on its own, stay inside its buffers, and write no more than the stream carried.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fuzz/fuzz_line.h"
#include "xymodem/ymodem_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tvx;
    using namespace tvx::fuzz;
    return FuzzReceive(data, size,
                       [](FuzzLine& line, std::uint8_t setup, ReceiveRun& run,
                          std::span<const std::uint8_t> stream) {
                           std::unique_ptr<YmodemEngine> engine(
                               YmodemEngine::Create(*line.Port, true, (setup & 0x04) != 0));
                           if (!engine)
                               Fail("the engine could not be made");
                           InstallQuietHooks(*engine);
                           if ((setup & 0x02) != 0)
                               engine->AddOptions(KeepSenderPath);
                           engine->SetExistingFileAction((setup >> 4) & 3);
                           if (!engine->SetTargetDir("C:\\"))
                               Fail("the scratch drive is not a target directory");
                           RunReceiver(line, *engine, stream, run);
                       });
}
