// Fuzz target: the telnet framing of a BBS line. Decoding makes progress whenever it has room,
// never reports more than its buffers hold, gives the same data and answers however the wire
// is cut and however small the buffers, and data encoded again decodes to itself.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_line.h"
#include "platform/line/telnet_framing.h"

namespace tvx::fuzz {
namespace {

using ByteVector = std::vector<std::uint8_t>;

struct Decoding {
    ByteVector Data;
    ByteVector Answers;
    bool Pending = false;
    bool operator==(const Decoding&) const = default;
};

// Decodes `wire` cut at `cut`, with buffers of `dataRoom` and `answerRoom` bytes per call.
Decoding Decode(std::span<const std::uint8_t> wire, std::size_t cut, std::size_t dataRoom,
                std::size_t answerRoom) {
    TelnetFraming framing;
    Decoding out;
    ByteVector data(dataRoom);
    ByteVector answers(answerRoom);
    std::size_t from = 0;
    for (std::size_t end : {cut, wire.size()}) {
        while (from < end) {
            const std::span<const std::uint8_t> piece = wire.subspan(from, end - from);
            const TelnetFraming::Decoded done = framing.Decode(piece, data, answers);
            if (done.Consumed > piece.size() || done.Data > data.size() ||
                done.Answers > answers.size())
                Fail("a decode reported more than its buffers hold");
            if (done.Data > done.Consumed)
                Fail("a decode gave more data than wire bytes it took");
            if (done.Consumed == 0)
                Fail("a decode with room to spare took nothing: its caller would hang");
            out.Data.insert(out.Data.end(), data.begin(), data.begin() + done.Data);
            out.Answers.insert(out.Answers.end(), answers.begin(), answers.begin() + done.Answers);
            from += done.Consumed;
        }
    }
    out.Pending = framing.CommandPending();
    return out;
}

// Encodes `data` through a wire buffer of `room` bytes per call.
ByteVector Encode(const ByteVector& data, std::size_t room) {
    ByteVector wire;
    ByteVector buffer(room);
    std::size_t from = 0;
    while (from < data.size()) {
        const TelnetFraming::Encoded done =
            TelnetFraming::Encode(std::span(data).subspan(from), buffer);
        if (done.Consumed == 0 || done.Produced > buffer.size() || done.Produced < done.Consumed)
            Fail("an encode with room for an escape made no sound progress");
        wire.insert(wire.end(), buffer.begin(), buffer.begin() + done.Produced);
        from += done.Consumed;
    }
    return wire;
}

} // namespace
} // namespace tvx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tvx;
    using namespace tvx::fuzz;
    if (size < 2)
        return 0;
    // The first byte picks the cut, the second the buffer sizes.
    const std::span<const std::uint8_t> wire(data + 2, size - 2);
    const std::size_t cut = wire.empty() ? 0 : data[0] % (wire.size() + 1);
    const std::size_t dataRoom = 1 + (data[1] & 0x0F);
    const std::size_t answerRoom = TelnetFraming::LongestAnswer + (data[1] >> 4);

    const Decoding whole = Decode(wire, 0, wire.size() + 1, 3 * wire.size() + 3);
    if (Decode(wire, cut, dataRoom, answerRoom) != whole)
        Fail("a decode in pieces or with small buffers differs from the whole");

    const ByteVector encoded = Encode(whole.Data, 2 + (data[1] & 0x07));
    const Decoding again = Decode(encoded, 0, encoded.size() + 1, 3 * encoded.size() + 3);
    if (again.Data != whole.Data || !again.Answers.empty() || again.Pending)
        Fail("data encoded again does not decode to itself alone");
    return 0;
}
