// One line of the host INT 14h driver: descriptors, rings, status, no system call per character.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <termios.h>

#include "platform/line/byte_ring.h"
#include "platform/line/int14.h"
#include "platform/line/line_descriptors.h"
#include "platform/line/line_target.h"
#include "platform/line/telnet_wire.h"
#include "platform/line/terminal_settings.h"

namespace tvx {

// What a line cost in system calls, so that a benchmark and the tests can
// hold it to "no system call per character".
struct HostLineStatistics {
    std::uint64_t Reads = 0;         // read and readv on the line
    std::uint64_t Writes = 0;        // writev and sendmsg on the line
    std::uint64_t Polls = 0;         // poll while waiting for the line
    std::uint64_t StatusQueries = 0; // TIOCMGET and TIOCOUTQ
    std::uint64_t Controls = 0;      // termios, modem lines, flushes, break
    std::uint64_t BytesRead = 0;     // as they came off the line
    std::uint64_t BytesWritten = 0;  // as they went onto the line

    std::uint64_t SystemCalls() const { return Reads + Writes + Polls + StatusQueries + Controls; }
};

// An open line. Input comes off the line in one large read when the receive
// ring is empty and a request wants input; output goes out in large writes
// when enough is pending, when it has waited briefly, or when the program
// waits for the line. Modem status and the device's output queue are looked
// at every few milliseconds at most, by a clock that costs no system call.
class HostLine {
  public:
    static constexpr std::uint16_t RingSize = 32768;

    HostLine() = default;
    HostLine(const HostLine&) = delete;
    HostLine& operator=(const HostLine&) = delete;
    ~HostLine();

    // The rings and, for a telnet line, the framing's buffers. False when
    // memory is short.
    bool Allocate(bool telnet);
    // Takes over the descriptors of `target`: non-blocking, a terminal in raw
    // mode, a TCP telnet line offered binary mode. On failure everything is
    // as it was, the descriptors are not closed and `why` says what failed.
    bool Start(const LineTarget& target, const LineDescriptors& descriptors, std::string& why);
    // Writes out what is pending (waiting a bounded time), then gives every
    // descriptor its flags and terminal settings back and closes the ones the
    // line opened; a device the line opened gets its settings back without
    // HUPCL, so that the close leaves DTR as it is. When the exit chain runs
    // in a signal handler (StoppingOnSignal) pending output is given up and
    // only fcntl, tcsetattr and close are called. Memory is freed by the
    // destructor. Does nothing once done.
    void Shutdown();
    bool IsOpen() const { return open_; }

    // Called before every request: writes pending output out when it is due.
    void Service() {
        NewMoment();
        if (TransmitPending())
            ServiceOutput();
    }

    bool Put(std::uint8_t byte); // false: the transmit ring is full
    // As many of the bytes as fit; all of them once the line is gone.
    std::size_t PutBlock(const std::uint8_t* data, std::size_t length);
    bool Take(std::uint8_t& byte) { // false: nothing received
        if (receive_.Empty()) {
            Refill();
            if (receive_.Empty())
                return false;
        }
        byte = receive_.Pop();
        return true;
    }
    bool Peek(std::uint8_t& byte);
    // Copies up to `length` received bytes without taking them (reading first
    // when nothing waits); gives how many.
    std::size_t PeekBlock(std::uint8_t* data, std::size_t length);
    // Takes `count` received bytes, at most as many as wait.
    void Discard(std::size_t count) { receive_.Consume(std::min(count, receive_.Count())); }
    std::uint16_t InputCount();
    std::uint16_t OutputFree() const { return static_cast<std::uint16_t>(transmit_.Free()); }
    std::uint16_t ReceiveSize() const { return static_cast<std::uint16_t>(receive_.Capacity()); }
    std::uint16_t TransmitSize() const { return static_cast<std::uint16_t>(transmit_.Capacity()); }
    // Reads when the receive ring is empty (and a read is due).
    void Refill();

    // Bit 0 data ready, bit 5 room to transmit, bit 6 transmitter empty.
    std::uint8_t LineStatus();
    // Bit 4 CTS, 5 DSR, 6 RI where the device reports them; bit 7 carrier.
    std::uint8_t ModemStatus();

    // A terminal takes the format; any other line keeps it to report it
    // back. False for a format or speed that has no meaning.
    bool SetLine(const LineFormat& format);
    bool GetLine(LineFormat& format);
    // Bit 0 DTR, bit 1 RTS. A line without modem lines remembers them.
    void SetModemLines(std::uint8_t lines);
    std::uint8_t ModemLines();
    bool SetFlowControl(std::uint8_t bh, std::uint8_t bl, std::uint8_t cl, std::uint8_t ch);
    void SendBreak();
    void PurgeInput();
    void PurgeOutput();

    // Returns at once when input is waiting, or when pending output could be
    // written out; otherwise waits in poll until input, room for pending
    // output, hang-up, or `milliseconds` passed.
    void Wait(std::uint32_t milliseconds);
    // Writes out pending output and waits in poll until there is room for the
    // rest, hang-up, or `milliseconds` passed, whatever input waits.
    void WaitForOutput(std::uint32_t milliseconds);

    const HostLineStatistics& Statistics() const { return statistics_; }

  private:
    void ProbeDevice();
    // A request, or the return from a wait: what the line's pacing rules compare with the
    // clock within one moment is compared with one look at it.
    void NewMoment() { momentKnown_ = false; }
    std::int64_t MomentMilliseconds();

    bool TransmitPending() const {
        return !transmit_.Empty() || (telnet_ && wire_.OutputPending());
    }
    void ReadOnce();
    bool AfterRead(long count);
    void Decode();
    void Flush();
    std::size_t WritePieces(iovec* pieces, int count);
    void Blocked();
    void LinkLost();
    void Drain(int idleMilliseconds, int mostMilliseconds);
    void ServiceOutput();
    void RefreshModemStatus(bool now);
    bool OutputQueueDrained();
    bool Carrier();

    LineTarget target_;
    LineDescriptors descriptors_;
    SavedDescriptor saved_[2];
    int terminal_ = -1; // where line settings go: a terminal among the descriptors
    bool readTerminal_ = false;
    bool writeTerminal_ = false;
    bool socketWrite_ = false;
    bool hasModemStatus_ = false;
    bool hasOutputQueue_ = false;
    bool open_ = false;
    bool linkDown_ = false;

    ByteRing receive_;
    ByteRing transmit_;
    bool telnet_ = false;
    TelnetWire wire_;

    // Coarse-clock milliseconds of the events the line paces itself by, and of this moment.
    bool momentKnown_ = false;
    std::int64_t moment_ = 0;
    bool readDry_ = false; // the last read found nothing
    std::int64_t dryAt_ = 0;
    bool writeBlocked_ = false; // the last write found no room
    std::int64_t blockedAt_ = 0;
    std::int64_t pendingSince_ = 0; // the oldest byte in the transmit ring
    bool modemKnown_ = false;
    std::int64_t modemAt_ = 0;
    int modemBits_ = 0;
    bool queueDrained_ = true;
    std::int64_t queueAt_ = 0;

    std::uint8_t modemLines_ = Int14ModemLines::Dtr | Int14ModemLines::Rts;
    LineFormat format_; // of a line that is not a terminal

    HostLineStatistics statistics_;
};

} // namespace tvx
