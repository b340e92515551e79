// Zmodem frames as a peer writes them, built here from the published format for scripted peers.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "harness/bytes.h"

namespace tvx::test {

// A byte as the encoder sends it: ZDLE and the flow-control bytes escaped.
Bytes Escaped(std::uint8_t b);
// A position as header bytes, byte 0 least significant.
std::array<std::uint8_t, 4> Position(std::uint32_t p);

// Hex headers, always CRC-16, with CR, LF | 0x80 and XON (none after ZACK and ZFIN).
Bytes HexHeader(std::uint8_t type, std::array<std::uint8_t, 4> header);
Bytes HexHeader(std::uint8_t type, std::uint32_t position = 0);
// Binary headers: CRC-32 ("C") or CRC-16 ("A").
Bytes BinaryHeader(std::uint8_t type, std::array<std::uint8_t, 4> header, bool crc32 = true);
Bytes BinaryHeaderAt(std::uint8_t type, std::uint32_t position, bool crc32 = true);
// A data subpacket with its end and check, and XON after CrcW; `damaged` spoils the check.
Bytes Subpacket(const Bytes& data, std::uint8_t end, bool crc32 = true, bool damaged = false);

// The file information of a batch sender: name, size and, when given, date.
Bytes FileInfo(const std::string& name, std::size_t size, const std::string& octalDate = {});

// File contents of which half the bytes are those a sender must escape, the rest random, the
// same for the same seed: read with bit 7 stripped, as a header hunt reads, such data holds a
// false header start every few kilobytes.
std::string EscapeHeavy(std::size_t size, unsigned seed);

} // namespace tvx::test
