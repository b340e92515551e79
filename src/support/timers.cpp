// Tick timers: starting, testing and measuring across the midnight wrap.
#include "support/timers.h"

namespace tvx {

void StartTimer(TickTimer& timer, std::int32_t ticks) {
    if (ticks > TicksPerDay)
        ticks = TicksPerDay;
    timer.StartTick = CurrentTick();
    timer.ExpireTick = timer.StartTick + ticks;
}

bool TimerDone(const TickTimer& timer) {
    std::int32_t now = CurrentTick();
    if (now > timer.ExpireTick)
        return true;
    // The count passed midnight since the start.
    return now < timer.StartTick && now + TicksPerDay > timer.ExpireTick;
}

std::int32_t TicksSince(const TickTimer& timer) {
    std::int32_t now = CurrentTick();
    if (now >= timer.StartTick)
        return now - timer.StartTick;
    return (TicksPerDay - timer.StartTick) + now;
}

void CalibrateWait() {
    // Nothing to measure: WaitMilliseconds sleeps on the tick source instead
    // of spinning a counted loop, so it needs no loops-per-millisecond figure.
}

void WaitMilliseconds(std::uint16_t count) {
    if (count > 0)
        CurrentTickSource().Sleep(count);
}

} // namespace tvx
