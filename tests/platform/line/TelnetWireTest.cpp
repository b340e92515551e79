// A telnet line's buffers on their own: reads decoded into the receive ring, the transmit ring
// staged for writes.
#include "platform/line/telnet_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support/memory.h"

namespace tvx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Telnet::Iac;

// Runs the buffers of a telnet line with no descriptor behind them. Bytes read go from the raw
// buffer through Decode into the receive ring, and queued bytes go from the transmit ring through
// Stage into an output that is drained in pieces. Answers, commands and the offer leave by that
// same output. The Wire helper plays the line's reads and writes, while the tests vary where reads
// end, how much a write takes and how large the rings are.
constexpr std::size_t RawSize = 64;

struct Wire {
    // The result is kept in `ok` for the test to assert, since gtest's fatal assertions cannot be
    // used in a constructor.
    Wire(std::size_t receiveSize = 256, std::size_t transmitSize = 256) {
        ok = wire.Allocate(RawSize) && receive.Allocate(receiveSize) &&
             transmit.Allocate(transmitSize);
    }

    // One read off the line.
    void Read(const Bytes& bytes) {
        // Checked before the copy, which would otherwise run past the raw buffer. A failure leaves
        // only this method, not the calling test.
        ASSERT_LE(bytes.size(), wire.RawSize());
        std::copy(bytes.begin(), bytes.end(), wire.RawSpace());
        // Called after the copy: the bytes must be in place before the wire is told how many there
        // are.
        wire.RawRead(bytes.size());
    }
    Bytes Received() {
        Bytes bytes;
        while (!receive.Empty())
            bytes.push_back(receive.Pop());
        return bytes;
    }
    // Everything staged, as writes of at most `most` bytes each take it.
    Bytes Written(std::size_t most = SIZE_MAX) {
        Bytes bytes;
        // A write may take less than the piece offered, so the piece is asked for again after each
        // one. `most` must be at least 1, or the loop would never end.
        while (wire.OutputPending()) {
            iovec piece = wire.OutputPiece();
            std::size_t count = std::min(most, piece.iov_len);
            const auto* start = static_cast<const std::uint8_t*>(piece.iov_base);
            bytes.insert(bytes.end(), start, start + count);
            wire.Written(count);
        }
        return bytes;
    }
    void Queue(const Bytes& bytes) { transmit.PushBlock(bytes.data(), bytes.size()); }

    bool ok = false;
    TelnetWire wire;
    ByteRing receive;
    ByteRing transmit;
};

TEST(TelnetWire, DoubledIacsAreUndoubledWhereverAReadEnds) {
    const Bytes onWire{'a', Iac, Iac, 'b', Iac, Iac, Iac, Iac, 'c'};
    const Bytes data{'a', 0xFF, 'b', 0xFF, 0xFF, 'c'};
    for (std::size_t split = 0; split <= onWire.size(); ++split) {
        SCOPED_TRACE(testing::Message() << "first read " << split << " bytes");
        Wire line;
        ASSERT_TRUE(line.ok);
        line.Read(Bytes(onWire.begin(), onWire.begin() + split));
        EXPECT_FALSE(line.wire.Decode(line.receive));
        // Holds even when the read ends between two IACs: the first is consumed and remembered,
        // not left in the raw buffer.
        EXPECT_FALSE(line.wire.RawPending());
        line.Read(Bytes(onWire.begin() + split, onWire.end()));
        EXPECT_FALSE(line.wire.Decode(line.receive));
        EXPECT_EQ(line.Received(), data);
        EXPECT_FALSE(line.wire.OutputPending());
    }
}

TEST(TelnetWire, DataIacsAreDoubledAndNoWriteSizeLosesOrSplitsAByte) {
    const Bytes data{0xFF, 'x', 0xFF, 0xFF, 'y', 0xFF};
    const Bytes onWire{Iac, Iac, 'x', Iac, Iac, Iac, Iac, 'y', Iac, Iac};
    // With writes of one byte, both halves of an escape go out separately and must still arrive in
    // order.
    for (std::size_t most = 1; most <= onWire.size(); ++most) {
        SCOPED_TRACE(testing::Message() << "writes of " << most);
        Wire line;
        ASSERT_TRUE(line.ok);
        line.Queue(data);
        line.wire.Stage(line.transmit);
        EXPECT_TRUE(line.transmit.Empty());
        EXPECT_EQ(line.Written(most), onWire);
    }
}

TEST(TelnetWire, StagesATransmitRingThatWraps) {
    Wire line(256, 8);
    ASSERT_TRUE(line.ok);
    // 's' is left at place 6, so what follows runs over the end of the ring.
    line.Queue({0, 0, 0, 0, 0, 0, 's'});
    line.transmit.Consume(6);
    // In a ring of 8, the 1 takes place 7 and the other four wrap to places 0 to 3. Stage must
    // join both pieces in order.
    line.Queue({1, 2, 0xFF, 3, 4});
    iovec pieces[2];
    ASSERT_EQ(line.transmit.Filled(pieces), 2);
    line.wire.Stage(line.transmit);
    EXPECT_EQ(line.Written(), (Bytes{'s', 1, 2, Iac, Iac, 3, 4}));
}

TEST(TelnetWire, StagingStopsAtItsDataRoomWithoutSplittingAnEscape) {
    const std::size_t total = TelnetWire::StagingData + 100;
    Wire line(256, total);
    ASSERT_TRUE(line.ok);
    // One plain byte first puts an escape across the end of the room.
    Bytes data(total, 0xFF);
    // 'a' plus whole pairs is always an odd length, so the last place of the room has to stay
    // empty.
    data[0] = 'a';
    line.Queue(data);

    line.wire.Stage(line.transmit);
    Bytes first = line.Written();
    EXPECT_EQ(first.size(), TelnetWire::StagingData - 1) << "an escape is never split";
    // After 'a', each two staged bytes account for one byte taken from the ring.
    EXPECT_EQ(line.transmit.Count(), total - 1 - (first.size() - 1) / 2);

    Bytes rest;
    // The round limit ends the loop if staging stops making progress, so the test fails and does
    // not hang.
    for (std::size_t round = 0; !line.transmit.Empty() && round < total; ++round) {
        line.wire.Stage(line.transmit);
        Bytes more = line.Written();
        EXPECT_LE(more.size(), TelnetWire::StagingData);
        rest.insert(rest.end(), more.begin(), more.end());
    }
    EXPECT_TRUE(line.transmit.Empty());
    // One plain byte and total - 1 doubled ones: 1 + 2 * (total - 1).
    EXPECT_EQ(first.size() + rest.size(), 2 * total - 1);
    EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == Iac; }));
}

TEST(TelnetWire, OptionRequestsAreAnsweredAndCommandsHidden) {
    struct Row {
        const char* name;
        Bytes onWire;
        Bytes data;
        Bytes answer;
    };
    const Row rows[] = {
        {.name = "DO BINARY is agreed",
         .onWire = {'a', Iac, Telnet::Do, Telnet::OptionBinary, 'b'},
         .data = {'a', 'b'},
         .answer = {Iac, Telnet::Will, Telnet::OptionBinary}},
        {.name = "DO ECHO is refused",
         .onWire = {Iac, Telnet::Do, Telnet::OptionEcho},
         .data = {},
         .answer = {Iac, Telnet::Wont, Telnet::OptionEcho}},
        {.name = "NOP is dropped unanswered",
         .onWire = {'x', Iac, Telnet::Nop, 'y'},
         .data = {'x', 'y'},
         .answer = {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Wire line;
        ASSERT_TRUE(line.ok);
        line.Read(row.onWire);
        // Decode returns true just when it staged an answer, which tells the caller there is
        // something to write.
        EXPECT_EQ(line.wire.Decode(line.receive), !row.answer.empty());
        EXPECT_EQ(line.Received(), row.data);
        EXPECT_EQ(line.Written(), row.answer);
    }
}

TEST(TelnetWire, AFullReceiveRingLeavesTheRestOfTheReadPending) {
    // With room for 4, the ten bytes need three decodes, giving 4, 4 and 2. Emptying the ring in
    // between is what lets each one go on.
    Wire line(4);
    ASSERT_TRUE(line.ok);
    line.Read({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    line.wire.Decode(line.receive);
    EXPECT_TRUE(line.receive.Full());
    EXPECT_TRUE(line.wire.RawPending());
    EXPECT_EQ(line.Received(), (Bytes{1, 2, 3, 4}));
    line.wire.Decode(line.receive);
    EXPECT_EQ(line.Received(), (Bytes{5, 6, 7, 8}));
    line.wire.Decode(line.receive);
    EXPECT_EQ(line.Received(), (Bytes{9, 10}));
    EXPECT_FALSE(line.wire.RawPending());
}

TEST(TelnetWire, CommandsAndTheOfferGoOutAfterWhatIsStaged) {
    Wire line;
    ASSERT_TRUE(line.ok);
    line.Queue({'z'});
    line.wire.Stage(line.transmit);
    ASSERT_TRUE(line.wire.StageCommand(Telnet::Break));
    EXPECT_EQ(line.Written(), (Bytes{'z', Iac, Telnet::Break}));

    // Offering puts the options in force, so the DO that follows is taken as agreement.
    line.wire.StageOffer();
    Bytes offer = line.Written();
    EXPECT_EQ(offer.size(), TelnetFraming::OfferLength);
    // The peer's agreement to what we offered is not answered again.
    line.Read({Iac, Telnet::Do, Telnet::OptionBinary});
    EXPECT_FALSE(line.wire.Decode(line.receive));
    EXPECT_FALSE(line.wire.OutputPending());
}

TEST(TelnetWire, ADroppedLineHasNothingPending) {
    Wire line;
    ASSERT_TRUE(line.ok);
    line.Read({'a', 'b'});
    line.Queue({'c'});
    line.wire.Stage(line.transmit);
    // At this point a read is still undecoded and a byte is staged, so both directions have
    // something to discard.
    line.wire.Drop();
    EXPECT_FALSE(line.wire.RawPending());
    EXPECT_FALSE(line.wire.OutputPending());
}

TEST(TelnetWire, EitherBufferMissingFailsTheAllocation) {
    // The second round gets past the first memory request, so a failure halfway through must be
    // reported as well.
    for (std::uint64_t failing : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "request " << failing << " fails");
        TelnetWire wire;
        FailMemoryRequest(failing);
        EXPECT_FALSE(wire.Allocate(RawSize));
        FailMemoryRequest(0);
    }
}

} // namespace
} // namespace tvx
