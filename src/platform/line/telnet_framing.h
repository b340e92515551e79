// The telnet framing of a BBS line: data escaped and unescaped, commands hidden, options answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tvx {

namespace Telnet {
inline constexpr std::uint8_t Iac = 255;
inline constexpr std::uint8_t Dont = 254;
inline constexpr std::uint8_t Do = 253;
inline constexpr std::uint8_t Wont = 252;
inline constexpr std::uint8_t Will = 251;
inline constexpr std::uint8_t Sb = 250;
inline constexpr std::uint8_t Break = 243;
inline constexpr std::uint8_t Nop = 241;
inline constexpr std::uint8_t Se = 240;

inline constexpr std::uint8_t OptionBinary = 0;
inline constexpr std::uint8_t OptionEcho = 1;
inline constexpr std::uint8_t OptionSuppressGoAhead = 3;
} // namespace Telnet

// A pure codec: bytes in, bytes out, no I/O. The line is always binary: no
// byte is ever added or removed around a CR (no "CR NUL" or "CR LF"
// translation), in either direction and whatever the peer negotiated, since
// the line carries protocol frames whose block checks cover every byte. The
// options answered are BINARY and SUPPRESS-GO-AHEAD, which keep a binary
// session binary; every other option is refused.
class TelnetFraming {
  public:
    // The most an option answer takes, and the most Offer writes.
    static constexpr std::size_t LongestAnswer = 3;
    static constexpr std::size_t OfferLength = 12;

    struct Encoded {
        std::size_t Consumed = 0; // data bytes taken
        std::size_t Produced = 0; // wire bytes written
    };
    // Encodes data for the wire: a data byte 0xFF becomes IAC IAC. Stops
    // before the first byte whose encoding does not fit in `wire`, so an
    // escape is never split. Stateless.
    static Encoded Encode(std::span<const std::uint8_t> data, std::span<std::uint8_t> wire);

    struct Decoded {
        std::size_t Consumed = 0; // wire bytes taken
        std::size_t Data = 0;     // data bytes written
        std::size_t Answers = 0;  // answer bytes written
    };
    // Decodes wire bytes: data bytes go to `data`, the answers to option
    // requests to `answers`. Takes wire bytes until `data` is full or an
    // option request finds less than LongestAnswer bytes of room in
    // `answers`; the rest waits for the caller's next call. A command or
    // subnegotiation split anywhere across calls decodes as if it came
    // whole. Data never needs more room than the wire bytes taken.
    Decoded Decode(std::span<const std::uint8_t> wire, std::span<std::uint8_t> data,
                   std::span<std::uint8_t> answers);

    // What a client sends when it opens the connection: WILL and DO for
    // BINARY and SUPPRESS-GO-AHEAD, counted as in force so that the peer's
    // agreement is not answered again. `commands` needs OfferLength bytes.
    std::size_t Offer(std::span<std::uint8_t> commands);

    // Whether an option is in force on our side (we WILL) or the peer's (it
    // WILL). Only the options this codec accepts can be.
    bool LocalEnabled(std::uint8_t option) const;
    bool RemoteEnabled(std::uint8_t option) const;
    // Whether a command or subnegotiation has begun and not ended.
    bool CommandPending() const { return state_ != State::Data; }

  private:
    enum class State : std::uint8_t {
        Data,                  // plain data
        Command,               // after IAC
        Option,                // after IAC WILL, WONT, DO or DONT: the option byte
        Subnegotiation,        // inside IAC SB ... IAC SE
        SubnegotiationCommand, // after IAC inside a subnegotiation
    };
    // The options we accept, by their place in the tables below.
    static constexpr int AcceptedOptions = 2;
    static int AcceptedIndex(std::uint8_t option);

    void OnCommand(std::uint8_t byte);
    // Returns the number of answer bytes written to `answer`.
    std::size_t OnOption(std::uint8_t option, std::uint8_t* answer);

    State state_ = State::Data;
    std::uint8_t verb_ = 0; // the WILL, WONT, DO or DONT waiting for its option
    bool local_[AcceptedOptions] = {};
    bool remote_[AcceptedOptions] = {};
};

} // namespace tvx
