// The byte work of Zmodem data, for the codec alone: finding the bytes that escaping and
// unescaping must look at, and doing both sixteen bytes at a time where the processor can.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "zmodem/zmodem_codec.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

namespace tvx::runs {

// The bytes the encoder looks at twice: those it always escapes, and CR, escaped after '@'.
// Nine values in 256, so on any data the test of the common byte is one the processor
// predicts, where a test of the bits left it guessing on three bytes in four.
inline constexpr std::array<bool, 256> NeedsLook = [] {
    std::array<bool, 256> table{};
    for (std::uint8_t b : {0x10, 0x11, 0x13, 0x18, 0x90, 0x91, 0x93, 0x0D, 0x8D})
        table[b] = true;
    return table;
}();

// Where a run of plain received data stops: at a ZDLE, and at flow control, which is dropped.
inline constexpr std::array<bool, 256> EndsPlainRun = [] {
    std::array<bool, 256> table{};
    for (std::uint8_t b : {ZDLE, XON, XOFF, static_cast<std::uint8_t>(XON | 0x80),
                           static_cast<std::uint8_t>(XOFF | 0x80)})
        table[b] = true;
    return table;
}();

inline bool IsEndCharacter(std::uint8_t b) {
    return b == ZCRCE || b == ZCRCG || b == ZCRCQ || b == ZCRCW;
}

// The data byte a ZDLE pair stands for, given its second byte (not an end character).
inline std::uint8_t Unescape(std::uint8_t second) {
    return second == ZRUB0   ? 0x7F
           : second == ZRUB1 ? 0xFF
                             : static_cast<std::uint8_t>(second ^ 0x40);
}

#if defined(__SSE2__)
// Bit i set where byte i of `v` equals one of `Values`, with bit 7 of the byte ignored.
template <std::uint8_t... Values> unsigned MatchesLow7(__m128i v) {
    const __m128i low = _mm_and_si128(v, _mm_set1_epi8(0x7F));
    __m128i hit = _mm_setzero_si128();
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(low, _mm_set1_epi8(static_cast<char>(Values))))), ...);
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

inline unsigned Matches(__m128i v, std::uint8_t value) {
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(value)))));
}
#endif

// The two sets a scan stops at, as a table for one byte and, where the processor has the
// instructions, as a mask of sixteen bytes matched at once.
struct EncoderLooks {
    static bool At(std::uint8_t b) { return NeedsLook[b]; }
#if defined(__SSE2__)
    // ZDLE only without bit 7: 0x98 is never escaped.
    static unsigned In(__m128i v) {
        return MatchesLow7<0x10, 0x11, 0x13, 0x0D>(v) | Matches(v, ZDLE);
    }
#endif
};

struct PlainRunEnds {
    static bool At(std::uint8_t b) { return EndsPlainRun[b]; }
#if defined(__SSE2__)
    // ZDLE counts only without bit 7; flow control either way.
    static unsigned In(__m128i v) {
        return Matches(v, ZDLE) | MatchesLow7<XON, XOFF>(v);
    }
#endif
};

// Copies to `out` the bytes of `in` before the first one `Stops` marks, at most `count`;
// gives how many. Sixteen go at a time, each store whole: bytes past the stop are written
// over by what follows, and no store reaches past `count`.
template <typename Stops>
std::size_t CopyPlain(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    std::size_t n = 0;
#if defined(__SSE2__)
    for (; count - n >= 16; n += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + n));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), v);
        if (const unsigned stops = Stops::In(v); stops != 0)
            return n + static_cast<std::size_t>(std::countr_zero(stops));
    }
#endif
    for (; n < count && !Stops::At(in[n]); ++n)
        out[n] = in[n];
    return n;
}

// The bytes read and written by one of the wide loops below.
struct Moved {
    std::size_t taken = 0;
    std::size_t stored = 0;
};

#if defined(__SSE2__)
// Shuffles of eight bytes, one for each set of them marked by a mask: the escaper spreads the
// eight over up to sixteen, lane 8 (a ZDLE) before each marked one; the unescaper gathers the
// unmarked ones at the front. Lanes past the end are zero.
struct alignas(16) Shuffle {
    std::array<std::uint8_t, 16> lanes;
    std::uint8_t length;
};

inline constexpr std::array<Shuffle, 256> Spreads = [] {
    std::array<Shuffle, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        Shuffle& spread = table[mask];
        spread.lanes.fill(0x80);
        unsigned n = 0;
        for (unsigned i = 0; i < 8; ++i) {
            if ((mask >> i & 1) != 0)
                spread.lanes[n++] = 8;
            spread.lanes[n++] = static_cast<std::uint8_t>(i);
        }
        spread.length = static_cast<std::uint8_t>(n);
    }
    return table;
}();

inline constexpr std::array<Shuffle, 256> Gathers = [] {
    std::array<Shuffle, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        Shuffle& gather = table[mask];
        gather.lanes.fill(0x80);
        unsigned n = 0;
        for (unsigned i = 0; i < 8; ++i)
            if ((mask >> i & 1) == 0)
                gather.lanes[n++] = static_cast<std::uint8_t>(i);
        gather.length = static_cast<std::uint8_t>(n);
    }
    return table;
}();

__attribute__((target("ssse3"))) inline __m128i ShuffleBy(__m128i v, const Shuffle& shuffle) {
    return _mm_shuffle_epi8(v,
                            _mm_load_si128(reinterpret_cast<const __m128i*>(shuffle.lanes.data())));
}

// Escapes sixteen bytes at a time, without a branch on the data, while sixteen are left
// (EscapeAllControls off), writing no further than twice `count` from `out`. `lastSent` is
// the byte on the line before `in`. A CR is escaped after '@' with or without bit 7, neither
// of which is ever escaped, and no escaped byte is '@' on either side of its ZDLE: so the
// byte before in `in` decides as the byte before on the line would.
__attribute__((target("ssse3"))) inline Moved EscapeBySixteen(const std::uint8_t* in,
                                                              std::size_t count, std::uint8_t* out,
                                                              std::uint8_t lastSent) {
    const __m128i low7 = _mm_set1_epi8(0x7F);
    const __m128i flip = _mm_set1_epi8(0x40);
    // The upper half of each eight-byte group spread: the ZDLE the spread puts in.
    const __m128i zdleLanes = _mm_set1_epi8(static_cast<char>(ZDLE));
    __m128i carried = _mm_cvtsi32_si128(lastSent);
    Moved moved;
    for (; count - moved.taken >= 16; moved.taken += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + moved.taken));
        const __m128i low = _mm_and_si128(v, low7);
        auto is = [&](char value) { return _mm_cmpeq_epi8(low, _mm_set1_epi8(value)); };
        // ZDLE only without bit 7, as EscapeByte has it.
        const __m128i isZdle = _mm_cmpeq_epi8(v, zdleLanes);
        const __m128i always =
            _mm_or_si128(_mm_or_si128(is(0x10), is(0x11)), _mm_or_si128(is(0x13), isZdle));
        const __m128i before = _mm_or_si128(_mm_slli_si128(v, 1), carried);
        const __m128i afterAt = _mm_cmpeq_epi8(_mm_and_si128(before, low7), flip);
        const __m128i escape = _mm_or_si128(always, _mm_and_si128(is(0x0D), afterAt));
        const __m128i coded = _mm_xor_si128(v, _mm_and_si128(escape, flip));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(escape));
        const Shuffle& low8 = Spreads[mask & 0xFF];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + moved.stored),
                         ShuffleBy(_mm_unpacklo_epi64(coded, zdleLanes), low8));
        moved.stored += low8.length;
        const Shuffle& high8 = Spreads[mask >> 8];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + moved.stored),
                         ShuffleBy(_mm_unpackhi_epi64(coded, zdleLanes), high8));
        moved.stored += high8.length;
        carried = _mm_srli_si128(v, 15);
    }
    return moved;
}

// Unescapes sixteen bytes at a time while sixteen are left and `room` holds sixteen more,
// and the sixteen hold nothing but plain bytes, flow control (dropped) and ZDLE pairs whose
// second byte is XORed with 0x40. It stops before anything else: a ZDLE as the last of the
// sixteen, ZDLE ZDLE, an escaped flow control byte, and 0x68 to 0x6F after a ZDLE (the end
// characters, ZRUB0 and ZRUB1, and two that are merely rare).
__attribute__((target("ssse3"))) inline Moved
UnescapeBySixteen(const std::uint8_t* in, std::size_t count, std::uint8_t* out, std::size_t room) {
    Moved moved;
    for (; count - moved.taken >= 16 && room - moved.stored >= 16; moved.taken += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + moved.taken));
        const __m128i zdles = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(ZDLE)));
        const auto zdle = static_cast<unsigned>(_mm_movemask_epi8(zdles));
        const unsigned flow = MatchesLow7<XON, XOFF>(v);
        const unsigned rare =
            Matches(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xF8))), 0x68);
        if (((zdle << 1) & (zdle | flow | rare | 0x10000)) != 0)
            break;
        const __m128i decoded =
            _mm_xor_si128(v, _mm_and_si128(_mm_slli_si128(zdles, 1), _mm_set1_epi8(0x40)));
        const unsigned drop = zdle | flow;
        const Shuffle& low8 = Gathers[drop & 0xFF];
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + moved.stored), ShuffleBy(decoded, low8));
        moved.stored += low8.length;
        const Shuffle& high8 = Gathers[drop >> 8];
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + moved.stored),
                         ShuffleBy(_mm_srli_si128(decoded, 8), high8));
        moved.stored += high8.length;
    }
    return moved;
}
#endif

// The wide steps shuffle bytes with SSSE3, which not every x86-64 processor has.
#if defined(__SSE2__)
inline const bool ShufflesAvailable = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}();
#else
inline const bool ShufflesAvailable = false;
#endif
// Whether the codec takes the wide steps; the tests turn it off to run the narrow code.
inline bool UseShuffles = ShufflesAvailable;

// What unescaping a block of received bytes did. `tooLong`: one byte more than the room
// was there, and was taken.
struct Unescaped {
    std::size_t taken = 0;
    std::size_t stored = 0;
    bool tooLong = false;
};

// One plain run and what ends it: flow control, dropped; a ZDLE pair that stands for a data
// byte; or the end of what can be taken here. False at that end.
inline bool UnescapeRun(const std::uint8_t* in, std::size_t count, std::uint8_t* out,
                        std::size_t room, Unescaped& done) {
    const std::size_t plain = CopyPlain<PlainRunEnds>(
        in + done.taken, out + done.stored, std::min(count - done.taken, room - done.stored));
    done.taken += plain;
    done.stored += plain;
    if (done.taken == count)
        return false;
    const std::uint8_t stop = in[done.taken];
    if (done.stored == room && !EndsPlainRun[stop]) {
        ++done.taken;
        done.tooLong = true;
        return false;
    }
    if (stop != ZDLE) {
        ++done.taken; // flow control, never data
        return true;
    }
    if (done.taken + 1 == count)
        return false;
    const std::uint8_t next = in[done.taken + 1];
    if (EndsPlainRun[next] || IsEndCharacter(next))
        return false;
    done.taken += 2;
    if (done.stored == room) {
        done.tooLong = true;
        return false;
    }
    out[done.stored++] = Unescape(next);
    return true;
}

// The data bytes of `in`, unescaped into `out`, which has `room`: plain bytes, and ZDLE pairs
// that stand for data bytes, as ReadEscaped would give them one by one; flow control is
// dropped. It stops before a ZDLE that ends the subpacket, may start a cancel, or waits for
// its second byte. One more than fits is taken, so that an overlong subpacket is seen.
inline Unescaped UnescapeData(const std::uint8_t* in, std::size_t count, std::uint8_t* out,
                              std::size_t room) {
    Unescaped done;
    do {
#if defined(__SSE2__)
        if (UseShuffles) {
            const Moved moved = UnescapeBySixteen(in + done.taken, count - done.taken,
                                                  out + done.stored, room - done.stored);
            done.taken += moved.taken;
            done.stored += moved.stored;
        }
#endif
    } while (done.taken < count && UnescapeRun(in, count, out, room, done));
    return done;
}

// A subpacket end that waits whole: ZDLE, the end character and the check bytes, each plain
// or a ZDLE pair that stands for a byte, with nothing between them.
struct WholeEnd {
    std::size_t taken = 0;
    std::uint8_t character = 0;
    std::array<std::uint8_t, 4> check{};
};

// The end at the start of `in`, with `checkLength` check bytes; taken 0 where anything else
// comes first (flow control, a CAN run, another end character) or the end is not all there,
// which the byte-wise reader then takes.
inline WholeEnd FindWholeEnd(const std::uint8_t* in, std::size_t count, std::size_t checkLength) {
    WholeEnd end;
    if (count < 2 + checkLength || in[0] != ZDLE || !IsEndCharacter(in[1]))
        return end;
    end.character = in[1];
    std::size_t at = 2;
    for (std::size_t i = 0; i < checkLength; ++i) {
        if (at == count || (in[at] != ZDLE && EndsPlainRun[in[at]]))
            return end;
        if (in[at] != ZDLE) {
            end.check[i] = in[at++];
            continue;
        }
        if (at + 1 == count || EndsPlainRun[in[at + 1]] || IsEndCharacter(in[at + 1]))
            return end;
        end.check[i] = Unescape(in[at + 1]);
        at += 2;
    }
    end.taken = at;
    return end;
}

} // namespace tvx::runs
