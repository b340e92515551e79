// The Zmodem transmitter against a scripted receiver: the exact bytes of a batch, windows,
// repositioning, the receiver's requests and every way a send ends.
#include "zmodem/zmodem_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <utime.h>
#include <vector>

#include "harness/bytes.h"
#include "harness/engine_log.h"
#include "harness/lock_step.h"
#include "harness/memory_line.h"
#include "harness/scripted_peer.h"
#include "harness/temp_drive.h"
#include "platform/files/dos_files.h"
#include "port/serial_port.h"
#include "protocol/batch_values.h"
#include "support/block_checks.h"
#include "support/errors.h"
#include "zmodem/zmodem_frames.h"

namespace tvx::test {
namespace {

constexpr std::int64_t Date1990 = 631152000; // 1 January 1990 00:00:00 UTC

// Describes one run of the sending engine, which RunSenderSide copies into it before the send
// starts. The defaults lead to the offer header {0, 0, 5, 0} that Offer assumes, so a change to
// Management here has to be matched there.
struct SenderSetup {
    std::vector<std::string> Names = {"S:\\a.txt"};
    // Sets the top bit of the header byte that carries Management: with Management 1 the ZFILE
    // header is expected to hold 0x81.
    bool SkipNoLocal = false;
    std::uint8_t Management = 5;
    // Goes out in the last byte of the ZFILE header, which is expected to be 3 when this is set
    // and 0 when it is not.
    bool Recover = false;
    // Counted in the unit the scripts' waits use: with 36, a repeat is expected after 30 of
    // silence and within 10 more.
    std::uint16_t StartWait = 0; // 0 keeps the engine's own
    // Repeats after the first attempt, not attempts in total: 2 gives three ZRQINITs, three offers
    // or three ZEOFs before the sender gives up.
    std::uint8_t StartRetries = 0;
    // The user's abort (Esc) is asked for once the peer sets UserAbortWanted.
    bool Abortable = false;
};

// The peer's script sets this while the sender is still running and reads it through AskedToAbort,
// hence the atomic. It outlives a single run, so a test that sets it has to clear it again or the
// next abortable send would stop at once.
std::atomic<bool> UserAbortWanted{false};

bool AskedToAbort() {
    return UserAbortWanted.load();
}

// Holds what a test checks after the engine is gone. RunSenderSide fills it just before it deletes
// the engine; if one of its assertions returns early, the old values stay, which is why several
// loops reset the record before each run.
struct SideRecord {
    ErrorCode Error = 0;
    std::vector<LogSeen> Logs;
    std::uint16_t TotalErrors = 0;
};

// As the program's handler does, so that soft errors reach the engine as their plain codes.
void IgnoreError(SerialPort& /*port*/, ErrorCode& /*code*/) {}

// Runs a whole batch on the sending side, from opening the port to releasing the name list. The
// function returns void because ASSERT_NE leaves with a plain return, so the results travel
// through `out`. The hooks, options and name list have to be in place before RunSend, which does
// not return until the batch has ended.
void RunSenderSide(const SenderSetup& setup, SideRecord& out) {
    // Logs is shared between runs; without this, the second pass of a test's loop would also see
    // the events of the first.
    Logs.clear();
    SerialPort* port = SerialPort::Open(0, 8192, 8192);
    ASSERT_NE(port, nullptr) << "LastError " << LastError;
    port->InstallErrorHandler(IgnoreError);
    // Installed on request, so that a leftover UserAbortWanted cannot stop a send whose test has
    // nothing to do with aborting.
    if (setup.Abortable)
        port->InstallAbortCheck(AskedToAbort);
    ZmodemEngine* engine = ZmodemEngine::Create(*port);
    ASSERT_NE(engine, nullptr);
    engine->SetLogHook(RecordLog);
    engine->SetFileManagement(false, setup.SkipNoLocal, setup.Management);
    engine->SetRecover(setup.Recover);
    engine->SetStartTiming(setup.StartWait, setup.StartRetries);
    NameList list;
    CreateNameList(list, 500);
    // With no names the list stays empty, and the engine finds at its first request that there is
    // nothing to send. That is how the 9906 ending is reached.
    for (const std::string& name : setup.Names)
        AppendName(list, name);
    // The engine gets the address of a local, so the list has to stay in scope and unreleased
    // until RunSend has returned.
    engine->SetNameList(&list);
    engine->SetNextFileHook(NextFromList);
    engine->RunSend();
    // LastError is global, so it is read before the clean-up below has a chance to change it.
    out.Error = LastError;
    out.Logs = Logs;
    out.TotalErrors = engine->TotalErrors;
    // The engine was created on *port and was handed the list, so it goes first and the two things
    // it refers to are released after it.
    delete engine;
    ReleaseNameList(list, 500);
    delete port;
}

// Printable contents that need no escaping.
std::string Pattern(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    // Steps through the alphabet by 7, which shares no factor with 26, so the pattern repeats
    // every 26 bytes. Seed 1 gives B, I, P, W, D and so on. As 1024 is not a multiple of 26,
    // neighbouring subpackets differ, and data sent from the wrong offset fails the comparison.
    // Different seeds keep two files apart.
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>('A' + (i * 7 + seed) % 26);
    return data;
}

// CANFC32 is the flag that makes the sender use 32-bit checks, and the helpers below assume them
// by default. ESCCTL and ESC8 are left out, since with them the sender would escape far more than
// the expected bytes show.
constexpr std::uint8_t AllCapabilities = CANFDX | CANOVIO | CANBRK | CANFC32;
// Opens the session and also serves as the answer to ZEOF that accepts a file. The first two bytes
// give the receiver's buffer size, low byte first; zero sets no limit, so the sender streams
// without stopping for a ZACK.
const Bytes Invitation = HexHeader(ZRINIT, {0, 0, 0, AllCapabilities});
// The sender's first bytes in a session. Only the first ZRQINIT follows the "rz" line; the repeats
// are expected as the bare header.
const Bytes Wakeup = Bytes("rz\r") + HexHeader(ZRQINIT, 0);

// Subpackets of `data` from `from` to its end: the lengths given first, then `rest` each, the
// last CrcE.
Bytes Stream(const std::string& data, std::size_t from, std::vector<std::size_t> lengths,
             std::size_t rest, bool crc32 = true) {
    Bytes out;
    std::size_t at = from;
    std::size_t next = 0;
    // The test comes after the body so that a start at the very end still yields one empty ZCRCE
    // subpacket, because a data frame has to be closed even when it carries nothing.
    do {
        // The listed lengths stand for the shortened subpackets after an error. From 5120 with
        // four of 512, the offsets run 5120, 5632, 6144 and 6656, and `rest` takes over at 7168.
        const std::size_t wanted = next < lengths.size() ? lengths[next++] : rest;
        const std::size_t n = std::min(wanted, data.size() - at);
        // A subpacket that ends exactly at the end of the data is the last one: 2048 bytes in
        // steps of 1024 give ZCRCG then ZCRCE, with no empty subpacket behind them.
        const bool last = at + n >= data.size();
        out += Subpacket(Bytes(std::string_view(data).substr(at, n)), last ? ZCRCE : ZCRCG, crc32);
        at += n;
    } while (at < data.size());
    return out;
}

Bytes Offer(const std::string& name, std::size_t size,
            std::array<std::uint8_t, 4> header = {0, 0, 5, 0}, bool crc32 = true) {
    // ZFILE header plus the file information in one subpacket. ZCRCW closes it because the sender
    // now has to stop for the receiver's answer. The date has to match the time MakeFile puts on
    // the file, so the expectation holds only for files made that way.
    return BinaryHeader(ZFILE, header, crc32) +
           Subpacket(FileInfo(name, size, LongToOctal(static_cast<std::uint32_t>(Date1990))), ZCRCW,
                     crc32);
}

// The receiver's side of a batch's end: ZRINIT after the last file, ZFIN both ways, "OO".
void ScriptEnd(ScriptedPeer& peer, std::uint32_t position) {
    // `position` is what the sender's ZFIN is expected to carry: where it stood at the end of the
    // last file it sent, which is that file's size. The peer's first ZRINIT here accepts the last
    // file; with no further name to offer, the sender goes on to ZFIN.
    peer.Send(Invitation, "ZRINIT after the file")
        .Expect(HexHeader(ZFIN, position), "ZFIN")
        .Send(HexHeader(ZFIN), "our ZFIN")
        .Expect(Bytes("OO"), "over and out");
}

// Gives each test its own temporary drive S:, files with a fixed date and a place for the sender's
// results. A test writes its files, scripts the peer completely, calls Run, and then checks the
// script first and Sender after it.
class ZmodemTransmitterTest : public ::testing::Test {
  protected:
    void MakeFile(const std::string& name, const std::string& contents) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement.
        // Were it still open at utime, a late write would put the current time back on the file
        // and the offer's date would no longer match.
        std::ofstream(Root + "/" + name, std::ios::binary) << contents;
        utimbuf times{static_cast<time_t>(Date1990), static_cast<time_t>(Date1990)};
        ASSERT_EQ(utime((Root + "/" + name).c_str(), &times), 0);
    }
    // Lets the sender and the scripted peer work against each other over the line until both are
    // done. The script has to be complete by then, and each run takes a new line and a new peer.
    LockStepResult Run(MemoryLine& line, ScriptedPeer& peer, const SenderSetup& setup = {}) {
        return RunLockStep(
            line, [&] { RunSenderSide(setup, Sender); }, peer);
    }
    // The size is known once the file is open, after its start is logged.
    static std::vector<LogSeen> SentOk(const std::string& path, std::int32_t size) {
        return {{LogSendStart, path, 0}, {LogSendOk, path, size}};
    }

    // The letter has to agree with the "S:" in the names the tests send. Declared before Root,
    // whose initialiser calls into it.
    TempDrive Drive{"tvx-zt-send", 'S'};
    const std::string Root = Drive.Root();
    SideRecord Sender;
};

// Runs the same file twice and changes nothing but CANFC32 in the ZRINIT. Offer, data and ZEOF
// must all change their check together, whereas the hex headers look the same in both passes.
TEST_F(ZmodemTransmitterTest, AFileGoesOutAsOneFrameWithTheCheckTheReceiverOffers) {
    const std::string data = Pattern(3000, 1);
    MakeFile("a.txt", data);
    for (const bool crc32 : {true, false}) {
        SCOPED_TRACE(crc32 ? "CRC-32" : "CRC-16");
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        const std::uint8_t caps = crc32 ? AllCapabilities : CANFDX | CANOVIO | CANBRK;
        peer.Expect(Wakeup, "rz and ZRQINIT")
            .Send(HexHeader(ZRINIT, {0, 0, 0, caps}), "ZRINIT")
            .Expect(Offer("a.txt", 3000, {0, 0, 5, 0}, crc32), "ZFILE")
            .Send(HexHeader(ZRPOS, 0), "ZRPOS 0")
            .Expect(BinaryHeaderAt(ZDATA, 0, crc32) + Stream(data, 0, {}, 1024, crc32) +
                        BinaryHeaderAt(ZEOF, 3000, crc32),
                    "1024, 1024 and 952 bytes, ZEOF");
        ScriptEnd(peer, 3000);
        LockStepResult result = Run(line, peer);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(Sender.Error, 0);
        EXPECT_EQ(Sender.Logs, SentOk("S:\\A.TXT", 3000));
    }
}

// An empty file is not a special case on the wire: the offer, ZDATA at 0 and ZEOF at 0 still
// appear, with an empty ZCRCE subpacket to close the frame, and the file is logged as sent.
TEST_F(ZmodemTransmitterTest, AnEmptyFileIsOneEmptyEndOfFrame) {
    MakeFile("e.txt", "");
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    peer.Expect(Wakeup)
        .Send(Invitation)
        .Expect(Offer("e.txt", 0))
        .Send(HexHeader(ZRPOS, 0))
        .Expect(BinaryHeaderAt(ZDATA, 0) + Subpacket({}, ZCRCE) + BinaryHeaderAt(ZEOF, 0));
    ScriptEnd(peer, 0);
    LockStepResult result = Run(line, peer, {.Names = {"S:\\e.txt"}});
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(Sender.Error, 0);
    EXPECT_EQ(Sender.Logs, SentOk("S:\\E.TXT", 0));
}

TEST_F(ZmodemTransmitterTest, AReceiverBufferEndsEachWindowWithCrcWAndAZack) {
    const std::string data = Pattern(5000, 2);
    MakeFile("a.txt", data);
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    // One full window for a 2048-byte buffer: two subpackets of 1024, the second closed by ZCRCW.
    // That also ends the frame, so the next window needs a ZDATA header of its own.
    auto window = [&](std::size_t from) {
        return BinaryHeaderAt(ZDATA, static_cast<std::uint32_t>(from)) +
               Subpacket(Bytes(data.substr(from, 1024)), ZCRCG) +
               Subpacket(Bytes(data.substr(from + 1024, 1024)), ZCRCW);
    };
    // The buffer size is sent low byte first: 0x00, 0x08 is 0x0800, or 2048. The silences show
    // that the sender holds back until the ZACK arrives. The last 904 bytes, from 4096, do not
    // fill a window, so they end with ZCRCE and ZEOF follows without a ZACK.
    peer.Expect(Wakeup)
        .Send(HexHeader(ZRINIT, {0x00, 0x08, 0, AllCapabilities}), "ZRINIT, 2048-byte buffer")
        .Expect(Offer("a.txt", 5000))
        .Send(HexHeader(ZRPOS, 0))
        .Expect(window(0), "first window")
        .Silence(36)
        .Send(HexHeader(ZACK, 2048))
        .Expect(window(2048), "second window")
        .Silence(36)
        .Send(HexHeader(ZACK, 4096))
        .Expect(BinaryHeaderAt(ZDATA, 4096) + Stream(data, 4096, {}, 1024) +
                BinaryHeaderAt(ZEOF, 5000));
    ScriptEnd(peer, 5000);
    LockStepResult result = Run(line, peer);
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(Sender.Error, 0);
}

TEST_F(ZmodemTransmitterTest, RepositioningHalvesTheSubpacketsForFourBlocksThenRestoresThem) {
    const std::string data = Pattern(20000, 3);
    MakeFile("a.txt", data);
    for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "a second ZRPOS while recovering" : "one ZRPOS");
        // Room for about one subpacket, so that the sender cannot read far ahead.
        MemoryLine line({.A = {.TransmitSize = 1500}, .Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        Bytes skipped;
        // The ZRPOS is sent while data is still under way, so an unknown amount of the old stream
        // precedes the new ZDATA; ReadUntil passes over it. The pattern holds only capital letters
        // and cannot be mistaken for a header.
        peer.Expect(Wakeup)
            .Send(Invitation)
            .Expect(Offer("a.txt", 20000))
            .Send(HexHeader(ZRPOS, 0))
            .Skip(3000)
            .Send(HexHeader(ZRPOS, 5120), "ZRPOS 5120")
            .ReadUntil(BinaryHeaderAt(ZDATA, 5120), skipped, "ZDATA 5120");
        // The second request goes out as soon as the first answer's header is seen, before the
        // four short subpackets are through. The length is halved again, to 256, and the count of
        // four starts over. Both ways reach 7168 (5120 + 4 * 512 and 6144 + 4 * 256), and from
        // there the length is 1024 again at once, not 512 first.
        if (twice) {
            peer.Send(HexHeader(ZRPOS, 6144), "ZRPOS 6144")
                .ReadUntil(BinaryHeaderAt(ZDATA, 6144), skipped, "ZDATA 6144")
                .Expect(Stream(data, 6144, {256, 256, 256, 256}, 1024), "four of 256, then 1024");
        } else {
            peer.Expect(Stream(data, 5120, {512, 512, 512, 512}, 1024), "four of 512, then 1024");
        }
        peer.Expect(BinaryHeaderAt(ZEOF, 20000));
        ScriptEnd(peer, 20000);
        LockStepResult result = Run(line, peer);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(Sender.Error, 0);
        // Each ZRPOS that interrupts the data counts as an error. The ZRPOS 0 that answers the
        // offer is the normal start and does not.
        EXPECT_EQ(Sender.TotalErrors, twice ? 2 : 1);
    }
}

// A hex header whose check no longer matches: one digit of its position is changed.
Bytes Damaged(Bytes header) {
    // Index 9 is the second digit of the second position byte, after two ZPADs, ZDLE, the format
    // letter, two type digits and the first position byte. For 2048, whose second byte is 08, the
    // 8 becomes 0. Picking 1 when the digit is already 0 makes sure it changes. The header is
    // taken by value, so the caller's copy stays whole.
    header[9] = header[9] == '0' ? '1' : '0';
    return header;
}

// The first of `candidates` at which `bytes` starts.
std::optional<std::size_t>
StartsWithOneOf(const Bytes& bytes, const std::vector<std::pair<std::size_t, Bytes>>& candidates) {
    // The callers' candidates differ in the position in their ZDATA header, so at most one can
    // match and their order does not matter.
    for (const auto& [key, start] : candidates)
        if (bytes.Slice(0, start.size()) == start)
            return key;
    return std::nullopt;
}

// The data queued when a ZRPOS comes is dropped, not sent: after the request only what the
// line already carried arrives, the stream as it was up to the cut. The answer follows at
// once, led by a ZPAD: a ZDLE cut from the byte it escaped takes that pad, not the header's.
TEST_F(ZmodemTransmitterTest, AnAnswerToZrposDropsTheQueuedDataAndLeadsWithAPad) {
    // The file is far larger than the port's 8192-byte buffers, so plenty of data is still queued
    // when the ZRPOS arrives. With a short file the queue might be empty by then and there would
    // be nothing to drop.
    const std::string data = Pattern(60000, 11);
    MakeFile("a.txt", data);
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    Bytes before;
    Bytes after;
    const Bytes answer = Bytes{ZPAD} + BinaryHeaderAt(ZDATA, 1024);
    peer.Expect(Wakeup)
        .Send(Invitation)
        .Expect(Offer("a.txt", 60000))
        .Send(HexHeader(ZRPOS, 0))
        .Capture(3000, before, "the start of the data")
        .Send(HexHeader(ZRPOS, 1024), "ZRPOS 1024")
        .ReadUntil(answer, after, "the pad and ZDATA 1024")
        .Expect(Stream(data, 1024, {512, 512, 512, 512}, 1024), "the data from 1024")
        .Expect(BinaryHeaderAt(ZEOF, 60000));
    ScriptEnd(peer, 60000);
    LockStepResult result = Run(line, peer);
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(Sender.Error, 0);
    // The stream as it would have run without the request. What arrived before the request and
    // what came after it, with the answer taken off, must together be a prefix of it: data may be
    // cut short, but not skipped, repeated or reordered.
    const Bytes first = BinaryHeaderAt(ZDATA, 0) + Stream(data, 0, {}, 1024);
    const Bytes cut = after.Slice(0, after.size() - answer.size());
    EXPECT_EQ(before + cut, first.Slice(0, before.size() + cut.size()));
    // Less than a subpacket: the sender had queued far more by then.
    EXPECT_LT(cut.size(), 1024u);
}

// A request read in part while the data is still being queued is read whole after the end of
// the file has been queued too, and answered.
TEST_F(ZmodemTransmitterTest, ARequestReadInPartBeforeTheEndOfTheFileIsAnswered) {
    const std::string data = Pattern(6000, 12);
    MakeFile("a.txt", data);
    // Room for about one subpacket, so that the request comes while the data is queued.
    MemoryLine line({.A = {.TransmitSize = 1500}, .Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    // Cut after seven characters, the request ends between the two digits of its first position
    // byte. The sender has to keep that half-read header while it queues the rest of the file, and
    // finish it when the remaining characters come.
    const Bytes request = HexHeader(ZRPOS, 2048);
    Bytes rest;
    peer.Expect(Wakeup)
        .Send(Invitation)
        .Expect(Offer("a.txt", 6000))
        .Send(HexHeader(ZRPOS, 0))
        .Skip(1000)
        .Send(request.Slice(0, 7), "ZRPOS up to the middle of a hex byte")
        .ReadUntil(BinaryHeaderAt(ZEOF, 6000), rest, "the rest of the file and ZEOF")
        .Send(request.Slice(7), "the rest of ZRPOS")
        .ExpectWithin(36,
                      Bytes{ZPAD} + BinaryHeaderAt(ZDATA, 2048) +
                          Stream(data, 2048, {512, 512, 512, 512}, 1024) +
                          BinaryHeaderAt(ZEOF, 6000),
                      "the data again from 2048");
    ScriptEnd(peer, 6000);
    LockStepResult result = Run(line, peer);
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(Sender.Error, 0);
    // The two pieces make up a single request, so one error is counted. The half header on its own
    // is not taken for a damaged one.
    EXPECT_EQ(Sender.TotalErrors, 1);
}

// A damaged header during the data is most likely a request for a position. The queued data is
// dropped; ZNAK asks for the request again, and so does a ZDATA from where the sender has got
// to, for a receiver that hunts past a ZNAK but answers a ZDATA that is not where it stands.
TEST_F(ZmodemTransmitterTest, ADamagedHeaderDuringTheDataIsAskedForAgain) {
    const std::string data = Pattern(60000, 13);
    MakeFile("a.txt", data);
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    Bytes before;
    Bytes untilZnak;
    Bytes restart;
    const Bytes znak = Bytes{ZPAD} + BinaryHeaderAt(ZNAK, 0);
    const Bytes answer = Bytes{ZPAD} + BinaryHeaderAt(ZDATA, 2048);
    // After the intact ZRPOS the subpackets are halved once, to 512. The damaged header before it
    // does not shorten them a further time.
    peer.Expect(Wakeup)
        .Send(Invitation)
        .Expect(Offer("a.txt", 60000))
        .Send(HexHeader(ZRPOS, 0))
        .Capture(3000, before, "the start of the data")
        .Send(Damaged(HexHeader(ZRPOS, 2048)), "a damaged ZRPOS")
        .ReadUntil(znak, untilZnak, "a pad and ZNAK")
        .Send(HexHeader(ZRPOS, 2048), "ZRPOS 2048 again")
        .ReadUntil(answer, restart, "ZDATA 2048")
        .Expect(Stream(data, 2048, {512, 512, 512, 512}, 1024), "the data from 2048")
        .Expect(BinaryHeaderAt(ZEOF, 60000));
    ScriptEnd(peer, 60000);
    LockStepResult result = Run(line, peer);
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(Sender.Error, 0);
    // Less than a subpacket came between the damaged header and ZNAK.
    EXPECT_LT(untilZnak.size(), 1024u + znak.size());
    // ZNAK is followed by a new frame from a subpacket past all the data the receiver has seen.
    std::vector<std::pair<std::size_t, Bytes>> frames;
    // Up to the damaged header the sender has gone out from 0 in steps of 1024, so a new frame can
    // start only at a multiple of 1024. The 16 data bytes after each header check that the data
    // really belongs to the position the header names.
    for (std::size_t at = 0; at + 16 <= data.size(); at += 1024)
        frames.emplace_back(at, BinaryHeaderAt(ZDATA, static_cast<std::uint32_t>(at)) +
                                    Bytes(std::string_view(data).substr(at, 16)));
    const std::optional<std::size_t> from = StartsWithOneOf(restart, frames);
    ASSERT_TRUE(from.has_value()) << "no new frame after ZNAK: " << HexLine(restart);
    // The left side counts file bytes, the right side bytes on the line, which also include
    // headers, subpacket ends and the ZNAK; the 1024 makes up for that. If 500 bytes came up to
    // the end of ZNAK, `from` would have to be at least 3000 + 500 - 1024 = 2476, so 3072 or
    // later.
    EXPECT_GE(*from + 1024, before.size() + untilZnak.size());
}

// A damaged answer to ZEOF is asked for again: ZNAK, then an empty frame one byte short of the
// end (never at it) before ZEOF. A receiver that had asked for a position answers the ZDATA
// elsewhere with its request again; one that has all the data takes the ZEOF.
TEST_F(ZmodemTransmitterTest, ADamagedAnswerToZeofIsAskedForWithAnEmptyFrameShortOfTheEnd) {
    const std::string data = Pattern(3000, 14);
    MakeFile("a.txt", data);
    for (const bool asks : {true, false}) {
        SCOPED_TRACE(asks ? "the receiver asks for 2048 again" : "the receiver has it all");
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        // ZNAK and ZEOF carry the full 3000, but the empty frame between them starts at 2999. A
        // receiver that already stands at 3000 would accept a ZDATA there as the right place, and
        // its lost request would not be repeated.
        peer.Expect(Wakeup)
            .Send(Invitation)
            .Expect(Offer("a.txt", 3000))
            .Send(HexHeader(ZRPOS, 0))
            .Expect(BinaryHeaderAt(ZDATA, 0) + Stream(data, 0, {}, 1024) +
                    BinaryHeaderAt(ZEOF, 3000))
            .Send(Damaged(asks ? HexHeader(ZRPOS, 2048) : Invitation), "a damaged answer")
            .ExpectWithin(18,
                          Bytes{ZPAD} + BinaryHeaderAt(ZNAK, 3000) + BinaryHeaderAt(ZDATA, 2999) +
                              Subpacket({}, ZCRCE) + BinaryHeaderAt(ZEOF, 3000),
                          "ZNAK, an empty frame short of the end and ZEOF");
        // The remaining 952 bytes go out as 512 and 440, since this ZRPOS halves the length as one
        // during the data does.
        if (asks) {
            // The line had carried everything: nothing was cut, and no pad leads the answer.
            peer.Send(HexHeader(ZRPOS, 2048))
                .Expect(BinaryHeaderAt(ZDATA, 2048) + Stream(data, 2048, {}, 512) +
                            BinaryHeaderAt(ZEOF, 3000),
                        "the rest again");
        }
        ScriptEnd(peer, 3000);
        Sender = {};
        LockStepResult result = Run(line, peer);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(Sender.Error, 0);
        EXPECT_EQ(Sender.Logs, SentOk("S:\\A.TXT", 3000));
    }
}

TEST_F(ZmodemTransmitterTest, TheOfferCarriesTheManagementOptionAndASkipMovesToTheNextFile) {
    MakeFile("a.txt", Pattern(100, 4));
    MakeFile("b.txt", Pattern(200, 5));
    struct Case {
        const char* name;
        bool skipNoLocal;
        std::uint8_t management;
        bool recover;
        std::array<std::uint8_t, 4> header;
    };
    // The third header byte holds the management option, with 0x80 added for skipNoLocal, so
    // option 1 becomes 0x81. The fourth byte is 3 when resuming and 0 otherwise. The default row
    // keeps the other two honest by showing both bytes without the extras.
    const Case cases[] = {
        {.name = "the default",
         .skipNoLocal = false,
         .management = 5,
         .recover = false,
         .header = {0, 0, 5, 0}},
        {.name = "skip without a local file",
         .skipNoLocal = true,
         .management = 1,
         .recover = false,
         .header = {0, 0, 0x81, 0}},
        {.name = "resume",
         .skipNoLocal = false,
         .management = 6,
         .recover = true,
         .header = {0, 0, 6, 3}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        // The stray ZRINIT must neither repeat the offer nor move on to the next file, which the
        // silence confirms. A ZSKIP, by contrast, brings the next offer directly, without a new
        // ZRINIT. As no data was sent for either file, ZFIN carries 0.
        peer.Expect(Wakeup)
            .Send(Invitation)
            .Expect(Offer("a.txt", 100, row.header), "ZFILE a.txt")
            .Send(Invitation, "a ZRINIT in answer to ZFILE is no answer")
            .Silence(18)
            .Send(HexHeader(ZSKIP), "ZSKIP")
            .Expect(Offer("b.txt", 200, row.header), "ZFILE b.txt")
            .Send(HexHeader(ZSKIP), "ZSKIP")
            .Expect(HexHeader(ZFIN, 0), "ZFIN")
            .Send(HexHeader(ZFIN))
            .Expect(Bytes("OO"));
        LockStepResult result = Run(line, peer,
                                    {.Names = {"S:\\a.txt", "S:\\b.txt"},
                                     .SkipNoLocal = row.skipNoLocal,
                                     .Management = row.management,
                                     .Recover = row.recover});
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(Sender.Error, 0);
        // A skipped file is logged with its real size because it was opened to make the offer.
        // Skipping everything is still a good ending with error 0, unlike a batch that has no
        // names.
        const std::vector<LogSeen> logs = {{LogSendStart, "S:\\A.TXT", 0},
                                           {LogSendSkipped, "S:\\A.TXT", 100},
                                           {LogSendStart, "S:\\B.TXT", 0},
                                           {LogSendSkipped, "S:\\B.TXT", 200}};
        EXPECT_EQ(Sender.Logs, logs);
    }
}

// Calls BuildFileInfo directly on an engine whose fields are set by hand, so neither a file nor a
// running send is needed. The port is opened because an engine cannot be created without one.
TEST(ZmodemFileInfo, HoldsTheLowerCasedNameTheSizeAndTheDateWhenThereIsOne) {
    // The engine keeps the packed form of the date, while the offer carries Unix seconds in octal.
    // The expected text is built from Date1990 itself, so the way back from the packed form is
    // tested too.
    const std::uint32_t packed1990 = PackUnixTime(Date1990);
    const std::string date = " " + LongToOctal(static_cast<std::uint32_t>(Date1990));
    struct Case {
        const char* name;
        const char* path;
        std::uint16_t options;
        std::int32_t size;
        std::uint32_t packed;
        std::string text;
    };
    // The texts contain a NUL between name and size, so their length is given explicitly: 10 + 1 +
    // 4 = 15 for "report.txt" and "1000". The literals are split after \0 because digits right
    // behind it would be read as part of the octal escape.
    const Case cases[] = {
        {.name = "name part, size and date",
         .path = "C:\\IN\\REPORT.TXT",
         .options = 0,
         .size = 1000,
         .packed = packed1990,
         .text = std::string("report.txt\0"
                             "1000",
                             15) +
                 date},
        {.name = "no date field for date 0",
         .path = "C:\\IN\\REPORT.TXT",
         .options = 0,
         .size = 0,
         .packed = 0,
         .text = std::string("report.txt\0"
                             "0",
                             12)},
        {.name = "the whole path with SendFullPath",
         .path = "C:\\IN\\SUB\\A.B",
         .options = SendFullPath,
         .size = 7,
         .packed = 0,
         .text = std::string("c:/in/sub/a.b\0"
                             "7",
                             15)},
    };
    MemoryLine line;
    ScopedInt14Driver driver(line.A());
    SerialPort* port = SerialPort::Open(0, 8192, 8192);
    ASSERT_NE(port, nullptr);
    ZmodemEngine* engine = ZmodemEngine::Create(*port);
    ASSERT_NE(engine, nullptr);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        engine->OptionFlags = row.options;
        engine->FilePath = row.path;
        engine->FileSize = row.size;
        engine->FileDate = row.packed;
        // Fills the buffer with a value other than zero, so that bytes BuildFileInfo fails to
        // clear behind the text show up in the comparison of the whole buffer.
        std::memset(engine->Codec.DataBuffer(), 0x55, engine->Codec.DataBufferSize());
        engine->BuildFileInfo();
        // The block to send includes the NUL that ends the text, hence the 1: the full-path row
        // has 15 characters and a BlockLength of 16.
        ASSERT_EQ(engine->BlockLength, row.text.size() + 1);
        const Bytes info(std::string_view(reinterpret_cast<const char*>(engine->Codec.DataBuffer()),
                                          engine->Codec.DataBufferSize()));
        EXPECT_EQ(info,
                  Bytes(row.text) + Repeat(0, engine->Codec.DataBufferSize() - row.text.size()));
        EXPECT_EQ(engine->BytesLeft, row.size);
    }
    delete engine;
    delete port;
}

TEST_F(ZmodemTransmitterTest,
       TheHandshakeAnswersChallengesRefusesCommandsAndAnEmptyBatchEndsAt9906) {
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    // Both exchanges take place before any ZRINIT, and the sender must go on waiting for one after
    // each. The ZNAK that refuses the command is expected with the four bytes of the challenge
    // still in its header.
    peer.Expect(Wakeup)
        .Send(HexHeader(ZCHALLENGE, {1, 2, 3, 4}), "ZCHALLENGE")
        .Expect(HexHeader(ZACK, {1, 2, 3, 4}), "the challenge echoed")
        .Send(HexHeader(ZCOMMAND), "ZCOMMAND")
        .Expect(HexHeader(ZNAK, {1, 2, 3, 4}), "refused")
        .Send(Invitation)
        .Expect(HexHeader(ZFIN, 0), "ZFIN at once: no file")
        .Send(HexHeader(ZFIN))
        .Expect(Bytes("OO"));
    LockStepResult result = Run(line, peer, {.Names = {}});
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(Sender.Error, 9906);
    EXPECT_TRUE(Sender.Logs.empty());
}

// Ways a send ends early, each against a receiver that stops answering or says stop.
TEST_F(ZmodemTransmitterTest, FailuresEndTheBatchWithTheirCodeAndLogTheFileAsFailed) {
    const std::string data = Pattern(3000, 6);
    MakeFile("a.txt", data);
    // The log holds the size of the file, not the number of bytes that got through: 3000 even
    // where the receiver did not accept the offer.
    const std::vector<LogSeen> failed = {{LogSendStart, "S:\\A.TXT", 0},
                                         {LogSendFailed, "S:\\A.TXT", 3000}};
    struct Case {
        const char* name;
        std::function<void(ScriptedPeer&)> script;
        SenderSetup setup;
        ErrorCode error;
        std::vector<LogSeen> logs;
    };
    const Case cases[] = {
        {.name = "no ZRINIT after the first ZRQINIT and two more",
         .script =
             [](ScriptedPeer& peer) {
                 // The limits of 40 leave a little room over the start wait of 36. The closing
                 // silence covers more than another wait and shows that no fourth ZRQINIT follows.
                 // No file has been asked for yet, so nothing is logged.
                 peer.Expect(Wakeup)
                     .ExpectWithin(40, HexHeader(ZRQINIT, 0), "second")
                     .ExpectWithin(40, HexHeader(ZRQINIT, 0), "third")
                     .Silence(60);
             },
         .setup = {.StartWait = 36, .StartRetries = 2},
         .error = 9934,
         .logs = {}},
        {.name = "noise all the time but never a ZRINIT: the waits still end",
         .script =
             [](ScriptedPeer& peer) {
                 // The noise goes on for at least 60 * 3 = 180, while the three start waits add up
                 // to 3 * 36 = 108. Did incoming bytes restart the wait, the sender would not give
                 // up while the noise lasts. What it sends meanwhile is not compared here.
                 peer.Expect(Wakeup);
                 for (std::uint64_t i = 0; i < 60; ++i)
                     peer.Send(Garbage(20, i + 1)).Wait(3);
                 peer.Discard();
             },
         .setup = {.StartWait = 36, .StartRetries = 2},
         .error = 9934,
         .logs = {}},
        {.name = "no answer to ZFILE after the offer and two more",
         .script =
             [](ScriptedPeer& peer) {
                 // The offer is repeated in full, header and file information, with the same wait
                 // and count as ZRQINIT. Since the file has been started by now, the code is 2923
                 // instead of 9934 and the file is logged as failed.
                 peer.Expect(Wakeup)
                     .Send(Invitation)
                     .Expect(Offer("a.txt", 3000))
                     .ExpectWithin(40, Offer("a.txt", 3000), "second offer")
                     .ExpectWithin(40, Offer("a.txt", 3000), "third offer")
                     .Silence(60);
             },
         .setup = {.StartWait = 36, .StartRetries = 2},
         .error = 2923,
         .logs = failed},
        {.name = "the receiver's cancel sequence in the data",
         .script =
             [](ScriptedPeer& peer) {
                 // Skips into the data first, so that the sender is streaming and has to notice
                 // the cancel between subpackets. What it had already sent is read off without a
                 // comparison, as its amount depends on timing.
                 peer.Expect(Wakeup)
                     .Send(Invitation)
                     .Expect(Offer("a.txt", 3000))
                     .Send(HexHeader(ZRPOS, 0))
                     .Skip(100)
                     .Send(Bytes{0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18})
                     .Discard()
                     .Wait(18);
             },
         .setup = {},
         .error = 9902,
         .logs = failed},
        {.name = "ZABORT in the data",
         .script =
             [](ScriptedPeer& peer) {
                 // ZABORT has to end the send just as the bare cancel characters do, with the same
                 // code and the same log.
                 peer.Expect(Wakeup)
                     .Send(Invitation)
                     .Expect(Offer("a.txt", 3000))
                     .Send(HexHeader(ZRPOS, 0))
                     .Skip(100)
                     .Send(HexHeader(ZABORT))
                     .Discard()
                     .Wait(18);
             },
         .setup = {},
         .error = 9902,
         .logs = failed},
        {.name = "a file that cannot be opened: the cancel sequence and no ZFIN",
         .script =
             [](ScriptedPeer& peer) {
                 // The file is opened after the ZRINIT and before the offer, so the receiver is
                 // already waiting and has to be told. No size was read, which is why both log
                 // entries hold 0.
                 peer.Expect(Wakeup)
                     .Send(Invitation)
                     .Expect(Bytes{0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x08, 0x08, 0x08,
                                   0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08},
                             "cancel sequence")
                     .Silence(60);
             },
         .setup = {.Names = {"S:\\missing.txt"}},
         .error = FileNotFound,
         .logs = {{LogSendStart, "S:\\MISSING.TXT", 0}, {LogSendFailed, "S:\\MISSING.TXT", 0}}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        row.script(peer);
        Sender = {};
        LockStepResult result = Run(line, peer, row.setup);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(Sender.Error, row.error);
        EXPECT_EQ(Sender.Logs, row.logs);
    }
}

// However the send is stopped from this side, the receiver hears it: the cancel sequence
// reaches the line after whatever data was queued is dropped.
TEST_F(ZmodemTransmitterTest, AnAbortHereTellsTheReceiver) {
    const std::string data = Pattern(200000, 9);
    MakeFile("a.txt", data);
    const Bytes cancel = Bytes{0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x08,
                               0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08};
    struct Case {
        const char* name;
        std::function<void(ScriptedPeer&)> beforeAbort;
    };
    const Case cases[] = {
        {.name = "while the data streams",
         .beforeAbort = [](ScriptedPeer& peer) { peer.Send(HexHeader(ZRPOS, 0)).Skip(20000); }},
        {.name = "while the offer waits for its answer", .beforeAbort = [](ScriptedPeer&) {}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        UserAbortWanted = false;
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        Bytes before;
        peer.Expect(Wakeup).Send(Invitation).Expect(Offer("a.txt", data.size()));
        row.beforeAbort(peer);
        // The flag is raised as a step of the script, so the abort comes at a known point of the
        // exchange and not at the start of the send.
        peer.Do([] { UserAbortWanted = true; }, "Esc")
            .ReadUntil(cancel, before, "the cancel sequence")
            .Silence(60);
        Sender = {};
        LockStepResult result = Run(line, peer, {.Abortable = true});
        // Cleared before the assertions, because a failing ASSERT leaves the test at once and the
        // flag would stay set for later tests.
        UserAbortWanted = false;
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(Sender.Error, CancelRequested);
        // Has to be an ASSERT, since the next line reads Logs[1].
        ASSERT_EQ(Sender.Logs.size(), 2u);
        EXPECT_EQ(Sender.Logs[1].Event, LogSendFailed);
    }
}

// A receiver that drops bare control characters (ESCCTL in its ZRINIT) gets every one of them
// escaped, in headers and data alike, for the whole file.
TEST_F(ZmodemTransmitterTest, EveryControlCharacterIsEscapedForAReceiverThatAsks) {
    std::string data;
    // As 7 is odd, 256 steps pass through all 256 byte values, and 3000 bytes hold eleven such
    // rounds and part of a twelfth. So every control character occurs in the data, in both halves
    // of the byte range.
    for (int i = 0; i < 3000; ++i)
        data += static_cast<char>(i * 7 & 0xFF);
    MakeFile("a.txt", data);
    // Either flag alone must switch on the full escaping, so each gets a run of its own.
    for (const std::uint8_t asked : {ESCCTL, ESC8}) {
        SCOPED_TRACE(int(asked));
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        Bytes offer;
        Bytes frame;
        Bytes end;
        // The frames are read up to ZDLE and the closing letter, because their exact bytes are not
        // the point here. An escaped control character has other second bytes than ZCRCW or ZCRCE,
        // so these pairs cannot occur earlier, inside the data.
        peer.Expect(Wakeup)
            .Send(HexHeader(ZRINIT, {0, 0, 0, static_cast<std::uint8_t>(AllCapabilities | asked)}))
            .ReadUntil(Bytes{ZDLE, ZCRCW}, offer, "the offer")
            .Wait(5)
            .Send(HexHeader(ZRPOS, 0))
            .ReadUntil(Bytes{ZDLE, ZCRCE}, frame, "the data frame")
            .Send(Invitation, "ZRINIT after the file")
            .ReadUntil(HexHeader(ZFIN, 3000), end, "ZFIN")
            .Send(HexHeader(ZFIN))
            .Expect(Bytes("OO"));
        LockStepResult result = Run(line, peer);
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        EXPECT_EQ(Sender.Error, 0);
        EXPECT_EQ(Sender.Logs, SentOk("S:\\A.TXT", 3000));
        // The offer's check and its closing XON come before the ZDATA header.
        const Bytes zdata = Bytes{ZPAD, ZDLE, ZBIN32};
        std::size_t start = 0;
        // Moves past the end of the offer to the ZDATA header. The XON there is a bare control
        // character by design and would fail the check below.
        while (start + 3 <= frame.size() && frame.Slice(start, 3) != zdata)
            ++start;
        ASSERT_LT(start + 3, frame.size()) << "no ZDATA header";
        for (const Bytes& part : {offer, frame.Slice(start)}) {
            for (std::size_t i = 0; i < part.size(); ++i) {
                // The mask is zero for 0x00 to 0x1F and 0x80 to 0x9F, the two control ranges. An
                // XON sent bare, 0x11, gives 0 and fails; escaped it is ZDLE and 0x51, which gives
                // 0x40 and passes. ZDLE itself is let through, as it introduces each escape.
                if (part[i] != ZDLE) {
                    ASSERT_NE(part[i] & 0x60, 0) << "a bare control character at " << i;
                }
            }
        }
    }
}

// A receiver that goes quiet after the data gets the patience of the start: ZEOF again after
// each wait, as many times as the start is tried, then the file is logged as failed. One that
// answers late, but within that, still gets its file.
TEST_F(ZmodemTransmitterTest, AReceiverThatVanishesAfterTheDataIsGivenUpOnLikeAtTheStart) {
    const std::string data = Pattern(3000, 10);
    MakeFile("a.txt", data);
    const Bytes eof = BinaryHeaderAt(ZEOF, 3000);
    for (const bool answers : {false, true}) {
        SCOPED_TRACE(answers ? "answers after the second ZEOF" : "never answers");
        MemoryLine line({.Rate = 211, .Latency = 1});
        ScriptedPeer peer(line.B());
        // Silence for 30 and then ZEOF within 10 places the repeat between 30 and 40, around the
        // start wait of 36. That rules out both a repeat that comes too early and one that is
        // missing.
        peer.Expect(Wakeup)
            .Send(Invitation)
            .Expect(Offer("a.txt", 3000))
            .Send(HexHeader(ZRPOS, 0))
            .Expect(BinaryHeaderAt(ZDATA, 0) + Stream(data, 0, {}, 1024) + eof)
            .Silence(30)
            .ExpectWithin(10, eof, "the second ZEOF, after the start wait");
        if (answers) {
            ScriptEnd(peer, 3000);
        } else {
            // With two retries the ZEOF goes out three times in all. The silence afterwards is
            // longer than one more wait, so a fourth would be seen.
            peer.Silence(30).ExpectWithin(10, eof, "the third and last").Silence(60);
        }
        Sender = {};
        LockStepResult result = Run(line, peer, {.StartWait = 36, .StartRetries = 2});
        ASSERT_TRUE(result) << result;
        EXPECT_TRUE(peer.Passed());
        if (answers) {
            EXPECT_EQ(Sender.Error, 0);
            EXPECT_EQ(Sender.Logs, SentOk("S:\\A.TXT", 3000));
            continue;
        }
        EXPECT_EQ(Sender.Error, 2923);
        const std::vector<LogSeen> failed = {{LogSendStart, "S:\\A.TXT", 0},
                                             {LogSendFailed, "S:\\A.TXT", 3000}};
        EXPECT_EQ(Sender.Logs, failed);
    }
}

TEST_F(ZmodemTransmitterTest, TheReceiversRequestsDuringAFileAreAnswered) {
    const std::string data = Pattern(3000, 7);
    MakeFile("a.txt", data);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char c : data)
        crc = Crc32Step(static_cast<std::uint8_t>(c), crc);
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    // After its answer to ZCRC the sender still waits for a position. 900000 lies beyond the 3000
    // bytes, so it sends an empty frame at 3000. With a start wait of 182, the repeated ZEOF must
    // come between 170 and 210. The ZRPOS after that takes it back into the file: 952 bytes left,
    // sent as 512 and 440.
    peer.Expect(Wakeup)
        .Send(Invitation)
        .Expect(Offer("a.txt", 3000))
        .Send(BinaryHeader(ZCRC, {0, 0, 0, 0}), "ZCRC")
        .Expect(HexHeader(ZCRC, crc), "the file's check")
        .Send(HexHeader(ZRPOS, 900000), "a position past the end")
        .Expect(BinaryHeaderAt(ZDATA, 3000) + Subpacket({}, ZCRCE) + BinaryHeaderAt(ZEOF, 3000),
                "clamped to the end")
        .Silence(170)
        .ExpectWithin(40, BinaryHeaderAt(ZEOF, 3000), "ZEOF again after the start wait")
        .Send(HexHeader(ZRPOS, 2048), "ZRPOS after ZEOF")
        .Expect(BinaryHeaderAt(ZDATA, 2048) + Stream(data, 2048, {}, 512) +
                    BinaryHeaderAt(ZEOF, 3000),
                "the rest, at half length");
    ScriptEnd(peer, 3000);
    LockStepResult result = Run(line, peer, {.StartWait = 182});
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(Sender.Error, 0);
    EXPECT_EQ(Sender.Logs, SentOk("S:\\A.TXT", 3000));
}

TEST_F(ZmodemTransmitterTest, TheErrorCountIsEachFilesOwn) {
    const std::string a = Pattern(3000, 9);
    const std::string b = Pattern(100, 10);
    MakeFile("a.txt", a);
    MakeFile("b.txt", b);
    // Room for about one subpacket, so that the ZRPOS comes during the first file.
    MemoryLine line({.A = {.TransmitSize = 1500}, .Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    Bytes skipped;
    // The ZRPOS 0 in the middle of the first file causes the single error of the batch; the second
    // file then goes through undisturbed.
    peer.Expect(Wakeup)
        .Send(Invitation)
        .Expect(Offer("a.txt", 3000))
        .Send(HexHeader(ZRPOS, 0))
        .Skip(500)
        .Send(HexHeader(ZRPOS, 0), "one error in the first file")
        .ReadUntil(BinaryHeaderAt(ZEOF, 3000), skipped, "the first file again")
        .Send(Invitation)
        .Expect(Offer("b.txt", 100))
        .Send(HexHeader(ZRPOS, 0))
        .Expect(BinaryHeaderAt(ZDATA, 0) + Stream(b, 0, {}, 512) + BinaryHeaderAt(ZEOF, 100));
    ScriptEnd(peer, 100);
    LockStepResult result = Run(line, peer, {.Names = {"S:\\a.txt", "S:\\b.txt"}});
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    EXPECT_EQ(Sender.Error, 0);
    // TotalErrors is read after the whole batch, so it shows the count of the second file. A count
    // carried over from the first would be 1.
    EXPECT_EQ(Sender.TotalErrors, 0);
}

TEST_F(ZmodemTransmitterTest, WithoutAnAnswerToZfinTheBatchStillEndsWell) {
    MakeFile("a.txt", Pattern(10, 8));
    MemoryLine line({.Rate = 211, .Latency = 1});
    ScriptedPeer peer(line.B());
    // The peer receives the file and accepts it but keeps quiet after ZFIN. The silence of 60 is
    // longer than the start wait of 36, so it would show a repeated ZFIN or an "OO" sent without
    // an answer.
    peer.Expect(Wakeup)
        .Send(Invitation)
        .Expect(Offer("a.txt", 10))
        .Send(HexHeader(ZRPOS, 0))
        .Skip(BinaryHeaderAt(ZDATA, 0).size() + Subpacket(Bytes(Pattern(10, 8)), ZCRCE).size() +
              BinaryHeaderAt(ZEOF, 10).size())
        .Send(Invitation)
        .Expect(HexHeader(ZFIN, 10))
        .Silence(60);
    LockStepResult result = Run(line, peer, {.StartWait = 36});
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(peer.Passed());
    // The ZRINIT after ZEOF has already confirmed the file, so a missing farewell changes neither
    // the result nor the log.
    EXPECT_EQ(Sender.Error, 0);
    EXPECT_EQ(Sender.Logs, SentOk("S:\\A.TXT", 10));
}

} // namespace
} // namespace tvx::test
