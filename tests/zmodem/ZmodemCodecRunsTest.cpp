// The codec's data runs against byte-at-a-time references: the escaper against EscapeByte and
// the subpacket reader against the data the escaper was given, over lengths and contents that
// put the bytes needing a look at every place of the sixteen-byte steps.
#include "zmodem/zmodem_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "harness/bytes.h"
#include "harness/memory_line.h"
#include "port/serial_port.h"
#include "support/block_checks.h"
#include "support/errors.h"
#include "zmodem/zmodem_runs.h"

namespace tvx::test {
namespace {

// Every byte the escaper or the reader treats apart from the rest, and some close to them.
const Bytes Specials = {0x10, 0x11, 0x13, 0x18, 0x90, 0x91, 0x93, 0x0D, 0x8D, 0x40,
                        0xC0, 0x98, 0x7F, 0xFF, 0x68, 0x6B, 0x6C, 0x6D, 0x6E, 0x00};

enum class Content { Random, EscapeHeavy, Plain };

const struct {
    const char* name;
    Content content;
} Contents[] = {
    {.name = "random", .content = Content::Random},
    {.name = "escape-heavy", .content = Content::EscapeHeavy},
    {.name = "plain", .content = Content::Plain},
};

Bytes Make(Content content, std::size_t length, std::mt19937& random) {
    Bytes data;
    for (std::size_t i = 0; i < length; ++i) {
        auto b = static_cast<std::uint8_t>(random());
        if (content == Content::EscapeHeavy && random() % 2 == 0)
            b = Specials[random() % Specials.size()];
        if (content == Content::Plain)
            b = static_cast<std::uint8_t>(0x20 + random() % 0x20);
        data.push_back(b);
    }
    return data;
}

// Lengths around the sixteen-byte steps, up to the largest subpacket.
std::vector<std::size_t> Lengths(std::mt19937& random) {
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 70; ++length)
        lengths.push_back(length);
    for (std::size_t length :
         {127u, 128u, 129u, 1023u, 1024u, 1025u, 2047u, 2048u, 4096u, 8191u, 8192u})
        lengths.push_back(length);
    for (int i = 0; i < 20; ++i)
        lengths.push_back(random() % 8193);
    return lengths;
}

// One special byte at each place near the step edges of runs 15 to 33 bytes long, '@' then
// CR across each edge, and special bytes first and last.
std::vector<Bytes> PlacedSpecials() {
    std::vector<Bytes> cases;
    for (std::size_t length : {15u, 16u, 17u, 31u, 32u, 33u, 48u})
        for (std::size_t at = 0; at < length; ++at) {
            for (std::uint8_t special : Specials) {
                Bytes data(std::vector<std::uint8_t>(length, 'x'));
                data[at] = special;
                cases.push_back(data);
            }
            for (std::uint8_t at7 : {0x40, 0xC0})
                for (std::uint8_t cr : {0x0D, 0x8D}) {
                    Bytes data(std::vector<std::uint8_t>(length, 'x'));
                    data[at] = at7;
                    if (at + 1 < length)
                        data[at + 1] = cr;
                    cases.push_back(data);
                }
        }
    return cases;
}

// The reader's view of the subpacket end a sender puts after the data: ZDLE, the end kind and
// the check over data and kind, escaped as the data is.
Bytes Trailer(const Bytes& data, std::uint8_t end, bool crc32) {
    Bytes checked = data + Bytes{end};
    Bytes check;
    if (crc32) {
        const std::uint32_t crc = ~Crc32Run(checked.data(), checked.size(), 0xFFFFFFFFu);
        for (int i = 0; i < 4; ++i)
            check.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    } else {
        std::uint16_t crc = 0;
        for (std::uint8_t b : checked + Bytes{0, 0})
            crc = Crc16Step(b, crc);
        check = Bytes{static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
    }
    Bytes out = Bytes{ZDLE, end};
    for (std::uint8_t b : check) {
        if (b == ZDLE || (b & 0x7F) == XON || (b & 0x7F) == XOFF)
            out += Bytes{ZDLE, static_cast<std::uint8_t>(b ^ 0x40)};
        else
            out.push_back(b);
    }
    return out;
}

// What a sender that escapes more than it must puts out: every control character both
// halves, 0x7F and 0xFF as ZRUB0 and ZRUB1.
Bytes EscapeEverything(const Bytes& data) {
    Bytes out;
    for (std::uint8_t b : data) {
        if (b == 0x7F)
            out += Bytes{ZDLE, ZRUB0};
        else if (b == 0xFF)
            out += Bytes{ZDLE, ZRUB1};
        else if ((b & 0x60) == 0)
            out += Bytes{ZDLE, static_cast<std::uint8_t>(b ^ 0x40)};
        else
            out.push_back(b);
    }
    return out;
}

// Flow control that the line adds: XON and XOFF, either half, anywhere after the first byte.
Bytes WithFlowControl(const Bytes& wire, std::mt19937& random) {
    const Bytes flow = {XON, XOFF, 0x91, 0x93};
    Bytes out;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (i > 0 && random() % 23 == 0)
            out.push_back(flow[random() % flow.size()]);
        out.push_back(wire[i]);
    }
    return out;
}

thread_local std::vector<ErrorCode> Reported;

void RecordError(SerialPort& /*port*/, ErrorCode& code) {
    Reported.push_back(code);
}

// Run with the wide steps where the processor has them, and with the narrow code alone.
class ZmodemCodecRunsTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        runs::UseShuffles = GetParam();
        port = SerialPort::Open(0, 4096, 4096);
        ASSERT_NE(port, nullptr) << "LastError " << LastError;
        port->SetInProtocol(true);
        port->InstallErrorHandler(RecordError);
        codec = std::make_unique<ZmodemCodec>(*port);
        reference = std::make_unique<ZmodemCodec>(*port);
    }
    void TearDown() override {
        codec.reset();
        reference.reset();
        delete port;
        runs::UseShuffles = runs::ShufflesAvailable;
    }

    // Sets both codecs' last byte sent to `before`.
    void StartAfter(std::uint8_t before) {
        std::uint8_t out[2];
        for (ZmodemCodec* each : {codec.get(), reference.get()}) {
            each->SetEscapeAllControls(false);
            each->EscapeByte(before, out);
        }
    }

    // EncodeData with a data buffer of exactly the data's length and an encode buffer of twice
    // that, followed by guard bytes that must stay as they were.
    Bytes Encode(const Bytes& data) {
        const std::size_t size = std::max<std::size_t>(data.size(), 1);
        dataBuffer.assign(size, 0);
        encodeBuffer.assign(2 * size + Guard, GuardByte);
        codec->SetBuffers(dataBuffer.data(), static_cast<std::uint16_t>(size), encodeBuffer.data());
        codec->EncodeData(data.data(), static_cast<std::uint16_t>(data.size()));
        for (std::size_t i = 2 * size; i < encodeBuffer.size(); ++i)
            EXPECT_EQ(encodeBuffer[i], GuardByte) << "written past the encode buffer at " << i;
        return Bytes(encodeBuffer.data(), codec->EncodedLength());
    }

    Bytes EscapeByteByByte(const Bytes& data) {
        Bytes out;
        for (std::uint8_t b : data) {
            std::uint8_t pair[2];
            out += Bytes(pair, reference->EscapeByte(b, pair));
        }
        return out;
    }

    // The encoder's output and last byte against EscapeByte's, in either escaping mode.
    void ExpectEncodesAsByteByByte(const Bytes& data, std::uint8_t before, bool allControls) {
        StartAfter(before);
        codec->SetEscapeAllControls(allControls);
        reference->SetEscapeAllControls(allControls);
        ASSERT_EQ(Encode(data), EscapeByteByByte(data));
        ASSERT_EQ(codec->LastByteSent(), reference->LastByteSent());
    }

    // Puts `wire` on the line in pieces of `piece` bytes (all at once for 0) and reads until
    // the subpacket is whole or the line is empty.
    SubpacketResult Read(const Bytes& wire, std::size_t piece, std::uint16_t capacity, bool crc32) {
        if (port->CharWaiting())
            port->PurgeInput();
        codec = std::make_unique<ZmodemCodec>(*port);
        codec->ExpectCrc32(crc32);
        codec->BeginSubpacket();
        received.assign(std::max<std::size_t>(capacity, 1), 0);
        Reported.clear();
        const std::size_t step = piece == 0 ? wire.size() : piece;
        SubpacketResult result = SubpacketResult::NeedMore;
        for (std::size_t at = 0; at < wire.size(); at += step) {
            for (std::uint8_t b : wire.Slice(at, step))
                line.B().WriteByte(b);
            line.Pump();
            // A piece larger than the port's ring comes over in several reads.
            while (port->CharWaiting()) {
                result = codec->ReadSubpacket(received.data(), capacity);
                if (result != SubpacketResult::NeedMore && result != SubpacketResult::EndPending)
                    return result;
                line.Pump();
            }
        }
        return result;
    }

    // A subpacket too long counts one byte past the buffer.
    Bytes Received() const {
        return Bytes(received.data(),
                     std::min<std::size_t>(codec->ReceivedLength(), received.size()));
    }

    static constexpr std::size_t Guard = 32;
    static constexpr std::uint8_t GuardByte = 0xA5;
    MemoryLine line;
    ScopedInt14Driver driver{line.A()};
    SerialPort* port = nullptr;
    std::unique_ptr<ZmodemCodec> codec;
    std::unique_ptr<ZmodemCodec> reference;
    std::vector<std::uint8_t> dataBuffer;
    std::vector<std::uint8_t> encodeBuffer;
    std::vector<std::uint8_t> received;
};

TEST_P(ZmodemCodecRunsTest, EncodesEveryContentAndLengthAsEscapeByteDoes) {
    std::mt19937 random(1);
    for (const auto& content : Contents)
        for (std::size_t length : Lengths(random))
            for (std::uint8_t before : {0x00, 0x40, 0xC0})
                for (bool allControls : {false, true}) {
                    SCOPED_TRACE(testing::Message()
                                 << content.name << ", length " << length << ", after "
                                 << int(before) << (allControls ? ", all controls" : ""));
                    ExpectEncodesAsByteByByte(Make(content.content, length, random), before,
                                              allControls);
                }
}

TEST_P(ZmodemCodecRunsTest, EncodesSpecialBytesAtEveryStepEdgeAsEscapeByteDoes) {
    for (const Bytes& data : PlacedSpecials())
        for (std::uint8_t before : {0x00, 0x40, 0xC0})
            for (bool allControls : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << "data " << testing::PrintToString(data) << ", after " << int(before)
                             << (allControls ? ", all controls" : ""));
                ExpectEncodesAsByteByByte(data, before, allControls);
            }
}

// The byte before a CR may have gone out in the subpacket before: LastSent carries over.
TEST_P(ZmodemCodecRunsTest, TheAtSignRuleReachesAcrossEncodeCalls) {
    for (std::size_t length : {1u, 15u, 16u, 17u, 32u, 33u}) {
        for (std::uint8_t at7 : {0x40, 0xC0}) {
            SCOPED_TRACE(testing::Message() << "length " << length << ", " << int(at7));
            Bytes first(std::vector<std::uint8_t>(length, 'x'));
            first[length - 1] = at7;
            Bytes second(std::vector<std::uint8_t>(length, 'y'));
            second[0] = 0x8D;
            StartAfter(0);
            Bytes encoded = Encode(first);
            encoded += Encode(second);
            Bytes expected = EscapeByteByByte(first);
            expected += EscapeByteByByte(second);
            EXPECT_EQ(encoded, expected);
            EXPECT_EQ(encoded.Slice(length, 2), (Bytes{ZDLE, 0xCD}));
        }
    }
}

struct ReadCase {
    const char* name;
    bool flowControl;
    bool escapeEverything;
    bool damaged;
};

const ReadCase ReadCases[] = {
    {.name = "as encoded", .flowControl = false, .escapeEverything = false, .damaged = false},
    {.name = "with flow control", .flowControl = true, .escapeEverything = false, .damaged = false},
    {.name = "everything escaped",
     .flowControl = false,
     .escapeEverything = true,
     .damaged = false},
    {.name = "everything escaped, flow control",
     .flowControl = true,
     .escapeEverything = true,
     .damaged = false},
    {.name = "damaged", .flowControl = false, .escapeEverything = false, .damaged = true},
    {.name = "damaged, flow control",
     .flowControl = true,
     .escapeEverything = false,
     .damaged = true},
};

// Flips one bit of a plain data byte into another plain byte, so that the framing stays and
// only the check can tell; false where the data has no such byte.
bool Damage(Bytes& wire, std::size_t dataEnd) {
    for (std::size_t i = dataEnd / 2; i < dataEnd; ++i) {
        const auto flipped = static_cast<std::uint8_t>(wire[i] ^ 0x01);
        const bool plain = (wire[i] & 0x60) != 0 && (flipped & 0x60) != 0;
        if (plain && (i == 0 || wire[i - 1] != ZDLE)) {
            wire[i] = flipped;
            return true;
        }
    }
    return false;
}

// The reader gives back what the encoder was given, with the end kind, or the failed check,
// whatever the line adds that is not data and however it comes in pieces.
TEST_P(ZmodemCodecRunsTest, ReadsBackWhatTheEncoderSent) {
    std::mt19937 random(2);
    const struct {
        std::uint8_t end;
        SubpacketResult result;
    } ends[] = {{ZCRCE, SubpacketResult::EndE},
                {ZCRCG, SubpacketResult::EndG},
                {ZCRCQ, SubpacketResult::EndQ},
                {ZCRCW, SubpacketResult::EndW}};
    for (const auto& content : Contents)
        for (std::size_t length : Lengths(random))
            for (const ReadCase& row : ReadCases) {
                const Bytes data = Make(content.content, length, random);
                const auto end = ends[random() % 4];
                const bool crc32 = random() % 4 != 0;
                StartAfter(0);
                codec->SetEscapeAllControls(false);
                Bytes wire = row.escapeEverything ? EscapeEverything(data) : Encode(data);
                const std::size_t dataEnd = wire.size();
                wire += Trailer(data, end.end, crc32);
                const bool damaged = row.damaged && Damage(wire, dataEnd);
                if (row.flowControl)
                    wire = WithFlowControl(wire, random);
                for (std::size_t piece : {0u, 1u, 7u, 100u, 2000u}) {
                    if (piece == 1 && length > 1100)
                        continue;
                    SCOPED_TRACE(testing::Message()
                                 << content.name << ", length " << length << ", " << row.name
                                 << ", pieces of " << piece << ", crc32 " << crc32);
                    const auto capacity =
                        static_cast<std::uint16_t>(std::max<std::size_t>(length, 1));
                    const SubpacketResult result = Read(wire, piece, capacity, crc32);
                    if (damaged) {
                        ASSERT_EQ(result, SubpacketResult::CheckFailed);
                        EXPECT_EQ(LastError, BadCheck);
                        EXPECT_EQ(Reported, std::vector<ErrorCode>{Soft(BadCheck)});
                        continue;
                    }
                    ASSERT_EQ(result, end.result);
                    ASSERT_EQ(Received(), data);
                    EXPECT_EQ(Reported, std::vector<ErrorCode>{});
                }
            }
}

// Any input, damaged or not, reads the same at once as one byte at a time, where no wide step
// can see it: ZDLE pairs of every kind, CAN runs, end characters, flow control escaped or not.
TEST_P(ZmodemCodecRunsTest, AnyInputReadsTheSameWholeAsByteByByte) {
    std::mt19937 random(4);
    const Bytes pairs = {ZDLE, ZDLE, XON, 0x93, ZRUB0, ZRUB1, ZCRCE, ZCRCW, 0x6E, 0xE8, 0x98, 0x58};
    for (int round = 0; round < 400; ++round) {
        const std::size_t length = 16 + random() % 200;
        Bytes wire;
        while (wire.size() < length) {
            const unsigned pick = random() % 16;
            if (pick == 0)
                wire += Bytes{ZDLE, pairs[random() % pairs.size()]};
            else if (pick == 1)
                wire.push_back(Specials[random() % Specials.size()]);
            else
                wire.push_back(static_cast<std::uint8_t>(random()));
        }
        const bool crc32 = random() % 2 == 0;
        const auto capacity = static_cast<std::uint16_t>(8 + random() % 300);
        SCOPED_TRACE(testing::Message() << "wire " << testing::PrintToString(wire) << ", capacity "
                                        << capacity << ", crc32 " << crc32);
        const SubpacketResult oneByOne = Read(wire, 1, capacity, crc32);
        const Bytes dataOneByOne = Received();
        const ErrorCode errorOneByOne = LastError;
        const std::vector<ErrorCode> reportedOneByOne = Reported;
        ASSERT_EQ(Read(wire, 0, capacity, crc32), oneByOne);
        EXPECT_EQ(Received(), dataOneByOne);
        EXPECT_EQ(LastError, errorOneByOne);
        EXPECT_EQ(Reported, reportedOneByOne);
    }
}

// The check bytes however a peer writes them: each one escaped although it need not be, or an
// end character after ZDLE where the check has that byte, which the reader takes as the
// byte itself. Whole or byte by byte, the verdict is the same.
TEST_P(ZmodemCodecRunsTest, CheckBytesReadTheSameWholeAsByteByByte) {
    std::mt19937 random(5);
    for (bool crc32 : {false, true}) {
        for (bool endCharacters : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "crc32 " << crc32 << ", end characters " << endCharacters);
            // Data whose first check byte is an end character, so both forms apply.
            Bytes data;
            Bytes trailer;
            do {
                data = Make(Content::Random, 40, random);
                trailer = Trailer(data, ZCRCE, crc32);
            } while (trailer[2] == ZDLE || !(trailer[2] >= ZCRCE && trailer[2] <= ZCRCW));
            Bytes check = Bytes{ZDLE, ZCRCE};
            for (std::size_t i = 2; i < trailer.size(); ++i) {
                if (trailer[i] == ZDLE) {
                    check += trailer.Slice(i, 2);
                    ++i;
                } else if (endCharacters && i == 2) {
                    check += Bytes{ZDLE, trailer[i]};
                } else if (const auto second = static_cast<std::uint8_t>(trailer[i] ^ 0x40);
                           second != ZDLE && (second & 0x7F) != XON && (second & 0x7F) != XOFF &&
                           !(second >= ZCRCE && second <= ZRUB1)) {
                    check += Bytes{ZDLE, second};
                } else {
                    check.push_back(trailer[i]);
                }
            }
            StartAfter(0);
            const Bytes wire = Encode(data) + check;
            const SubpacketResult oneByOne = Read(wire, 1, 64, crc32);
            EXPECT_EQ(oneByOne, SubpacketResult::EndE);
            EXPECT_EQ(Read(wire, 0, 64, crc32), oneByOne);
            EXPECT_EQ(Received(), data);
        }
    }
}

// One byte over the capacity is refused wherever it falls in the sixteen-byte steps.
TEST_P(ZmodemCodecRunsTest, ASubpacketOneByteOverTheCapacityIsTooLong) {
    std::mt19937 random(3);
    for (const auto& content : Contents)
        for (std::size_t length : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 1024u, 1025u, 8192u}) {
            for (std::size_t piece : {0u, 7u}) {
                SCOPED_TRACE(testing::Message()
                             << content.name << ", length " << length << ", pieces of " << piece);
                const Bytes data = Make(content.content, length, random);
                StartAfter(0);
                const Bytes wire = Encode(data) + Trailer(data, ZCRCG, true);
                const SubpacketResult result =
                    Read(wire, piece, static_cast<std::uint16_t>(length - 1), true);
                ASSERT_EQ(result, SubpacketResult::TooLong);
                EXPECT_EQ(LastError, LongPacket);
                EXPECT_EQ(Reported, std::vector<ErrorCode>{Soft(LongPacket)});
                EXPECT_EQ(Received().Slice(0, length - 1), data.Slice(0, length - 1));
            }
        }
}

std::vector<bool> Steps() {
    std::vector<bool> steps = {false};
    if (runs::ShufflesAvailable)
        steps.push_back(true);
    return steps;
}

INSTANTIATE_TEST_SUITE_P(Steps, ZmodemCodecRunsTest, ::testing::ValuesIn(Steps()),
                         [](const ::testing::TestParamInfo<bool>& step) {
                             return std::string(step.param ? "Wide" : "Narrow");
                         });

} // namespace
} // namespace tvx::test
