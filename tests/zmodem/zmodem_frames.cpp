// Zmodem frames as a peer writes them.
#include "zmodem/zmodem_frames.h"

#include <iterator>
#include <random>

#include "support/block_checks.h"
#include "zmodem/zmodem_codec.h"

namespace tvx::test {

namespace {

// Builds the headers, data subpackets and file information that a Zmodem peer sends, for use in
// tests. Binary headers and subpackets run through CheckedBytes, which escapes each byte for
// output but feeds its unescaped value to the check. Hex headers write digits directly and keep
// their own CRC-16. No state survives a call, and random contents come from a seed the caller
// gives.
std::uint8_t HexDigit(std::uint8_t v) {
    return static_cast<std::uint8_t>("0123456789abcdef"[v & 15]);
}

// Escapes bytes and runs them through the check of the kind chosen. A CR after "@" is
// escaped too, so the escaper remembers the last byte it put out.
struct CheckedBytes {
    bool Crc32;
    // Serves both kinds: CRC-32 starts at all ones, CRC-16 at zero in the low 16 bits.
    std::uint32_t Crc;
    Bytes Out;
    std::uint8_t Last = 0;

    explicit CheckedBytes(bool crc32) : Crc32(crc32), Crc(crc32 ? 0xFFFFFFFFu : 0) {}
    void Put(std::uint8_t b) {
        Bytes escaped = Escaped(b);
        // Escaped sees one byte at a time, so this case is settled here. Bit 7 is ignored on both
        // bytes: after 0x40, 0x8D goes out as ZDLE 0xCD.
        if (escaped.size() == 1 && (b & 0x7F) == 0x0D && (Last & 0x7F) == 0x40)
            escaped = Bytes{ZDLE, static_cast<std::uint8_t>(b ^ 0x40)};
        Last = escaped[escaped.size() - 1];
        Out += escaped;
    }
    void Add(std::uint8_t b) {
        Put(b);
        Check(b);
    }
    void Check(std::uint8_t b) {
        Crc = Crc32 ? Crc32Step(b, Crc) : Crc16Step(b, static_cast<std::uint16_t>(Crc));
    }
    // Call once, after the last checked byte. CRC-16 is flushed with two zero bytes and sent high
    // byte first; CRC-32 is inverted and sent low byte first. Put escapes the tail without
    // changing Crc.
    void PutTail() {
        if (!Crc32) {
            const auto crc = Crc16Step(0, Crc16Step(0, static_cast<std::uint16_t>(Crc)));
            Put(static_cast<std::uint8_t>(crc >> 8));
            Put(static_cast<std::uint8_t>(crc));
            return;
        }
        const std::uint32_t crc = ~Crc;
        for (int i = 0; i < 4; ++i)
            Put(static_cast<std::uint8_t>(crc >> (8 * i)));
    }
};

} // namespace

Bytes Escaped(std::uint8_t b) {
    switch (b) {
    case 0x10:
    case 0x11:
    case 0x13:
    case 0x18:
    case 0x90:
    case 0x91:
    case 0x93:
        return Bytes{ZDLE, static_cast<std::uint8_t>(b ^ 0x40)};
    }
    return Bytes{b};
}

std::array<std::uint8_t, 4> Position(std::uint32_t p) {
    return {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8),
            static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 24)};
}

Bytes HexHeader(std::uint8_t type, std::array<std::uint8_t, 4> header) {
    Bytes out{ZPAD, ZPAD, ZDLE, ZHEX};
    std::uint16_t crc = Crc16Step(type, 0);
    auto put = [&](std::uint8_t b) {
        out.push_back(HexDigit(b >> 4));
        out.push_back(HexDigit(b));
    };
    put(type);
    for (std::uint8_t b : header) {
        put(b);
        crc = Crc16Step(b, crc);
    }
    // The CRC covers the raw values, not their hex digits.
    crc = Crc16Step(0, Crc16Step(0, crc));
    put(static_cast<std::uint8_t>(crc >> 8));
    put(static_cast<std::uint8_t>(crc));
    out += Bytes{0x0D, 0x8A};
    if (type != ZACK && type != ZFIN)
        out.push_back(XON);
    return out;
}

Bytes HexHeader(std::uint8_t type, std::uint32_t position) {
    return HexHeader(type, Position(position));
}

Bytes BinaryHeader(std::uint8_t type, std::array<std::uint8_t, 4> header, bool crc32) {
    CheckedBytes body(crc32);
    body.Add(type);
    for (std::uint8_t b : header)
        body.Add(b);
    body.PutTail();
    return Bytes{ZPAD, ZDLE, crc32 ? ZBIN32 : ZBIN} + body.Out;
}

Bytes BinaryHeaderAt(std::uint8_t type, std::uint32_t position, bool crc32) {
    return BinaryHeader(type, Position(position), crc32);
}

Bytes Subpacket(const Bytes& data, std::uint8_t end, bool crc32, bool damaged) {
    CheckedBytes body(crc32);
    for (std::uint8_t b : data)
        body.Add(b);
    // The end byte counts towards the check but must follow ZDLE unescaped, so it bypasses Put and
    // Last is set by hand.
    body.Check(end);
    if (damaged)
        body.Crc ^= 0x5A;
    body.Out += Bytes{ZDLE, end};
    body.Last = end;
    body.PutTail();
    if (end == ZCRCW)
        body.Out.push_back(XON);
    return body.Out;
}

// Name "a", size 1234 and date "17" give a, NUL, "1234 17", NUL.
Bytes FileInfo(const std::string& name, std::size_t size, const std::string& octalDate) {
    std::string text = std::to_string(size);
    if (!octalDate.empty())
        text += " " + octalDate;
    return Bytes(name) + Bytes{0} + Bytes(text) + Bytes{0};
}

std::string EscapeHeavy(std::size_t size, unsigned seed) {
    static constexpr std::uint8_t MustEscape[] = {0x10, 0x11, 0x13, 0x18, 0x90,
                                                  0x91, 0x93, 0x0D, 0x8D};
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data) {
        const std::uint32_t r = random();
        // Bit 0 picks the half. The random half takes bits 8 to 15, which may also happen to need
        // escaping.
        c = static_cast<char>((r & 1) != 0 ? MustEscape[(r >> 1) % std::size(MustEscape)] : r >> 8);
    }
    return data;
}

} // namespace tvx::test
