// One direction of the simulated line: serialisation at the line rate, latency and faults.
#include "line_direction.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tvx {

namespace {

// About a UART FIFO's worth of characters may wait for the wire, and never less
// than a few milliseconds' worth, so the relay reads in chunks rather than bytes.
constexpr std::int64_t MinimumBacklogNs = 4'000'000;
constexpr std::int64_t FifoCharacters = 16;

} // namespace

LineDirection::LineDirection(std::int64_t charNs, std::int64_t latencyNs, const LineFaults& faults,
                             std::uint64_t seed)
    : CharNs(charNs), LatencyNs(latencyNs),
      BacklogNs(std::max(MinimumBacklogNs, FifoCharacters * charNs)), Faults(faults), Random(seed) {
    BitsToError = NextBitGap();
    BytesToBurst = NextBurstGap();
}

std::uint64_t LineDirection::NextBitGap() {
    if (Faults.BitErrorRate <= 0)
        return std::numeric_limits<std::uint64_t>::max();
    if (Faults.BitErrorRate >= 1)
        return 0;
    // Geometric gap between errors: one draw per error, not per bit.
    std::uniform_real_distribution<double> uniform(std::numeric_limits<double>::min(), 1.0);
    const double gap = std::floor(std::log(uniform(Random)) / std::log1p(-Faults.BitErrorRate));
    return gap >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                         : static_cast<std::uint64_t>(gap);
}

std::uint64_t LineDirection::NextBurstGap() {
    if (Faults.BurstEvery == 0 || Faults.BurstLength == 0)
        return std::numeric_limits<std::uint64_t>::max();
    // Jittered around the mean, so bursts do not land on the same block offset each time.
    std::uniform_int_distribution<std::uint64_t> spread(Faults.BurstEvery / 2 + 1,
                                                        Faults.BurstEvery * 3 / 2 + 1);
    return spread(Random);
}

unsigned char LineDirection::Corrupt(unsigned char byte) {
    for (int bit = 0; bit < 8; ++bit) {
        if (BitsToError == 0) {
            byte ^= static_cast<unsigned char>(1u << bit);
            ++Tally.FlippedBits;
            BitsToError = NextBitGap();
        } else if (BitsToError != std::numeric_limits<std::uint64_t>::max()) {
            --BitsToError;
        }
    }
    return byte;
}

std::size_t LineDirection::Room(std::int64_t now) const {
    const std::int64_t start = std::max(LineFree, now);
    const std::int64_t slack = now + BacklogNs - start;
    // Room opens in half-backlog steps, so the source is read in chunks.
    if (slack < BacklogNs / 2)
        return 0;
    if (CharNs == 0)
        return 65536;
    return static_cast<std::size_t>(slack / CharNs) + 1;
}

std::int64_t LineDirection::RoomAt() const {
    return LineFree - BacklogNs / 2;
}

void LineDirection::Put(unsigned char byte, std::int64_t now) {
    const std::int64_t start = std::max(LineFree, now);
    LineFree = start + CharNs;
    Queue.push_back({byte, LineFree + LatencyNs});
}

void LineDirection::Accept(const unsigned char* bytes, std::size_t count, std::int64_t now) {
    if (count == 0)
        return;
    if (FirstActivity < 0)
        FirstActivity = now;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::uniform_int_distribution<int> garbage(0, 255);
    for (std::size_t i = 0; i < count; ++i) {
        ++Tally.Relayed;
        if (BytesToBurst != std::numeric_limits<std::uint64_t>::max() && --BytesToBurst == 0) {
            ++Tally.Bursts;
            for (std::uint32_t n = 0; n < Faults.BurstLength; ++n) {
                Put(static_cast<unsigned char>(garbage(Random)), now);
                ++Tally.Garbage;
            }
            BytesToBurst = NextBurstGap();
        }
        if (Faults.DropRate > 0 && uniform(Random) < Faults.DropRate) {
            // A lost character still took its time on the wire.
            LineFree = std::max(LineFree, now) + CharNs;
            ++Tally.Dropped;
            continue;
        }
        Put(Corrupt(bytes[i]), now);
    }
}

std::size_t LineDirection::Due(std::int64_t now, unsigned char* out, std::size_t capacity) const {
    std::size_t count = 0;
    for (const Pending& pending : Queue) {
        if (count == capacity || pending.Arrival > now)
            break;
        out[count++] = pending.Byte;
    }
    return count;
}

void LineDirection::Consume(std::size_t count) {
    if (count == 0)
        return;
    LastActivity = Queue[count - 1].Arrival;
    Queue.erase(Queue.begin(), Queue.begin() + static_cast<std::ptrdiff_t>(count));
    Tally.Delivered += count;
}

void LineDirection::DiscardAll() {
    Tally.Discarded += Queue.size();
    Queue.clear();
}

std::int64_t LineDirection::NextDue() const {
    if (Queue.empty())
        return std::numeric_limits<std::int64_t>::max();
    // Like a UART receive FIFO: hand over when a trigger level has arrived, or the
    // last byte sent so far, rather than a write per character.
    const std::size_t trigger = std::min<std::size_t>(Queue.size(), FifoCharacters);
    return Queue[trigger - 1].Arrival;
}

} // namespace tvx
