// One end of the in-memory line: the INT 14h requests served from its two rings.
#include "harness/memory_line.h"

#include <algorithm>

namespace tvx::test {

namespace {

// Larger sizes are reported as 0xFFFF instead of wrapping: a count of 65536 cut to 16 bits would
// read as 0, that is, as an empty ring.
std::uint16_t Clamp16(std::size_t value) {
    return static_cast<std::uint16_t>(std::min<std::size_t>(value, 0xFFFF));
}

// Line-status bits (AH).
constexpr std::uint8_t DataReady = 0x01;
constexpr std::uint8_t BreakDetected = 0x10;
constexpr std::uint8_t TransmitRoom = 0x20;
constexpr std::uint8_t TransmitterEmpty = 0x40;
constexpr std::uint8_t NoRoomOrNothing = 0x80;
// Modem-status bits (AL).
constexpr std::uint8_t DeltaCarrier = 0x08;
constexpr std::uint8_t ClearToSend = 0x10;
constexpr std::uint8_t DataSetReady = 0x20;
constexpr std::uint8_t CarrierDetect = 0x80;

} // namespace

MemoryLineEnd::MemoryLineEnd(MemoryLine& line, char name, const EndConfig& config)
    : line_(line), name_(name), config_(config) {}

// Looked up on each call because `MemoryLine` declares its ends before its directions, so the
// directions do not exist yet while an end is constructed.
LineDirection& MemoryLineEnd::Outbound() {
    return name_ == 'A' ? line_.fromA_ : line_.fromB_;
}

bool MemoryLineEnd::CarrierPresent() const {
    return !line_.cut_;
}

// The int result keeps a received 0xFF (255) apart from -1. The byte's line-error bits are dropped
// with it.
int MemoryLineEnd::ReadByte() {
    if (receive_.empty())
        return -1;
    std::uint8_t byte = receive_.front().Byte;
    receive_.pop_front();
    return byte;
}

bool MemoryLineEnd::WriteByte(std::uint8_t byte) {
    // Tested before the room, so on a dead line a write succeeds even when the ring is full.
    if (line_.cut_) {
        Outbound().Vanish(byte);
        return true;
    }
    if (transmit_.size() >= config_.TransmitSize)
        return false;
    transmit_.push_back({byte, false});
    return true;
}

void MemoryLineEnd::SendBreak() {
    if (line_.cut_) {
        ++breaksSent_;
        line_.Log(LineEvent::Break, name_, 0);
        return;
    }
    // Out of band: it queues behind what was written before, whatever the room.
    transmit_.push_back({0, true});
}

// Ranges add up and may overlap; a later call does not replace an earlier one. StopReading(100,
// 36) blocks ticks 100 to 135, and tick 136 reads again.
void MemoryLineEnd::StopReading(LineTick fromTick, LineTick ticks) {
    notReading_.push_back({fromTick, fromTick + ticks});
}

void MemoryLineEnd::StopReading(LineTick ticks) {
    StopReading(line_.Now(), ticks);
}

bool MemoryLineEnd::Reading(LineTick tick) const {
    for (auto [from, until] : notReading_)
        if (tick >= from && tick < until)
            return false;
    return true;
}

void MemoryLineEnd::AttachScheduler(LineScheduler* scheduler, std::uint64_t busyLimit) {
    scheduler_ = scheduler;
    busyLimit_ = busyLimit;
    requestsSinceWait_ = 0;
}

void MemoryLineEnd::WaitForLine(std::uint8_t /*portIndex*/, std::uint32_t milliseconds) {
    // Returning at once still counts as a request, so a program that keeps waiting without taking
    // its input reaches the busy limit. On a lost line the ring's contents no longer matter and
    // only time passes.
    if (!receive_.empty() && !lost_) {
        CountRequest();
        return;
    }
    Wait(milliseconds, lost_ ? WaitKind::ForTime : WaitKind::ForLine);
}

void MemoryLineEnd::WaitForOutput(std::uint8_t /*portIndex*/, std::uint32_t milliseconds) {
    if (transmit_.empty() && !lost_) {
        CountRequest();
        return;
    }
    Wait(milliseconds, WaitKind::ForTime);
}

void MemoryLineEnd::Sleep(std::uint32_t milliseconds) {
    Wait(milliseconds, WaitKind::ForTime);
}

// A wait of 0 is raised to 1 ms so that a polling loop still moves time. Without a scheduler one
// call ends at the next tick at the latest, so a caller that needs the full time must call again.
void MemoryLineEnd::Wait(std::uint32_t milliseconds, WaitKind kind) {
    requestsSinceWait_ = 0;
    milliseconds = std::max<std::uint32_t>(milliseconds, 1);
    if (scheduler_)
        scheduler_->Wait(*this, milliseconds, kind);
    else
        line_.AdvanceAtMost(milliseconds);
}

void MemoryLineEnd::CountRequest() {
    // The count restarts before `Busy` is called: with a limit of 1000, the 1000th request without
    // a wait reports busy, and the next report comes after 1000 more.
    if (scheduler_ && busyLimit_ && ++requestsSinceWait_ >= busyLimit_) {
        requestsSinceWait_ = 0;
        scheduler_->Busy(*this);
    }
}

std::uint8_t MemoryLineEnd::LineStatus() const {
    std::uint8_t status = 0;
    if (!receive_.empty())
        status |= DataReady;
    if (breakPending_)
        status |= BreakDetected;
    if (transmit_.size() < config_.TransmitSize)
        status |= TransmitRoom;
    if (transmit_.empty())
        status |= TransmitterEmpty;
    return status;
}

// Asking consumes the change: the first answer after a cut is 0x38, with the delta bit, and the
// next is 0x30. Each request that returns modem status takes part in this, not only 03h.
std::uint8_t MemoryLineEnd::ModemStatus() {
    bool carrier = CarrierPresent();
    std::uint8_t status = ClearToSend | DataSetReady;
    if (carrier)
        status |= CarrierDetect;
    if (carrier != carrierReported_)
        status |= DeltaCarrier;
    carrierReported_ = carrier;
    return status;
}

// The order decides who sees a request. It is counted even if it then fails; a failing one never
// reaches the hook; and the hook comes before the port check, so it also sees requests for other
// ports.
void MemoryLineEnd::Call(Int14Registers& r) {
    std::uint8_t function = r.AH;
    ++requests_[function];
    CountRequest();
    if (Fails(function)) {
        AnsweredAsLost(r);
        return;
    }
    if (hook_ && hook_(r))
        return;
    if (!config_.Served || r.DX() != config_.PortIndex) {
        if (function != 0x06) // an open of a port nobody serves leaves CX as it was
            Refused(r);
        return;
    }
    if (refused_[function]) {
        Refused(r);
        return;
    }
    Serve(r);
}

void MemoryLineEnd::Refused(Int14Registers& r) {
    // Saved first, because AH is overwritten before the function number is tested.
    std::uint8_t function = r.AH;
    r.AH = 0xFF;
    if (function == 0x0A || function == 0x1B)
        r.DH = 0xFF;
    if (function == 0x06)
        r.SetCX(0); // served, but refused
}

// Also brings a lost line back, whatever `n` is. With n = 3 and `Write`, two 01h requests are
// served and the third fails; the fourth is served again unless `lineLost` is set.
void MemoryLineEnd::FailRequest(std::uint64_t n, LineRequest kind, bool lineLost) {
    countdown_.FailRequest(n);
    countedKind_ = kind;
    losesLine_ = lineLost;
    lost_ = false;
}

bool MemoryLineEnd::Fails(std::uint8_t function) {
    if (lost_)
        return true;
    const bool counted = countedKind_ == LineRequest::Any ||
                         (countedKind_ == LineRequest::Write && function == 0x01) ||
                         (countedKind_ == LineRequest::Read && function == 0x02) ||
                         (countedKind_ == LineRequest::Status && function == 0x03);
    // Requests of other kinds stop at the first test and so leave the countdown untouched.
    if (!counted || !countdown_.Fails())
        return false;
    lost_ = losesLine_;
    return true;
}

// As the host driver answers each request to a port that is not open.
void MemoryLineEnd::AnsweredAsLost(Int14Registers& r) {
    switch (r.AH) {
    // These report status in AX, so the answer is all bits clear (no carrier, no data, no room)
    // rather than 0xFF, which would read as every bit set.
    case 0x03:
    case 0x05:
        r.AH = 0;
        r.AL = 0;
        return;
    case 0x06:
        r.SetCX(0);
        r.AH = 0xFF;
        return;
    case 0x0A:
        r.SetAX(0);
        r.DH = 0xFF;
        return;
    case 0x12:
        r.SetAX(0);
        return;
    case 0x1B:
        r.DH = 0xFF;
        return;
    case 0x01:
    case 0x02:
    case 0x04:
    case 0x08:
    case 0x0C:
    case 0x10:
    case 0x11:
    case 0x1E:
        r.AH = 0xFF;
        return;
    default:
        return; // 07h, 17h, 1Ch, 20h have no result
    }
}

void MemoryLineEnd::Serve(Int14Registers& r) {
    switch (r.AH) {
    case 0x01:
        WriteRequest(r);
        return;
    case 0x02:
        ReadRequest(r);
        return;
    case 0x03:
        StatusRequest(r);
        return;
    case 0x04:
        // Only recorded, for 0Ch and for checks; the cable's pace comes from its direction's rate,
        // not from this speed code.
        format_ = {r.BH, r.BL, r.CH, r.CL};
        r.AH = LineStatus();
        r.AL = ModemStatus();
        return;
    case 0x05:
        // AL = 1 sets DTR and RTS from the low two bits of BL; any other AL reads them back into
        // BL.
        if (r.AL == 1)
            modemLines_ = r.BL & 0x03;
        else
            r.BL = modemLines_;
        r.AH = LineStatus();
        r.AL = ModemStatus();
        return;
    case 0x06:
        opened_ = true;
        r.SetCX(0);
        r.AH = 0;
        return;
    case 0x07:
        SendBreak();
        return;
    case 0x08:
        if (receive_.empty()) {
            r.AH = 0xFF;
        } else {
            // The byte stays in the ring, so its error bits show here and again in the 02h that
            // takes it.
            r.AL = receive_.front().Byte;
            r.AH = LineStatus() | receive_.front().Errors;
        }
        return;
    case 0x0A:
        r.SetAX(Clamp16(receive_.size()));
        r.DH = 0;
        return;
    case 0x0C:
        r.BH = format_.Parity;
        r.BL = format_.StopBitsCode;
        r.CH = format_.DataBitsCode;
        r.CL = format_.SpeedCode;
        r.AH = 0;
        return;
    case 0x10:
        PurgeInput();
        r.AH = 0;
        return;
    case 0x11:
        // Queued breaks go too, since they share the ring with the bytes.
        PurgeOutput();
        r.AH = 0;
        return;
    case 0x12:
        r.SetAX(Clamp16(OutputFree()));
        return;
    case 0x17:
    case 0x20:
        return;
    case 0x1B:
        if (!config_.ReportsSizes) {
            r.DH = 0xFF;
            return;
        }
        r.SetBX(Clamp16(r.AL == 1 ? config_.ReceiveSize : config_.TransmitSize));
        r.DH = 0;
        return;
    case 0x1C:
        if (r.AL == 2)
            flow_.FullMark = r.BX();
        else if (r.AL == 1)
            flow_.ResumeMark = r.BX();
        return;
    case 0x1E:
        FlowRequest(r);
        return;
    default:
        r.AH = 0xFF;
        return;
    }
}

void MemoryLineEnd::WriteRequest(Int14Registers& r) {
    // Written before the status is taken, so AH describes the ring afterwards: the byte that fills
    // the last place succeeds with `TransmitRoom` already clear, and only the next one gets 0x80.
    bool written = WriteByte(r.AL);
    r.AH = LineStatus() | (written ? 0 : NoRoomOrNothing);
    r.AL = ModemStatus();
}

std::uint16_t MemoryLineEnd::PeekBlock(std::uint8_t portIndex, std::uint8_t* data,
                                       std::uint16_t length) {
    CountRequest();
    // A look-ahead reads: it counts as function 02h does.
    if (Fails(0x02))
        return 0;
    if (hook_ || refused_[0x02] || !config_.Served || portIndex != config_.PortIndex)
        return 0;
    std::uint16_t n = 0;
    // Bytes are copied, not removed; `Discard` removes them. With two good bytes ahead of a
    // damaged one the result is 2, and once those are discarded it is 0, so the damaged byte has
    // to be read through 02h, which reports its error bits.
    for (const Incoming& item : receive_) {
        if (n == length || item.Errors != 0)
            break;
        data[n++] = item.Byte;
    }
    return n;
}

void MemoryLineEnd::Discard(std::uint8_t portIndex, std::uint16_t count) {
    // Counts towards busy polling but not towards the failure countdown, which the look-ahead has
    // already counted.
    CountRequest();
    if (lost_ || portIndex != config_.PortIndex)
        return;
    for (std::uint16_t i = 0; i < count && !receive_.empty(); ++i)
        receive_.pop_front();
}

void MemoryLineEnd::ReadRequest(Int14Registers& r) {
    if (receive_.empty()) {
        r.AH = LineStatus() | NoRoomOrNothing;
        r.AL = 0;
        return;
    }
    Incoming item = receive_.front();
    // Removed before the status is taken, so `DataReady` tells whether another byte follows this
    // one.
    receive_.pop_front();
    r.AL = item.Byte;
    r.AH = LineStatus() | item.Errors;
}

void MemoryLineEnd::StatusRequest(Int14Registers& r) {
    // Taken before the break flag is cleared, so 03h reports a break once; other requests show it
    // without clearing it.
    r.AH = LineStatus();
    breakPending_ = false;
    r.AL = ModemStatus();
}

void MemoryLineEnd::FlowRequest(Int14Registers& r) {
    // Must come first, or BX = 0 would match the BH = 0 case below and select a handshake with no
    // lines. BX = 0x0300 selects XON/XOFF, and BX = 0x0012 a handshake on RTS and CTS. BH = 2
    // changes only the two characters and leaves the mode alone.
    if (r.BX() == 0) {
        flow_.Active = FlowSettings::Off;
    } else if (r.BH == 3 && r.BL == 0) {
        flow_.Active = FlowSettings::XonXoff;
    } else if (r.BH == 0) {
        flow_.Active = FlowSettings::Handshake;
        flow_.HandshakeLines = r.BL;
    } else if (r.BH == 2) {
        flow_.Xon = r.CL;
        flow_.Xoff = r.CH;
    } else {
        r.AH = 0xFF;
        return;
    }
    r.AH = 0;
}

} // namespace tvx::test
