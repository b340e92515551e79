// One host line on its own: its rings over a socket pair or a pty, its status, its shutdown.
#include "platform/line/host_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>

#include "platform/line/host_driver_fixtures.h"
#include "platform/line/int14.h"

namespace tvx {
namespace {

using testing::Bytes;
using testing::GuardRounds;
using testing::Pattern;
using testing::ReadExactly;
using testing::SocketPair;
using testing::WriteAll;

// A started line on a target; its descriptors are the target's.
struct StartedLine {
    // A constructor cannot use ASSERT, so a failure at any step shows only as `started` staying
    // false, which each test checks first.
    explicit StartedLine(const std::string& targetText) {
        std::string why;
        std::optional<LineTarget> parsed = ParseLineTarget(targetText, why);
        // The order matters: opening needs the parsed target, and the rings are allocated only
        // once there are descriptors to serve.
        if (!parsed || !OpenLineDescriptors(*parsed, descriptors, why) || !line.Allocate(false))
            return;
        target = *parsed;
        started = line.Start(target, descriptors, why);
        // After a refused Start the line will not give the descriptors back, so they are closed
        // here. Inherited ones are left open by that call.
        if (!started)
            CloseLineDescriptors(descriptors);
    }

    // Takes `count` bytes, waiting for the line between them.
    Bytes Take(std::size_t count) {
        Bytes got;
        // Everything already in the ring is taken before waiting, and the wait is skipped once the
        // count is reached. If the guard runs out, the result is short and the caller's comparison
        // fails.
        for (int round = 0; got.size() < count && round < GuardRounds; ++round) {
            std::uint8_t byte = 0;
            while (got.size() < count && line.Take(byte))
                got.push_back(byte);
            if (got.size() < count)
                line.Wait(50);
        }
        return got;
    }
    // Waits until the transmit ring is empty.
    void Flush() {
        // The ring is empty when free space equals its size. Bytes may then still be with the
        // kernel, so tests read the far end to see them arrive.
        for (int round = 0; line.OutputFree() != line.TransmitSize() && round < GuardRounds;
             ++round)
            line.WaitForOutput(50);
    }

    LineTarget target;
    LineDescriptors descriptors;
    // Declared after the target and the descriptors, so it is destroyed before them.
    HostLine line;
    bool started = false;
};

TEST(HostLine, CarriesBytesBothWaysInFewSystemCalls) {
    SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    StartedLine end(pair.Target());
    ASSERT_TRUE(end.started);

    const Bytes out = Pattern(3000);
    // The whole block fits in the empty ring, so it must be taken at once; the number accepted is
    // the return value.
    EXPECT_EQ(end.line.PutBlock(out.data(), out.size()), out.size());
    end.Flush();
    EXPECT_EQ(ReadExactly(pair.peer, out.size()), out);

    const Bytes in = Pattern(2000);
    WriteAll(pair.peer, in);
    EXPECT_EQ(end.Take(in.size()), in);

    const HostLineStatistics& statistics = end.line.Statistics();
    EXPECT_EQ(statistics.BytesWritten, out.size());
    EXPECT_EQ(statistics.BytesRead, in.size());
    // 5000 bytes crossed the line in all, so one call per byte would count 5000 against this limit
    // of 100.
    EXPECT_LT(statistics.Writes + statistics.Reads, 100u) << "no system call per byte";
}

TEST(HostLine, LooksAheadWithoutTakingAndDiscardsWhatWasSeen) {
    SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    StartedLine end(pair.Target());
    ASSERT_TRUE(end.started);
    std::uint8_t byte = 0;
    EXPECT_FALSE(end.line.Peek(byte)) << "nothing received yet";

    WriteAll(pair.peer, {'a', 'b', 'c', 'd'});
    // The four bytes may arrive in more than one read, so the loop waits for the full count, not
    // just for the first sign of input.
    for (int round = 0; end.line.InputCount() < 4 && round < GuardRounds; ++round)
        end.line.Wait(50);
    ASSERT_EQ(end.line.InputCount(), 4);
    ASSERT_TRUE(end.line.Peek(byte));
    EXPECT_EQ(byte, 'a');

    std::uint8_t seen[8] = {};
    // The array has room for eight, but only the three asked for are copied, although four are
    // waiting. The count is still 4 afterwards, which is why discarding 2 leaves 2.
    ASSERT_EQ(end.line.PeekBlock(seen, 3), 3u);
    EXPECT_EQ(Bytes(seen, seen + 3), (Bytes{'a', 'b', 'c'}));
    end.line.Discard(2);
    EXPECT_EQ(end.line.InputCount(), 2);
    end.line.Discard(10); // more than waits: only what waits
    EXPECT_EQ(end.line.InputCount(), 0);
}

TEST(HostLine, StatusTellsDataReadyRoomAndAFullTransmitRing) {
    SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    StartedLine end(pair.Target(",local"));
    ASSERT_TRUE(end.started);
    // Comparing the whole status byte with these two bits also shows that no other bit, such as an
    // error, is set on an idle line.
    constexpr std::uint8_t Idle = Int14LineStatus::TransmitRoom | Int14LineStatus::TransmitterEmpty;
    EXPECT_EQ(end.line.LineStatus(), Idle);
    EXPECT_NE(end.line.ModemStatus() & Int14ModemStatus::CarrierDetect, 0) << "a local line";

    WriteAll(pair.peer, {'x'});
    for (int round = 0; end.line.InputCount() == 0 && round < GuardRounds; ++round)
        end.line.Wait(50);
    EXPECT_EQ(end.line.LineStatus(), Idle | Int14LineStatus::DataReady);

    std::size_t put = 0;
    // The counter doubles as the byte's value and wraps at 256 in the cast. The refused Put is not
    // counted, so `put` ends as the exact capacity: the ring can be filled to its last slot.
    while (end.line.Put(static_cast<std::uint8_t>(put)))
        ++put;
    EXPECT_EQ(put, HostLine::RingSize) << "nothing goes out between Puts";
    EXPECT_EQ(end.line.OutputFree(), 0);
    EXPECT_EQ(end.line.LineStatus() &
                  (Int14LineStatus::TransmitRoom | Int14LineStatus::TransmitterEmpty),
              0);
}

TEST(HostLine, ALineThatIsNotATerminalKeepsItsFormatAndModemLines) {
    SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    StartedLine end(pair.Target());
    ASSERT_TRUE(end.started);

    // The first call sets a speed for the second to keep. The second changes parity, stop bits and
    // data bits but passes speed code 0, so reading back gives 1, 0, 3 and speed 7.
    ASSERT_TRUE(end.line.SetLine({.Parity = 2, .StopBits = 1, .DataBits = 2, .SpeedCode = 7}));
    ASSERT_TRUE(end.line.SetLine({.Parity = 1, .StopBits = 0, .DataBits = 3, .SpeedCode = 0}));
    LineFormat format;
    ASSERT_TRUE(end.line.GetLine(format));
    EXPECT_EQ(format.Parity, 1);
    EXPECT_EQ(format.StopBits, 0);
    EXPECT_EQ(format.DataBits, 3);
    EXPECT_EQ(format.SpeedCode, 7) << "speed code 0 keeps the speed";

    // Parity 3 and speed code 11 are each out of range. One bad field must refuse the whole
    // format, even though the fields not named have their defaults.
    EXPECT_FALSE(end.line.SetLine({.Parity = 3}));
    EXPECT_FALSE(end.line.SetLine({.SpeedCode = 11}));
    ASSERT_TRUE(end.line.GetLine(format));
    EXPECT_EQ(format.SpeedCode, 7) << "a refused format changes nothing";

    // Setting replaces the earlier state, so Rts is off after this call. In 0xFF only the Dtr and
    // Rts bits are kept, and the others do not come back when read.
    end.line.SetModemLines(Int14ModemLines::Dtr);
    EXPECT_EQ(end.line.ModemLines(), Int14ModemLines::Dtr);
    end.line.SetModemLines(0xFF);
    EXPECT_EQ(end.line.ModemLines(), Int14ModemLines::Dtr | Int14ModemLines::Rts);
}

TEST(HostLine, ALostLinkDropsCarrierAndSwallowsOutput) {
    SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    StartedLine end(pair.Target());
    ASSERT_TRUE(end.started);
    pair.ClosePeer();
    // The end of file is seen at a read.
    std::uint8_t byte = 0;
    for (int round = 0;
         (end.line.ModemStatus() & Int14ModemStatus::CarrierDetect) != 0 && round < GuardRounds;
         ++round) {
        end.line.Wait(50);
        EXPECT_FALSE(end.line.Take(byte));
    }
    EXPECT_EQ(end.line.ModemStatus() & Int14ModemStatus::CarrierDetect, 0);
    EXPECT_TRUE(end.line.IsOpen()) << "open until shut down";
    // Ten bytes more than the ring holds: accepting them all shows that output is dropped, not
    // stored until the ring is full.
    const Bytes out = Pattern(HostLine::RingSize + 10);
    EXPECT_EQ(end.line.PutBlock(out.data(), out.size()), out.size()) << "lost, as on a cut cable";
    EXPECT_TRUE(end.line.Put('z'));
}

TEST(HostLine, ShutdownWritesOutWhatIsPendingAndGivesTheDescriptorBack) {
    SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    // The flags are read before the line starts, because starting adds O_NONBLOCK. They belong to
    // the open file itself, so the caller would be left with the change if it were not undone.
    const int flagsBefore = fcntl(pair.ours, F_GETFL);
    StartedLine end(pair.Target());
    ASSERT_TRUE(end.started);
    EXPECT_NE(fcntl(pair.ours, F_GETFL) & O_NONBLOCK, 0);

    const Bytes out{'b', 'y', 'e'};
    // There is no Flush here, so it is Shutdown that must get these three bytes out.
    end.line.PutBlock(out.data(), out.size());
    end.line.Shutdown();
    EXPECT_FALSE(end.line.IsOpen());
    EXPECT_EQ(ReadExactly(pair.peer, out.size()), out);
    EXPECT_EQ(fcntl(pair.ours, F_GETFL), flagsBefore) << "still open, with its own flags";
    // A second call must not touch the descriptor, which belongs to the caller again.
    end.line.Shutdown(); // once done, nothing
    EXPECT_EQ(fcntl(pair.ours, F_GETFL), flagsBefore);
}

// A peer that reads slowly, but keeps reading, gets everything pending at shutdown, however
// long that takes in all: the last bytes written (a cancel, say) are those it most needs.
TEST(HostLine, ShutdownWaitsForAPeerThatKeepsReading) {
    SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    // Small kernel buffers leave most of the ring pending, so Shutdown has to wait for the reader
    // and cannot simply hand everything over.
    const int small = 4096;
    setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    StartedLine end(pair.Target());
    ASSERT_TRUE(end.started);
    const Bytes out = Pattern(end.line.TransmitSize());
    end.line.PutBlock(out.data(), out.size());

    // About four seconds to read it all, twice the time a line is given to move at all.
    Bytes got;
    std::thread reader([&] {
        // Sixteen pieces at 250 ms each make the four seconds. A piece leaves well within the time
        // allowed without progress, so only a limit on the total would cut the transfer short.
        const std::size_t piece = out.size() / 16;
        for (int round = 0; got.size() < out.size() && round < 200; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            // No more is asked for than is still due, so the last read does not wait for bytes
            // that will not come.
            Bytes chunk = ReadExactly(pair.peer, std::min(piece, out.size() - got.size()));
            if (chunk.empty())
                break; // the line was closed under what was still to come
            got.insert(got.end(), chunk.begin(), chunk.end());
        }
    });
    end.line.Shutdown();
    // `got` is used by both threads without a lock; it is compared only after the join, when the
    // reader has finished with it.
    reader.join();
    EXPECT_EQ(got, out);
}

TEST(HostLine, APtyTakesTheFormatAndIsClosedAtShutdown) {
    testing::PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    StartedLine end(pty.slavePath);
    ASSERT_TRUE(end.started);
    // The number is kept for the check after shutdown. That check relies on nothing else opening a
    // descriptor in between, as the system reuses the lowest free number.
    const int slave = end.descriptors.Read;
    ASSERT_NE(isatty(slave), 0);

    // A terminal is asked to apply the format, so reading it back goes beyond the remembered
    // values of the socket test.
    ASSERT_TRUE(end.line.SetLine({.Parity = 0, .StopBits = 1, .DataBits = 3, .SpeedCode = 9}));
    LineFormat format;
    ASSERT_TRUE(end.line.GetLine(format));
    EXPECT_EQ(format.SpeedCode, 9);
    EXPECT_EQ(format.StopBits, 1);

    const Bytes out{'p', 't', 'y'};
    end.line.PutBlock(out.data(), out.size());
    end.Flush();
    EXPECT_EQ(ReadExactly(pty.master, out.size()), out) << "raw: nothing added or changed";

    end.line.Shutdown();
    EXPECT_EQ(fcntl(slave, F_GETFL), -1) << "the line opened the device, so it closed it";
}

} // namespace
} // namespace tvx
