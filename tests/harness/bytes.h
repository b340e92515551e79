// Byte strings for line tests: written as text, hex or single bytes, joined with +, dumped in hex.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvx::test {

template <typename T>
concept OneByte = std::same_as<T, std::uint8_t> || std::same_as<T, char>;

// A byte string. Reads the way a protocol exchange is written:
//   Bytes("rz\r")  Bytes{SOH, 1, 0xFE}  Bytes(ACK)  Hex("2A 2A 18 42")  Repeat(0x1A, 128)
// and joins with +:  Bytes{SOH, 1, 0xFE} + Data + Bytes{0x12, 0x34}.
// Note: "rz\r" + ACK is pointer arithmetic; write Bytes("rz\r") + ACK.
class Bytes {
  public:
    Bytes() = default;
    Bytes(std::initializer_list<std::uint8_t> values) : bytes_(values) {}
    // A string literal as written, embedded NULs included, without the closing NUL.
    template <std::size_t N>
    Bytes(const char (&text)[N]) : bytes_(text, text + (N > 0 ? N - 1 : 0)) {}
    // One byte: Bytes(ACK), Bytes('C'). Other integer types must say Bytes{n}.
    template <OneByte T> Bytes(T byte) : bytes_{static_cast<std::uint8_t>(byte)} {}
    explicit Bytes(std::string_view text) : bytes_(text.begin(), text.end()) {}
    explicit Bytes(std::vector<std::uint8_t> values) : bytes_(std::move(values)) {}
    Bytes(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}

    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::uint8_t* data() { return bytes_.data(); }
    std::uint8_t operator[](std::size_t index) const { return bytes_[index]; }
    std::uint8_t& operator[](std::size_t index) { return bytes_[index]; }
    auto begin() const { return bytes_.begin(); }
    auto end() const { return bytes_.end(); }
    auto begin() { return bytes_.begin(); }
    auto end() { return bytes_.end(); }
    void push_back(std::uint8_t byte) { bytes_.push_back(byte); }
    std::uint8_t back() const { return bytes_.back(); }
    void clear() { bytes_.clear(); }

    const std::vector<std::uint8_t>& Vector() const { return bytes_; }
    // `count` bytes from `from` (fewer at the end).
    Bytes Slice(std::size_t from, std::size_t count = SIZE_MAX) const;
    bool EndsWith(const Bytes& tail) const;
    // The bytes as a std::string, for comparing with text.
    std::string Text() const { return std::string(bytes_.begin(), bytes_.end()); }

    Bytes& operator+=(const Bytes& more);
    friend Bytes operator+(Bytes left, const Bytes& right) { return left += right; }
    friend bool operator==(const Bytes&, const Bytes&) = default;

  private:
    std::vector<std::uint8_t> bytes_;
};

// Pairs of hex digits; blanks, commas and a 0x prefix are allowed: "2A 2A 18 42", "0x06".
// A malformed string is a programmer error and aborts.
Bytes Hex(std::string_view digits);
Bytes Repeat(std::uint8_t value, std::size_t count);

// One line: "43 0D 0A  |C..|"; at most `limit` bytes, then "... (n bytes)".
std::string HexLine(const Bytes& bytes, std::size_t limit = 64);
// Rows of 16 with offsets and a text column.
std::string HexDump(const Bytes& bytes);
// Expected and got, row by row around the first difference, differing bytes marked ^^.
std::string DescribeMismatch(const Bytes& expected, const Bytes& got);

// gtest prints Bytes in hex.
void PrintTo(const Bytes& bytes, std::ostream* out);
std::ostream& operator<<(std::ostream& out, const Bytes& bytes);

// The control characters of the protocols, by their ASCII names.
namespace ascii {
inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t STX = 0x02;
inline constexpr std::uint8_t EOT = 0x04;
inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t BS = 0x08;
inline constexpr std::uint8_t LF = 0x0A;
inline constexpr std::uint8_t CR = 0x0D;
inline constexpr std::uint8_t XON = 0x11;
inline constexpr std::uint8_t XOFF = 0x13;
inline constexpr std::uint8_t NAK = 0x15;
inline constexpr std::uint8_t CAN = 0x18;
inline constexpr std::uint8_t SUB = 0x1A;
} // namespace ascii

} // namespace tvx::test
