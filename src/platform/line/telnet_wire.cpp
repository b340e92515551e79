// A telnet line's buffers around the framing codec.
#include "platform/line/telnet_wire.h"

#include <cstring>

#include "support/memory.h"

namespace tvx {

// Keeps two buffers between a line and its byte rings: raw wire input waiting to be decoded, and a
// staging area where escaped data, option answers and commands queue in sending order. Pending
// bytes lie between a start and an end offset. Input runs through RawSpace, RawRead and Decode,
// output through Stage, OutputPiece and Written. Allocate has to succeed before any of these is
// used.
TelnetWire::~TelnetWire() {
    FreeChecked(raw_, rawSize_);
    FreeChecked(staging_, StagingSize);
}

// rawSize_ is set as soon as the first buffer exists, so the destructor frees it with the right
// size even when the second allocation fails.
bool TelnetWire::Allocate(std::size_t rawSize) {
    if (!AllocChecked(raw_, rawSize))
        return false;
    rawSize_ = rawSize;
    return AllocChecked(staging_, StagingSize);
}

// Starts again at the front of the buffer, so earlier input must be fully decoded before the next
// read.
void TelnetWire::RawRead(std::size_t count) {
    rawStart_ = 0;
    rawEnd_ = count;
}

bool TelnetWire::Decode(ByteRing& receive) {
    std::size_t answered = stagingEnd_;
    while (RawPending()) {
        iovec pieces[2];
        if (receive.Vacant(pieces) == 0)
            break;
        Compact();
        TelnetFraming::Decoded done =
            framing_.Decode({raw_ + rawStart_, rawEnd_ - rawStart_},
                            {static_cast<std::uint8_t*>(pieces[0].iov_base), pieces[0].iov_len},
                            {staging_ + stagingEnd_, StagingSize - stagingEnd_});
        rawStart_ += done.Consumed;
        receive.Commit(done.Data);
        stagingEnd_ += done.Answers;
        if (done.Consumed == 0)
            break; // no room for answers until the wire takes some
    }
    if (!RawPending())
        rawStart_ = rawEnd_ = 0;
    return stagingEnd_ != answered;
}

void TelnetWire::Stage(ByteRing& transmit) {
    Compact();
    // Data stops at StagingData, leaving the tail for answers and commands. Those may push
    // stagingEnd_ past that mark; the test then also keeps the subtraction below from wrapping.
    while (!transmit.Empty() && stagingEnd_ < StagingData) {
        iovec pieces[2];
        transmit.Filled(pieces);
        TelnetFraming::Encoded done = TelnetFraming::Encode(
            {static_cast<const std::uint8_t*>(pieces[0].iov_base), pieces[0].iov_len},
            {staging_ + stagingEnd_, StagingData - stagingEnd_});
        stagingEnd_ += done.Produced;
        transmit.Consume(done.Consumed);
        // One free byte and a 0xFF next make no progress; without this the loop would spin.
        if (done.Consumed == 0)
            break;
    }
}

bool TelnetWire::StageCommand(std::uint8_t command) {
    Compact();
    if (StagingSize - stagingEnd_ < 2)
        return false;
    staging_[stagingEnd_++] = Telnet::Iac;
    staging_[stagingEnd_++] = command;
    return true;
}

void TelnetWire::StageOffer() {
    Compact();
    stagingEnd_ += framing_.Offer({staging_ + stagingEnd_, StagingSize - stagingEnd_});
}

iovec TelnetWire::OutputPiece() {
    return {staging_ + stagingStart_, stagingEnd_ - stagingStart_};
}

// A partial write leaves the rest pending. The count must not exceed the length OutputPiece gave.
void TelnetWire::Written(std::size_t count) {
    stagingStart_ += count;
    if (stagingStart_ == stagingEnd_)
        stagingStart_ = stagingEnd_ = 0;
}

void TelnetWire::Drop() {
    rawStart_ = rawEnd_ = 0;
    stagingStart_ = stagingEnd_ = 0;
}

void TelnetWire::Compact() {
    if (stagingStart_ == 0)
        return;
    std::memmove(staging_, staging_ + stagingStart_, stagingEnd_ - stagingStart_);
    stagingEnd_ -= stagingStart_;
    stagingStart_ = 0;
}

} // namespace tvx
