// The byte ring on its own: order, wrap-around, full and empty, the pieces a readv or writev sees.
#include "platform/line/byte_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/memory.h"

namespace tvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Small enough to try every start with every fill: 8 heads times 7 counts make 56 rings in the
// wrap test.
constexpr std::size_t Capacity = 8;

// Consecutive values make a lost, repeated or misplaced byte show up in a comparison.
Bytes Numbered(std::size_t count, std::uint8_t first) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

// The held bytes as one writev of the pieces would send them.
Bytes Gathered(const ByteRing& ring) {
    // Two pieces are enough, because the held bytes can pass the end of the storage only once.
    iovec pieces[2];
    Bytes bytes;
    int count = ring.Filled(pieces);
    for (int i = 0; i < count; ++i) {
        const auto* start = static_cast<const std::uint8_t*>(pieces[i].iov_base);
        bytes.insert(bytes.end(), start, start + pieces[i].iov_len);
    }
    return bytes;
}

std::size_t PiecesLength(const iovec (&pieces)[2], int count) {
    std::size_t length = 0;
    for (int i = 0; i < count; ++i)
        length += pieces[i].iov_len;
    return length;
}

// Makes the ring's oldest byte sit at `head`, holding that one byte, `marker`
// (an emptied ring starts again at 0, so an empty ring has no other place).
void HoldOneAt(ByteRing& ring, std::size_t head, std::uint8_t marker) {
    // Needs a fresh ring and a head below its capacity. For head 5, zeros fill places 0 to 4 and
    // the marker lands at 5. The marker must go in before Consume, or the ring would run empty and
    // start at 0 again.
    for (std::size_t i = 0; i < head; ++i)
        ring.Push(0);
    ring.Push(marker);
    ring.Consume(head);
}

TEST(ByteRing, KeepsOrderAcrossTheWrapWhereverItStarts) {
    constexpr std::uint8_t Marker = 0xA5;
    for (std::size_t head = 0; head < Capacity; ++head) {
        // The marker already takes one place, so at most 7 more bytes fit.
        for (std::size_t count = 1; count < Capacity; ++count) {
            SCOPED_TRACE(testing::Message() << "head " << head << ", count " << count);
            ByteRing ring;
            ASSERT_TRUE(ring.Allocate(Capacity));
            HoldOneAt(ring, head, Marker);
            ASSERT_EQ(ring.Peek(), Marker);

            Bytes block = Numbered(count, 0x40);
            // With head 6 and count 3 the marker sits at 6 and the block goes to 7, 0 and 1, so
            // one call has to write on both sides of the wrap.
            ring.PushBlock(block.data(), block.size());
            Bytes expected{Marker};
            expected.insert(expected.end(), block.begin(), block.end());
            EXPECT_EQ(ring.Count(), count + 1);
            EXPECT_EQ(ring.Free(), Capacity - count - 1);
            EXPECT_EQ(ring.Full(), count + 1 == Capacity);
            // Gathering does not consume anything, so the Pop loop below still finds every byte.
            EXPECT_EQ(Gathered(ring), expected);

            iovec pieces[2];
            int vacant = ring.Vacant(pieces);
            EXPECT_EQ(PiecesLength(pieces, vacant), Capacity - count - 1);

            Bytes popped;
            while (!ring.Empty())
                popped.push_back(ring.Pop());
            EXPECT_EQ(popped, expected);
        }
    }
}

TEST(ByteRing, AFullRingHasNoVacancyAndAnEmptyOneNothingFilled) {
    ByteRing ring;
    ASSERT_TRUE(ring.Allocate(Capacity));
    iovec pieces[2];
    EXPECT_TRUE(ring.Empty());
    EXPECT_EQ(ring.Filled(pieces), 0);

    HoldOneAt(ring, 5, 1);
    for (std::uint8_t byte : Numbered(Capacity - 1, 2))
        ring.Push(byte);
    EXPECT_TRUE(ring.Full());
    EXPECT_EQ(ring.Free(), 0u);
    EXPECT_EQ(ring.Vacant(pieces), 0);
    // The oldest byte is at 5, so the pieces are places 5 to 7 and then 0 to 4.
    EXPECT_EQ(ring.Filled(pieces), 2) << "a full ring that does not start at 0 wraps";
    EXPECT_EQ(ring.Peek(), 1);
}

TEST(ByteRing, AnEmptiedRingStartsAgainAtItsBeginningSoARefillIsOnePiece) {
    ByteRing ring;
    ASSERT_TRUE(ring.Allocate(Capacity));
    for (std::uint8_t byte : Numbered(5, 1))
        ring.Push(byte);
    ring.Consume(3);
    iovec pieces[2];
    // The two bytes left are at 3 and 4, which leaves 5 to 7 and 0 to 2 free.
    EXPECT_EQ(ring.Vacant(pieces), 2) << "free space on both sides of the two held bytes";

    ring.Pop();
    ring.Pop();
    // Without the restart the head would stand at 5 and the eight free bytes would come as two
    // pieces, 5 to 7 and 0 to 4.
    ASSERT_EQ(ring.Vacant(pieces), 1);
    EXPECT_EQ(pieces[0].iov_len, Capacity);

    ring.Push(7);
    ring.Consume(1);
    ASSERT_EQ(ring.Vacant(pieces), 1) << "Consume empties it the same way";
    EXPECT_EQ(pieces[0].iov_len, Capacity);
}

TEST(ByteRing, CommitTakesWhatAReadPutIntoTheVacantPieces) {
    ByteRing ring;
    ASSERT_TRUE(ring.Allocate(Capacity));
    HoldOneAt(ring, 6, 0x10);
    iovec pieces[2];
    int count = ring.Vacant(pieces);
    // The held byte is at 6, so the free pieces are place 7 alone and then 0 to 5, seven bytes in
    // all.
    ASSERT_EQ(count, 2);
    // Fill both pieces as one readv would, in order.
    Bytes read = Numbered(PiecesLength(pieces, count), 0x20);
    std::size_t done = 0;
    for (int i = 0; i < count; ++i)
        for (std::size_t j = 0; j < pieces[i].iov_len; ++j)
            static_cast<std::uint8_t*>(pieces[i].iov_base)[j] = read[done++];
    // The bytes were written straight into the storage, so the ring counts them only once Commit
    // is told how many arrived.
    ring.Commit(done);

    Bytes expected{0x10};
    expected.insert(expected.end(), read.begin(), read.end());
    EXPECT_TRUE(ring.Full());
    EXPECT_EQ(Gathered(ring), expected);
}

TEST(ByteRing, ClearEmptiesAndReallocatingStartsAfresh) {
    ByteRing ring;
    ASSERT_TRUE(ring.Allocate(Capacity));
    ring.Push(1);
    ring.Push(2);
    ring.Clear();
    EXPECT_TRUE(ring.Empty());
    EXPECT_EQ(ring.Free(), Capacity);

    // This byte must be gone after the second Allocate, which replaces the contents and does not
    // carry them over.
    ring.Push(3);
    ASSERT_TRUE(ring.Allocate(2 * Capacity));
    EXPECT_EQ(ring.Capacity(), 2 * Capacity);
    EXPECT_TRUE(ring.Empty());
}

TEST(ByteRing, AFailedAllocationLeavesARingThatHoldsNothing) {
    ByteRing ring;
    FailMemoryRequest(1);
    EXPECT_FALSE(ring.Allocate(Capacity));
    FailMemoryRequest(0);
    EXPECT_EQ(ring.Capacity(), 0u);
    EXPECT_TRUE(ring.Empty());
    // With capacity 0 the ring is empty and full at once, so Full does not promise that there is a
    // byte to Pop.
    EXPECT_TRUE(ring.Full()) << "no room at all";
    iovec pieces[2];
    EXPECT_EQ(ring.Vacant(pieces), 0);
}

} // namespace
} // namespace tvx
