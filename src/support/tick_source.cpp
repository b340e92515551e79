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

// Whole ticks since the clock's zero, and the first nanosecond of such a tick.
std::uint64_t AbsoluteTicks(std::uint64_t nanoseconds) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(nanoseconds) * 1675 /
                                      NanosecondsPer1675Ticks);
}

std::uint64_t StartOfTick(std::uint64_t absoluteTick) {
    auto scaled = static_cast<unsigned __int128>(absoluteTick) * NanosecondsPer1675Ticks;
    return static_cast<std::uint64_t>((scaled + 1674) / 1675);
}

} // namespace

std::int32_t TicksFromNanoseconds(std::uint64_t nanoseconds) {
    return static_cast<std::int32_t>(AbsoluteTicks(nanoseconds) % TicksPerDay);
}

std::int32_t HostTickSource::Now() {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return TicksFromNanoseconds(static_cast<std::uint64_t>(ns));
}

void HostTickSource::Sleep(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::int32_t VirtualClock::Now() {
    return TicksFromNanoseconds(nanoseconds_);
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
