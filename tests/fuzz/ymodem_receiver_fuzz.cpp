// Fuzz target: the Ymodem receiver fed a whole hostile stream, plain or streaming. It must end
// on its own, stay inside its buffers, and write no more than the stream carried.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_line.h"
#include "support/errors.h"
#include "xymodem/ymodem_engine.h"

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
        YmodemEngine* engine = YmodemEngine::Create(*line.Port, true, (setup & 0x04) != 0);
        if (engine == nullptr)
            Fail("the engine could not be made");
        InstallQuietHooks(*engine);
        if ((setup & 0x02) != 0)
            engine->AddOptions(KeepSenderPath);
        engine->SetExistingFileAction((setup >> 4) & 3);
        if (!engine->SetTargetDir("C:\\"))
            Fail("the scratch drive is not a target directory");
        ReceiveRun run{.CutAtEnd = (setup & 0x01) != 0};
        RunReceiver(line, *engine, stream, run);
        delete engine;
    }
    if (ScratchDrive::TotalFileBytes() > stream.size())
        Fail("the files hold more data than the stream carried");
    return 0;
}
