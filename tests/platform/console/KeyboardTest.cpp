// The keyboard: key decoding at every split, and waiting and reading on a real pty.
#include "platform/console/keyboard.h"

#include <gtest/gtest.h>

#include "harness/pty_pair.h"

#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <stdlib.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "platform/console/console.h"
#include "support/tick_source.h"

namespace tvx {
namespace {

using Keys = std::vector<std::uint8_t>;

// An extended key reaches the reader as two bytes, a zero and then the scan code, so Extended(72)
// is {0, 72}. Tests that count or compare keys must allow for both.
Keys Extended(std::uint8_t scanCode) {
    return {0, scanCode};
}

// Feeds the pieces one tick apart (each found by a look), then lets the grace
// period run out, and returns every key.
Keys Decode(const std::vector<std::string>& pieces, bool utf8 = false) {
    KeyDecoder decoder(utf8);
    std::int32_t tick = 500;
    for (const std::string& piece : pieces) {
        for (char byte : piece)
            decoder.Feed(static_cast<std::uint8_t>(byte), tick);
        // The next piece is fed at the tick just settled. An Esc fed at 500 is settled at 500 and
        // again at 501, and must still be open when the rest of its sequence arrives at 501.
        decoder.Settle(tick);
        ++tick;
        decoder.Settle(tick); // a look a tick later that found nothing more
    }
    // The last piece was fed one tick before this value of tick, so this look falls past the grace
    // period. It releases a lone Esc and drops an unfinished sequence.
    decoder.Settle(tick + KeyDecoder::GraceTicks);
    Keys keys;
    while (decoder.HasKey())
        keys.push_back(decoder.TakeKey());
    return keys;
}

struct KeyRow {
    const char* name;
    // A std::string rather than a C string, because the Ctrl-@ row is a single NUL byte, which
    // would read as empty.
    std::string bytes;
    Keys keys;
};

// Modifiers are lost: Ctrl-Up gives the same 72 as Up, and Shift-F5 the same 63 as F5. Rows for
// swallowed sequences carry an ordinary key as well, to show that decoding resumes at the right
// byte: "\x1b[99~a" must give 'a' and nothing else. Where Enter breaks a sequence, the sequence is
// lost but the Enter is kept.
const KeyRow KeyRows[] = {
    {.name = "letter", .bytes = "a", .keys = {'a'}},
    {.name = "Enter", .bytes = "\r", .keys = {KeyEnter}},
    {.name = "Backspace as DEL", .bytes = "\x7f", .keys = {KeyBackspace}},
    {.name = "Ctrl-@", .bytes = std::string(1, '\0'), .keys = Extended(ScanCode::CtrlAt)},
    {.name = "Up", .bytes = "\x1b[A", .keys = Extended(72)},
    {.name = "Down", .bytes = "\x1b[B", .keys = Extended(80)},
    {.name = "Right", .bytes = "\x1b[C", .keys = Extended(77)},
    {.name = "Left", .bytes = "\x1b[D", .keys = Extended(75)},
    {.name = "Up in application mode", .bytes = "\x1bOA", .keys = Extended(72)},
    {.name = "Left in application mode", .bytes = "\x1bOD", .keys = Extended(75)},
    {.name = "Ctrl-Up", .bytes = "\x1b[1;5A", .keys = Extended(72)},
    {.name = "Home", .bytes = "\x1b[H", .keys = Extended(71)},
    {.name = "End", .bytes = "\x1b[F", .keys = Extended(79)},
    {.name = "Home as 1~", .bytes = "\x1b[1~", .keys = Extended(71)},
    {.name = "End as 4~", .bytes = "\x1b[4~", .keys = Extended(79)},
    {.name = "Home in application mode", .bytes = "\x1bOH", .keys = Extended(71)},
    {.name = "Ins", .bytes = "\x1b[2~", .keys = Extended(82)},
    {.name = "Del", .bytes = "\x1b[3~", .keys = Extended(83)},
    {.name = "PgUp", .bytes = "\x1b[5~", .keys = Extended(73)},
    {.name = "PgDn", .bytes = "\x1b[6~", .keys = Extended(81)},
    {.name = "F1", .bytes = "\x1bOP", .keys = Extended(59)},
    {.name = "F4", .bytes = "\x1bOS", .keys = Extended(62)},
    {.name = "F1 as 11~", .bytes = "\x1b[11~", .keys = Extended(59)},
    {.name = "F5", .bytes = "\x1b[15~", .keys = Extended(63)},
    {.name = "F6", .bytes = "\x1b[17~", .keys = Extended(64)},
    {.name = "F10", .bytes = "\x1b[21~", .keys = Extended(68)},
    {.name = "F11", .bytes = "\x1b[23~", .keys = Extended(133)},
    {.name = "F12", .bytes = "\x1b[24~", .keys = Extended(134)},
    {.name = "Shift-F5", .bytes = "\x1b[15;2~", .keys = Extended(63)},
    {.name = "Shift-F1", .bytes = "\x1b[1;2P", .keys = Extended(59)},
    {.name = "F1 on the Linux console", .bytes = "\x1b[[A", .keys = Extended(59)},
    {.name = "F5 on the Linux console", .bytes = "\x1b[[E", .keys = Extended(63)},
    {.name = "Shift-Tab", .bytes = "\x1b[Z", .keys = Extended(ScanCode::ShiftTab)},
    {.name = "keypad Enter", .bytes = "\x1bOM", .keys = {KeyEnter}},
    {.name = "keypad 7", .bytes = "\x1bOw", .keys = {'7'}},
    {.name = "Alt-x reads as x", .bytes = "\x1bx", .keys = {'x'}},
    {.name = "lone Esc", .bytes = "\x1b", .keys = {KeyEscape}},
    {.name = "Esc twice", .bytes = "\x1b\x1b", .keys = {KeyEscape, KeyEscape}},
    {.name = "Esc then Up", .bytes = "\x1b\x1b[A", .keys = {KeyEscape, 0, 72}},
    {.name = "paste brackets swallowed", .bytes = "\x1b[200~hi\x1b[201~", .keys = {'h', 'i'}},
    {.name = "unknown number swallowed", .bytes = "\x1b[99~a", .keys = {'a'}},
    {.name = "device report swallowed", .bytes = "\x1b[?1;2cb", .keys = {'b'}},
    {.name = "focus event swallowed", .bytes = "\x1b[Ic", .keys = {'c'}},
    {.name = "unknown SS3 swallowed", .bytes = "\x1bO~d", .keys = {'d'}},
    {.name = "sequence broken by Enter", .bytes = "\x1b[1\r", .keys = {KeyEnter}},
    {.name = "keys around a sequence", .bytes = "a\x1b[Bz", .keys = {'a', 0, 80, 'z'}},
};

// The whole row is fed within one tick, with no look between its bytes.
TEST(KeyDecoder, DecodesEveryKeyWhole) {
    for (const KeyRow& row : KeyRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Decode({row.bytes}), row.keys);
    }
}

TEST(KeyDecoder, DecodesEveryKeySplitAtEveryOffset) {
    for (const KeyRow& row : KeyRows) {
        // Both pieces are non-empty: the five bytes of F5 give splits 1 to 4, and one-byte rows
        // are skipped.
        for (std::size_t split = 1; split < row.bytes.size(); ++split) {
            SCOPED_TRACE(std::string(row.name) + " split at " + std::to_string(split));
            EXPECT_EQ(Decode({row.bytes.substr(0, split), row.bytes.substr(split)}), row.keys);
        }
    }
}

// A long sequence takes more ticks here than the grace period lasts. The Esc of F5 comes at 500
// and its '~' at 504, so the decoder must count the period from the latest byte, not from the Esc.
TEST(KeyDecoder, DecodesEveryKeyOneByteAtATime) {
    for (const KeyRow& row : KeyRows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> pieces;
        for (char byte : row.bytes)
            pieces.emplace_back(1, byte);
        EXPECT_EQ(Decode(pieces), row.keys);
    }
}

TEST(KeyDecoder, ALoneEscWaitsForTheGracePeriod) {
    KeyDecoder decoder;
    decoder.Feed(0x1B, 100);
    decoder.Settle(100);
    EXPECT_FALSE(decoder.HasKey());
    decoder.Settle(101);
    EXPECT_FALSE(decoder.HasKey());
    // Tells an Esc that is being held back from one that was lost; HasKey is false for both.
    EXPECT_TRUE(decoder.SequencePending());
    // Two ticks after the Esc at 100 the period is over; at 101 it was not.
    decoder.Settle(102);
    ASSERT_TRUE(decoder.HasKey());
    EXPECT_EQ(decoder.TakeKey(), KeyEscape);
    EXPECT_FALSE(decoder.HasKey());
}

// Tick numbers start again at zero after TicksPerDay - 1. Tick 0 is therefore one tick after the
// Esc and tick 1 is two, although a plain subtraction would give a negative age.
TEST(KeyDecoder, TheGracePeriodRunsAcrossMidnight) {
    KeyDecoder decoder;
    decoder.Feed(0x1B, TicksPerDay - 1);
    decoder.Settle(0);
    EXPECT_FALSE(decoder.HasKey());
    decoder.Settle(1);
    EXPECT_TRUE(decoder.HasKey());
}

TEST(KeyDecoder, AnAbandonedSequenceIsSwallowedNotEsc) {
    for (std::string partial : {"\x1b[", "\x1b[1;", "\x1bO", "\x1b[["}) {
        // Leaves out the leading Esc, so that a failure message doesn't send a live escape
        // sequence to the terminal showing it.
        SCOPED_TRACE(partial.substr(1));
        KeyDecoder decoder;
        for (char byte : partial)
            decoder.Feed(static_cast<std::uint8_t>(byte), 10);
        decoder.Settle(12);
        EXPECT_FALSE(decoder.HasKey());
        // What comes later is a key of its own, not the end of the sequence.
        decoder.Feed('x', 13);
        // No Settle is needed: with nothing pending, an ordinary byte is a key as soon as it is
        // fed.
        ASSERT_TRUE(decoder.HasKey());
        EXPECT_EQ(decoder.TakeKey(), 'x');
    }
}

// SettleNow takes no tick: it ends the wait whatever the age of the pending Esc.
TEST(KeyDecoder, SettleNowEndsAPendingEscAtOnce) {
    KeyDecoder decoder;
    decoder.Feed(0x1B, 7);
    decoder.SettleNow();
    ASSERT_TRUE(decoder.HasKey());
    EXPECT_EQ(decoder.TakeKey(), KeyEscape);
}

TEST(KeyDecoder, Utf8InputBecomesPcCharacters) {
    EXPECT_EQ(Decode({"\xC3\xA9"}, true), Keys{0x82});     // e acute
    EXPECT_EQ(Decode({"\xE2\x96\x91"}, true), Keys{0xB0}); // light shade
    // The lead byte and its continuation come a tick apart, so a look in between must not discard
    // the half-read character.
    EXPECT_EQ(Decode({"\xC3", "\xA9"}, true), Keys{0x82}); // split
    // The literal is in two parts because a hex escape takes in every hex digit after it: "\xACa"
    // would be one oversized escape. The same holds for the 'A' below.
    EXPECT_EQ(Decode({"\xE2\x82\xAC"
                      "a"},
                     true),
              Keys{'a'}); // the euro sign has no PC character
    // 'A' can't continue the character begun by 0xC3, so the lead byte is dropped and 'A' is still
    // read as a key.
    EXPECT_EQ(Decode({"\xC3"
                      "A"},
                     true),
              Keys{'A'}); // broken off
    EXPECT_EQ(Decode({"\x9B"
                      "A"},
                     true),
              Keys{'A'});                                       // a stray byte
    EXPECT_EQ(Decode({"\xC3\xA9"}, false), (Keys{0xC3, 0xA9})); // single-byte locale: as typed
}

TEST(KeyDecoder, TypingTooFarAheadDropsKeysButNeverHalfAnExtendedKey) {
    KeyDecoder decoder;
    // Leaves room for exactly one more byte. Up needs two and must be dropped whole, after which
    // 'b' takes the last place. Had the zero of Up been stored alone, it would fill the buffer and
    // be the last byte read instead of 'b'.
    for (int i = 0; i < KeyDecoder::Capacity - 1; ++i)
        decoder.Feed('a', 1);
    for (char byte : std::string("\x1b[A"))
        decoder.Feed(static_cast<std::uint8_t>(byte), 1);
    decoder.Feed('b', 1);
    int count = 0;
    std::uint8_t last = 0;
    while (decoder.HasKey()) {
        last = decoder.TakeKey();
        ++count;
    }
    EXPECT_EQ(count, KeyDecoder::Capacity);
    EXPECT_EQ(last, 'b');
}

// An extended key whose scan code is 27 would abort a transfer like Esc.
TEST(KeyDecoder, NoSequenceEverGivesEsc) {
    // The fixed seed makes every run try the same 2000 inputs, so a failure can be repeated.
    std::mt19937 random(7);
    const std::string alphabet = "\x1b[O;0123456789~ABCDHFPQRSZ?<[Mjy\r\x7f";
    for (int trial = 0; trial < 2000; ++trial) {
        std::string bytes = "\x1b[";
        for (int n = random() % 8; n > 0; --n)
            bytes.push_back(alphabet[random() % alphabet.size()]);
        // Settle is not called, so an Esc at the very end stays pending and yields no key.
        KeyDecoder decoder;
        for (char byte : bytes)
            decoder.Feed(static_cast<std::uint8_t>(byte), 3);
        Keys keys;
        while (decoder.HasKey())
            keys.push_back(decoder.TakeKey());
        // Feeding all at once, only an Esc followed by another Esc stands alone.
        std::size_t escapes = 0;
        // Counts overlapping pairs: three Escs in a row count as two. The result is an upper limit
        // on the Esc keys that may come out.
        for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
            escapes += bytes[i] == '\x1b' && bytes[i + 1] == '\x1b';
        std::size_t seen = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // The alphabet holds no NUL, so a zero here can only begin an extended key. Its scan
            // code is checked and then skipped, so that it isn't taken for a key of its own.
            if (keys[i] == 0) {
                ASSERT_LT(i + 1, keys.size());
                EXPECT_NE(keys[i + 1], KeyEscape) << bytes.substr(1);
                ++i;
            } else if (keys[i] == KeyEscape) {
                ++seen;
            }
        }
        EXPECT_LE(seen, escapes) << bytes.substr(1);
    }
}

// On a real terminal.

struct TypingPty : test::PtyPair {
    // Counts the bytes that a read from the slave side would find now. In canonical mode an
    // unfinished line doesn't count.
    int Waiting() const {
        int count = 0;
        ioctl(slave, FIONREAD, &count);
        return count;
    }
    // Types on the terminal, and waits until the terminal holds it all, so
    // that the next look finds it.
    bool Type(std::string_view bytes) const {
        // Earlier input may still be unread, so the wait is for growth by the typed length, not
        // for a fixed total.
        int before = Waiting();
        if (write(master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            return false;
        // The number of tries bounds the wait to about five seconds, so a terminal that never
        // takes the bytes fails the test instead of hanging it.
        for (int tries = 0; tries < 500 && Waiting() < before + static_cast<int>(bytes.size());
             ++tries) {
            pollfd look{slave, POLLIN, 0};
            poll(&look, 1, 10);
        }
        return Waiting() >= before + static_cast<int>(bytes.size());
    }
    // Returns what has been written to the terminal since the previous call. A pty keeps its
    // output in order, so once the sentinel written here arrives, everything before it has arrived
    // too. Failures come back as text in the result, which then won't match what a test expects.
    std::string Shown() const {
        const std::string sentinel = "<sentinel>";
        if (write(slave, sentinel.data(), sentinel.size()) != static_cast<ssize_t>(sentinel.size()))
            return "write failed";
        std::string seen;
        // The sentinel may be split between two reads, so the search covers all that has been
        // collected.
        while (seen.find(sentinel) == std::string::npos) {
            pollfd look{master, POLLIN, 0};
            if (poll(&look, 1, 5000) != 1)
                return seen + "<nothing more>";
            char buffer[4096];
            ssize_t count = read(master, buffer, sizeof buffer);
            if (count <= 0)
                return seen + "<read failed>";
            seen.append(buffer, static_cast<std::size_t>(count));
        }
        seen.erase(seen.find(sentinel));
        return seen;
    }
};

class KeyboardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Installed before any test starts the console, so ticks pass only when a test advances
        // the clock.
        previous_ = InstallTickSource(&clock_);
        ASSERT_TRUE(pty_.Ok());
        TheScreen().Clear();
        errorPipe_[0] = errorPipe_[1] = -1;
        ASSERT_EQ(pipe(errorPipe_), 0);
    }
    void TearDown() override {
        // The console stops first, while the clock and the error descriptor it was given still
        // exist.
        ConsoleStop();
        InstallTickSource(previous_);
        for (int fd : errorPipe_)
            if (fd >= 0)
                close(fd);
    }

    void Start(bool utf8 = true) { ConsoleStart(Options(utf8)); }
    // Input and output share the slave side, as on a real terminal. Errors go to a pipe, which
    // keeps them out of what Shown returns.
    ConsoleOptions Options(bool utf8 = true) const {
        ConsoleOptions options;
        options.OutputDescriptor = pty_.slave;
        options.InputDescriptor = pty_.slave;
        options.ErrorDescriptor = errorPipe_[1];
        options.ControllingTerminalPath = "";
        options.Utf8 = utf8;
        options.InstallSignalHandlers = false;
        return options;
    }
    // The next tick, and a look at the keyboard in it.
    bool NextTickKeyWaiting() {
        clock_.AdvanceTicks(1);
        return KeyWaiting();
    }
    // The count is in bytes: an extended key takes two.
    Keys ReadKeys(std::size_t count) {
        Keys keys;
        while (keys.size() < count)
            keys.push_back(ReadKey());
        return keys;
    }

    VirtualClock clock_{2000};
    TickSource* previous_ = nullptr;
    TypingPty pty_;
    int errorPipe_[2];
};

TEST_F(KeyboardTest, PlainKeysAreRead) {
    Start();
    ASSERT_TRUE(HasKeyboard());
    ASSERT_TRUE(pty_.Type("ab\r"));
    EXPECT_TRUE(NextTickKeyWaiting());
    EXPECT_EQ(ReadKeys(3), (Keys{'a', 'b', KeyEnter}));
    EXPECT_FALSE(NextTickKeyWaiting());
}

TEST_F(KeyboardTest, KeyWaitingLooksAtTheTerminalAtMostOncePerTick) {
    Start();
    std::uint64_t before = KeyboardLooks();
    for (int step = 0; step < 10000; ++step)
        EXPECT_FALSE(KeyWaiting());
    // The clock stands still, so 10000 calls may cost one look at most. The counter is a running
    // total, hence the difference.
    EXPECT_LE(KeyboardLooks() - before, 1u);
    ASSERT_TRUE(pty_.Type("x"));
    EXPECT_FALSE(KeyWaiting()) << "no look before the next tick";
    EXPECT_TRUE(NextTickKeyWaiting());
    EXPECT_LE(KeyboardLooks() - before, 2u);
    EXPECT_EQ(ReadKey(), 'x');
}

TEST_F(KeyboardTest, ALoneEscIsEscAfterTheGracePeriod) {
    Start();
    ASSERT_TRUE(pty_.Type("\x1b"));
    // The clock starts at 2000: the Esc is read at 2001, still held at 2002 and given out at 2003.
    EXPECT_FALSE(NextTickKeyWaiting()); // read, but maybe a sequence begins
    EXPECT_FALSE(NextTickKeyWaiting());
    EXPECT_TRUE(NextTickKeyWaiting());
    EXPECT_EQ(ReadKey(), KeyEscape);
    EXPECT_FALSE(NextTickKeyWaiting());
}

TEST_F(KeyboardTest, ArrowAndFunctionKeysAreOneExtendedKeyEach) {
    Start();
    ASSERT_TRUE(pty_.Type("\x1b[A\x1bOP\x1b[24~\x1b[6~"));
    EXPECT_TRUE(NextTickKeyWaiting());
    EXPECT_EQ(ReadKeys(8), (Keys{0, 72, 0, 59, 0, 134, 0, 81}));
    // Five ticks outlast the grace period, so any Esc still pending would show up here.
    for (int tick = 0; tick < 5; ++tick)
        EXPECT_FALSE(NextTickKeyWaiting()) << "no Esc left behind";
}

TEST_F(KeyboardTest, ASequenceSplitAcrossReadsIsOneKey) {
    Start();
    for (std::string sequence : {"\x1b[A", "\x1b[15~", "\x1bOS"}) {
        for (std::size_t split = 1; split < sequence.size(); ++split) {
            SCOPED_TRACE(sequence.substr(1) + " split at " + std::to_string(split));
            ASSERT_TRUE(pty_.Type(sequence.substr(0, split)));
            EXPECT_FALSE(NextTickKeyWaiting());
            // The rest arrives before the next tick, one tick after the first part was read, and
            // so within the grace period.
            ASSERT_TRUE(pty_.Type(sequence.substr(split)));
            EXPECT_TRUE(NextTickKeyWaiting());
            std::uint8_t first = ReadKey();
            std::uint8_t second = ReadKey();
            EXPECT_EQ(first, 0);
            EXPECT_NE(second, KeyEscape);
            EXPECT_FALSE(NextTickKeyWaiting());
        }
    }
}

// The clock is never advanced: ReadKey looks at the terminal itself, where KeyWaiting would hold
// off until the next tick.
TEST_F(KeyboardTest, ReadKeyReadsWithoutWaitingForATick) {
    Start();
    ASSERT_TRUE(pty_.Type("\x1b[D"));
    EXPECT_EQ(ReadKeys(2), (Keys{0, 75}));
}

TEST_F(KeyboardTest, ReadLineReadsUpToEnterAndEchoes) {
    Start();
    // Backspace takes back the 'x', leaving "abc". The literal is split so that 'c' isn't read as
    // a hex digit of "\x7f".
    ASSERT_TRUE(pty_.Type("abx\x7f"
                          "c\r"));
    TheScreen().Write("Press Enter to Continue.......");
    EXPECT_EQ(ReadLine(), "abc");
    EXPECT_EQ(TheScreen().RowText(1), "Press Enter to Continue.......abc");
    EXPECT_EQ(TheScreen().CursorRow(), 2);
    EXPECT_EQ(TheScreen().CursorColumn(), 1);
    std::string shown = pty_.Shown();
    EXPECT_NE(shown.find("Press Enter to Continue......."), std::string::npos) << shown;
    EXPECT_NE(shown.find("abc"), std::string::npos) << shown;
    // The output ends by placing the cursor at row 2, column 1, where Enter left it; that sequence
    // is six characters long.
    EXPECT_EQ(shown.substr(shown.size() - 6), "\x1b[2;1H");
}

TEST_F(KeyboardTest, ReadLineIgnoresExtendedAndControlKeys) {
    Start();
    // Both bytes of an extended key must go. Down is 0, 80 and Del is 0, 83, so dropping only the
    // zeros would leave 'P' and 'S' in the line.
    ASSERT_TRUE(pty_.Type("a\x1b[Bb\x01\x1b[3~"
                          "c\r"));
    EXPECT_EQ(ReadLine(), "abc");
}

TEST_F(KeyboardTest, ReadLineTakesPcCharactersFromUtf8) {
    Start(true);
    ASSERT_TRUE(pty_.Type("caf\xC3\xA9\r"));
    EXPECT_EQ(ReadLine(), "caf\x82");
}

TEST_F(KeyboardTest, KeyWaitingRendersPendingScreenChangesAfterATick) {
    Start();
    TheScreen().Write("first");
    TheScreen().Write(" then");
    // The first write is rendered at once, after a home and clear; the second, in the same tick,
    // is held back.
    EXPECT_EQ(pty_.Shown(), "\x1b[H\x1b[2Jfirst");
    EXPECT_FALSE(KeyWaiting());
    EXPECT_EQ(pty_.Shown(), "");
    EXPECT_FALSE(NextTickKeyWaiting());
    // "first" fills columns 1 to 5 and the space falls on a cell that is already blank, so only
    // "then" is sent, starting at column 7.
    EXPECT_EQ(pty_.Shown(), "\x1b[1;7Hthen");
}

TEST_F(KeyboardTest, TheKeyboardNeverReadsTheLine) {
    TypingPty terminal;
    ASSERT_TRUE(terminal.Ok());
    ConsoleOptions options = Options();
    options.ControllingTerminalPath = terminal.slavePath;
    // The input and output descriptors are this same pty, now declared to be the line. The console
    // must pass them over and take its keys from the controlling terminal.
    options.Line = IdentitiesOfPath(pty_.slavePath);
    ConsoleStart(options);
    ASSERT_TRUE(HasKeyboard());
    // The line's pty keeps its own (canonical) mode: a whole line shows as waiting.
    ASSERT_TRUE(pty_.Type("line bytes\n"));
    for (int tick = 0; tick < 4; ++tick)
        EXPECT_FALSE(NextTickKeyWaiting());
    EXPECT_EQ(pty_.Waiting(), 11) << "the line's bytes are the port's, untouched";
    ASSERT_TRUE(terminal.Type("k"));
    EXPECT_TRUE(NextTickKeyWaiting());
    EXPECT_EQ(ReadKey(), 'k');
}

// A pipe is not a terminal. ReadKey then answers Enter and ReadLine an empty line, so a caller
// waiting for a key carries on.
TEST_F(KeyboardTest, WithoutATerminalThereAreNoKeys) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ConsoleOptions options = Options();
    options.OutputDescriptor = fds[1];
    options.InputDescriptor = fds[0];
    ConsoleStart(options);
    EXPECT_FALSE(HasKeyboard());
    EXPECT_FALSE(NextTickKeyWaiting());
    EXPECT_EQ(ReadKey(), KeyEnter);
    EXPECT_EQ(ReadLine(), "");
    // Stopped before its descriptors are closed. TearDown calls ConsoleStop again, so a second
    // call must do no harm.
    ConsoleStop();
    close(fds[0]);
    close(fds[1]);
}

TEST_F(KeyboardTest, AHungUpTerminalEndsReadingAtOnce) {
    Start();
    ASSERT_TRUE(pty_.Type("q"));
    EXPECT_TRUE(NextTickKeyWaiting());
    EXPECT_EQ(ReadKey(), 'q');
    // Closing the master side hangs up the slave. From then on reads answer as they do without a
    // terminal: an empty line, and Enter.
    close(pty_.master);
    // The system may reuse the number once it is closed, so the member must not go on holding it.
    pty_.master = -1;
    EXPECT_FALSE(NextTickKeyWaiting());
    EXPECT_EQ(ReadLine(), "");
    EXPECT_EQ(ReadKey(), KeyEnter);
}

} // namespace
} // namespace tvx
