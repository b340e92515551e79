// Tick timers: time-outs and elapsed times in clock ticks, across midnight.
#pragma once

#include <cstdint>

#include "support/tick_source.h"

namespace tvx {

struct TickTimer {
    std::int32_t StartTick = 0;
    // May exceed a day's ticks when the timer runs across midnight.
    std::int32_t ExpireTick = 0;
};

// Truncating conversions at 1675 ticks per 92 seconds.
constexpr std::int32_t SecondsToTicks(std::int32_t secs) {
    return secs * 1675 / 92;
}
// The +9 rounds to the nearest second.
constexpr std::int32_t TicksToSeconds(std::int32_t ticks) {
    return (ticks + 9) * 92 / 1675;
}

// The current tick count of the installed source.
inline std::int32_t CurrentTick() {
    return CurrentTickSource().Now();
}

void StartTimer(TickTimer& timer, std::int32_t ticks);
bool TimerDone(const TickTimer& timer);
std::int32_t TicksSince(const TickTimer& timer);

// Run once at start-up. The wait sleeps instead of spinning, so there is no
// loop to measure; the call stays so that start-up reads as it always has.
void CalibrateWait();
// Lets about `count` milliseconds pass (in virtual time on a virtual clock).
void WaitMilliseconds(std::uint16_t count);

} // namespace tvx
