// The protocol base object: defaults, counters, status nesting, abort and the run loops.
#include "protocol/transfer_protocol.h"

#include <cassert>
#include <limits>

#include "support/errors.h"
#include "support/strings.h"
#include "support/timers.h"

namespace tvx {

thread_local constinit std::uint8_t BlockFillChar = 0x1A;
thread_local constinit std::uint8_t TimeZoneHours = 0;
thread_local constinit std::uint8_t ReceiveStartDelay = 9;

namespace {

void NoStatus(TransferProtocol& /*protocol*/, bool /*starting*/, bool /*ending*/) {}
void NoLog(TransferProtocol& /*protocol*/, LogEvent /*event*/) {}
bool AcceptEveryFile(TransferProtocol& /*protocol*/) {
    return true;
}

// Every engine that can reach one of these supplies its own. Reaching the
// base's version is a programming error: loud in a debug build, and in a
// release build a code that ends the transfer instead of a silent success.
void MissingOperation() {
    assert(false && "the engine does not supply this operation");
    LastError = GeneralProgrammingError;
}

// Bits per second to characters per second; 0 stays "unknown".
std::uint16_t CharactersPerSecond(std::int64_t bps) {
    if (bps <= 0)
        return 0;
    std::int64_t cps = bps / 10;
    if (cps > std::numeric_limits<std::uint16_t>::max())
        return std::numeric_limits<std::uint16_t>::max();
    return static_cast<std::uint16_t>(cps);
}

} // namespace

void WaitOnLine(TransferProtocol& protocol) {
    // To the start of the next tick, no longer: every timer runs out on a tick's start, so the
    // step after it sees a time-out or a pause end at once, and a waiting transfer still steps
    // once a tick, which keeps the abort check and the status heartbeat prompt.
    protocol.GetPort().WaitForLine(CurrentTickSource().MillisecondsToNextTick());
}

TransferProtocol::TransferProtocol(SerialPort& port, std::uint16_t optionFlags)
    : Port(port), StatusHook(NoStatus), OptionFlags(optionFlags), NextFileHook(NextFromMask),
      LogHook(NoLog), AcceptHook(AcceptEveryFile), IdleHook(WaitOnLine) {
    LastError = 0;
    // The stored rate only: the driver is not asked. A port opened without line
    // settings stores 0, which leaves the rate unknown.
    if (Port.StateRecord() != nullptr) {
        std::uint32_t baud = 0;
        std::uint8_t parity = 0;
        std::uint8_t dataBits = 0;
        std::uint8_t stopBits = 0;
        Port.GetLineParams(baud, parity, dataBits, stopBits, false);
        LineCps = CharactersPerSecond(baud);
    }
}

TransferProtocol::~TransferProtocol() {
    ReleaseFile();
}

void TransferProtocol::BeginSend() {
    MissingOperation();
}

StepResult TransferProtocol::SendStep() {
    MissingOperation();
    return StepFinished;
}

void TransferProtocol::RunSteps(StepResult (TransferProtocol::*step)()) {
    StepResult result;
    do {
        result = (this->*step)();
        if (result == StepWaiting)
            IdleHook(*this);
    } while (result != StepFinished);
}

void TransferProtocol::RunSend() {
    BeginSend();
    if (LastError != 0)
        return;
    RunSteps(&TransferProtocol::SendStep);
}

void TransferProtocol::BeginReceive() {
    MissingOperation();
}

StepResult TransferProtocol::ReceiveStep() {
    MissingOperation();
    return StepFinished;
}

void TransferProtocol::RunReceive() {
    BeginReceive();
    if (LastError != 0)
        return;
    RunSteps(&TransferProtocol::ReceiveStep);
}

std::int32_t TransferProtocol::EstimateSeconds(std::int32_t bytes) {
    if (bytes <= 0)
        return 0;
    std::uint32_t turnBytes = std::uint32_t{TurnaroundMs} * LineCps / 1000;
    std::uint32_t divisor = std::uint32_t{BlockSize} + BlockOverhead + turnBytes;
    if (divisor == 0)
        return 0;
    std::uint32_t efficiency = std::uint32_t{BlockSize} * 100 / divisor;
    std::uint32_t rate = std::uint32_t{LineCps} * efficiency / 100;
    if (rate == 0)
        return 0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bytes) / rate);
}

void TransferProtocol::CheckAdd(std::uint8_t /*byte*/) {
    MissingOperation();
}

void TransferProtocol::CheckTransmit() {
    MissingOperation();
}

bool TransferProtocol::CheckMatch() {
    MissingOperation();
    return false;
}

void TransferProtocol::SendCancelSequence() {
    MissingOperation();
}

std::uint8_t TransferProtocol::FirstBlockNumber() {
    MissingOperation();
    return 1;
}

char TransferProtocol::StartRequestChar() {
    MissingOperation();
    return 0;
}

bool TransferProtocol::ReadStartRequest() {
    MissingOperation();
    return false;
}

bool TransferProtocol::ReadBlockReply() {
    MissingOperation();
    return false;
}

void TransferProtocol::SendDataBlock(const std::uint8_t* /*buffer*/, std::uint16_t /*size*/,
                                     std::uint8_t /*kind*/) {
    MissingOperation();
}

void TransferProtocol::SendEot(bool /*first*/) {
    MissingOperation();
}

void TransferProtocol::SendReply(std::uint8_t /*reply*/) {
    MissingOperation();
}

void TransferProtocol::ValidateBlock(std::uint8_t* /*buffer*/, std::uint16_t& /*size*/,
                                     std::uint8_t& /*reply*/) {
    MissingOperation();
}

void TransferProtocol::AbortTransfer() {
    ErrorCode saved = LastError;
    SendCancelSequence();
    Port.ReportError(CancelRequested);
    CloseStatus();
    // A user abort ends as "Cancel requested"; any other cause keeps its own code.
    if (saved != UserAbort)
        LastError = saved;
}

void TransferProtocol::ShowStatus(bool starting, bool ending) {
    ErrorCode saved = LastError;
    // The Zmodem engine's "nothing received yet" is internal, never shown.
    if (LastError == NoHeaderYet)
        LastError = 0;
    StatusHook(*this, starting, ending);
    LastError = saved;
}

void TransferProtocol::SetStartTiming(std::uint16_t waitTicks, std::uint8_t retries) {
    if (waitTicks != 0)
        StartWait = waitTicks;
    if (retries != 0)
        StartRetries = retries;
}

void TransferProtocol::SetLineRate(std::int32_t bps) {
    LineCps = CharactersPerSecond(bps);
}

void TransferProtocol::SetEfficiency(std::uint16_t overhead, std::uint16_t turnaroundMs) {
    BlockOverhead = overhead;
    TurnaroundMs = turnaroundMs;
}

void TransferProtocol::AddOptions(std::uint16_t mask) {
    OptionFlags |= static_cast<std::uint16_t>(mask & ~ConstructorOnlyOptions);
}

std::string TransferProtocol::GetFileName() const {
    return NamePart(FilePath);
}

std::int32_t TransferProtocol::GetBytesDone() {
    std::int64_t pending = Port.StateRecord() != nullptr ? Port.OutputCount() : 0;
    if (pending < BlockSize)
        return BytesDone;
    // The waiting bytes, less the framing of the whole blocks among them. Wide
    // enough that no product wraps; the result lies between 0 and BytesDone.
    std::int64_t wholeBlocks = BlockSize != 0 ? pending / BlockSize : 0;
    std::int64_t waitingData = pending - wholeBlocks * BlockOverhead;
    std::int64_t done = std::int64_t{BytesDone} - waitingData;
    if (done <= 0)
        return 0;
    if (done > BytesDone)
        return BytesDone;
    return static_cast<std::int32_t>(done);
}

std::int32_t TransferProtocol::BytesLeftAfter(std::int32_t bytesDone) const {
    std::int64_t left = std::int64_t{FileSize} - bytesDone;
    if (left <= 0)
        return 0;
    return static_cast<std::int32_t>(left);
}

std::uint16_t TransferProtocol::BlockCountOf(std::int32_t bytesDone) const {
    if (BlockSize == 0)
        return 0;
    // A 16-bit count, as the block numbers are: it wraps on very long files.
    return static_cast<std::uint16_t>(bytesDone / BlockSize);
}

void TransferProtocol::ClearCounters() {
    // Inside a batch file's data phase the size announced for the file stays.
    if (StatusDepth == 0) {
        FileSize = 0;
        BytesLeft = 0;
    }
    BytesDone = 0;
    ElapsedTicks = 0;
    ConsecutiveErrors = 0;
    BlockNumber = 0;
    TotalErrors = 0;
}

void TransferProtocol::OpenStatus() {
    ShowStatus(StatusDepth == 0, false);
    ++StatusDepth;
}

void TransferProtocol::CloseStatus() {
    if (StatusDepth == 0)
        return;
    --StatusDepth;
    ShowStatus(false, StatusDepth == 0);
}

bool TransferProtocol::PollAbort() {
    if (!Port.AbortRequested())
        return false;
    LastError = UserAbort;
    AbortTransfer();
    return true;
}

void TransferProtocol::StatusHeartbeat() {
    if (!TimerDone(StatusTimer) && !StatusDue)
        return;
    StatusDue = false;
    StartTimer(StatusTimer, StatusPeriod);
    ShowStatus(false, false);
}

void TransferProtocol::BeginSendBase() {
    SearchStarting = true;
    NameListPos = 1;
    Port.SetInProtocol(true);
    LastError = 0;
}

void TransferProtocol::BeginReceiveBase() {
    Port.SetInProtocol(true);
    EndOfFileSeen = false;
    LastError = 0;
}

} // namespace tvx
