// The Zmodem codec on the in-memory line: header and subpacket bytes as peers expect them, and
// the readers fed every split of good and damaged frames.
#include "zmodem/zmodem_codec.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness/bytes.h"
#include "harness/memory_line.h"
#include "port/serial_port.h"
#include "protocol/transfer_protocol.h"
#include "support/errors.h"

namespace tvx::test {
namespace {

// Bit by bit, independent of the tables under test.
std::uint16_t Crc16Of(const Bytes& data) {
    // Starts from zero and enters each byte at the top of the register, most significant bit
    // first, so no zero bytes have to follow the data. Empty data gives 0.
    std::uint16_t crc = 0;
    for (std::uint8_t b : data) {
        crc = static_cast<std::uint16_t>(crc ^ (b << 8));
        // Eight shifts per byte, and the cast drops the bit that leaves the top. The single byte
        // 0x01 enters as 0x0100, reaches 0x8000 after seven shifts, and the eighth gives 0x1021.
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::uint32_t Crc32Of(const Bytes& data) {
    // The reflected form: all ones at the start, each byte at the low end, shifts to the right.
    // The complement on return makes the result for empty data 0.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : data) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// The published escaping rule, written out plainly.
struct WireEscaper {
    // The last byte put out, in its escaped form where it was escaped. It stays set between calls
    // to Escape, so the '@' rule also sees across them. Zero stands for a fresh start, after which
    // a CR goes out plain.
    std::uint8_t last = 0;
    Bytes Escape(const Bytes& data) {
        Bytes out;
        for (std::uint8_t b : data) {
            // CR, with or without bit 7, is escaped only straight after '@' in either half: 0x8D
            // after 0x40 becomes 0x18 0xCD, but stays 0x8D after 0x41. 0x98 is not in the list and
            // goes out as it is.
            bool escape = b == 0x10 || b == 0x11 || b == 0x13 || b == 0x18 || b == 0x90 ||
                          b == 0x91 || b == 0x93 || ((b & 0x7F) == 0x0D && (last & 0x7F) == 0x40);
            if (escape) {
                out += Bytes{0x18, static_cast<std::uint8_t>(b ^ 0x40)};
                // What went on the wire counts here, not the byte asked for: after an escaped 0x10
                // this is 0x50.
                last = b ^ 0x40;
            } else {
                out.push_back(b);
                last = b;
            }
        }
        return out;
    }
};

// High byte first, so a check of 0xFED4 gives 0xFE, 0xD4 and ends a hex header as "fed4".
Bytes Crc16Bytes(const Bytes& data) {
    std::uint16_t crc = Crc16Of(data);
    return Bytes{static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
}

// Low byte first, the opposite order to the 16-bit check. Mixing up the two would make good frames
// look damaged.
Bytes Crc32Bytes(const Bytes& data) {
    std::uint32_t crc = Crc32Of(data);
    return Bytes{static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                 static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)};
}

// The digits must be lowercase, since the reader is expected to refuse a header with uppercase
// ones.
std::string HexText(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The check covers the five raw bytes, type and header, and not their hex text. The result is four
// lead bytes, fourteen digits, CR and 0x8A, twenty in all, and an XON makes it 21 except for ZACK
// and ZFIN.
Bytes WireHexHeader(std::uint8_t type, const Bytes& header) {
    Bytes body = Bytes{type} + header;
    Bytes out =
        Bytes{0x2A, 0x2A, 0x18, 0x42} + Bytes(HexText(body + Crc16Bytes(body))) + Bytes{0x0D, 0x8A};
    if (type != ZACK && type != ZFIN)
        out.push_back(0x11);
    return out;
}

// The lead bytes, with 0x43 for the 32-bit check and 0x41 for the 16-bit one, go out plain. Type,
// header and check then pass through one escaper in a single call, so the '@' rule also holds from
// the header into the check.
Bytes WireBinaryHeader(std::uint8_t type, const Bytes& header, bool crc32) {
    Bytes body = Bytes{type} + header;
    WireEscaper escaper;
    return Bytes{0x2A, 0x18, static_cast<std::uint8_t>(crc32 ? 0x43 : 0x41)} +
           escaper.Escape(body + (crc32 ? Crc32Bytes(body) : Crc16Bytes(body)));
}

// The end kind is covered by the check, yet it follows its ZDLE unescaped, since that pair is what
// marks the end. The XON after ZCRCW comes behind the check and is not covered by it.
Bytes WireSubpacket(const Bytes& data, std::uint8_t end, bool crc32) {
    WireEscaper escaper;
    Bytes checked = data + Bytes{end};
    Bytes out = escaper.Escape(data) + Bytes{0x18, end} +
                escaper.Escape(crc32 ? Crc32Bytes(checked) : Crc16Bytes(checked));
    if (end == ZCRCW)
        out.push_back(0x11);
    return out;
}

// The codes the port was told of. As the driver's handler does, the handler leaves them be,
// so soft codes reach LastError in their base form.
thread_local std::vector<ErrorCode> Reported;

void RecordError(SerialPort& /*port*/, ErrorCode& code) {
    Reported.push_back(code);
}

// A whole subpacket, good or bad.
bool Whole(SubpacketResult result) {
    // CheckFailed and TooLong count as whole, so a feeding loop stops at them. Cancelled does not,
    // and a loop that relies on this alone would go on feeding after a cancel.
    return result != SubpacketResult::NeedMore && result != SubpacketResult::EndPending &&
           result != SubpacketResult::Cancelled;
}

// 37 is odd, so the values go through all 256 bytes before they repeat. A long pattern therefore
// contains the bytes that need escaping, while the first ones, 0x0B, 0x30, 0x55 and so on, are
// plain.
Bytes Pattern(std::size_t size) {
    Bytes data;
    for (std::size_t i = 0; i < size; ++i)
        data.push_back(static_cast<std::uint8_t>((i * 37 + 11) & 0xFF));
    return data;
}

// The codec works on a port at end A of an in-memory line, and the test plays the peer at end B.
// Bytes cross only when the line is pumped, which Sent and Inject do, so a test decides exactly
// how much the reader can see at each call.
class ZmodemCodecTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port = SerialPort::Open(0, 4096, 4096);
        ASSERT_NE(port, nullptr) << "LastError " << LastError;
        port->SetInProtocol(true);
        port->InstallErrorHandler(RecordError);
        Reported.clear();
        // Needs the open port, so it comes last. The ASSERT above leaves SetUp early if there is
        // none.
        Fresh();
    }
    void TearDown() override {
        // The codec was built on the port, so it has to go before the port is deleted.
        codec.reset();
        delete port;
    }
    // A codec in its first state, with nothing waiting on the line.
    void Fresh() {
        // Neither Reported nor the count in seen is reset here. Tests that look at Reported in a
        // loop clear it themselves, and output not yet fetched with Sent would show up in the next
        // round.
        if (port->CharWaiting())
            port->PurgeInput();
        codec = std::make_unique<ZmodemCodec>(*port);
        // The encode buffer is twice the data buffer, enough for data in which every byte needs an
        // escape. The reading tests also use the data buffer as the place where subpackets arrive.
        codec->SetBuffers(data.data(), static_cast<std::uint16_t>(data.size()), encode.data());
    }
    // The far end keeps everything it ever received, so seen marks where the last call stopped and
    // only the newer bytes are returned. The pump must come first, or bytes still in the port
    // would be missed.
    Bytes Sent() {
        line.Pump();
        Bytes all = line.B().Received();
        Bytes fresh = all.Slice(seen);
        seen = all.size();
        return fresh;
    }
    // When this returns the bytes have been pumped towards the port, so the next codec call can
    // read them. The frames used here are well below the port's 4096-byte buffer, even with
    // escapes.
    void Inject(const Bytes& bytes) {
        for (std::uint8_t b : bytes)
            line.B().WriteByte(b);
        line.Pump();
    }
    // Feeds `wire` in two parts split at `split`, then one byte per call when
    // split is SIZE_MAX; gives the code the reader ended with.
    template <typename Result, typename Step>
    Result Feed(const Bytes& wire, std::size_t split, Step step) {
        // The step writes its result here through a reference and returns true to stop. Whatever
        // is left of the wire is then never injected, such as the CR and LF after a hex header
        // that was already accepted.
        Result code{};
        if (split == SIZE_MAX) {
            for (std::size_t i = 0; i < wire.size(); ++i) {
                Inject(wire.Slice(i, 1));
                if (step(code))
                    return code;
            }
            return code;
        }
        // With a split of 0 the first step runs on an empty line, and with a split at the full
        // length the second part is empty. The reader has to take both as nothing new.
        Inject(wire.Slice(0, split));
        if (step(code))
            return code;
        Inject(wire.Slice(split));
        // The return value does not matter here, since no input is left. A frame that is still
        // incomplete shows in the code itself.
        step(code);
        return code;
    }

    MemoryLine line;
    // Built from one end of the line, so line has to be declared before it. Members are destroyed
    // in reverse, which takes the driver away while the line still exists.
    ScopedInt14Driver driver{line.A()};
    SerialPort* port = nullptr;
    std::unique_ptr<ZmodemCodec> codec;
    std::array<std::uint8_t, 1024> data{};
    std::array<std::uint8_t, 2048> encode{};
    // How many of the bytes received at end B were already handed out by Sent.
    std::size_t seen = 0;
};

TEST_F(ZmodemCodecTest, HexHeadersMatchThePublishedBytes) {
    codec->SetTxHeader({0, 0, 0, 0x27});
    codec->SendHexHeader(ZRINIT);
    // The literal is split after \x18 because the B and the digits behind it are hex digits too
    // and would be read as part of the escape.
    EXPECT_EQ(Sent(), Bytes("**\x18"
                            "B0100000027fed4\r\x8a\x11"));
    codec->SetTxHeader({0, 0, 0, 0});
    codec->SendHexHeader(ZACK);
    EXPECT_EQ(Sent(), Bytes("**\x18"
                            "B0300000000eed2\r\x8a"));
    struct Row {
        const char* name;
        std::uint8_t type;
        std::array<std::uint8_t, 4> header;
    };
    // The ZNAK row shows that hex text needs no ZDLE escapes: 0x18 travels as the two characters
    // "18". The ZFIN row has no XON at its end.
    const Row rows[] = {
        {.name = "ZRPOS", .type = ZRPOS, .header = {0x78, 0x56, 0x34, 0x12}},
        {.name = "ZFIN", .type = ZFIN, .header = {0, 0, 0, 0}},
        {.name = "ZRQINIT", .type = ZRQINIT, .header = {0, 0, 0, 0}},
        {.name = "ZNAK control bytes", .type = ZNAK, .header = {0x18, 0x11, 0x13, 0xFF}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Set to the kind a hex header does not use, so that a send which changed the receiving
        // side would be noticed below.
        codec->ExpectCrc32(true);
        codec->SetTxHeader(row.header);
        codec->SendHexHeader(row.type);
        EXPECT_EQ(Sent(), WireHexHeader(row.type, Bytes(row.header.data(), 4)));
        EXPECT_TRUE(codec->ReceivesCrc32()) << "a hex header leaves the CRC kind as it was";
        EXPECT_EQ(codec->LastHeaderType(), row.type);
    }
}

TEST_F(ZmodemCodecTest, BinaryHeadersCarryEitherCrcEscaped) {
    struct Row {
        const char* name;
        bool crc32;
        std::uint8_t type;
        std::array<std::uint8_t, 4> header;
    };
    // In the last row both CRs follow an '@', so the four header bytes 0x40, 0x0D, 0xC0, 0x8D go
    // out as 0x40, 0x18 0x4D, 0xC0, 0x18 0xCD.
    const Row rows[] = {
        {.name = "ZDATA crc16", .crc32 = false, .type = ZDATA, .header = {0x78, 0x56, 0x34, 0x12}},
        {.name = "ZDATA crc32", .crc32 = true, .type = ZDATA, .header = {0x78, 0x56, 0x34, 0x12}},
        {.name = "ZFILE crc32", .crc32 = true, .type = ZFILE, .header = {0, 0, 0, 3}},
        {.name = "escapes crc16", .crc32 = false, .type = ZEOF, .header = {0x18, 0x11, 0x93, 0x10}},
        {.name = "escapes crc32", .crc32 = true, .type = ZEOF, .header = {0x18, 0x11, 0x93, 0x10}},
        {.name = "at-sign CR", .crc32 = true, .type = ZEOF, .header = {0x40, 0x0D, 0xC0, 0x8D}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The expected bytes come from an escaper with no byte before them, so the codec must not
        // carry over the last byte of the previous row.
        Fresh();
        codec->AgreeCrc32(row.crc32);
        codec->SetTxHeader(row.header);
        codec->SendBinaryHeader(row.type);
        EXPECT_EQ(Sent(), WireBinaryHeader(row.type, Bytes(row.header.data(), 4), row.crc32));
    }
}

TEST_F(ZmodemCodecTest, EscapesExactlyTheBytesPeersNeedEscaped) {
    for (int value = 0; value < 256; ++value) {
        for (bool allControls : {false, true}) {
            for (std::uint8_t before : {0x00, 0x40, 0xC0}) {
                SCOPED_TRACE(testing::Message() << "byte " << value << " after " << int(before)
                                                << (allControls ? " all controls" : ""));
                auto b = static_cast<std::uint8_t>(value);
                // A byte that needs no escape goes out as itself.
                std::uint8_t out[2] = {};
                // The byte before is sent with the wider escaping off. With it on, 0x00 would take
                // two bytes and 0x40 would become the last byte sent, which is a different case.
                codec->SetEscapeAllControls(false);
                ASSERT_EQ(codec->EscapeByte(before, out), 1);
                codec->SetEscapeAllControls(allControls);
                std::uint8_t n = codec->EscapeByte(b, out);
                // The last condition covers 0x00 to 0x1F and 0x80 to 0x9F. So 0x98 is escaped only
                // when all controls are, while 0x7F and 0xFF never are.
                bool expected = b == 0x10 || b == 0x11 || b == 0x13 || b == 0x18 || b == 0x90 ||
                                b == 0x91 || b == 0x93 ||
                                ((b & 0x7F) == 0x0D && (before & 0x7F) == 0x40) ||
                                (allControls && (b & 0x60) == 0);
                if (expected) {
                    ASSERT_EQ(n, 2);
                    EXPECT_EQ(out[0], 0x18);
                    EXPECT_EQ(out[1], b ^ 0x40);
                    // The second byte of the pair is what the '@' rule compares with next, not the
                    // original value.
                    EXPECT_EQ(codec->LastByteSent(), b ^ 0x40);
                } else {
                    ASSERT_EQ(n, 1);
                    EXPECT_EQ(out[0], b);
                    EXPECT_EQ(codec->LastByteSent(), b);
                }
            }
        }
    }
}

TEST_F(ZmodemCodecTest, TheAtSignRuleFollowsWhatWasSent) {
    // The first two CRs follow 0x40 and 0xC0 and are escaped, the third follows 0x41 and is not.
    // The last three bytes need no escape, so nine bytes become eleven.
    const Bytes in = Bytes{0x40, 0x0D, 0xC0, 0x8D, 0x41, 0x0D, 0x98, 0x7F, 0xFF};
    codec->AgreeCrc32(false);
    codec->EncodeData(in.data(), static_cast<std::uint16_t>(in.size()));
    EXPECT_EQ(Bytes(encode.data(), codec->EncodedLength()),
              (Bytes{0x40, 0x18, 0x4D, 0xC0, 0x18, 0xCD, 0x41, 0x0D, 0x98, 0x7F, 0xFF}));
}

TEST_F(ZmodemCodecTest, SubpacketsOfEveryEndKindAndBothCrcs) {
    const Bytes payload = Pattern(300) + Bytes{0x18, 0x11, 0x13, 0x40, 0x0D, 0x7F, 0xFF};
    for (bool crc32 : {false, true}) {
        for (std::uint8_t end : {ZCRCE, ZCRCG, ZCRCQ, ZCRCW}) {
            // Size 0 is a legal subpacket: only ZDLE, the end kind and a check over that one kind
            // byte go out.
            for (std::size_t size : {std::size_t{0}, payload.size()}) {
                SCOPED_TRACE(testing::Message()
                             << "crc32 " << crc32 << " end " << end << " size " << size);
                Fresh();
                Bytes body = payload.Slice(0, size);
                codec->AgreeCrc32(crc32);
                codec->EncodeData(body.data(), static_cast<std::uint16_t>(body.size()));
                codec->SendEncodedSubpacket(end);
                EXPECT_EQ(Sent(), WireSubpacket(body, end, crc32));
            }
        }
    }
}

struct HeaderCase {
    const char* name;
    Bytes wire;
    std::uint8_t type;
    std::array<std::uint8_t, 4> header;
};

std::vector<HeaderCase> GoodHeaders() {
    // Each of the first three bytes needs an escape in a binary header and none in a hex one, so
    // one position exercises both ways of writing it.
    const Bytes position = Bytes{0x18, 0x11, 0x93, 0x40};
    // Holds false starts: two '*' and a ZDLE followed by a letter that is no header kind, and a
    // lone '*' before a zero. The hunt has to give each of them up and still find the real header.
    const Bytes garbage = Bytes("rz\r**\x18Z*") + Bytes{0x11, 0x13, 0x8A, 0x2A, 0x00};
    // In the last row flow control sits between the '*' bytes, the ZDLE and the kind letter.
    // Slice(2) drops the header's own '*' and ZDLE, because the row has already written them with
    // the noise in between.
    return {
        {"hex", WireHexHeader(ZRPOS, position), ZRPOS, {0x18, 0x11, 0x93, 0x40}},
        {"binary crc16", WireBinaryHeader(ZDATA, position, false), ZDATA, {0x18, 0x11, 0x93, 0x40}},
        {"binary crc32", WireBinaryHeader(ZEOF, position, true), ZEOF, {0x18, 0x11, 0x93, 0x40}},
        {"garbage then hex",
         garbage + WireHexHeader(ZRINIT, Bytes{0, 4, 0, 0x23}),
         ZRINIT,
         {0, 4, 0, 0x23}},
        {"garbage then crc32",
         garbage + WireBinaryHeader(ZFILE, Bytes{0, 0, 2, 3}, true),
         ZFILE,
         {0, 0, 2, 3}},
        {"xon inside hunt",
         Bytes{0x2A, 0x11, 0x2A, 0x13, 0x18, 0x11} +
             WireBinaryHeader(ZFIN, Bytes{1, 2, 3, 4}, false).Slice(2),
         ZFIN,
         {1, 2, 3, 4}},
    };
}

TEST_F(ZmodemCodecTest, FindsEachKindOfHeaderWhereverTheInputSplits) {
    for (const HeaderCase& row : GoodHeaders()) {
        // One value past the length stands for the byte-by-byte run, which the next line turns
        // into SIZE_MAX.
        for (std::size_t split = 0; split <= row.wire.size() + 1; ++split) {
            std::size_t at = split == row.wire.size() + 1 ? SIZE_MAX : split;
            SCOPED_TRACE(testing::Message() << row.name << " split " << split);
            Fresh();
            const HeaderResult code = Feed<HeaderResult>(row.wire, at, [&](HeaderResult& result) {
                result = codec->CheckForHeader();
                return result != HeaderResult::NeedMore;
            });
            ASSERT_EQ(code, HeaderResult::Header);
            EXPECT_EQ(LastError, 0);
            EXPECT_EQ(codec->ReceivedType(), row.type);
            EXPECT_EQ(codec->ReceivedHeader(), row.header);
            EXPECT_EQ(codec->Hunt(), HuntStates::Complete);
        }
    }
}

// A sender streams while the receiver's header comes in pieces: what goes out between the
// pieces must neither spoil the header's check nor take the subpacket's. They once shared one
// check, so a ZRPOS read in two parts failed and the subpacket went out with a wrong check.
TEST_F(ZmodemCodecTest, WhatIsSentBetweenThePiecesOfAHeaderKeepsBothChecksApart) {
    const Bytes body = Pattern(200) + Bytes{0x18, 0x40, 0x0D};
    // The plain headers: the garbage of the others holds an XOFF, which stops the output.
    const std::vector<HeaderCase> headers = GoodHeaders();
    for (const HeaderCase& row : std::vector<HeaderCase>(headers.begin(), headers.begin() + 3)) {
        for (bool crc32 : {false, true}) {
            // Starts at 1 and ends before the full length, so there is always something on both
            // sides of the cut.
            for (std::size_t split = 1; split < row.wire.size(); ++split) {
                SCOPED_TRACE(testing::Message()
                             << row.name << " crc32 " << crc32 << " split " << split);
                Fresh();
                codec->AgreeCrc32(crc32);
                // Encoded before any of the header is read and sent only afterwards, so the state
                // kept for the subpacket has to survive the reading of the first piece.
                codec->EncodeData(body.data(), static_cast<std::uint16_t>(body.size()));
                Inject(row.wire.Slice(0, split));
                if (codec->CheckForHeader() == HeaderResult::Header)
                    continue; // only the closing CR, LF or XON was left
                ASSERT_EQ(LastError, 0);
                // The three sends use the subpacket, binary and hex paths, each with a check of
                // its own. The first two must use the agreed CRC kind even where the half-read
                // header has the other one.
                codec->SendEncodedSubpacket(ZCRCG);
                codec->SetTxHeader({1, 2, 3, 4});
                codec->SendBinaryHeader(ZDATA);
                codec->SendHexHeader(ZACK);
                EXPECT_EQ(Sent(), WireSubpacket(body, ZCRCG, crc32) +
                                      WireBinaryHeader(ZDATA, Bytes{1, 2, 3, 4}, crc32) +
                                      WireHexHeader(ZACK, Bytes{1, 2, 3, 4}));
                Inject(row.wire.Slice(split));
                ASSERT_EQ(codec->CheckForHeader(), HeaderResult::Header);
                EXPECT_EQ(codec->ReceivedType(), row.type);
                EXPECT_EQ(codec->ReceivedHeader(), row.header);
            }
        }
    }
}

TEST_F(ZmodemCodecTest, DamagedHeadersFailTheCheckWhereverTheInputSplits) {
    Bytes badHex = WireHexHeader(ZRPOS, Bytes{1, 2, 3, 4});
    // After four lead bytes and two digits each for the type and the first header byte, index 8 is
    // the high digit of the second one: 0x02 now reads as 0x92.
    badHex[8] = '9';
    // The same digits as the good ZRINIT header above, so only the letter case can make it fail.
    Bytes upperHex = Bytes("**\x18"
                           "B0100000027FED4\r\x8a\x11");
    Bytes bad16 = WireBinaryHeader(ZDATA, Bytes{1, 2, 3, 4}, false);
    // Index 3 holds the type and 4 the first header byte, so this turns the second one from 0x02
    // into 0x03. Neither value needs an escape, and the framing stays as it was.
    bad16[5] ^= 0x01;
    Bytes bad32 = WireBinaryHeader(ZDATA, Bytes{1, 2, 3, 4}, true);
    bad32[bad32.size() - 1] ^= 0x20;
    struct Row {
        const char* name;
        Bytes wire;
    };
    const Row rows[] = {
        {.name = "hex digit changed", .wire = badHex},
        {.name = "uppercase hex", .wire = upperHex},
        {.name = "crc16 data bit", .wire = bad16},
        {.name = "crc32 check bit", .wire = bad32},
    };
    for (const Row& row : rows) {
        for (std::size_t split = 0; split <= row.wire.size() + 1; ++split) {
            std::size_t at = split == row.wire.size() + 1 ? SIZE_MAX : split;
            SCOPED_TRACE(testing::Message() << row.name << " split " << split);
            Fresh();
            Reported.clear();
            const HeaderResult code = Feed<HeaderResult>(row.wire, at, [&](HeaderResult& result) {
                result = codec->CheckForHeader();
                return result != HeaderResult::NeedMore;
            });
            EXPECT_EQ(code, HeaderResult::CheckFailed);
            EXPECT_EQ(LastError, BadCheck);
            EXPECT_EQ(Reported, std::vector<ErrorCode>{Soft(BadCheck)}) << "reported once";
            // After a failure the hunt must be back at its start, or a repeated header could not
            // be found.
            EXPECT_EQ(codec->Hunt(), HuntStates::Seek);
        }
    }
}

TEST_F(ZmodemCodecTest, CancelWhileAwaitingAHeaderStopsAtTheFifthCan) {
    Inject(Repeat(0x18, 8) + Repeat(0x08, 10));
    EXPECT_EQ(codec->CheckForHeader(), HeaderResult::Cancelled);
    EXPECT_EQ(LastError, CancelRequested);
    std::uint8_t next = 0;
    ASSERT_TRUE(port->CharWaiting());
    port->ReadChar(next);
    EXPECT_EQ(next, 0x18) << "the reader stopped at the fifth CAN";
    // Eighteen bytes went in, the reader took five and ReadChar one, which leaves twelve.
    EXPECT_EQ(port->InputCount(), 12);
}

TEST_F(ZmodemCodecTest, ReadsEscapedCanEitherWay) {
    struct Row {
        const char* name;
        Bytes wire;
        std::uint8_t value;
    };
    // An escaped byte comes back by flipping bit 6, as 0x58 gives 0x18. ZDLE twice and the two
    // rubouts are exceptions with fixed values, and flow control between ZDLE and its byte must
    // not end the pair.
    const Row rows[] = {
        {.name = "ZDLE X", .wire = Bytes{0x18, 0x58}, .value = 0x18},
        {.name = "ZDLE ZDLE", .wire = Bytes{0x18, 0x18}, .value = 0x18},
        {.name = "rubout 0", .wire = Bytes{0x18, 0x6C}, .value = 0x7F},
        {.name = "rubout 1", .wire = Bytes{0x18, 0x6D}, .value = 0xFF},
        {.name = "XON before a plain byte", .wire = Bytes{0x11, 0x41}, .value = 0x41},
        {.name = "XOFF with bit 7 inside an escape",
         .wire = Bytes{0x18, 0x93, 0x58},
         .value = 0x18},
    };
    for (const Row& row : rows) {
        // A split of 1 cuts right after the first byte, so the reader must remember across calls
        // that a ZDLE is pending.
        for (std::size_t split : {std::size_t{1}, SIZE_MAX}) {
            SCOPED_TRACE(testing::Message() << row.name << " split " << split);
            Fresh();
            std::uint8_t b = 0;
            SubpacketResult end = SubpacketResult::NeedMore;
            // ReadEscaped is called only when a byte is waiting. Its false return means that the
            // byte was a ZDLE or flow control and more input is needed.
            Feed<ErrorCode>(row.wire, split, [&](ErrorCode& result) {
                if (!port->CharWaiting())
                    return false;
                const bool complete = codec->ReadEscaped(b, end);
                result = LastError;
                return complete;
            });
            EXPECT_EQ(LastError, 0);
            EXPECT_EQ(end, SubpacketResult::NeedMore) << "a data byte, no end";
            EXPECT_EQ(b, row.value);
        }
    }
}

TEST_F(ZmodemCodecTest, ReadsSubpacketsWhereverTheInputSplits) {
    const Bytes payload = Bytes{0x18, 0x11, 0x13, 0x40, 0x0D, 0x7F, 0xFF, 0x90} + Pattern(40);
    const struct {
        std::uint8_t end;
        SubpacketResult result;
    } ends[] = {{ZCRCE, SubpacketResult::EndE},
                {ZCRCG, SubpacketResult::EndG},
                {ZCRCQ, SubpacketResult::EndQ},
                {ZCRCW, SubpacketResult::EndW}};
    for (bool crc32 : {false, true}) {
        for (auto end : ends) {
            for (bool damaged : {false, true}) {
                // The first eight payload bytes take 13 on the wire, so index 20 is the eighth
                // pattern byte. The damage turns 0x0E into 0x0A, both plain, so only the check can
                // find it, whatever the end kind.
                Bytes wire = WireSubpacket(payload, end.end, crc32);
                if (damaged)
                    wire[20] ^= 0x04;
                for (std::size_t split = 0; split <= wire.size() + 1; ++split) {
                    std::size_t at = split == wire.size() + 1 ? SIZE_MAX : split;
                    SCOPED_TRACE(testing::Message()
                                 << "crc32 " << crc32 << " end " << end.end << " damaged "
                                 << damaged << " split " << split);
                    Fresh();
                    // No header comes before the subpacket here, so the test has to say which
                    // check to expect.
                    codec->ExpectCrc32(crc32);
                    const SubpacketResult code =
                        Feed<SubpacketResult>(wire, at, [&](SubpacketResult& result) {
                            result = codec->ReadSubpacket(data.data(), data.size());
                            return Whole(result);
                        });
                    if (damaged) {
                        EXPECT_EQ(code, SubpacketResult::CheckFailed);
                        EXPECT_EQ(LastError, BadCheck);
                        continue;
                    }
                    ASSERT_EQ(code, end.result);
                    ASSERT_EQ(codec->ReceivedLength(), payload.size());
                    EXPECT_EQ(Bytes(data.data(), codec->ReceivedLength()), payload);
                }
            }
        }
    }
}

// XON and XOFF, with or without bit 7, that the line puts in anywhere are never data: a
// sender escapes every one it means.
TEST_F(ZmodemCodecTest, FlowControlFromTheLineIsNeverData) {
    const Bytes payload = Bytes{0x11, 0x13, 0x91, 0x93, 0x18, 0x0D, 0x8A} + Pattern(60);
    const Bytes wire = WireSubpacket(payload, ZCRCW, true);
    ASSERT_EQ(wire[0], 0x18) << "the first byte is escaped";
    // At the start, between a ZDLE and its byte, inside the plain data and inside the check.
    const std::size_t checkAt = wire.size() - 4;
    // The wire ends in an XON, so the last four bytes begin inside the check, and the final XOFF
    // falls between two check bytes. The cut at 21 lies in the plain pattern, past the escaped
    // bytes at the front.
    const Bytes noisy = Bytes{0x91} + wire.Slice(0, 1) + Bytes{0x13} + wire.Slice(1, 20) +
                        Bytes{0x11, 0x93} + wire.Slice(21, checkAt - 21) + Bytes{0x13} +
                        wire.Slice(checkAt);
    for (std::size_t split = 0; split <= noisy.size() + 1; ++split) {
        SCOPED_TRACE(testing::Message() << "split " << split);
        Fresh();
        codec->ExpectCrc32(true);
        const SubpacketResult code = Feed<SubpacketResult>(
            noisy, split == noisy.size() + 1 ? SIZE_MAX : split, [&](SubpacketResult& result) {
                result = codec->ReadSubpacket(data.data(), data.size());
                return Whole(result);
            });
        ASSERT_EQ(code, SubpacketResult::EndW);
        EXPECT_EQ(Bytes(data.data(), codec->ReceivedLength()), payload);
    }
}

// A header that carries a subpacket may come in hex (ZSINIT from many senders): its CR, LF
// and XON come before the data and are not part of it. After a binary header nothing comes
// between, so a subpacket that starts with CR LF keeps them.
TEST_F(ZmodemCodecTest, AHexHeaderEndsBeforeItsSubpacket) {
    // Keeps the four lead bytes and fourteen digits and drops the closing bytes, so that each row
    // can add its own.
    const Bytes hexHead = WireHexHeader(ZSINIT, Bytes{0, 0, 0, 0x40}).Slice(0, 18);
    // Begins with the same CR and LF that close a hex header, so a reader that skips one byte too
    // many loses data. The XON is escaped on the wire and cannot be taken for the header's.
    const Bytes attention = Bytes{0x0D, 0x0A, 0x11, 'a', 't', 0};
    struct Row {
        const char* name;
        Bytes wire;
        bool crc32;
    };
    // With CR alone, the wire goes on with the CR and LF of the data. The second CR must already
    // count as data, and so must the LF after it.
    const Row rows[] = {
        {"hex, CR 0x8A XON",
         hexHead + Bytes{0x0D, 0x8A, 0x11} + WireSubpacket(attention, ZCRCW, false), false},
        {"hex, CR LF XON",
         hexHead + Bytes{0x0D, 0x0A, 0x11} + WireSubpacket(attention, ZCRCW, false), false},
        {"hex, 0x8D 0x8A", hexHead + Bytes{0x8D, 0x8A} + WireSubpacket(attention, ZCRCW, false),
         false},
        {"hex, CR alone", hexHead + Bytes{0x0D} + WireSubpacket(attention, ZCRCW, false), false},
        {"binary",
         WireBinaryHeader(ZSINIT, Bytes{0, 0, 0, 0x40}, true) +
             WireSubpacket(attention, ZCRCW, true),
         true},
    };
    for (const Row& row : rows) {
        for (std::size_t split = 0; split <= row.wire.size() + 1; ++split) {
            SCOPED_TRACE(testing::Message() << row.name << " split " << split);
            Fresh();
            bool header = false;
            const SubpacketResult code =
                Feed<SubpacketResult>(row.wire, split == row.wire.size() + 1 ? SIZE_MAX : split,
                                      [&](SubpacketResult& result) {
                                          // The flag lives outside the step, so once the header is
                                          // found later calls go straight to the subpacket. The
                                          // call that finds it also reads on, because the rest may
                                          // already be waiting. A failed header ends the feed.
                                          if (!header) {
                                              const HeaderResult heard = codec->CheckForHeader();
                                              header = heard == HeaderResult::Header;
                                              if (!header)
                                                  return heard != HeaderResult::NeedMore;
                                          }
                                          result = codec->ReadSubpacket(data.data(), data.size());
                                          return Whole(result);
                                      });
            ASSERT_TRUE(header);
            EXPECT_EQ(codec->ReceivedType(), ZSINIT);
            // The kind of check is never set by the test here. It comes from the header, and the
            // subpacket could not pass its check otherwise.
            EXPECT_EQ(codec->ReceivesCrc32(), row.crc32);
            ASSERT_EQ(code, SubpacketResult::EndW);
            EXPECT_EQ(Bytes(data.data(), codec->ReceivedLength()), attention);
        }
    }
}

TEST_F(ZmodemCodecTest, ASubpacketLongerThanTheBlockIsRefused) {
    // 1024 fills the data buffer exactly and must be accepted, while 1025 is one byte more than
    // the capacity passed to the reader.
    for (std::size_t size : {std::size_t{1024}, std::size_t{1025}}) {
        SCOPED_TRACE(size);
        Fresh();
        Reported.clear();
        codec->ExpectCrc32(true);
        Inject(WireSubpacket(Pattern(size), ZCRCW, true));
        const SubpacketResult result = codec->ReadSubpacket(data.data(), data.size());
        if (size == 1024) {
            EXPECT_EQ(result, SubpacketResult::EndW);
            EXPECT_EQ(Reported, std::vector<ErrorCode>{});
        } else {
            EXPECT_EQ(result, SubpacketResult::TooLong);
            EXPECT_EQ(LastError, LongPacket);
            EXPECT_EQ(Reported, std::vector<ErrorCode>{Soft(LongPacket)}) << "reported once";
        }
    }
    // The capacity bounds the data, one byte at a time as well as in runs.
    Fresh();
    const Bytes wire = WireSubpacket(Pattern(1025), ZCRCG, true);
    SubpacketResult result = SubpacketResult::NeedMore;
    // Stops at the first whole result, so the assertions below see the error as it was when the
    // reader gave up.
    for (std::size_t i = 0; i < wire.size() && !Whole(result); ++i) {
        Inject(wire.Slice(i, 1));
        result = codec->ReadSubpacket(data.data(), data.size());
    }
    EXPECT_EQ(result, SubpacketResult::TooLong);
    EXPECT_EQ(LastError, LongPacket);
}

TEST_F(ZmodemCodecTest, CancelSequenceGoesOutAfterWhatWasQueued) {
    // Stop the cable so the queued bytes stay in the port.
    line.A().StopReading(0);
    const Bytes queued = Repeat(0x55, 2100);
    std::uint16_t count = 0;
    // The 2100 bytes fit in the port's 4096-byte output buffer, so the cancel finds them still
    // queued.
    port->WriteBlock(queued.data(), static_cast<std::uint16_t>(queued.size()), count);
    EXPECT_FALSE(codec->CancelQueued());
    codec->SendCancelSequence();
    EXPECT_EQ(LastError, CancelRequested);
    EXPECT_TRUE(codec->CancelQueued());
    EXPECT_EQ(port->OutputCount(), CancelSequence.size()) << "the queued data is dropped";
    Bytes sent = Sent();
    // Only the end is compared, so any 0x55 that had left the port before the rest was dropped
    // does no harm.
    EXPECT_TRUE(sent.EndsWith(Repeat(0x18, 8) + Repeat(0x08, 10))) << sent;
}

TEST_F(ZmodemCodecTest, AttentionSendsBreaksPausesAndBytes) {
    const std::uint8_t attention[] = {'a', AttentionBreak, AttentionPause, 'b'};
    codec->SetAttention(attention, sizeof attention);
    std::int32_t before = CurrentTick();
    codec->SendAttention();
    // Only a lower bound, since a slow machine may take longer than the pause.
    EXPECT_GE(CurrentTick() - before, AttentionPauseTicks);
    // The break and the pause are acted on and never go out as bytes, so only the two letters
    // arrive.
    EXPECT_EQ(Sent(), Bytes("ab"));
    EXPECT_EQ(line.A().BreaksSent(), 1);

    // One letter more than the attention string can hold, and no zero among them, so nothing but
    // the size limit can end it.
    std::array<std::uint8_t, AttentionSize + 1> letters{};
    for (std::size_t i = 0; i < letters.size(); ++i)
        letters[i] = static_cast<std::uint8_t>('A' + i % 26);
    codec->SetAttention(letters.data(), letters.size());
    codec->SendAttention();
    EXPECT_EQ(Sent().size(), AttentionSize) << "32 bytes without a zero go out whole";
}

} // namespace
} // namespace tvx::test
