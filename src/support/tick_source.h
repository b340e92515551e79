// The clock behind every timer: BIOS-style ticks, 1675 per 92 seconds, wrapping at midnight.
#pragma once

#include <cstdint>

namespace tvx {

inline constexpr std::int32_t TicksPerDay = 1573040;

class TickSource {
  public:
    virtual ~TickSource() = default;
    // The tick count, 0 to TicksPerDay - 1.
    virtual std::int32_t Now() = 0;
    // Milliseconds, rounded up, until the next tick begins: a wait of this long ends in that
    // tick, the first moment at which a timer can have run out since now.
    virtual std::uint32_t MillisecondsToNextTick() = 0;
    // Lets about `milliseconds` pass.
    virtual void Sleep(std::uint32_t milliseconds) = 0;
};

// The host's monotonic clock, scaled to ticks. No system call: the monotonic
// clock is read from the vDSO.
class HostTickSource final : public TickSource {
  public:
    std::int32_t Now() override;
    std::uint32_t MillisecondsToNextTick() override;
    void Sleep(std::uint32_t milliseconds) override;
};

// A clock that moves only when told, so that tests run a minute-long time-out
// in no time. Both sides of a test transfer share one.
class VirtualClock final : public TickSource {
  public:
    explicit VirtualClock(std::int32_t startTick = 0) { SetTick(startTick); }

    std::int32_t Now() override;
    std::uint32_t MillisecondsToNextTick() override;
    // Virtual time passes; a transfer that sleeps lets the clock move on.
    void Sleep(std::uint32_t milliseconds) override { AdvanceMilliseconds(milliseconds); }

    // Moves to the start of the given tick (taken modulo a day).
    void SetTick(std::int32_t tick);
    void AdvanceTicks(std::int32_t ticks);
    void AdvanceMilliseconds(std::uint64_t milliseconds) { nanoseconds_ += milliseconds * 1000000; }
    std::uint64_t Nanoseconds() const { return nanoseconds_; }

  private:
    std::uint64_t nanoseconds_ = 0;
};

// Ticks from nanoseconds of a monotonic clock: floor(ns x 1675 / 92e9) mod TicksPerDay.
std::int32_t TicksFromNanoseconds(std::uint64_t nanoseconds);
// From nanoseconds of such a clock to the first nanosecond of the next tick, in whole
// milliseconds rounded up: 1 to 55.
std::uint32_t MillisecondsToNextTickFrom(std::uint64_t nanoseconds);

// The source every timer reads. Null selects the host clock. Returns the
// previous source so that a test can put it back.
TickSource* InstallTickSource(TickSource* source);
TickSource& CurrentTickSource();

} // namespace tvx
