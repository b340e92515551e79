// An engine stepped by hand on the in-memory line, one tick of virtual time between idle waits:
// when does what the engine sends first go out, counted in ticks, never in time.
#pragma once

#include <functional>

#include "harness/memory_line.h"
#include "protocol/transfer_protocol.h"

namespace tvx::test {

// Runs `step` until it waits, then lets one tick pass, again and again, until `end` has sent
// something or `lastTick` has passed: the ticks that passed before it sent, or -1. A step that
// sends before its first wait does so at tick 0, with no idle wait before it.
inline LineTick TicksBeforeFirstOutput(MemoryLine& line, MemoryLineEnd& end,
                                       const std::function<StepResult()>& step, LineTick lastTick) {
    const LineTick start = line.Now();
    for (;;) {
        StepResult result = StepReady;
        while (result == StepReady)
            result = step();
        line.Pump();
        if (!end.Sent().empty())
            return line.Now() - start;
        if (result == StepFinished || line.Now() - start >= lastTick)
            return -1;
        line.AdvanceTicks(1);
    }
}

} // namespace tvx::test
