// Block checks: the arithmetic checksum and the CRC-16 and CRC-32 update steps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tvx {

namespace detail {

constexpr std::array<std::uint16_t, 256> MakeCrc16Table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> MakeCrc32Table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        table[i] = crc;
    }
    return table;
}

// Slice k: the effect on the CRC of a byte followed by k zero bytes, so that eight
// bytes are taken with eight lookups and no dependency from one byte to the next.
constexpr std::array<std::array<std::uint32_t, 256>, 8> MakeCrc32Slices() {
    std::array<std::array<std::uint32_t, 256>, 8> slices{};
    slices[0] = MakeCrc32Table();
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t i = 0; i < 256; ++i)
            slices[k][i] = (slices[k - 1][i] >> 8) ^ slices[0][slices[k - 1][i] & 0xFF];
    return slices;
}

} // namespace detail

// CRC-16/XMODEM table: polynomial 0x1021, most significant bit first.
inline constexpr std::array<std::uint16_t, 256> Crc16Table = detail::MakeCrc16Table();
// Reflected CRC-32 table: reversed polynomial 0xEDB88320.
inline constexpr std::array<std::uint32_t, 256> Crc32Table = detail::MakeCrc32Table();

static_assert(Crc16Table[1] == 0x1021 && Crc16Table[255] == 0x1EF0);
static_assert(Crc32Table[1] == 0x77073096u && Crc32Table[255] == 0x2D02EF8Du);

constexpr std::uint16_t ChecksumStep(std::uint8_t b, std::uint16_t sum) {
    return static_cast<std::uint16_t>(b + sum);
}

// The new byte enters at the low end; the byte leaving the high end picks the
// table entry. Fed the data and then two zero bytes from 0, it yields the
// CRC-16/XMODEM of the data.
constexpr std::uint16_t Crc16Step(std::uint8_t b, std::uint16_t crc) {
    return static_cast<std::uint16_t>((crc << 8) ^ Crc16Table[crc >> 8] ^ b);
}

constexpr std::uint32_t Crc32Step(std::uint8_t b, std::uint32_t crc) {
    return Crc32Table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

inline constexpr auto Crc32Slices = detail::MakeCrc32Slices();

// Crc32Step over a whole run, eight bytes at a time: the code for compile-time uses, and the
// one the run-time code falls back on where no faster library was found.
constexpr std::uint32_t Crc32RunSliced(const std::uint8_t* data, std::size_t length,
                                       std::uint32_t crc) {
    const auto& t = Crc32Slices;
    for (; length >= 8; data += 8, length -= 8) {
        const std::uint32_t low =
            crc ^ (std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                   std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24);
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^
              t[4][low >> 24] ^ t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    }
    for (; length > 0; ++data, --length)
        crc = Crc32Step(*data, crc);
    return crc;
}

namespace detail {

// Crc32RunSliced's result by the fastest code chosen when the program was configured.
std::uint32_t Crc32RunChosen(const std::uint8_t* data, std::size_t length, std::uint32_t crc);

} // namespace detail

// Crc32Step over a whole run.
constexpr std::uint32_t Crc32Run(const std::uint8_t* data, std::size_t length, std::uint32_t crc) {
    if (std::is_constant_evaluated())
        return Crc32RunSliced(data, length, crc);
    return detail::Crc32RunChosen(data, length, crc);
}

} // namespace tvx
