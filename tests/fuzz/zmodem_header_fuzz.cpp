// Fuzz target: the Zmodem header hunt. The same bytes read whole, split in two and one by one
// must give the same headers, and every header found must survive encoding and reading again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_line.h"
#include "support/errors.h"
#include "zmodem/zmodem_codec.h"

namespace tvx::fuzz {
namespace {

struct HeaderEvent {
    HeaderResult Result = HeaderResult::NeedMore;
    ErrorCode Code = 0;
    std::uint8_t Type = 0;
    std::array<std::uint8_t, 4> Header{};
    bool operator==(const HeaderEvent&) const = default;
};

// A codec with its buffers on a fresh line.
struct CodecOnLine {
    FuzzLine Line;
    ZmodemCodec Codec{*Line.Port};
    std::array<std::uint8_t, 1024> Data{};
    std::array<std::uint8_t, 2048> Encode{};

    CodecOnLine() {
        Line.Port->SetInProtocol(true);
        Codec.SetBuffers(Data.data(), static_cast<std::uint16_t>(Data.size()), Encode.data());
    }
};

// Reads `wire` in pieces of `piece` bytes (all at once when 0), hunting after each piece as
// the receiver does, and gives every outcome other than "no header yet".
std::vector<HeaderEvent> Hunt(std::span<const std::uint8_t> wire, std::size_t piece) {
    CodecOnLine side;
    std::vector<HeaderEvent> events;
    std::size_t sent = 0;
    do {
        const std::size_t chunk =
            piece == 0 ? wire.size() - sent : std::min(piece, wire.size() - sent);
        std::size_t taken = 0;
        while (taken < chunk)
            taken += side.Line.Deliver(wire.subspan(sent + taken, chunk - taken));
        sent += chunk;
        for (;;) {
            const HeaderResult result = side.Codec.CheckForHeader();
            if (result == HeaderResult::NeedMore)
                break;
            events.push_back(
                {result, LastError, side.Codec.ReceivedType(), side.Codec.ReceivedHeader()});
            if (result == HeaderResult::Cancelled)
                return events;
        }
    } while (sent < wire.size());
    return events;
}

// Encodes a header found as our sender would, in each form, and reads it back.
void CheckReencodes(const HeaderEvent& found) {
    for (int form = 0; form < 3; ++form) {
        CodecOnLine sender;
        sender.Codec.SetTxHeader(found.Header);
        sender.Codec.AgreeCrc32(form == 2);
        if (form == 0)
            sender.Codec.SendHexHeader(found.Type);
        else
            sender.Codec.SendBinaryHeader(found.Type);
        sender.Line.Line.Pump();
        const test::Bytes wire = sender.Line.Line.A().Sent();
        const std::vector<HeaderEvent> again = Hunt(std::span(wire.data(), wire.size()), 0);
        if (again.empty() || again.front() != found)
            Fail("a header read from the line does not read the same once encoded again");
    }
}

} // namespace
} // namespace tvx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tvx::fuzz;
    if (size < 1)
        return 0;
    const std::span<const std::uint8_t> wire(data + 1, size - 1);
    const std::vector<HeaderEvent> whole = Hunt(wire, 0);
    // The first byte picks where the input splits.
    const std::size_t split = wire.empty() ? 0 : data[0] % wire.size() + 1;
    if (Hunt(wire, split) != whole)
        Fail("a header read in pieces differs from the same bytes read whole");
    if (wire.size() <= 512 && Hunt(wire, 1) != whole)
        Fail("a header read byte by byte differs from the same bytes read whole");
    for (const HeaderEvent& event : whole)
        if (event.Result == tvx::HeaderResult::Header)
            CheckReencodes(event);
    return 0;
}
