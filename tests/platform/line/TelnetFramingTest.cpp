// The telnet framing codec byte for byte: escapes, commands, options, every split.
#include "platform/line/telnet_framing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Drives the codec in both directions: Encode turns data into wire bytes, and Decode splits wire
// bytes into data and answers to option requests. One table of wire samples is decoded whole, cut
// at two places and byte by byte, through a helper that keeps a single TelnetFraming across the
// pieces, so the state carried from call to call is put to the test. Other tests give Encode or
// Decode too little room and resume, or check which options are in force. The closing two run on
// generated bytes.
constexpr std::uint8_t Iac = Telnet::Iac, Do = Telnet::Do, Dont = Telnet::Dont, Will = Telnet::Will,
                       Wont = Telnet::Wont, Sb = Telnet::Sb, Se = Telnet::Se;
constexpr std::uint8_t Binary = Telnet::OptionBinary, Echo = Telnet::OptionEcho,
                       Sga = Telnet::OptionSuppressGoAhead;
constexpr std::uint8_t TerminalType = 24, WindowSize = 31;

struct Output {
    Bytes data;
    Bytes answers;
    // True when the wire ended inside an unfinished command, as after a lone IAC.
    bool pending = false;
};

// Feeds `wire` in pieces ending at each of `cuts` (and at the end), with
// room for everything each time.
Output DecodeInPieces(const Bytes& wire, const std::vector<std::size_t>& cuts) {
    // One object for all pieces: a command begun in one piece can only be finished in the next if
    // its state survives between the calls.
    TelnetFraming framing;
    Output out;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    // The cuts must ascend and stay within the wire, since the piece length is an unsigned
    // difference. Equal cuts are fine and make an empty piece.
    ends.push_back(wire.size());
    for (std::size_t end : ends) {
        // Data never outgrows the wire. An answer takes three bytes and may be completed by a
        // piece of one byte, so three are reserved per wire byte, with three to spare: a one-byte
        // piece gets room for 6.
        Bytes data(end - from), answers(3 * (end - from) + 3);
        TelnetFraming::Decoded done =
            framing.Decode({wire.data() + from, end - from}, data, answers);
        // The next piece starts at `end` whatever was consumed, so bytes left over here would be
        // lost.
        EXPECT_EQ(done.Consumed, end - from);
        out.data.insert(out.data.end(), data.begin(), data.begin() + done.Data);
        out.answers.insert(out.answers.end(), answers.begin(), answers.begin() + done.Answers);
        from = end;
    }
    out.pending = framing.CommandPending();
    return out;
}

Bytes Text(const char* text) {
    // The length stops at the first NUL, so samples with a zero byte are written as brace lists
    // instead.
    return Bytes(text, text + std::char_traits<char>::length(text));
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts)
        joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

TEST(TelnetFraming, EncodesDataWithIacDoubled) {
    struct Row {
        const char* name;
        Bytes data;
        Bytes wire;
    };
    const Row rows[] = {
        {.name = "plain", .data = Text("ABC"), .wire = Text("ABC")},
        {.name = "one 0xFF", .data = {0xFF}, .wire = {Iac, Iac}},
        {.name = "mixed",
         .data = {'A', 0xFF, 'B', 0xFF, 0xFF},
         .wire = {'A', Iac, Iac, 'B', Iac, Iac, Iac, Iac}},
        {.name = "CR NUL and CR LF pass as they are",
         .data = {13, 0, 13, 10},
         .wire = {13, 0, 13, 10}},
        {.name = "commands' bytes are data",
         .data = {Will, Do, Sb, Se},
         .wire = {Will, Do, Sb, Se}},
        {.name = "empty", .data = {}, .wire = {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The worst case is data of nothing but 0xFF, where each byte becomes two. The mixed row
        // needs 8 of its 10.
        Bytes wire(2 * row.data.size());
        TelnetFraming::Encoded done = TelnetFraming::Encode(row.data, wire);
        EXPECT_EQ(done.Consumed, row.data.size());
        wire.resize(done.Produced);
        EXPECT_EQ(wire, row.wire);
    }
}

TEST(TelnetFraming, EncodingNeverSplitsAnEscape) {
    Bytes data = {'A', 0xFF, 'B'};
    // 'A' leaves one free byte, too few for IAC IAC, so Encode must stop there with one byte
    // consumed and one produced, not write half an escape.
    Bytes wire(2);
    TelnetFraming::Encoded done = TelnetFraming::Encode(data, wire);
    EXPECT_EQ(done.Consumed, 1u);
    EXPECT_EQ(done.Produced, 1u);
    // Resumes at the 0xFF, whose pair fills the buffer exactly and leaves 'B' unconsumed.
    done = TelnetFraming::Encode({data.data() + 1, 2}, wire);
    EXPECT_EQ(done.Consumed, 1u);
    EXPECT_EQ(done.Produced, 2u);
    EXPECT_EQ(wire, (Bytes{Iac, Iac}));
}

struct DecodeRow {
    const char* name;
    Bytes wire;
    Bytes data;
    Bytes answers;
};

// Samples shared by the whole, split and bytewise tests. Each wire must end with its last command
// complete, because those tests expect nothing pending.
const std::vector<DecodeRow>& DecodeRows() {
    // Answers depend on what is already in force. In "binary on, then off" five requests give four
    // answers, as the last DONT finds the option off. Where a subnegotiation lost its SE, the IAC
    // before WILL ends it and also starts the next command, which is answered with DO BINARY.
    static const std::vector<DecodeRow> rows = {
        {.name = "plain data", .wire = Text("hello"), .data = Text("hello"), .answers = {}},
        {.name = "IAC IAC is one 0xFF",
         .wire = {'a', Iac, Iac, 'b', Iac, Iac},
         .data = {'a', 0xFF, 'b', 0xFF},
         .answers = {}},
        {.name = "CR NUL and CR LF are data",
         .wire = {13, 0, 'x', 13, 10},
         .data = {13, 0, 'x', 13, 10},
         .answers = {}},
        {.name = "two-byte commands are consumed",
         .wire = {'a', Iac, Telnet::Nop, 'b', Iac, 242, Iac, Telnet::Break, Iac, 249, 'c', Iac, Se,
                  Iac, 'Z', 'd'},
         .data = Text("abcd"),
         .answers = {}},
        {.name = "DO BINARY is agreed once",
         .wire = {'a', Iac, Do, Binary, 'b', Iac, Do, Binary, 'c'},
         .data = Text("abc"),
         .answers = {Iac, Will, Binary}},
        {.name = "WILL BINARY and SGA are agreed",
         .wire = {Iac, Will, Binary, 'x', Iac, Will, Sga, Iac, Do, Sga, Iac, Will, Binary},
         .data = Text("x"),
         .answers = {Iac, Do, Binary, Iac, Do, Sga, Iac, Will, Sga}},
        {.name = "other options are refused every time",
         .wire = {Iac, Do, Echo, 'x', Iac, Will, Echo, Iac, Do, TerminalType, Iac, Do,
                  TerminalType},
         .data = Text("x"),
         .answers = {Iac, Wont, Echo, Iac, Dont, Echo, Iac, Wont, TerminalType, Iac, Wont,
                     TerminalType}},
        {.name = "turning off what is off is not answered",
         .wire = {Iac, Dont, Binary, Iac, Wont, Binary, Iac, Dont, Echo, Iac, Wont, Echo, 'y'},
         .data = Text("y"),
         .answers = {}},
        {.name = "binary on, then off",
         .wire = {Iac, Do, Binary, Iac, Will, Binary, Iac, Dont, Binary, Iac, Wont, Binary, Iac,
                  Dont, Binary},
         .data = {},
         .answers = {Iac, Will, Binary, Iac, Do, Binary, Iac, Wont, Binary, Iac, Dont, Binary}},
        {.name = "a subnegotiation is consumed",
         .wire = Join({Text("ab"), {Iac, Sb, TerminalType, 1, Iac, Se}, Text("cd")}),
         .data = Text("abcd"),
         .answers = {}},
        {.name = "IAC IAC inside a subnegotiation",
         .wire = Join({Text("a"), {Iac, Sb, WindowSize, 0, Iac, Iac, 0, 24, Iac, Se}, Text("b")}),
         .data = Text("ab"),
         .answers = {}},
        {.name = "a subnegotiation's payload looks like commands",
         .wire = Join({{Iac, Sb, TerminalType, 0, Will, Do, 'x', Se, 13, 0, Iac, Se}, Text("z")}),
         .data = Text("z"),
         .answers = {}},
        {.name = "a subnegotiation that lost its SE ends at the next command",
         .wire = Join({{Iac, Sb, WindowSize, 0, 80, Iac, Will, Binary}, Text("q")}),
         .data = Text("q"),
         .answers = {Iac, Do, Binary}},
        {.name = "everything mixed",
         .wire = Join({Text("AB"),
                       {Iac, Iac},
                       Text("C"),
                       {Iac, Do, Binary},
                       Text("D"),
                       {Iac, Sb, TerminalType, 1, Iac, Se},
                       Text("E"),
                       {Iac, Will, Sga, Iac, Telnet::Nop},
                       Text("F"),
                       {Iac, Do, Echo}}),
         .data = {'A', 'B', 0xFF, 'C', 'D', 'E', 'F'},
         .answers = {Iac, Will, Binary, Iac, Do, Sga, Iac, Wont, Echo}},
    };
    return rows;
}

TEST(TelnetFraming, DecodesWhole) {
    for (const DecodeRow& row : DecodeRows()) {
        SCOPED_TRACE(row.name);
        Output out = DecodeInPieces(row.wire, {});
        EXPECT_EQ(out.data, row.data);
        EXPECT_EQ(out.answers, row.answers);
        EXPECT_FALSE(out.pending);
    }
}

TEST(TelnetFraming, DecodesTheSameSplitAnywhere) {
    for (const DecodeRow& row : DecodeRows()) {
        SCOPED_TRACE(row.name);
        // Takes each pair with first <= second, both ends included, so empty pieces occur too. The
        // five bytes of "hello" give 21 pairs.
        for (std::size_t first = 0; first <= row.wire.size(); ++first)
            for (std::size_t second = first; second <= row.wire.size(); ++second) {
                SCOPED_TRACE("cut at " + std::to_string(first) + " and " + std::to_string(second));
                Output out = DecodeInPieces(row.wire, {first, second});
                ASSERT_EQ(out.data, row.data);
                ASSERT_EQ(out.answers, row.answers);
                ASSERT_FALSE(out.pending);
            }
    }
}

TEST(TelnetFraming, DecodesTheSameOneByteAtATime) {
    for (const DecodeRow& row : DecodeRows()) {
        SCOPED_TRACE(row.name);
        std::vector<std::size_t> cuts;
        // The last end is added by DecodeInPieces, so the cuts stop one short of the size and each
        // piece is one byte.
        for (std::size_t i = 1; i < row.wire.size(); ++i)
            cuts.push_back(i);
        Output out = DecodeInPieces(row.wire, cuts);
        EXPECT_EQ(out.data, row.data);
        EXPECT_EQ(out.answers, row.answers);
        EXPECT_FALSE(out.pending);
    }
}

TEST(TelnetFraming, KeepsAPartialCommandBetweenCalls) {
    // These stop after an IAC, after DO, after SB, at an IAC inside a subnegotiation and within
    // its payload. Each has to be reported as pending.
    const Bytes prefixes[] = {
        {'a', Iac}, {Iac, Do}, {Iac, Sb}, {Iac, Sb, 24, 1, Iac}, {Iac, Sb, 24}};
    for (const Bytes& prefix : prefixes) {
        Output out = DecodeInPieces(prefix, {});
        EXPECT_TRUE(out.pending);
    }
}

TEST(TelnetFraming, StopsWhenDataHasNoRoomAndGoesOnLater) {
    TelnetFraming framing;
    Bytes wire = {'a', Iac, Iac, 'b', Iac, Telnet::Nop, 'c'};
    // Room for two data bytes: 'a' and the 0xFF fill it after three wire bytes, and 'b' must stay
    // unconsumed.
    Bytes data(2), answers(3);
    TelnetFraming::Decoded done = framing.Decode(wire, data, answers);
    EXPECT_EQ(done.Data, 2u);
    EXPECT_EQ(done.Consumed, 3u); // 'a' and the escaped 0xFF
    EXPECT_EQ(data, (Bytes{'a', 0xFF}));
    // The caller passes the unconsumed rest itself, hence the offset of 3. Of these four bytes the
    // NOP command takes two and yields no data, and the output starts again at the front of the
    // buffer.
    done = framing.Decode({wire.data() + 3, wire.size() - 3}, data, answers);
    EXPECT_EQ(done.Consumed, 4u);
    EXPECT_EQ(done.Data, 2u);
    EXPECT_EQ(data, (Bytes{'b', 'c'}));
}

TEST(TelnetFraming, StopsBeforeARequestItCannotAnswerAndGoesOnLater) {
    TelnetFraming framing;
    Bytes wire = {'a', Iac, Do, Binary, 'b'};
    // One byte short of an answer. Decode takes IAC and DO but leaves the option byte, so the
    // request is neither dropped nor half answered.
    Bytes data(8), answers(2);
    TelnetFraming::Decoded done = framing.Decode(wire, data, answers);
    EXPECT_EQ(done.Consumed, 3u); // up to the option byte
    EXPECT_EQ(done.Data, 1u);
    EXPECT_EQ(done.Answers, 0u);
    EXPECT_TRUE(framing.CommandPending());
    Bytes room(3);
    // Only the option byte and 'b' are passed. The DO is remembered from the first call, which is
    // why the full answer comes out now.
    done = framing.Decode({wire.data() + 3, 2}, data, room);
    EXPECT_EQ(done.Consumed, 2u);
    EXPECT_EQ(done.Data, 1u);
    EXPECT_EQ(data[0], 'b');
    EXPECT_EQ(room, (Bytes{Iac, Will, Binary}));
}

TEST(TelnetFraming, OfferAsksForBinaryAndDoesNotAnswerTheAgreement) {
    TelnetFraming framing;
    Bytes offer(TelnetFraming::OfferLength);
    ASSERT_EQ(framing.Offer(offer), TelnetFraming::OfferLength);
    EXPECT_EQ(offer, (Bytes{Iac, Will, Binary, Iac, Do, Binary, Iac, Will, Sga, Iac, Do, Sga}));
    // An offered option counts as in force at once, before the peer has replied. The agreement
    // below therefore changes nothing and gets no answer, which keeps the two ends from answering
    // each other endlessly.
    EXPECT_TRUE(framing.LocalEnabled(Binary));
    EXPECT_TRUE(framing.RemoteEnabled(Sga));

    Bytes agreement = {Iac, Do, Binary, Iac, Will, Binary, Iac, Do, Sga, Iac, Will, Sga};
    Bytes data(16), answers(16);
    EXPECT_EQ(framing.Decode(agreement, data, answers).Answers, 0u);

    // A refusal switches the option off, answered once.
    Bytes refusal = {Iac, Dont, Binary, Iac, Dont, Binary};
    // The first DONT turns binary off and earns a WONT. The second finds it off already, so there
    // are three answer bytes and not six.
    TelnetFraming::Decoded done = framing.Decode(refusal, data, answers);
    ASSERT_EQ(done.Answers, 3u);
    EXPECT_EQ(Bytes(answers.begin(), answers.begin() + 3), (Bytes{Iac, Wont, Binary}));
    EXPECT_FALSE(framing.LocalEnabled(Binary));
    // The two directions are separate: DONT ends what this side sends and leaves the peer's binary
    // on.
    EXPECT_TRUE(framing.RemoteEnabled(Binary));
}

TEST(TelnetFraming, OnlyAcceptedOptionsAreEverInForce) {
    TelnetFraming framing;
    // DO concerns the local side and WILL the remote one, so the single DO BINARY may switch on
    // the local side only.
    Bytes wire = {Iac, Do, Echo, Iac, Will, Echo, Iac, Do, Binary};
    Bytes data(16), answers(16);
    framing.Decode(wire, data, answers);
    EXPECT_FALSE(framing.LocalEnabled(Echo));
    EXPECT_FALSE(framing.RemoteEnabled(Echo));
    EXPECT_TRUE(framing.LocalEnabled(Binary));
    EXPECT_FALSE(framing.RemoteEnabled(Binary));
}

// Random wire bytes rich in IAC: one byte per call decodes as the whole does.
TEST(TelnetFraming, RandomWireDecodesTheSameByteByByte) {
    // A fixed seed gives the same wires on every run, so a failure can be repeated.
    std::mt19937 random(1954);
    // IAC fills three of the sixteen places, so commands, escapes and broken sequences are
    // frequent.
    const std::uint8_t alphabet[] = {Iac, Iac, Iac, Do, Dont, Will, Wont, Sb,
                                     Se,  0,   1,   3,  24,   'a',  13,   0xFE};
    for (int round = 0; round < 200; ++round) {
        // One to 64 bytes, never empty.
        Bytes wire(1 + random() % 64);
        for (std::uint8_t& byte : wire)
            byte = alphabet[random() % sizeof alphabet];
        std::vector<std::size_t> cuts;
        for (std::size_t i = 1; i < wire.size(); ++i)
            cuts.push_back(i);
        Output whole = DecodeInPieces(wire, {});
        Output bytewise = DecodeInPieces(wire, cuts);
        ASSERT_EQ(whole.data, bytewise.data);
        ASSERT_EQ(whole.answers, bytewise.answers);
        // A random wire may well end inside a command, so the pending state is compared, not
        // expected to be false.
        ASSERT_EQ(whole.pending, bytewise.pending);
    }
}

// What Encode makes, Decode gives back.
TEST(TelnetFraming, DecodeUndoesEncode) {
    Bytes data(512);
    // The low byte of this sum is 0xFF at places 131 and 462, so escapes do occur: 131 * 37 + 16
    // is 4863, which leaves 255.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 37 + (i >> 3));
    Bytes wire(2 * data.size());
    TelnetFraming::Encoded encoded = TelnetFraming::Encode(data, wire);
    ASSERT_EQ(encoded.Consumed, data.size());
    wire.resize(encoded.Produced);
    Output out = DecodeInPieces(wire, {1, 100, 101, 300});
    EXPECT_EQ(out.data, data);
    EXPECT_TRUE(out.answers.empty());
}

} // namespace
} // namespace tvx
