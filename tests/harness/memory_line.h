// The in-memory test line: two INT 14h drivers joined by a simulated cable on a virtual clock.
//
//   MemoryLine line({.Rate = 211, .Latency = 2});   // installs its virtual clock
//   line.FromA().Drop(3).FlipBits(10, 0x80);         // faults of the bytes A sends
//   line.B().StopReading(100, 36);                   // B's ring takes nothing for 2 s
//
// Each end is an Int14Driver with its own receive and transmit ring. The cable
// moves bytes from one end's transmit ring to the other's receive ring when
// `Pump` runs (the lock-step runner pumps whenever a side yields and whenever it
// moves the clock): at most `Rate` characters per tick and direction (0 = all at
// once), each arriving `Latency` ticks after it left. The cable never loses a
// byte by itself: a receive ring that is full or not reading holds the bytes on
// the wire, and the sender's transmit ring stops draining, as hardware flow
// control would. Faults are given per direction, by the index of a byte among
// those its end sent (counted from 0) or by tick.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "harness/bytes.h"
#include "platform/line/int14.h"
#include "support/countdown.h"
#include "support/tick_source.h"

namespace tvx::test {

class MemoryLine;
class MemoryLineEnd;

// The clock's tick count without the midnight wrap: ticks since the clock's zero.
using LineTick = std::int64_t;

// About one tick (a tick is 54.9 ms).
inline constexpr std::uint32_t MillisecondsPerTick = 55;

struct EndConfig {
    std::uint8_t PortIndex = 0;
    std::size_t ReceiveSize = 32768;
    std::size_t TransmitSize = 32768;
    // False: function 06h leaves CX at 0x00FF, the port is not served.
    bool Served = true;
    // False: function 1Bh answers DH = 0xFF, the sizes are not reported.
    bool ReportsSizes = true;
};

struct LineConfig {
    EndConfig A = {};
    EndConfig B = {};
    // Characters per tick in each direction; 0 moves everything at once.
    std::uint32_t Rate = 0;
    // Ticks from leaving one end to reaching the other.
    std::uint32_t Latency = 0;
    // The clock's tick count at the start.
    std::int32_t StartTick = 0;
    // Keep an event per byte and tick (Events()); off by default to spare memory.
    bool KeepEventLog = false;
};

// One happening on the line, for comparing runs and for reading a failure.
struct LineEvent {
    enum Kind : std::uint8_t {
        Departed, // End sent Byte (as sent, before faults)
        Arrived,  // Byte reached End's receive ring (after faults)
        Break,    // End sent a break
        BreakArrived,
        Cut, // the line went dead
    };
    LineTick Tick = 0;
    Kind What = Departed;
    char End = 'A';
    std::uint8_t Byte = 0;
    friend bool operator==(const LineEvent&, const LineEvent&) = default;
};
std::string FormatEvents(const std::vector<LineEvent>& events);

// A byte leaving an end, as a transit hook sees it.
struct Transit {
    std::uint64_t Index = 0; // among the bytes its end sent, from 0
    std::uint8_t Byte = 0;   // as sent
    LineTick Tick = 0;       // when it leaves
    Bytes Out;               // what goes on the wire for it, after the other faults: the hook
                             // may change it, empty it (drop) or add to it (insert)
};
using TransitHook = std::function<void(Transit&)>;

// `count` bytes of line noise, the same for the same seed.
Bytes Garbage(std::size_t count, std::uint64_t seed);

// How an end lets time pass when its program waits. The lock-step runner is one;
// without one, an end moves the clock itself.
enum class WaitKind {
    ForLine, // until input arrives, output can flow, carrier changes, or the time passed
    ForTime, // until the time passed
};
class LineScheduler {
  public:
    virtual ~LineScheduler() = default;
    // On the thread of the end's program.
    virtual void Wait(MemoryLineEnd& end, std::uint32_t milliseconds, WaitKind kind) = 0;
    // The program made the scheduler's busy limit of requests without waiting.
    virtual void Busy(MemoryLineEnd& end) = 0;
};

// One direction of the cable: the bytes one end sends to the other.
class LineDirection {
  public:
    LineDirection& SetRate(std::uint32_t charactersPerTick);
    LineDirection& SetLatency(std::uint32_t ticks);

    // Faults of the byte with this index (counted from 0 among the bytes the end sent).
    LineDirection& FlipBits(std::uint64_t index, std::uint8_t mask = 0x01);
    LineDirection& Drop(std::uint64_t index);
    // The bytes follow the byte with this index.
    LineDirection& Insert(std::uint64_t index, Bytes bytes);
    // Garbage(count, seed) follows the byte with this index.
    LineDirection& Burst(std::uint64_t index, std::size_t count, std::uint64_t seed = 1);
    // Garbage(count, seed) goes on the wire at this tick, whatever the end sends.
    LineDirection& BurstAt(LineTick tick, std::size_t count, std::uint64_t seed = 1);
    // The byte arrives with these line-status bits (0x02 overrun, 0x04 parity, 0x08 framing).
    LineDirection& LineErrors(std::uint64_t index, std::uint8_t bits);
    // The line goes dead as this byte leaves: it and everything after vanish.
    LineDirection& CutAt(std::uint64_t index);
    // Sees every byte that leaves, after the faults above.
    LineDirection& SetHook(TransitHook hook);

    // Bytes the sending end sent so far (the index of the next one).
    std::uint64_t SentCount() const { return nextIndex_; }
    // Items on the wire: left the sender, not yet in the receiver's ring.
    std::size_t InFlight() const { return wire_.size(); }

  private:
    friend class MemoryLine;
    friend class MemoryLineEnd;

    enum class FaultKind { Flip, Drop, Insert, Burst, Errors, Cut };
    struct Fault {
        FaultKind Kind;
        std::uint8_t Mask = 0;
        Bytes Extra;
    };
    struct WireItem {
        LineTick Arrival;
        std::uint8_t Byte;
        std::uint8_t Errors;
        bool IsBreak;
    };

    LineDirection(MemoryLine& line, MemoryLineEnd& from, MemoryLineEnd& to);
    void Advance(LineTick now);
    void Step(LineTick tick);
    void FireTimedBursts(LineTick tick);
    void Transmit(LineTick tick);
    void Deliver(LineTick tick);
    bool CanDepart(LineTick tick) const;
    void Depart(std::uint8_t byte, bool isBreak, LineTick tick);
    // A byte written while the line is dead: sent, and gone.
    void Vanish(std::uint8_t byte);
    void PutOnWire(const Bytes& bytes, std::uint8_t firstErrors, LineTick tick);
    void Clear() { wire_.clear(); }

    MemoryLine& line_;
    MemoryLineEnd& from_;
    MemoryLineEnd& to_;
    std::uint32_t rate_ = 0;
    std::uint32_t latency_ = 0;
    std::deque<WireItem> wire_;
    std::uint64_t nextIndex_ = 0;
    LineTick lastTick_ = 0;
    LineTick budgetTick_ = -1;
    std::uint32_t usedThisTick_ = 0;
    std::multimap<std::uint64_t, Fault> faults_;
    std::multimap<LineTick, Bytes> timedBursts_;
    TransitHook hook_;
};

// Flow control as the program set it through functions 1Ch and 1Eh.
struct FlowSettings {
    enum Mode { Off, XonXoff, Handshake };
    Mode Active = Off;
    std::uint8_t HandshakeLines = 0; // 0x01 DTR, 0x02 RTS, 0x10 CTS, 0x20 DSR
    std::uint8_t Xon = 0x11;
    std::uint8_t Xoff = 0x13;
    std::uint16_t FullMark = 0;
    std::uint16_t ResumeMark = 0;
};

// The requests an end's failure countdown counts: every one, or those of one kind.
enum class LineRequest {
    Any,
    Write,  // function 01h, one a byte
    Read,   // function 02h, and each bulk look-ahead
    Status, // function 03h
};

// One end of the line: the INT 14h driver a side's program talks to.
class MemoryLineEnd final : public Int14Driver {
  public:
    MemoryLineEnd(const MemoryLineEnd&) = delete;
    MemoryLineEnd& operator=(const MemoryLineEnd&) = delete;

    void Call(Int14Registers& registers) override;
    // Returns at once when input waits; otherwise lets the scheduler (or the clock) move on.
    void WaitForLine(std::uint8_t portIndex, std::uint32_t milliseconds) override;
    // Lets the clock move on while output waits to leave, whatever input waits.
    void WaitForOutput(std::uint8_t portIndex, std::uint32_t milliseconds) override;
    // The run of received bytes before the first one with a line error, as a
    // bulk reader sees it; nothing while a hook or a refusal shapes the reads.
    std::uint16_t PeekBlock(std::uint8_t portIndex, std::uint8_t* data,
                            std::uint16_t length) override;
    void Discard(std::uint8_t portIndex, std::uint16_t count) override;
    // Lets time pass for this end's program whether or not input waits.
    void Sleep(std::uint32_t milliseconds);

    char Name() const { return name_; }
    MemoryLine& Line() { return line_; }
    const EndConfig& Config() const { return config_; }

    // Direct access without registers, for the scripted peer and for checks.
    std::size_t InputCount() const { return receive_.size(); }
    std::size_t OutputCount() const { return transmit_.size(); }
    std::size_t OutputFree() const { return config_.TransmitSize - transmit_.size(); }
    bool CarrierPresent() const;
    // The next received byte, or -1 when none waits.
    int ReadByte();
    // False when the transmit ring is full.
    bool WriteByte(std::uint8_t byte);
    void SendBreak();
    void PurgeInput() { receive_.clear(); }
    void PurgeOutput() { transmit_.clear(); }

    // The receive ring takes no bytes from the wire during [fromTick, fromTick + ticks).
    void StopReading(LineTick fromTick, LineTick ticks);
    // From now.
    void StopReading(LineTick ticks);
    bool Reading(LineTick tick) const;

    // Transcript: what left this end's transmit ring (onto the wire, before faults, or into a
    // dead line; purged bytes never left), and what reached its receive ring (after faults).
    const Bytes& Sent() const { return sent_; }
    const Bytes& Received() const { return received_; }
    std::size_t BreaksSent() const { return breaksSent_; }
    std::size_t BreaksReceived() const { return breaksReceived_; }

    // What the program set through the driver.
    bool Opened() const { return opened_; }
    bool Dtr() const { return (modemLines_ & 0x01) != 0; }
    bool Rts() const { return (modemLines_ & 0x02) != 0; }
    // The registers of function 04h: BH parity, BL stop bits - 1, CH data bits - 5, CL speed.
    struct LineFormat {
        std::uint8_t Parity = 0, StopBitsCode = 0, DataBitsCode = 3, SpeedCode = 0;
        friend bool operator==(const LineFormat&, const LineFormat&) = default;
    };
    LineFormat Format() const { return format_; }
    const FlowSettings& Flow() const { return flow_; }
    // Requests made with this function number (AH), served or not.
    std::uint64_t Requests(std::uint8_t function) const { return requests_[function]; }

    // Failure paths: requests of this function are refused (AH = 0xFF, and DH = 0xFF
    // where the function reports in DH) until allowed again.
    void Refuse(std::uint8_t function, bool refuse = true) { refused_[function] = refuse; }
    // Sees every request first; returning true means it answered it.
    void SetRequestHook(std::function<bool(Int14Registers&)> hook) { hook_ = std::move(hook); }
    // The n-th request of this kind from now on (1 is the next one; 0 turns it off) is answered
    // as the host driver answers a port whose line is gone. With `lineLost` the line stays gone:
    // every request after it is answered so too, bulk reads see nothing, and waits just pass
    // the time.
    void FailRequest(std::uint64_t n, LineRequest kind = LineRequest::Any, bool lineLost = false);
    // Requests of the chosen kind since the countdown was last set.
    std::uint64_t RequestsCounted() const { return countdown_.Made(); }
    bool LineLost() const { return lost_; }

    // The lock-step runner takes over the waits; `busyLimit` requests without a
    // wait count as busy polling (0: never).
    void AttachScheduler(LineScheduler* scheduler, std::uint64_t busyLimit);

  private:
    friend class MemoryLine;
    friend class LineDirection;

    struct Incoming {
        std::uint8_t Byte;
        std::uint8_t Errors;
    };
    struct Outgoing {
        std::uint8_t Byte;
        bool IsBreak;
    };

    MemoryLineEnd(MemoryLine& line, char name, const EndConfig& config);
    LineDirection& Outbound();
    void Serve(Int14Registers& r);
    void Refused(Int14Registers& r);
    // Counts the request; true when the countdown or a lost line fails it.
    bool Fails(std::uint8_t function);
    void AnsweredAsLost(Int14Registers& r);
    void Wait(std::uint32_t milliseconds, WaitKind kind);
    void CountRequest();
    std::uint8_t LineStatus() const;
    std::uint8_t ModemStatus();
    void WriteRequest(Int14Registers& r);
    void ReadRequest(Int14Registers& r);
    void StatusRequest(Int14Registers& r);
    void FlowRequest(Int14Registers& r);

    MemoryLine& line_;
    char name_;
    EndConfig config_;
    std::deque<Incoming> receive_;
    std::deque<Outgoing> transmit_;
    Bytes sent_;
    Bytes received_;
    std::size_t breaksSent_ = 0;
    std::size_t breaksReceived_ = 0;
    bool breakPending_ = false;
    bool carrierReported_ = true;
    bool opened_ = false;
    std::uint8_t modemLines_ = 0;
    LineFormat format_;
    FlowSettings flow_;
    std::vector<std::pair<LineTick, LineTick>> notReading_;
    std::array<std::uint64_t, 256> requests_{};
    std::bitset<256> refused_;
    std::function<bool(Int14Registers&)> hook_;
    FailureCountdown countdown_;
    LineRequest countedKind_ = LineRequest::Any;
    bool losesLine_ = false;
    bool lost_ = false;
    LineScheduler* scheduler_ = nullptr;
    std::uint64_t busyLimit_ = 0;
    std::uint64_t requestsSinceWait_ = 0;
};

class MemoryLine {
  public:
    // Installs the line's virtual clock as the process's tick source for the
    // line's lifetime; the destructor puts the previous one back.
    explicit MemoryLine(const LineConfig& config = {});
    ~MemoryLine();
    MemoryLine(const MemoryLine&) = delete;
    MemoryLine& operator=(const MemoryLine&) = delete;

    MemoryLineEnd& A() { return a_; }
    MemoryLineEnd& B() { return b_; }
    // The bytes A sends to B, and B to A.
    LineDirection& FromA() { return fromA_; }
    LineDirection& FromB() { return fromB_; }
    // Both directions at once.
    MemoryLine& SetRate(std::uint32_t charactersPerTick);
    MemoryLine& SetLatency(std::uint32_t ticks);

    VirtualClock& Clock() { return clock_; }
    LineTick Now() const;

    // Moves bytes along the cable up to the clock's present tick.
    void Pump();
    // Tick by tick, moving bytes: for tests that drive the line without a runner.
    void AdvanceTicks(LineTick ticks);
    // Moves the clock on by `milliseconds` but never past the start of the next tick, then pumps.
    void AdvanceAtMost(std::uint32_t milliseconds);
    // Nothing waits in a transmit ring and nothing is on the wire.
    bool Quiet() const;

    // The line goes dead now: carrier drops at both ends, bytes on the wire and in the
    // transmit rings are lost (those count as sent), later writes vanish (sent too).
    // What reached a receive ring stays.
    void Cut();
    void CutAt(LineTick tick) { cutAt_ = tick; }
    bool IsCut() const { return cut_; }

    const std::vector<LineEvent>& Events() const { return events_; }
    std::string FormatEvents() const { return test::FormatEvents(events_); }

  private:
    friend class MemoryLineEnd;
    friend class LineDirection;

    void Log(LineEvent::Kind what, char end, std::uint8_t byte);

    LineConfig config_;
    VirtualClock clock_;
    TickSource* previousSource_ = nullptr;
    MemoryLineEnd a_;
    MemoryLineEnd b_;
    LineDirection fromA_;
    LineDirection fromB_;
    bool cut_ = false;
    LineTick cutAt_ = -1;
    std::vector<LineEvent> events_;
};

// Makes an end the calling thread's InstalledInt14Driver for a scope: for tests
// that run the port layer on the test's own thread.
class ScopedInt14Driver {
  public:
    explicit ScopedInt14Driver(Int14Driver& driver) : previous_(InstalledInt14Driver) {
        InstalledInt14Driver = &driver;
    }
    ~ScopedInt14Driver() { InstalledInt14Driver = previous_; }
    ScopedInt14Driver(const ScopedInt14Driver&) = delete;
    ScopedInt14Driver& operator=(const ScopedInt14Driver&) = delete;

  private:
    Int14Driver* previous_;
};

} // namespace tvx::test
