// Fuzz target: the Zmodem data subpacket reader. It never writes past its buffer nor reports
// more data than fits, and reads the same subpackets however the input is split; a good
// subpacket's data, encoded again, reads back the same.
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

struct Subpacket {
    SubpacketResult Result = SubpacketResult::NeedMore;
    ErrorCode Code = 0;
    std::vector<std::uint8_t> Data;
    bool operator==(const Subpacket&) const = default;
};

struct Setup {
    bool Crc32 = true;
    std::uint16_t Capacity = 1024;
};

bool IsEnd(SubpacketResult result) {
    return result == SubpacketResult::EndE || result == SubpacketResult::EndG ||
           result == SubpacketResult::EndQ || result == SubpacketResult::EndW;
}

// A subpacket whose reading is over, good or bad.
bool IsWhole(SubpacketResult result) {
    return IsEnd(result) || result == SubpacketResult::CheckFailed ||
           result == SubpacketResult::TooLong;
}

std::uint8_t EndCharacter(SubpacketResult result) {
    switch (result) {
    case SubpacketResult::EndE:
        return ZCRCE;
    case SubpacketResult::EndG:
        return ZCRCG;
    case SubpacketResult::EndQ:
        return ZCRCQ;
    default:
        return ZCRCW;
    }
}

// Reads `wire` in pieces of `piece` bytes (all at once when 0) into a buffer of exactly the
// capacity, so a write past it is a sanitizer report.
std::vector<Subpacket> ReadAll(std::span<const std::uint8_t> wire, std::size_t piece,
                               const Setup& setup) {
    FuzzLine line;
    line.Port->SetInProtocol(true);
    ZmodemCodec codec(*line.Port);
    codec.ExpectCrc32(setup.Crc32);
    std::vector<std::uint8_t> buffer(setup.Capacity);
    // The caller's capacity bounds a subpacket, whatever block size this side sends.
    const std::uint16_t limit = setup.Capacity;
    std::vector<Subpacket> found;
    std::size_t sent = 0;
    do {
        const std::size_t chunk =
            piece == 0 ? wire.size() - sent : std::min(piece, wire.size() - sent);
        std::size_t taken = 0;
        while (taken < chunk)
            taken += line.Deliver(wire.subspan(sent + taken, chunk - taken));
        sent += chunk;
        SubpacketResult result = SubpacketResult::NeedMore;
        while (IsWhole(result = codec.ReadSubpacket(buffer.data(), setup.Capacity))) {
            if (IsEnd(result) && codec.ReceivedLength() > limit)
                Fail("a subpacket reported more data than its buffer holds");
            const std::size_t kept = std::min<std::size_t>(codec.ReceivedLength(), limit);
            found.push_back({result, LastError, {buffer.begin(), buffer.begin() + kept}});
            // As the receiver does before the next subpacket.
            codec.BeginSubpacket();
        }
        if (result == SubpacketResult::Cancelled) {
            if (LastError != CancelRequested)
                Fail("a cancel left another code");
            found.push_back({result, LastError, {}});
            return found;
        }
    } while (sent < wire.size());
    return found;
}

// Our encoder's form of a good subpacket, read back.
void CheckReencodes(const Subpacket& good, const Setup& setup) {
    std::vector<std::uint8_t> wire;
    {
        FuzzLine line;
        ZmodemCodec codec(*line.Port);
        std::vector<std::uint8_t> data(good.Data.begin(), good.Data.end());
        data.resize(setup.Capacity);
        std::vector<std::uint8_t> encode(2 * std::size_t{setup.Capacity});
        codec.SetBuffers(data.data(), setup.Capacity, encode.data());
        codec.AgreeCrc32(setup.Crc32);
        codec.EncodeData(data.data(), static_cast<std::uint16_t>(good.Data.size()));
        codec.SendEncodedSubpacket(EndCharacter(good.Result));
        line.Line.Pump();
        wire = line.Line.A().Sent().Vector();
    }
    const std::vector<Subpacket> again = ReadAll(wire, 0, setup);
    if (again.empty() || again.front() != good)
        Fail("a subpacket encoded again does not read back the same");
}

} // namespace
} // namespace tvx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tvx::fuzz;
    if (size < 2)
        return 0;
    // The first byte picks the split, the second the check and the capacity.
    static constexpr std::uint16_t Sizes[] = {1024, 64, 8192, 1};
    const Setup setup = {.Crc32 = (data[1] & 1) != 0, .Capacity = Sizes[(data[1] >> 1) & 3]};
    const std::span<const std::uint8_t> wire(data + 2, size - 2);
    const std::vector<Subpacket> whole = ReadAll(wire, 0, setup);
    const std::size_t split = wire.empty() ? 0 : data[0] % wire.size() + 1;
    if (ReadAll(wire, split, setup) != whole)
        Fail("subpackets read in pieces differ from the same bytes read whole");
    if (wire.size() <= 512 && ReadAll(wire, 1, setup) != whole)
        Fail("subpackets read byte by byte differ from the same bytes read whole");
    for (const Subpacket& packet : whole)
        if (IsEnd(packet.Result))
            CheckReencodes(packet, setup);
    return 0;
}
