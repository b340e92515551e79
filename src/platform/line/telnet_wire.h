// A telnet line's buffers around the codec: wire bytes not yet decoded, escaped bytes not yet sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

#include "platform/line/byte_ring.h"
#include "platform/line/telnet_framing.h"

namespace tvx {

// No I/O: the line reads into RawSpace and writes OutputPiece.
class TelnetWire {
  public:
    // Escaped data staged for one write, and the room kept behind it for
    // option answers and commands.
    static constexpr std::size_t StagingData = 16384;
    static constexpr std::size_t StagingSize = StagingData + 1024;

    TelnetWire() = default;
    TelnetWire(const TelnetWire&) = delete;
    TelnetWire& operator=(const TelnetWire&) = delete;
    ~TelnetWire();

    // `rawSize`: the most read at once. False when memory is short.
    bool Allocate(std::size_t rawSize);

    // Input. Decoding never makes more data than it takes, so a read of at
    // most the receive ring's free space always fits once decoded.
    bool RawPending() const { return rawStart_ < rawEnd_; }
    std::size_t RawSize() const { return rawSize_; }
    std::uint8_t* RawSpace() { return raw_; }
    void RawRead(std::size_t count);
    // Decodes what is pending into `receive`, answers into the staging;
    // stops early when the answers find no room. True when it answered.
    bool Decode(ByteRing& receive);

    // Output.
    bool OutputPending() const { return stagingStart_ < stagingEnd_; }
    // Escapes as much of `transmit` as the staging takes.
    void Stage(ByteRing& transmit);
    // A two-byte command (IAC and `command`) after what is staged; false
    // without room.
    bool StageCommand(std::uint8_t command);
    // The client's opening requests for a binary session.
    void StageOffer();
    iovec OutputPiece();
    void Written(std::size_t count);

    // The line is gone: nothing more goes in or out.
    void Drop();

  private:
    void Compact();

    TelnetFraming framing_;
    std::uint8_t* raw_ = nullptr;
    std::size_t rawSize_ = 0;
    std::size_t rawStart_ = 0, rawEnd_ = 0;
    std::uint8_t* staging_ = nullptr;
    std::size_t stagingStart_ = 0, stagingEnd_ = 0;
};

} // namespace tvx
