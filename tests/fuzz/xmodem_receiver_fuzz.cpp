// Fuzz target: the Xmodem receiver fed a whole hostile stream, in each of its forms. It must
// end on its own, stay inside its buffers, and write no more than the stream carried.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_line.h"
#include "xymodem/xmodem_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tvx;
    using namespace tvx::fuzz;
    return FuzzReceive(data, size,
                       [](FuzzLine& line, std::uint8_t setup, ReceiveRun& run,
                          std::span<const std::uint8_t> stream) {
                           XmodemEngine engine(*line.Port, (setup & 0x02) != 0,
                                               (setup & 0x04) != 0);
                           InstallQuietHooks(engine);
                           engine.SetReceiveName("C:\\RECEIVED.BIN");
                           RunReceiver(line, engine, stream, run);
                       });
}
