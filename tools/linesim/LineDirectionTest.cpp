// The simulated line direction: characters paced at the line rate, latency, and seeded faults.
#include "line_direction.h"

#include <bit>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace tvx {
namespace {

// Checks pacing, backlog, fault injection and discarding in LineDirection without a real clock:
// the tests pass in times in nanoseconds, so arrival times can be compared exactly. Bytes go in
// through Accept, are copied out by Due and leave the queue through Consume, and the tallies are
// compared with what came out. The fault tests use a character time of zero, so that only the
// seeded faults shape the output.
constexpr std::int64_t Late = std::numeric_limits<std::int64_t>::max() / 2;

// Due only copies; Consume removes the bytes and counts them as delivered. One call returns at
// most 1 MiB and leaves the rest queued, which is ample for the 200000 bytes and the garbage used
// here.
std::vector<unsigned char> DrainAll(LineDirection& line) {
    std::vector<unsigned char> out(1 << 20);
    const std::size_t count = line.Due(Late, out.data(), out.size());
    line.Consume(count);
    out.resize(count);
    return out;
}

// As 7 is odd, the values run through all 256 bytes before repeating: 3, 10, 17 and so on.
std::vector<unsigned char> Pattern(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    return bytes;
}

TEST(LineDirectionTest, PacesCharactersAndDelaysThemByTheLatency) {
    LineDirection line(1000, 5000, {}, 1);
    const unsigned char bytes[] = {'a', 'b', 'c', 'd'};
    line.Accept(bytes, 4, 0);
    unsigned char out[8] = {};
    // The first character is on the wire for 1000 ns, then 5000 ns on its way.
    EXPECT_EQ(line.Due(5999, out, 8), 0u);
    // Due leaves the queue alone, so each call counts again from the front. The four arrivals are
    // 6000, 7000, 8000 and 9000.
    EXPECT_EQ(line.Due(6000, out, 8), 1u);
    EXPECT_EQ(line.Due(8999, out, 8), 3u);
    ASSERT_EQ(line.Due(9000, out, 8), 4u);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 4),
              std::vector<unsigned char>(bytes, bytes + 4));
    // Handed over like a receive FIFO: when the last of the few queued has arrived.
    EXPECT_EQ(line.NextDue(), 9000);
    line.Consume(4);
    EXPECT_TRUE(line.Empty());
    EXPECT_EQ(line.NextDue(), std::numeric_limits<std::int64_t>::max());
    // An idle line starts the next character at once, not where the wire last was.
    line.Accept(bytes, 1, 100000);
    // The character starts at 100000, leaves the wire at 101000 and arrives 5000 later.
    EXPECT_EQ(line.NextDue(), 106000);
}

TEST(LineDirectionTest, HoldsTheSourceBackToAShortBacklog) {
    constexpr std::int64_t millisecond = 1'000'000;
    LineDirection line(millisecond, 0, {}, 1);
    // 16 characters' worth of backlog (a FIFO), and the one now starting.
    const std::size_t room = line.Room(0);
    EXPECT_EQ(room, 17u);
    const std::vector<unsigned char> bytes = Pattern(room);
    line.Accept(bytes.data(), room, 0);
    // The wire is now busy until 17 ms, past the 16 ms backlog.
    EXPECT_EQ(line.Room(0), 0u);
    // Room opens again in steps of half the backlog, so the source is read in chunks.
    EXPECT_EQ(line.RoomAt(), 9 * millisecond);
    EXPECT_EQ(line.Room(9 * millisecond - 1), 0u);
    // At 9 ms the slack is 9 + 16 - 17 = 8 ms, exactly half the backlog: eight characters, plus
    // the one starting.
    EXPECT_EQ(line.Room(9 * millisecond), 9u);
    EXPECT_EQ(line.Counts().Relayed, 17u);
}

TEST(LineDirectionTest, InjectsTheFaultsItCounts) {
    struct Row {
        const char* name;
        LineFaults faults;
        double expectedFlips;
        double expectedDrops;
        double expectedBursts;
    };
    // Gives about 1600 flips, 2000 drops or 200 bursts, enough for a 15% margin to hold. Where
    // zero is expected the margin is zero too, so a fault that was not asked for fails the row.
    constexpr std::size_t count = 200000;
    const Row rows[] = {
        {.name = "clean",
         .faults = {},
         .expectedFlips = 0,
         .expectedDrops = 0,
         .expectedBursts = 0},
        {.name = "bit errors",
         .faults = {.BitErrorRate = 1e-3},
         .expectedFlips = count * 8 * 1e-3,
         .expectedDrops = 0,
         .expectedBursts = 0},
        {.name = "drops",
         .faults = {.DropRate = 0.01},
         .expectedFlips = 0,
         .expectedDrops = count * 0.01,
         .expectedBursts = 0},
        {.name = "bursts",
         .faults = {.BurstEvery = 1000, .BurstLength = 8},
         .expectedFlips = 0,
         .expectedDrops = 0,
         .expectedBursts = count / 1000.0},
    };
    const std::vector<unsigned char> sent = Pattern(count);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LineDirection line(0, 0, row.faults, 42);
        // Accept does not enforce Room, so the whole pattern goes in with one call.
        line.Accept(sent.data(), sent.size(), 0);
        const std::vector<unsigned char> got = DrainAll(line);
        const DirectionCounts& counts = line.Counts();
        EXPECT_NEAR(static_cast<double>(counts.FlippedBits), row.expectedFlips,
                    row.expectedFlips * 0.15);
        EXPECT_NEAR(static_cast<double>(counts.Dropped), row.expectedDrops,
                    row.expectedDrops * 0.15);
        EXPECT_NEAR(static_cast<double>(counts.Bursts), row.expectedBursts,
                    row.expectedBursts * 0.15);
        EXPECT_EQ(counts.Garbage, counts.Bursts * row.faults.BurstLength);
        EXPECT_EQ(counts.Relayed, count);
        // Garbage is added to the stream and does not replace sent bytes. This must stop the test
        // on a mismatch, because the loop below indexes got by position in sent.
        ASSERT_EQ(got.size(), count - counts.Dropped + counts.Garbage);
        EXPECT_EQ(counts.Delivered, got.size());
        // Drops and bursts shift later bytes, so sent and got line up only in rows without them.
        if (row.faults.DropRate == 0 && row.faults.BurstEvery == 0) {
            // Every flip counted is a flip delivered, and no other byte changed.
            std::uint64_t flips = 0;
            for (std::size_t i = 0; i < count; ++i)
                flips += static_cast<std::uint64_t>(
                    std::popcount(static_cast<unsigned>(sent[i] ^ got[i])));
            EXPECT_EQ(flips, counts.FlippedBits);
        }
    }
}

TEST(LineDirectionTest, TheSeedDecidesTheFaults) {
    const LineFaults faults = {
        .BitErrorRate = 1e-3, .BurstEvery = 500, .BurstLength = 4, .DropRate = 1e-3};
    const std::vector<unsigned char> sent = Pattern(50000);
    // Each run needs a new line, since the generator inside it advances with every draw. At these
    // rates 50000 bytes meet roughly 400 flips, 100 bursts and 50 drops, so two seeds are
    // practically certain to differ.
    auto run = [&](std::uint64_t seed) {
        LineDirection line(0, 0, faults, seed);
        line.Accept(sent.data(), sent.size(), 0);
        return DrainAll(line);
    };
    EXPECT_EQ(run(7), run(7));
    EXPECT_NE(run(7), run(8));
}

TEST(LineDirectionTest, DiscardsWhatIsQueuedWhenTheFarSideHasGone) {
    LineDirection line(1000, 0, {}, 1);
    const std::vector<unsigned char> bytes = Pattern(10);
    line.Accept(bytes.data(), bytes.size(), 0);
    line.DiscardAll();
    EXPECT_TRUE(line.Empty());
    // All ten count, whether or not their arrival time has come; only Consume adds to Delivered.
    EXPECT_EQ(line.Counts().Discarded, 10u);
    EXPECT_EQ(line.Counts().Delivered, 0u);
}

} // namespace
} // namespace tvx
