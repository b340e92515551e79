// The host INT 14h driver moving data: streams at few system calls, rings, carrier, waiting.
#include "platform/line/host_int14_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sched.h>
#include <sys/syscall.h>
#include <termios.h>
#include <thread>

#include "platform/line/host_driver_fixtures.h"

namespace tvx {
namespace {

using namespace tvx::testing;

// Transfers of this size are far larger than a 16-bit count can express, so no test can pass by
// having everything in a ring at once.
constexpr std::size_t Mebibyte = 1 << 20;
// A double, so that a call count divided by it keeps its fraction: 100 calls / 1024.0 is about
// 0.098, where integer division would give 0 and satisfy every limit below.
constexpr double Kibibytes = Mebibyte / 1024.0;

TEST(HostInt14Stream, ReceivesAMebibyteFromASocketAtFarUnderASystemCallPerKibibyte) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    // ComSetting numbers ports from 1 and the driver from 0, so setting 1 is port 0 here and
    // setting 3 is port 2 further down. Being declared before the driver, the setting and the
    // socket pair also outlive it.
    ComSetting com(1, line.Target());
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    Bytes sent = Pattern(Mebibyte);
    Bytes received;
    {
        // The inner scope destroys the writer before the results are compared, while `sent`,
        // declared outside, is still alive.
        FarWriter writer(line.peer, sent);
        received = Receive(driver, 0, sent.size());
    }
    // The sizes are asserted first, so a short transfer fails with its two lengths. The contents
    // are then compared as a bool, which keeps the bytes out of the message.
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    HostLineStatistics statistics = driver.Statistics(0);
    EXPECT_EQ(statistics.BytesRead, Mebibyte);
    // The limit is 0.1 * 1024 = 102.4, so 102 calls pass and 103 fail. Meeting it takes more than
    // 10 KiB per call on average.
    EXPECT_LT(ReceiveCalls(statistics) / Kibibytes, 0.1)
        << statistics.Reads << " reads, " << statistics.Polls << " polls";
}

TEST(HostInt14Stream, ReceivesAMebibyteFromAPty) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    ComSetting com(1, pty.slavePath);
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    Bytes sent = Pattern(Mebibyte);
    Bytes received;
    {
        FarWriter writer(pty.master, sent);
        received = Receive(driver, 0, sent.size());
    }
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    HostLineStatistics statistics = driver.Statistics(0);
    // A pty hands over what its line discipline holds, a few KiB at a time.
    EXPECT_LT(ReceiveCalls(statistics) / Kibibytes, 0.5)
        << statistics.Reads << " reads, " << statistics.Polls << " polls";
}

TEST(HostInt14Stream, SendsAMebibyteToASocketInLargeWrites) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    ComSetting com(1, line.Target());
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    Bytes sent = Pattern(Mebibyte);
    // The reader exists before Send starts, so the far end can be drained while the mebibyte goes
    // out. Reading only afterwards would make Send depend on the ring and the kernel's buffers
    // holding all of it.
    FarReader reader(line.peer, sent.size());
    ASSERT_TRUE(Send(driver, 0, sent));
    Bytes received = reader.Take();
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    HostLineStatistics statistics = driver.Statistics(0);
    EXPECT_EQ(statistics.BytesWritten, Mebibyte);
    // Writes and polls together must stay below 0.25 * 1024 = 256, so 255 is the most that passes:
    // a little over 4 KiB for each call.
    EXPECT_LT((statistics.Writes + statistics.Polls) / Kibibytes, 0.25)
        << statistics.Writes << " writes, " << statistics.Polls << " polls";
}

TEST(HostInt14Stream, SendsAMebibyteToAPty) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    ComSetting com(1, pty.slavePath);
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    Bytes sent = Pattern(Mebibyte);
    // The driver holds the slave side, so what it sends comes out at the master. Only length and
    // content are checked here; the number of calls is left open.
    FarReader reader(pty.master, sent.size());
    ASSERT_TRUE(Send(driver, 0, sent));
    Bytes received = reader.Take();
    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent); // raw mode: no byte translated
}

TEST(HostInt14Stream, SeparateReadAndWriteDescriptorsCarryBothWays) {
    // The names are from the driver's side: it reads in[0] and writes out[1], while the test feeds
    // in[1] and reads out[0].
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    // The read descriptor comes first and the write descriptor after the comma. Swapping them
    // would hand the driver the write end of neither pipe for output.
    ComSetting com(3, "fd:" + std::to_string(in[0]) + "," + std::to_string(out[1]));
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 2));
    WriteAll(in[1], {'p', 'i', 'n', 'g'});
    EXPECT_EQ(Receive(driver, 2, 4), (Bytes{'p', 'i', 'n', 'g'}));
    ASSERT_TRUE(Send(driver, 2, {'p', 'o', 'n', 'g'}));
    EXPECT_EQ(ReadExactly(out[0], 4), (Bytes{'p', 'o', 'n', 'g'}));
    close(in[1]); // end of file: the carrier goes
    // The driver notices the end of file while it is being called, so the loop keeps calling it.
    // GuardRounds bounds the loop: a carrier that stays up fails the expectation below instead of
    // hanging the test.
    for (int round = 0; HasCarrier(driver, 2) && round < GuardRounds; ++round)
        driver.WaitForLine(2, 55);
    EXPECT_FALSE(HasCarrier(driver, 2));
    // The driver lets go of the port before its descriptors are closed. Otherwise it could still
    // use their numbers after the system had given them to something else.
    driver.Release(2);
    // in[1] is missing from the list because it was closed above to end the input.
    for (int end : {in[0], out[0], out[1]})
        close(end);
}

TEST(HostInt14Stream, StatusAndReadsCostNoSystemCallWhileInputWaits) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    ComSetting com(1, line.Target());
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    WriteAll(line.peer, Pattern(20000));
    // This call has to bring all 20000 bytes into the ring. The loop below takes that many
    // characters and allows no further system call, so nothing could be fetched later.
    ASSERT_NE(Call(driver, Int14Function::Status, 0).AH & DataReady, 0);
    std::uint64_t before = driver.Statistics(0).SystemCalls();
    // Each round takes one character, so in the last round (i = 19999) one is still waiting for
    // the three queries before ReadChar takes it. The loop ends there, before an empty ring is
    // asked about.
    for (int i = 0; i < 20000; ++i) {
        ASSERT_NE(Call(driver, Int14Function::Status, 0).AH & DataReady, 0);
        ASSERT_NE(Call(driver, Int14Function::InputCount, 0).AX(), 0);
        ASSERT_NE(Call(driver, Int14Function::LookAhead, 0).AH, Int14Refused);
        ASSERT_EQ(Call(driver, Int14Function::ReadChar, 0).AH & NothingReceived, 0);
    }
    EXPECT_EQ(driver.Statistics(0).SystemCalls(), before);
}

TEST(HostInt14Stream, LookAheadKeepsTheCharacter) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    ComSetting com(1, line.Target());
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    // With nothing received, look-ahead answers with the refusal value in AH, so AL holds no
    // character to rely on.
    EXPECT_EQ(Call(driver, Int14Function::LookAhead, 0).AH, Int14Refused);
    WriteAll(line.peer, {'x', 'y'});
    driver.WaitForLine(0, GuardMilliseconds);
    // Two looks in a row must give the same 'x'. If looking consumed a character, the second would
    // give 'y' and the count below would be less than 2.
    for (int i = 0; i < 2; ++i) {
        Int14Registers look = Call(driver, Int14Function::LookAhead, 0);
        ASSERT_NE(look.AH, Int14Refused);
        EXPECT_EQ(look.AL, 'x');
    }
    EXPECT_EQ(Call(driver, Int14Function::InputCount, 0).AX(), 2);
    EXPECT_EQ(Call(driver, Int14Function::ReadChar, 0).AL, 'x');
    EXPECT_EQ(Call(driver, Int14Function::LookAhead, 0).AL, 'y');
}

TEST(HostInt14Stream, AFullTransmitRingSaysNoRoomAndLosesNothing) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    int small = 4096;
    // Small buffers at both ends are requested before the driver opens the line, so that the
    // kernel stops taking bytes early and the transmit ring has to fill.
    setsockopt(line.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(line.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ComSetting com(1, line.Target());
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    Bytes bytes = Pattern(4 * Mebibyte);
    std::size_t accepted = 0;
    // The bound is tested before the index is used, and a refused Put does not advance the count.
    // When the loop stops on a refusal, `accepted` is both the number of bytes taken and the index
    // of the first one refused.
    while (accepted < bytes.size() && Put(driver, 0, bytes[accepted]))
        ++accepted;
    ASSERT_LT(accepted, bytes.size()) << "the line never filled";
    // More than one ring's worth may be accepted, because bytes the kernel has already taken make
    // room for others.
    EXPECT_GE(accepted, TransmitSize(driver, 0));
    EXPECT_EQ(OutputFree(driver, 0), 0);
    EXPECT_EQ(Call(driver, Int14Function::Status, 0).AH & TransmitterEmpty, 0);

    // The refused byte and those after it were never handed over, so they are cut from what the
    // peer is expected to get.
    bytes.resize(accepted);
    FarReader reader(line.peer, accepted);
    // The ring is empty when its free space equals its whole size. Until then each WaitForLine
    // call gives the driver a chance to write more as the reader makes room.
    for (int round = 0; OutputFree(driver, 0) != TransmitSize(driver, 0) && round < GuardRounds;
         ++round)
        driver.WaitForLine(0, 55);
    Bytes received = reader.Take();
    ASSERT_EQ(received.size(), bytes.size());
    EXPECT_TRUE(received == bytes);
}

// Blocks handed over at once go out in order across every wrap of the ring, and a block
// that does not fit is taken in part, never lost.
TEST(HostInt14Stream, BlockWritesTakeWhatFitsAndLoseNothing) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    int small = 4096;
    setsockopt(line.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ComSetting com(1, line.Target());
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    const Bytes bytes = Pattern(2 * Mebibyte);
    // Unlike the single-byte test above, the peer reads from the start, so the ring fills and
    // drains repeatedly while blocks are being offered.
    FarReader reader(line.peer, bytes.size());
    constexpr std::uint16_t Chunk = 1000;
    std::size_t accepted = 0;
    int partial = 0;
    // One round moves at most 1000 bytes, so 2 MiB needs at least 2098 rounds before those that
    // find the ring full. That is why the usual guard is multiplied.
    for (int round = 0; accepted < bytes.size() && round < 100 * GuardRounds; ++round) {
        // The minimum is taken in std::size_t and narrowed afterwards. Narrowing the remainder
        // first would turn the initial 2097152 into 0 and offer nothing. With whole blocks the
        // last offer is 2097152 - 2097 * 1000 = 152 bytes.
        const auto offered =
            static_cast<std::uint16_t>(std::min<std::size_t>(Chunk, bytes.size() - accepted));
        const std::uint16_t taken = driver.WriteBlock(0, bytes.data() + accepted, offered);
        ASSERT_LE(taken, offered);
        // Advancing by what was taken, not by what was offered, makes the next block begin at the
        // first byte left over. If 300 of 1000 are taken, the other 700 are offered again.
        accepted += taken;
        if (taken < offered) {
            ++partial;
            driver.WaitForLine(0, 55);
        }
    }
    ASSERT_EQ(accepted, bytes.size());
    // Without at least one partial block the test would have passed without trying the case it is
    // about.
    EXPECT_GT(partial, 0) << "the ring never filled";
    for (int round = 0; OutputFree(driver, 0) != TransmitSize(driver, 0) && round < GuardRounds;
         ++round)
        driver.WaitForLine(0, 55);
    Bytes received = reader.Take();
    ASSERT_EQ(received.size(), bytes.size());
    EXPECT_TRUE(received == bytes);
}

TEST(HostInt14Stream, AFullReceiveRingStopsReadingAndLosesNothing) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    ComSetting com(1, line.Target());
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    // 300000 bytes cannot all wait in the ring, since the count of waiting input is a 16-bit value
    // of at most 65535.
    Bytes sent = Pattern(300000);
    FarWriter writer(line.peer, sent);
    for (int round = 0; Call(driver, Int14Function::InputCount, 0).AX() == 0 && round < GuardRounds;
         ++round)
        driver.WaitForLine(0, 55);
    // Several calls that do not wait give the driver repeated chances to read. None of them takes
    // a character, so a driver that read past a full ring would lose bytes here.
    for (int round = 0; round < 8; ++round) {
        driver.WaitForLine(0, 0);
        Call(driver, Int14Function::Status, 0);
    }
    // BufferSize needs AL set, so the request is built by hand. The driver answers in the same
    // registers, and BX is then the limit for what may be waiting.
    Int14Registers size = Request(Int14Function::BufferSize, 0);
    size.AL = 1;
    driver.Call(size);
    std::uint16_t waiting = Call(driver, Int14Function::InputCount, 0).AX();
    EXPECT_LE(waiting, size.BX());
    // No character has been taken yet, so every byte read from the socket must still be in the
    // ring. A larger BytesRead would mean that some were dropped.
    EXPECT_EQ(driver.Statistics(0).BytesRead, waiting); // the rest stays with the kernel
    EXPECT_TRUE(Receive(driver, 0, sent.size()) == sent);
}

TEST(HostInt14Stream, PurgeInputDropsWhatWaitsOnASocket) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    ComSetting com(1, line.Target());
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    WriteAll(line.peer, Pattern(1000));
    driver.WaitForLine(0, GuardMilliseconds);
    WriteAll(line.peer, Pattern(1000)); // still with the kernel
    EXPECT_NE(Call(driver, Int14Function::PurgeInput, 0).AH, Int14Refused);
    // Asking for the count could itself fetch input, so zero shows that the second thousand bytes
    // are gone from the kernel too, not just the first from the ring.
    EXPECT_EQ(Call(driver, Int14Function::InputCount, 0).AX(), 0);
    WriteAll(line.peer, {'Z'});
    // The next character must be the one sent after the purge; any older byte still queued would
    // come out ahead of it.
    EXPECT_EQ(Receive(driver, 0, 1), Bytes{'Z'});
}

TEST(HostInt14Stream, PurgeInputDropsWhatWaitsOnAPty) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    ComSetting com(1, pty.slavePath);
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    WriteAll(pty.master, Pattern(1000));
    driver.WaitForLine(0, GuardMilliseconds);
    EXPECT_NE(Call(driver, Int14Function::PurgeInput, 0).AH, Int14Refused);
    EXPECT_EQ(Call(driver, Int14Function::InputCount, 0).AX(), 0);
    WriteAll(pty.master, {'Z'});
    // 'Z' arriving first shows that nothing older survived and that the purge left the line able
    // to receive.
    EXPECT_EQ(Receive(driver, 0, 1), Bytes{'Z'});
}

TEST(HostInt14Stream, PurgeOutputDropsWhatIsPending) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    ComSetting com(1, line.Target());
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    for (std::uint8_t byte : Pattern(100))
        ASSERT_TRUE(Put(driver, 0, byte));
    EXPECT_NE(Call(driver, Int14Function::PurgeOutput, 0).AH, Int14Refused);
    EXPECT_EQ(OutputFree(driver, 0), TransmitSize(driver, 0));
    ASSERT_TRUE(Send(driver, 0, {'!'}));
    Bytes arrived = ReadWaiting(line.peer);
    // What had already gone to the line before the purge may have arrived.
    ASSERT_FALSE(arrived.empty());
    EXPECT_EQ(arrived.back(), '!');
    // At most 100 bytes including the '!' means that at most 99 of the 100 earlier ones got out,
    // so the purge dropped at least one.
    EXPECT_LT(arrived.size(), 101u);
}

TEST(HostInt14Stream, WaitForLineWritesPendingOutput) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    ComSetting com(1, line.Target());
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    for (std::uint8_t byte : {'h', 'e', 'l', 'l', 'o'})
        ASSERT_TRUE(Put(driver, 0, byte));
    // A timeout of zero still has to write what is pending; it only rules out waiting.
    driver.WaitForLine(0, 0);
    EXPECT_EQ(ReadWaiting(line.peer), (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST(HostInt14Stream, TransmitterEmptyFollowsTheRing) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    ComSetting com(1, line.Target());
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    EXPECT_NE(Call(driver, Int14Function::Status, 0).AH & TransmitterEmpty, 0);
    ASSERT_TRUE(Put(driver, 0, 'a'));
    EXPECT_EQ(Call(driver, Int14Function::Status, 0).AH & TransmitterEmpty, 0);
    driver.WaitForLine(0, 0);
    // The far end takes the byte, so the socket's own queue can run empty. TransmitterEmpty is
    // expected to return only after that.
    EXPECT_EQ(ReadExactly(line.peer, 1), Bytes{'a'});
    // The socket's own queue is looked at every few milliseconds.
    for (int round = 0;
         (Call(driver, Int14Function::Status, 0).AH & TransmitterEmpty) == 0 && round < GuardRounds;
         ++round)
        driver.WaitForLine(0, 5);
    EXPECT_NE(Call(driver, Int14Function::Status, 0).AH & TransmitterEmpty, 0);
}

TEST(HostInt14Stream, CarrierGoesWhenTheSocketPeerClosesAfterWhatItSent) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    ComSetting com(1, line.Target());
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    EXPECT_TRUE(HasCarrier(driver, 0));
    WriteAll(line.peer, {'b', 'y', 'e'});
    line.ClosePeer();
    // The hang-up comes after the last bytes, as they came.
    Bytes left;
    for (int round = 0; HasCarrier(driver, 0) && round < GuardRounds; ++round) {
        driver.WaitForLine(0, 55);
        // Input is taken after every wait, including the one in which the carrier goes, so bytes
        // that arrive together with the hang-up are collected too.
        TakeWaiting(driver, 0, left);
    }
    EXPECT_FALSE(HasCarrier(driver, 0));
    EXPECT_EQ(left, (Bytes{'b', 'y', 'e'}));
    // With the line gone, what is sent is dropped and never blocks.
    ASSERT_TRUE(Send(driver, 0, Pattern(100)));
}

TEST(HostInt14Stream, CarrierGoesWhenThePtyMasterCloses) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    ComSetting com(1, pty.slavePath);
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    EXPECT_TRUE(HasCarrier(driver, 0));
    // A pty has no orderly end of file here: on Linux, reading the slave after its master has
    // closed fails with EIO, and the driver must take that as a lost carrier too.
    pty.CloseMaster();
    for (int round = 0; HasCarrier(driver, 0) && round < GuardRounds; ++round)
        driver.WaitForLine(0, 55);
    EXPECT_FALSE(HasCarrier(driver, 0));
}

TEST(HostInt14Stream, CarrierGoesOnAWriteError) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    ComSetting com(1, line.Target());
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    ASSERT_EQ(shutdown(line.peer, SHUT_RD), 0); // the peer takes nothing more: EPIPE
    for (int round = 0; HasCarrier(driver, 0) && round < GuardRounds; ++round) {
        // The result is ignored, because the carrier is what counts. Something must be pending in
        // each round, or the driver would have no write that could fail.
        Put(driver, 0, 'x');
        driver.WaitForLine(0, 55);
    }
    EXPECT_FALSE(HasCarrier(driver, 0));
}

TEST(HostInt14Stream, ALocalLineKeepsItsCarrier) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    ComSetting com(1, line.Target(",local"));
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    line.ClosePeer();
    // The read count is noted before waiting, so the loop can tell when another read has happened.
    // Checking the carrier earlier would prove nothing, as the driver might not have seen the
    // close yet.
    std::uint64_t reads = driver.Statistics(0).Reads;
    for (int round = 0; driver.Statistics(0).Reads == reads && round < GuardRounds; ++round)
        driver.WaitForLine(0, 55); // until the end of file has been read
    EXPECT_TRUE(HasCarrier(driver, 0));
}

TEST(HostInt14Stream, WaitForLineReturnsAtOnceWhenInputWaits) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    ComSetting com(1, line.Target());
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    WriteAll(line.peer, {'w'});
    // The byte must be in the ring before polls are counted, or the long wait below could rightly
    // poll for it.
    for (int round = 0;
         (Call(driver, Int14Function::Status, 0).AH & DataReady) == 0 && round < GuardRounds;
         ++round)
        driver.WaitForLine(0, 55);
    std::uint64_t polls = driver.Statistics(0).Polls;
    driver.WaitForLine(0, 60000);
    EXPECT_EQ(driver.Statistics(0).Polls, polls); // never waited
    EXPECT_EQ(Call(driver, Int14Function::ReadChar, 0).AL, 'w');
}

// Some architectures have only ppoll and define no SYS_poll, so the first comparison is compiled
// only where that number exists.
bool InPoll(long systemCall) {
#ifdef SYS_poll
    if (systemCall == SYS_poll)
        return true;
#endif
    return systemCall == SYS_ppoll;
}

// The writer waits until the driver's thread sits in poll (as the kernel
// shows it), then writes: the wait must end with the input.
TEST(HostInt14Stream, WaitForLineWakesWhenInputArrives) {
    SocketPair line;
    ASSERT_TRUE(line.Ok());
    ComSetting com(1, line.Target());
    HostInt14Driver driver;
    ASSERT_TRUE(Opened(driver, 0));
    EXPECT_EQ(Call(driver, Int14Function::Status, 0).AH & DataReady, 0);
    // The thread id is taken here, on the thread that will wait; inside the lambda it would be the
    // writer's own.
    pid_t waiter = static_cast<pid_t>(syscall(SYS_gettid));
    // No ASSERT may stand between here and the join: returning early would destroy a joinable
    // thread, which ends the process.
    std::thread writer([&] {
        std::string path = "/proc/self/task/" + std::to_string(waiter) + "/syscall";
        for (int look = 0; look < 1000000; ++look) {
            int file = open(path.c_str(), O_RDONLY);
            // One byte less than the array is read, so the zeroed last byte ends the text for
            // strtol.
            char text[32] = {};
            bool read = file >= 0 && ::read(file, text, sizeof text - 1) > 0;
            if (file >= 0)
                close(file);
            // The file starts with the number of the system call the thread is blocked in, or with
            // the word "running", which strtol turns into 0. If the file cannot be read, the
            // writer stops looking and writes at once.
            if (!read || InPoll(std::strtol(text, nullptr, 10)))
                break;
            sched_yield();
        }
        WriteAll(line.peer, {'!'});
    });
    int waits = 0;
    while ((Call(driver, Int14Function::Status, 0).AH & DataReady) == 0 && waits < 100) {
        driver.WaitForLine(0, GuardMilliseconds);
        ++waits;
    }
    writer.join();
    // Zero waits are allowed too: if the writer stopped looking early, its byte may be there
    // before the first Status call.
    EXPECT_LE(waits, 1);
    EXPECT_EQ(Call(driver, Int14Function::ReadChar, 0).AL, '!');
}

TEST(HostInt14Stream, WaitForLineOnAPortNotOpenReturns) {
    HostInt14Driver driver;
    // No setting was made and nothing was opened, so port 7 has no line behind it. The call must
    // come back and must not open the port as a side effect.
    driver.WaitForLine(7, 1);
    EXPECT_FALSE(driver.Serving(7));
}

} // namespace
} // namespace tvx
