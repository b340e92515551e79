// One line of the host driver: rings moved in large system calls, status at a coarse pace.
#include "platform/line/host_line.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/exit_chain.h"
#include "platform/line/int14.h"

namespace tvx {

namespace {

// A read that found nothing, or a write that found no room, is tried again
// after this long, or as soon as poll says the line is ready.
constexpr std::int64_t RetryMilliseconds = 2;
// How often modem status and the device's output queue are looked at.
constexpr std::int64_t RefreshMilliseconds = 4;
// Output that has waited this long goes out at the next request ...
constexpr std::int64_t FlushAgeMilliseconds = 2;
// ... and this much goes out at once.
constexpr std::size_t FlushMark = 16384;
// When a line is shut down, pending output is given this long to move at all, and this long
// in all: what was written last is often what the peer most needs to see, and a busy peer
// can take seconds between two reads.
constexpr int ShutdownIdleMilliseconds = 10000;
constexpr int ShutdownMostMilliseconds = 30000;
// The longest wait for pending output to leave before a break.
constexpr int BreakMilliseconds = 1000;
// A purge of a line that cannot be flushed reads and drops at most this
// many ring-fulls of what is already waiting.
constexpr int PurgeRounds = 8;

// The monotonic clock at the kernel's tick: read from the vDSO, no system call.
std::int64_t CoarseMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool TemporaryFailure(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// The modem lines as the registers carry them, from the device's TIOCM bits.
std::uint8_t ModemLinesOf(int bits) {
    return static_cast<std::uint8_t>(((bits & TIOCM_DTR) != 0 ? Int14ModemLines::Dtr : 0) |
                                     ((bits & TIOCM_RTS) != 0 ? Int14ModemLines::Rts : 0));
}

} // namespace

std::int64_t HostLine::MomentMilliseconds() {
    if (!momentKnown_) {
        moment_ = CoarseMilliseconds();
        momentKnown_ = true;
    }
    return moment_;
}

// ---- Starting and shutting down

HostLine::~HostLine() {
    Shutdown();
}

bool HostLine::Allocate(bool telnet) {
    if (!receive_.Allocate(RingSize) || !transmit_.Allocate(RingSize))
        return false;
    telnet_ = telnet;
    return !telnet || wire_.Allocate(RingSize);
}

bool HostLine::Start(const LineTarget& target, const LineDescriptors& descriptors,
                     std::string& why) {
    target_ = target;
    descriptors_ = descriptors;
    if (!TakeOverDescriptor(descriptors.Read, descriptors.Owned, saved_[0], why))
        return false;
    if (descriptors.Write != descriptors.Read) {
        struct stat readStatus = {};
        struct stat writeStatus = {};
        bool sameTerminal = saved_[0].Terminal && fstat(descriptors.Read, &readStatus) == 0 &&
                            fstat(descriptors.Write, &writeStatus) == 0 &&
                            S_ISCHR(writeStatus.st_mode) &&
                            readStatus.st_rdev == writeStatus.st_rdev;
        if (!TakeOverDescriptor(descriptors.Write, descriptors.Owned, saved_[1], why)) {
            GiveBackDescriptor(saved_[0]);
            saved_[0] = {};
            return false;
        }
        // The same terminal twice: what was saved the second time is the raw
        // mode of the first, so only the first is given back.
        if (sameTerminal)
            saved_[1].Terminal = false;
    }
    readTerminal_ = isatty(descriptors.Read) == 1;
    writeTerminal_ = isatty(descriptors.Write) == 1;
    terminal_ = readTerminal_ ? descriptors.Read : writeTerminal_ ? descriptors.Write : -1;
    struct stat writeStatus = {};
    socketWrite_ = fstat(descriptors.Write, &writeStatus) == 0 && S_ISSOCK(writeStatus.st_mode);
    ProbeDevice();
    open_ = true;
    linkDown_ = false;
    if (telnet_ && target.TargetKind == LineTarget::Kind::Tcp) {
        // As the client of a telnet server, ask for the binary session that
        // a BBS hands over already negotiated.
        wire_.StageOffer();
        Flush();
    }
    return true;
}

// What the device can say about itself: modem status where it has modem
// lines (a pseudo-terminal has none), and its output queue.
void HostLine::ProbeDevice() {
    if (terminal_ >= 0) {
        ++statistics_.StatusQueries;
        int bits = 0;
        hasModemStatus_ = ioctl(terminal_, TIOCMGET, &bits) == 0;
        if (hasModemStatus_) {
            modemBits_ = bits;
            modemKnown_ = true;
            modemAt_ = CoarseMilliseconds();
            modemLines_ = ModemLinesOf(bits);
        }
    }
    if (writeTerminal_ || socketWrite_) {
        ++statistics_.StatusQueries;
        int queued = 0;
        hasOutputQueue_ = ioctl(descriptors_.Write, TIOCOUTQ, &queued) == 0;
        queueDrained_ = !hasOutputQueue_ || queued == 0;
        queueAt_ = CoarseMilliseconds();
    }
}

void HostLine::Shutdown() {
    if (!open_)
        return;
    // In a signal handler, or past std::terminate, the rings may be half
    // updated and only fcntl, tcsetattr and close are safe: what is still
    // pending is given up, the descriptors are given back all the same.
    if (!StoppingOnSignal())
        Drain(ShutdownIdleMilliseconds, ShutdownMostMilliseconds);
    GiveBackDescriptor(saved_[1]);
    GiveBackDescriptor(saved_[0]);
    saved_[0] = saved_[1] = {};
    CloseLineDescriptors(descriptors_);
    open_ = false;
    linkDown_ = true;
    terminal_ = -1;
    readTerminal_ = writeTerminal_ = false;
}

// Writes out the rings, then lets a terminal's own queue empty before its settings change.
// Gives up once nothing has left for `idleMilliseconds`, or after `mostMilliseconds` in all:
// a slow line or a busy peer still gets what was written last (a cancel, say), and a peer
// that has stopped reading does not hold the program.
void HostLine::Drain(int idleMilliseconds, int mostMilliseconds) {
    const std::int64_t start = CoarseMilliseconds();
    const std::int64_t last = start + mostMilliseconds;
    std::int64_t deadline = std::min(last, start + idleMilliseconds);
    std::size_t pending = transmit_.Count();
    while (TransmitPending() && !linkDown_) {
        Flush();
        const std::int64_t now = CoarseMilliseconds();
        if (transmit_.Count() < pending) {
            pending = transmit_.Count();
            deadline = std::min(last, now + idleMilliseconds);
        }
        std::int64_t left = deadline - now;
        if (!TransmitPending() || left <= 0)
            break;
        pollfd look{descriptors_.Write, POLLOUT, 0};
        ++statistics_.Polls;
        poll(&look, 1, static_cast<int>(std::min<std::int64_t>(left, 50)));
        NewMoment();
    }
    if (linkDown_ || !writeTerminal_ || !hasOutputQueue_)
        return;
    int before = -1;
    for (;;) {
        int queued = 0;
        ++statistics_.StatusQueries;
        if (ioctl(descriptors_.Write, TIOCOUTQ, &queued) != 0 || queued == 0)
            return;
        const std::int64_t now = CoarseMilliseconds();
        if (before < 0 || queued < before) {
            before = queued;
            deadline = std::min(last, now + idleMilliseconds);
        }
        if (now >= deadline)
            return;
        ++statistics_.Polls;
        poll(nullptr, 0, 5);
    }
}

// ---- Input

void HostLine::Refill() {
    if (!receive_.Empty() || linkDown_)
        return;
    if (telnet_ && wire_.RawPending()) {
        Decode();
        return;
    }
    if (!readDry_ || MomentMilliseconds() - dryAt_ >= RetryMilliseconds)
        ReadOnce();
}

void HostLine::ReadOnce() {
    if (linkDown_)
        return;
    if (telnet_) {
        if (!wire_.RawPending()) {
            std::size_t room = std::min(receive_.Free(), wire_.RawSize());
            if (room == 0)
                return;
            ++statistics_.Reads;
            ssize_t got = read(descriptors_.Read, wire_.RawSpace(), room);
            if (!AfterRead(got))
                return;
            wire_.RawRead(static_cast<std::size_t>(got));
        }
        Decode();
        return;
    }
    iovec pieces[2];
    int count = receive_.Vacant(pieces);
    if (count == 0)
        return;
    ++statistics_.Reads;
    ssize_t got = readv(descriptors_.Read, pieces, count);
    if (AfterRead(got))
        receive_.Commit(static_cast<std::size_t>(got));
}

// True when `count` bytes came in. Nothing waiting makes the next read wait
// for the retry time or for poll; end of file and errors are the line lost.
bool HostLine::AfterRead(long count) {
    if (count > 0) {
        readDry_ = false;
        statistics_.BytesRead += static_cast<std::uint64_t>(count);
        return true;
    }
    if (count < 0 && TemporaryFailure(errno)) {
        readDry_ = true;
        dryAt_ = MomentMilliseconds();
        return false;
    }
    LinkLost();
    return false;
}

void HostLine::Decode() {
    // Answers to option requests go out at once.
    if (wire_.Decode(receive_))
        Flush();
}

bool HostLine::Peek(std::uint8_t& byte) {
    Refill();
    if (receive_.Empty())
        return false;
    byte = receive_.Peek();
    return true;
}

std::uint16_t HostLine::InputCount() {
    Refill();
    return static_cast<std::uint16_t>(receive_.Count());
}

void HostLine::PurgeInput() {
    receive_.Clear();
    if (linkDown_)
        return;
    if (readTerminal_ && !telnet_) {
        ++statistics_.Controls;
        tcflush(descriptors_.Read, TCIFLUSH);
        return;
    }
    // What a pipe or socket already holds is dropped too, as a terminal's
    // input queue is; the telnet commands in it are still obeyed.
    for (int round = 0; round < PurgeRounds && !linkDown_; ++round) {
        std::uint64_t before = statistics_.BytesRead;
        bool undecoded = telnet_ && wire_.RawPending();
        ReadOnce();
        receive_.Clear();
        if (!undecoded && statistics_.BytesRead == before)
            break;
    }
}

// ---- Output

void HostLine::ServiceOutput() {
    std::int64_t now = MomentMilliseconds();
    bool due = (telnet_ && wire_.OutputPending()) || transmit_.Count() >= FlushMark ||
               now - pendingSince_ >= FlushAgeMilliseconds;
    if (!due || (writeBlocked_ && now - blockedAt_ < RetryMilliseconds))
        return;
    Flush();
}

bool HostLine::Put(std::uint8_t byte) {
    if (transmit_.Full())
        return false;
    if (linkDown_)
        return true; // the line is gone: what is sent is lost, as on a cut cable
    if (transmit_.Empty())
        pendingSince_ = MomentMilliseconds();
    transmit_.Push(byte);
    return true;
}

std::size_t HostLine::PeekBlock(std::uint8_t* data, std::size_t length) {
    if (receive_.Empty())
        Refill();
    iovec pieces[2];
    const int parts = receive_.Filled(pieces);
    std::size_t copied = 0;
    for (int i = 0; i < parts && copied < length; ++i) {
        const std::size_t n = std::min(length - copied, pieces[i].iov_len);
        std::copy_n(static_cast<const std::uint8_t*>(pieces[i].iov_base), n, data + copied);
        copied += n;
    }
    return copied;
}

std::size_t HostLine::PutBlock(const std::uint8_t* data, std::size_t length) {
    const std::size_t taken = std::min(length, transmit_.Free());
    // The line is gone: what is sent is lost, as on a cut cable.
    if (linkDown_ || taken == 0)
        return linkDown_ ? length : 0;
    if (transmit_.Empty())
        pendingSince_ = MomentMilliseconds();
    transmit_.PushBlock(data, taken);
    return taken;
}

void HostLine::PurgeOutput() {
    // Escaped bytes already staged for the wire stay: cutting them could
    // split an IAC IAC pair, and they count as handed to the line.
    transmit_.Clear();
    if (writeTerminal_ && !linkDown_) {
        ++statistics_.Controls;
        tcflush(descriptors_.Write, TCOFLUSH);
    }
}

// One write of as much as is pending.
void HostLine::Flush() {
    if (linkDown_) {
        transmit_.Clear();
        return;
    }
    if (!telnet_) {
        iovec pieces[2];
        int count = transmit_.Filled(pieces);
        if (count > 0)
            transmit_.Consume(WritePieces(pieces, count));
        return;
    }
    wire_.Stage(transmit_);
    if (!wire_.OutputPending())
        return;
    iovec piece = wire_.OutputPiece();
    wire_.Written(WritePieces(&piece, 1));
}

// Returns how much went out. No room makes the next write wait for the
// retry time or for poll; a broken pipe, a reset or an I/O error is the
// line lost.
std::size_t HostLine::WritePieces(iovec* pieces, int count) {
    std::size_t wanted = 0;
    for (int i = 0; i < count; ++i)
        wanted += pieces[i].iov_len;
    ++statistics_.Writes;
    ssize_t put;
    if (socketWrite_) {
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = static_cast<std::size_t>(count);
        put = sendmsg(descriptors_.Write, &message, MSG_NOSIGNAL);
    } else {
        put = writev(descriptors_.Write, pieces, count);
    }
    if (put < 0 && !TemporaryFailure(errno)) {
        LinkLost();
        return 0;
    }
    if (put <= 0) {
        Blocked();
        return 0;
    }
    statistics_.BytesWritten += static_cast<std::uint64_t>(put);
    queueDrained_ = !hasOutputQueue_;
    if (static_cast<std::size_t>(put) < wanted)
        Blocked();
    else
        writeBlocked_ = false;
    return static_cast<std::size_t>(put);
}

void HostLine::Blocked() {
    writeBlocked_ = true;
    blockedAt_ = MomentMilliseconds();
}

void HostLine::LinkLost() {
    linkDown_ = true;
    transmit_.Clear();
    if (telnet_)
        wire_.Drop();
}

void HostLine::SendBreak() {
    if (linkDown_)
        return;
    // The break follows what was sent before it.
    if (telnet_) {
        Drain(BreakMilliseconds, BreakMilliseconds);
        if (transmit_.Empty() && wire_.StageCommand(Telnet::Break))
            Flush();
        return;
    }
    if (!writeTerminal_)
        return; // a pipe or a raw socket has no break
    Drain(BreakMilliseconds, BreakMilliseconds);
    ++statistics_.Controls;
    tcsendbreak(descriptors_.Write, 0);
}

// ---- Waiting

void HostLine::Wait(std::uint32_t milliseconds) {
    Service();
    if (!receive_.Empty())
        return;
    if (telnet_ && wire_.RawPending()) {
        Decode();
        if (!receive_.Empty())
            return;
    }
    if (TransmitPending()) {
        // Output that moved made room: a caller waiting for room goes on now, not after the poll.
        const std::size_t before = transmit_.Count();
        Flush();
        if (transmit_.Count() < before)
            return;
    }
    pollfd looks[2];
    int count = 0;
    int readAt = -1, writeAt = -1;
    if (!linkDown_) {
        looks[0] = {descriptors_.Read, POLLIN, 0};
        readAt = 0;
        count = 1;
        if (TransmitPending()) {
            if (descriptors_.Write == descriptors_.Read) {
                looks[0].events |= POLLOUT;
                writeAt = 0;
            } else {
                looks[1] = {descriptors_.Write, POLLOUT, 0};
                writeAt = 1;
                count = 2;
            }
        }
    }
    ++statistics_.Polls;
    int ready = poll(count > 0 ? looks : nullptr, static_cast<nfds_t>(count),
                     static_cast<int>(std::min<std::uint32_t>(milliseconds, 60000)));
    NewMoment();
    if (readAt >= 0 && (ready <= 0 || looks[readAt].revents == 0)) {
        // The poll has just looked: the next request need not read to find nothing.
        readDry_ = true;
        dryAt_ = MomentMilliseconds();
    }
    if (ready <= 0)
        return;
    if (readAt >= 0 && (looks[readAt].revents & POLLNVAL) != 0) {
        LinkLost();
        return;
    }
    if (readAt >= 0 && (looks[readAt].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        ReadOnce();
    if (writeAt >= 0 && TransmitPending() &&
        (looks[writeAt].revents & (POLLOUT | POLLHUP | POLLERR)) != 0)
        Flush();
}

void HostLine::WaitForOutput(std::uint32_t milliseconds) {
    Service();
    if (TransmitPending())
        Flush();
    if (!TransmitPending() || linkDown_)
        return;
    pollfd look{descriptors_.Write, POLLOUT, 0};
    ++statistics_.Polls;
    const int ready =
        poll(&look, 1, static_cast<int>(std::min<std::uint32_t>(milliseconds, 60000)));
    NewMoment();
    if (ready <= 0)
        return;
    if ((look.revents & POLLNVAL) != 0) {
        LinkLost();
        return;
    }
    Flush();
}

// ---- Status

std::uint8_t HostLine::LineStatus() {
    std::uint8_t status = 0;
    if (!receive_.Empty())
        status |= Int14LineStatus::DataReady;
    if (!transmit_.Full())
        status |= Int14LineStatus::TransmitRoom;
    if (!TransmitPending() && OutputQueueDrained())
        status |= Int14LineStatus::TransmitterEmpty;
    return status;
}

bool HostLine::OutputQueueDrained() {
    if (queueDrained_ || linkDown_)
        return true;
    std::int64_t now = MomentMilliseconds();
    if (now - queueAt_ < RefreshMilliseconds)
        return false;
    queueAt_ = now;
    int queued = 0;
    ++statistics_.StatusQueries;
    queueDrained_ = ioctl(descriptors_.Write, TIOCOUTQ, &queued) != 0 || queued == 0;
    return queueDrained_;
}

void HostLine::RefreshModemStatus(bool now) {
    if (!hasModemStatus_ || linkDown_)
        return;
    std::int64_t clock = MomentMilliseconds();
    if (!now && modemKnown_ && clock - modemAt_ < RefreshMilliseconds)
        return;
    modemAt_ = clock;
    int bits = 0;
    ++statistics_.StatusQueries;
    if (ioctl(terminal_, TIOCMGET, &bits) == 0) {
        modemBits_ = bits;
        modemKnown_ = true;
    } else if (errno == EIO) {
        LinkLost();
    } else {
        hasModemStatus_ = false;
    }
}

bool HostLine::Carrier() {
    if (target_.Local)
        return true;
    if (linkDown_)
        return false;
    return !hasModemStatus_ || (modemBits_ & TIOCM_CD) != 0;
}

std::uint8_t HostLine::ModemStatus() {
    RefreshModemStatus(false);
    std::uint8_t status = 0;
    if (hasModemStatus_ && !linkDown_) {
        if ((modemBits_ & TIOCM_CTS) != 0)
            status |= Int14ModemStatus::ClearToSend;
        if ((modemBits_ & TIOCM_DSR) != 0)
            status |= Int14ModemStatus::DataSetReady;
        if ((modemBits_ & TIOCM_RI) != 0)
            status |= Int14ModemStatus::RingIndicator;
    }
    if (Carrier())
        status |= Int14ModemStatus::CarrierDetect;
    return status;
}

// ---- Line settings

bool HostLine::SetLine(const LineFormat& format) {
    if (!LineFormatValid(format))
        return false;
    if (terminal_ < 0) {
        std::uint8_t speedCode = format.SpeedCode != 0 ? format.SpeedCode : format_.SpeedCode;
        format_ = format;
        format_.SpeedCode = speedCode;
        return true;
    }
    statistics_.Controls += 2;
    return SetTerminalFormat(terminal_, format);
}

bool HostLine::GetLine(LineFormat& format) {
    if (terminal_ < 0) {
        format = format_;
        return true;
    }
    ++statistics_.Controls;
    return GetTerminalFormat(terminal_, format);
}

void HostLine::SetModemLines(std::uint8_t lines) {
    modemLines_ = lines & (Int14ModemLines::Dtr | Int14ModemLines::Rts);
    if (!hasModemStatus_ || linkDown_)
        return;
    statistics_.Controls += 2;
    SetTerminalModemLines(terminal_, lines);
}

std::uint8_t HostLine::ModemLines() {
    RefreshModemStatus(true);
    if (!hasModemStatus_ || linkDown_)
        return modemLines_;
    return ModemLinesOf(modemBits_);
}

// A line that is not a terminal has the flow control of its pipe or socket
// and takes every setting without effect.
bool HostLine::SetFlowControl(std::uint8_t bh, std::uint8_t bl, std::uint8_t cl, std::uint8_t ch) {
    if (!FlowControlValid(bh))
        return false;
    if (terminal_ < 0 || linkDown_)
        return true;
    statistics_.Controls += 2;
    return SetTerminalFlowControl(terminal_, bh, bl, cl, ch);
}

} // namespace tvx
