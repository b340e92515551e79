// The in-memory test line: the cable between the two ends, its clock, faults and event log.
#include "harness/memory_line.h"

#include <algorithm>
#include <cstdio>

namespace tvx::test {

namespace {

// Simulates a cable between two ends on a virtual clock, in whole ticks. Each direction takes
// bytes from the sender's transmit queue, applies the faults set for them, holds them on the wire
// for the latency and puts them in the receiver's ring when there is room. Nothing moves by
// itself: Pump brings both directions up to the clock's current tick, and the Advance methods move
// the clock and then pump. Once cut_ is set no direction carries anything, and queued bytes are
// only recorded as sent.
constexpr unsigned __int128 NanosecondsPer1675Ticks = 92'000'000'000ull;

// The same arithmetic as the clock's: whole ticks since zero, and where a tick starts.
LineTick AbsoluteTicks(std::uint64_t nanoseconds) {
    // The product is taken in 128 bits because 64 would overflow after about 127 days of
    // nanoseconds.
    return static_cast<LineTick>(static_cast<unsigned __int128>(nanoseconds) * 1675 /
                                 NanosecondsPer1675Ticks);
}

// Rounds up to the first nanosecond that AbsoluteTicks counts as this tick. Tick 1 starts at
// 54,925,374: one nanosecond earlier still gives tick 0.
std::uint64_t StartOfTick(LineTick tick) {
    auto scaled = static_cast<unsigned __int128>(tick) * NanosecondsPer1675Ticks;
    return static_cast<std::uint64_t>((scaled + 1674) / 1675);
}

// Advances the caller's state by a fixed step, so repeated calls on one state walk through a
// repeatable sequence.
std::uint64_t SplitMix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

const char* KindName(LineEvent::Kind kind) {
    switch (kind) {
    case LineEvent::Departed:
        return "sent";
    case LineEvent::Arrived:
        return "got";
    case LineEvent::Break:
        return "sent a break";
    case LineEvent::BreakArrived:
        return "got a break";
    case LineEvent::Cut:
        return "line cut";
    }
    return "?";
}

} // namespace

// The same seed gives the same bytes, and a longer run begins with the bytes of a shorter one, so
// a failing test can be repeated exactly.
Bytes Garbage(std::size_t count, std::uint64_t seed) {
    Bytes noise;
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < count; ++i)
        noise.push_back(static_cast<std::uint8_t>(SplitMix64(state) >> 56));
    return noise;
}

std::string FormatEvents(const std::vector<LineEvent>& events) {
    std::string text;
    for (std::size_t i = 0; i < events.size();) {
        const LineEvent& first = events[i];
        std::size_t j = i;
        Bytes run;
        // Joins neighbouring events of the same tick, kind and end into one line. The first event
        // matches itself, so j always moves past i and the outer loop ends. Breaks in a row also
        // become one line, without a count.
        while (j < events.size() && events[j].Tick == first.Tick && events[j].What == first.What &&
               events[j].End == first.End) {
            run.push_back(events[j].Byte);
            ++j;
        }
        char head[48];
        std::snprintf(head, sizeof head, "tick %6lld: ", static_cast<long long>(first.Tick));
        text += head;
        if (first.What == LineEvent::Departed || first.What == LineEvent::Arrived)
            text += std::string(1, first.End) + " " + KindName(first.What) + " " +
                    HexLine(run, 32) + "\n";
        else if (first.What == LineEvent::Cut)
            text += std::string(KindName(first.What)) + "\n";
        else
            text += std::string(1, first.End) + " " + KindName(first.What) + "\n";
        i = j;
    }
    return text;
}

// ---------------------------------------------------------------- one direction

LineDirection::LineDirection(MemoryLine& line, MemoryLineEnd& from, MemoryLineEnd& to)
    : line_(line), from_(from), to_(to) {}

LineDirection& LineDirection::SetRate(std::uint32_t charactersPerTick) {
    rate_ = charactersPerTick;
    return *this;
}

LineDirection& LineDirection::SetLatency(std::uint32_t ticks) {
    latency_ = ticks;
    return *this;
}

// The index counts data bytes sent in this direction from 0, as numbered in Depart; breaks take no
// number.
LineDirection& LineDirection::FlipBits(std::uint64_t index, std::uint8_t mask) {
    faults_.insert({index, Fault{FaultKind::Flip, mask, {}}});
    return *this;
}

LineDirection& LineDirection::Drop(std::uint64_t index) {
    faults_.insert({index, Fault{FaultKind::Drop, 0, {}}});
    return *this;
}

// The extra bytes follow the byte at this index. Together with Drop on the same index they replace
// it.
LineDirection& LineDirection::Insert(std::uint64_t index, Bytes bytes) {
    faults_.insert({index, Fault{FaultKind::Insert, 0, std::move(bytes)}});
    return *this;
}

LineDirection& LineDirection::Burst(std::uint64_t index, std::size_t count, std::uint64_t seed) {
    faults_.insert({index, Fault{FaultKind::Burst, 0, Garbage(count, seed)}});
    return *this;
}

// Tied to the clock, not to traffic: the noise goes out even when the sender is silent, and takes
// neither a byte index nor any of the rate.
LineDirection& LineDirection::BurstAt(LineTick tick, std::size_t count, std::uint64_t seed) {
    timedBursts_.insert({tick, Garbage(count, seed)});
    return *this;
}

// The bits travel with the byte into the receiver's ring. If the same byte is dropped they are
// lost with it.
LineDirection& LineDirection::LineErrors(std::uint64_t index, std::uint8_t bits) {
    faults_.insert({index, Fault{FaultKind::Errors, bits, {}}});
    return *this;
}

LineDirection& LineDirection::CutAt(std::uint64_t index) {
    faults_.insert({index, Fault{FaultKind::Cut, 0, {}}});
    return *this;
}

LineDirection& LineDirection::SetHook(TransitHook hook) {
    hook_ = std::move(hook);
    return *this;
}

// Steps at least once even when the tick has not changed, so bytes written since the last pump can
// leave. While bytes are queued it goes tick by tick, because the rate is a limit for each tick.
// With an empty queue it jumps: from tick 100 to 500 with the next arrival at 300, it goes to 300
// next. An overdue item behind a full ring gives a tick in the past, and the max then still moves
// on by one.
void LineDirection::Advance(LineTick now) {
    if (now < lastTick_)
        lastTick_ = now; // the clock was set back: carry on from here
    LineTick tick = lastTick_;
    for (;;) {
        Step(tick);
        if (tick >= now)
            break;
        LineTick next = tick + 1;
        if (from_.transmit_.empty()) {
            // Nothing to send: go straight to the next thing that can happen.
            LineTick until = now;
            if (!wire_.empty())
                until = std::min(until, wire_.front().Arrival);
            if (!timedBursts_.empty())
                until = std::min(until, timedBursts_.begin()->first);
            next = std::max(next, until);
        }
        tick = next;
    }
    lastTick_ = now;
}

void LineDirection::Step(LineTick tick) {
    if (line_.cut_)
        return;
    FireTimedBursts(tick);
    Deliver(tick);
    Transmit(tick);
    // The second pass lets bytes sent without latency arrive in the tick they left.
    Deliver(tick);
}

void LineDirection::FireTimedBursts(LineTick tick) {
    // Takes the burst's own tick as its sending time, so one that is noticed late still arrives as
    // if it had gone out on time.
    while (!timedBursts_.empty() && timedBursts_.begin()->first <= tick) {
        auto burst = timedBursts_.begin();
        PutOnWire(burst->second, 0, burst->first);
        timedBursts_.erase(burst);
    }
}

void LineDirection::Transmit(LineTick tick) {
    // Pump can run several times within a tick, so the count is kept until the tick changes. At
    // rate 4, if three bytes left in the first pump, one more can leave in the next. Rate 0 means
    // no limit.
    if (budgetTick_ != tick) {
        budgetTick_ = tick;
        usedThisTick_ = 0;
    }
    while (!from_.transmit_.empty() && (rate_ == 0 || usedThisTick_ < rate_) && CanDepart(tick)) {
        MemoryLineEnd::Outgoing item = from_.transmit_.front();
        // Removed before Depart, which may cut the line: Cut records what is still queued, and
        // this item would be counted twice.
        from_.transmit_.pop_front();
        ++usedThisTick_;
        Depart(item.Byte, item.IsBreak, tick);
        if (line_.cut_)
            return;
    }
}

// With a ring of 10, 6 bytes in it and 3 on the wire, one more may leave and then the sender is
// held.
bool LineDirection::CanDepart(LineTick tick) const {
    // The receiver's ring must have room for everything already on its way.
    return to_.Reading(tick) && wire_.size() + to_.receive_.size() < to_.config_.ReceiveSize;
}

// Checks the room again, since inserted noise does not pass CanDepart; what does not fit stays on
// the wire. Only the front is looked at, so order is kept: an item that must wait, even a break,
// holds back those behind it.
void LineDirection::Deliver(LineTick tick) {
    while (!wire_.empty() && wire_.front().Arrival <= tick && to_.Reading(tick) &&
           to_.receive_.size() < to_.config_.ReceiveSize) {
        WireItem item = wire_.front();
        wire_.pop_front();
        if (item.IsBreak) {
            ++to_.breaksReceived_;
            to_.breakPending_ = true;
            line_.Log(LineEvent::BreakArrived, to_.name_, 0);
            continue;
        }
        to_.receive_.push_back({item.Byte, item.Errors});
        to_.received_.push_back(item.Byte);
        line_.Log(LineEvent::Arrived, to_.name_, item.Byte);
    }
}

void LineDirection::Depart(std::uint8_t byte, bool isBreak, LineTick tick) {
    if (isBreak) {
        ++from_.breaksSent_;
        line_.Log(LineEvent::Break, from_.name_, 0);
        wire_.push_back({tick + latency_, 0, 0, true});
        return;
    }
    std::uint64_t index = nextIndex_++;
    from_.sent_.push_back(byte);
    line_.Log(LineEvent::Departed, from_.name_, byte);

    std::uint8_t out = byte;
    bool keep = true;
    bool cut = false;
    std::uint8_t errors = 0;
    Bytes after;
    // Several faults on one index add up: flips combine by exclusive or, error bits by or, and
    // extra bytes are appended. A cut overrides the rest.
    auto [first, last] = faults_.equal_range(index);
    for (auto fault = first; fault != last; ++fault) {
        switch (fault->second.Kind) {
        case FaultKind::Flip:
            out ^= fault->second.Mask;
            break;
        case FaultKind::Drop:
            keep = false;
            break;
        case FaultKind::Insert:
        case FaultKind::Burst:
            after += fault->second.Extra;
            break;
        case FaultKind::Errors:
            errors |= fault->second.Mask;
            break;
        case FaultKind::Cut:
            cut = true;
            break;
        }
    }
    if (cut) {
        Deliver(tick); // what left before it has arrived
        line_.Cut();
        return;
    }
    Bytes result;
    if (keep)
        result.push_back(out);
    result += after;
    // The hook sees the original byte and what the faults made of it, and may change Out freely.
    // It is called for a dropped byte too, with whatever extra bytes there are.
    if (hook_) {
        Transit transit{index, byte, tick, std::move(result)};
        hook_(transit);
        result = std::move(transit.Out);
    }
    PutOnWire(result, keep ? errors : 0, tick);
}

// For bytes written into a dead line: they are numbered and recorded as sent but never reach the
// wire.
void LineDirection::Vanish(std::uint8_t byte) {
    ++nextIndex_;
    from_.sent_.push_back(byte);
    line_.Log(LineEvent::Departed, from_.name_, byte);
}

// The arrival is fixed here, so a later SetLatency does not change what is already on its way.
// Error bits mark only the first byte, as extra bytes come after it.
void LineDirection::PutOnWire(const Bytes& bytes, std::uint8_t firstErrors, LineTick tick) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
        wire_.push_back({tick + latency_, bytes[i], i == 0 ? firstErrors : std::uint8_t{0}, false});
}

// ---------------------------------------------------------------- the line

MemoryLine::MemoryLine(const LineConfig& config)
    : config_(config), clock_(config.StartTick), a_(*this, 'A', config.A), b_(*this, 'B', config.B),
      fromA_(*this, a_, b_), fromB_(*this, b_, a_) {
    SetRate(config.Rate);
    SetLatency(config.Latency);
    // Both directions begin at the clock's tick; otherwise the first pump would step through the
    // time before the line existed.
    fromA_.lastTick_ = fromB_.lastTick_ = Now();
    previousSource_ = InstallTickSource(&clock_);
}

// Puts back the source found at construction, so lines whose lifetimes overlap must be destroyed
// in reverse order. Otherwise a destroyed clock could be installed again.
MemoryLine::~MemoryLine() {
    InstallTickSource(previousSource_);
}

MemoryLine& MemoryLine::SetRate(std::uint32_t charactersPerTick) {
    fromA_.SetRate(charactersPerTick);
    fromB_.SetRate(charactersPerTick);
    return *this;
}

MemoryLine& MemoryLine::SetLatency(std::uint32_t ticks) {
    fromA_.SetLatency(ticks);
    fromB_.SetLatency(ticks);
    return *this;
}

LineTick MemoryLine::Now() const {
    return AbsoluteTicks(clock_.Nanoseconds());
}

void MemoryLine::Pump() {
    LineTick now = Now();
    // A negative cutAt_ means no timed cut. With a cut at 50, the directions at 40 and the clock
    // at 60, both run up to 49 and then the line dies.
    if (!cut_ && cutAt_ >= 0 && now >= cutAt_) {
        // The line works until the tick before the cut.
        for (LineDirection* direction : {&fromA_, &fromB_})
            if (cutAt_ - 1 >= direction->lastTick_)
                direction->Advance(cutAt_ - 1);
        Cut();
    }
    fromA_.Advance(now);
    fromB_.Advance(now);
}

void MemoryLine::AdvanceTicks(LineTick ticks) {
    for (LineTick i = 0; i < ticks; ++i) {
        // Pumping after every tick keeps the directions in pace, as Pump takes A's direction
        // through the whole interval before B's.
        clock_.AdvanceTicks(1);
        Pump();
    }
}

// Moves by one tick if the wait would reach the next one, else by the milliseconds asked. From
// nanosecond 0, 55 ms becomes a tick and 54 ms stays 54 ms. Zero counts as 1 ms so that time
// passes on every call.
void MemoryLine::AdvanceAtMost(std::uint32_t milliseconds) {
    std::uint64_t now = clock_.Nanoseconds();
    std::uint64_t toNextTick = StartOfTick(AbsoluteTicks(now) + 1) - now;
    std::uint64_t wanted = std::max<std::uint64_t>(milliseconds, 1) * 1'000'000;
    if (wanted >= toNextTick)
        clock_.AdvanceTicks(1);
    else
        clock_.AdvanceMilliseconds(std::max<std::uint32_t>(milliseconds, 1));
    Pump();
}

// Bytes that have arrived but were not read do not count, nor do timed bursts still to come.
bool MemoryLine::Quiet() const {
    return a_.transmit_.empty() && b_.transmit_.empty() && fromA_.wire_.empty() &&
           fromB_.wire_.empty();
}

// Can be called again without effect, which LockStep::StopWith relies on. The cut is logged first,
// so the queued bytes it swallows show up after it in the log.
void MemoryLine::Cut() {
    if (cut_)
        return;
    cut_ = true;
    Log(LineEvent::Cut, '-', 0);
    // What waited to go out goes into the dead line, as later writes do.
    for (MemoryLineEnd* end : {&a_, &b_}) {
        for (MemoryLineEnd::Outgoing item : end->transmit_) {
            if (item.IsBreak)
                ++end->breaksSent_;
            else
                end->Outbound().Vanish(item.Byte);
        }
        end->transmit_.clear();
    }
    fromA_.Clear();
    fromB_.Clear();
}

// Events carry the clock's tick, not the tick being stepped, so ticks caught up in one pump share
// the later one.
void MemoryLine::Log(LineEvent::Kind what, char end, std::uint8_t byte) {
    if (config_.KeepEventLog)
        events_.push_back({Now(), what, end, byte});
}

} // namespace tvx::test
