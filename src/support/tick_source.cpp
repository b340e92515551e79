// The clock behind every timer: host and virtual tick sources.
#include "support/tick_source.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace tvx {

namespace {

constexpr std::uint64_t NanosecondsPer1675Ticks = 92'000'000'000ull;

HostTickSource HostClock;
// Shared by both sides of a test transfer, so not thread_local.
std::atomic<TickSource*> Installed{nullptr};

// Whole ticks since the clock's zero, and the first nanosecond of such a tick. Whole periods of
// 1675 ticks first, then the rest: every product fits 64 bits, and a division by a constant
// costs a multiplication, where a 128-bit one is a library call on every look at the clock.
std::uint64_t AbsoluteTicks(std::uint64_t nanoseconds) {
    const std::uint64_t periods = nanoseconds / NanosecondsPer1675Ticks;
    const std::uint64_t rest = nanoseconds % NanosecondsPer1675Ticks;
    return periods * 1675 + rest * 1675 / NanosecondsPer1675Ticks;
}

std::uint64_t StartOfTick(std::uint64_t absoluteTick) {
    const std::uint64_t periods = absoluteTick / 1675;
    const std::uint64_t rest = absoluteTick % 1675;
    return periods * NanosecondsPer1675Ticks + (rest * NanosecondsPer1675Ticks + 1674) / 1675;
}

// The monotonic clock, read from the vDSO.
std::uint64_t HostNanoseconds() {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

} // namespace

std::int32_t TicksFromNanoseconds(std::uint64_t nanoseconds) {
    return static_cast<std::int32_t>(AbsoluteTicks(nanoseconds) % TicksPerDay);
}

std::uint32_t MillisecondsToNextTickFrom(std::uint64_t nanoseconds) {
    const std::uint64_t left = StartOfTick(AbsoluteTicks(nanoseconds) + 1) - nanoseconds;
    return static_cast<std::uint32_t>((left + 999'999) / 1'000'000);
}

std::int32_t HostTickSource::Now() {
    return TicksFromNanoseconds(HostNanoseconds());
}

std::uint32_t HostTickSource::MillisecondsToNextTick() {
    return MillisecondsToNextTickFrom(HostNanoseconds());
}

void HostTickSource::Sleep(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::int32_t VirtualClock::Now() {
    return TicksFromNanoseconds(nanoseconds_);
}

std::uint32_t VirtualClock::MillisecondsToNextTick() {
    return MillisecondsToNextTickFrom(nanoseconds_);
}

void VirtualClock::SetTick(std::int32_t tick) {
    auto dayTick = static_cast<std::uint64_t>(((tick % TicksPerDay) + TicksPerDay) % TicksPerDay);
    nanoseconds_ = StartOfTick(dayTick);
}

void VirtualClock::AdvanceTicks(std::int32_t ticks) {
    // Moving to the start of a later tick keeps every step exactly whole ticks long.
    std::uint64_t now = AbsoluteTicks(nanoseconds_);
    nanoseconds_ = StartOfTick(ticks > 0 ? now + static_cast<std::uint64_t>(ticks) : now);
}

TickSource* InstallTickSource(TickSource* source) {
    return Installed.exchange(source);
}

TickSource& CurrentTickSource() {
    TickSource* source = Installed.load(std::memory_order_relaxed);
    return source ? *source : HostClock;
}

} // namespace tvx
