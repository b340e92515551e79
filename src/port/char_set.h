// A set of the 256 byte values: the terminator sets of the port's reading operations.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

namespace tvx {

// Bit n of byte n div 8 stands for character n. Passed by value; the empty
// set means that no character terminates.
struct CharSet {
    std::array<std::uint8_t, 32> Bits{};

    constexpr CharSet() = default;
    constexpr CharSet(std::initializer_list<std::uint8_t> characters) {
        for (std::uint8_t c : characters)
            Add(c);
    }

    constexpr void Add(std::uint8_t c) { Bits[c >> 3] |= static_cast<std::uint8_t>(1u << (c & 7)); }
    constexpr bool Contains(std::uint8_t c) const { return (Bits[c >> 3] >> (c & 7) & 1) != 0; }
    constexpr bool Empty() const {
        for (std::uint8_t byte : Bits)
            if (byte != 0)
                return false;
        return true;
    }

    friend constexpr bool operator==(const CharSet&, const CharSet&) = default;
};

} // namespace tvx
