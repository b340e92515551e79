// Fuzz target: the Xmodem receiver fed a whole hostile stream, in each of its forms. It must
// end on its own, stay inside its buffers, and write no more than the stream carried.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_line.h"
#include "support/errors.h"
#include "xymodem/xmodem_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tvx;
    using namespace tvx::fuzz;
    if (size < 1)
        return 0;
    // The first byte picks the receiver's form, the rest is the stream.
    const std::uint8_t setup = data[0];
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    ScratchDrive::Empty();
    {
        FuzzLine line;
        XmodemEngine engine(*line.Port, (setup & 0x02) != 0, (setup & 0x04) != 0);
        InstallQuietHooks(engine);
        engine.SetReceiveName("C:\\RECEIVED.BIN");
        ReceiveRun run{.CutAtEnd = (setup & 0x01) != 0};
        RunReceiver(line, engine, stream, run);
    }
    if (ScratchDrive::TotalFileBytes() > stream.size())
        Fail("the file holds more data than the stream carried");
    return 0;
}
