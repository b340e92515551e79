// Block checks: the arithmetic checksum and the CRC-16 and CRC-32 update steps.
#pragma once

#include <array>
#include <cstdint>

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

} // namespace tvx
