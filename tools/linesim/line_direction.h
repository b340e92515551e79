// One direction of the simulated line: serialisation at the line rate, latency and faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>

namespace tvx {

struct LineFaults {
    double BitErrorRate = 0;       // per data bit
    std::uint64_t BurstEvery = 0;  // mean bytes between garbage bursts; 0 = none
    std::uint32_t BurstLength = 0; // bytes of garbage per burst
    double DropRate = 0;           // per byte
};

struct DirectionCounts {
    std::uint64_t Relayed = 0;   // bytes taken from the source
    std::uint64_t Delivered = 0; // bytes written to the far side
    std::uint64_t FlippedBits = 0;
    std::uint64_t Dropped = 0;
    std::uint64_t Garbage = 0; // bytes inserted by bursts
    std::uint64_t Bursts = 0;
    std::uint64_t Discarded = 0; // due after the far side had gone
};

class LineDirection {
  public:
    // charNs is the time of one character on the wire (0: no rate limit).
    LineDirection(std::int64_t charNs, std::int64_t latencyNs, const LineFaults& faults,
                  std::uint64_t seed);

    // How many bytes the source may hand over now: the wire holds only a short
    // backlog beyond what it is sending, as a UART does, so a sender feels the rate.
    std::size_t Room(std::int64_t now) const;
    void Accept(const unsigned char* bytes, std::size_t count, std::int64_t now);

    // Bytes whose arrival time has come, in order; Consume removes those written.
    std::size_t Due(std::int64_t now, unsigned char* out, std::size_t capacity) const;
    void Consume(std::size_t count);
    void DiscardAll();

    bool Empty() const { return Queue.empty(); }
    // The next moment something changes without input: a byte falls due, or room opens.
    std::int64_t NextDue() const;
    std::int64_t RoomAt() const;
    std::int64_t FirstActivity = -1;
    std::int64_t LastActivity = -1;
    const DirectionCounts& Counts() const { return Tally; }

  private:
    struct Pending {
        unsigned char Byte;
        std::int64_t Arrival;
    };
    void Put(unsigned char byte, std::int64_t now);
    unsigned char Corrupt(unsigned char byte);
    std::uint64_t NextBitGap();
    std::uint64_t NextBurstGap();

    std::int64_t CharNs;
    std::int64_t LatencyNs;
    std::int64_t BacklogNs;
    LineFaults Faults;
    std::mt19937_64 Random;
    std::deque<Pending> Queue;
    std::int64_t LineFree = 0;
    std::uint64_t BitsToError = 0;
    std::uint64_t BytesToBurst = 0;
    DirectionCounts Tally;
};

} // namespace tvx
