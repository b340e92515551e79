// Xmodem: one file in 128- or 1024-byte blocks, with checksum or CRC-16, acknowledged or streamed.
#pragma once

#include <cstdint>

#include "protocol/transfer_protocol.h"

namespace tvx {

// Control characters of the block protocols.
inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t STX = 0x02;
inline constexpr std::uint8_t EOT = 0x04;
inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t BS = 0x08;
inline constexpr std::uint8_t NAK = 0x15;
inline constexpr std::uint8_t CAN = 0x18;

// Program-wide, as there is only ever one engine: the data bytes really in the
// block being sent, and the receiver's start request, later its last reply.
extern thread_local constinit std::uint16_t SendCount;
extern thread_local constinit std::uint8_t ReplyChar;

class XmodemEngine : public TransferProtocol {
  public:
    // The send machine's states; the receive machine's follow on from them in the same byte.
    enum class SendState : std::uint8_t {
        Start = 0,
        WaitStartRequest = 1,
        ReadBlock = 2,
        WaitRoom = 3,
        Block = 4,
        WaitBlockGone = 5,
        WaitReply = 6,
        WaitLastBlockGone = 7,
        FirstEot = 8,
        RepeatEot = 9,
        WaitEotReply = 10,
        Finish = 11,
        Done = 12,
    };
    enum class ReceiveState : std::uint8_t {
        Start = 13,
        WaitSender = 14,
        WaitBlock = 15,
        Collect = 16,
        Judge = 17,
        Rejected = 18,
        Finish = 19,
        Done = 20,
        // After a refused block: waits for the line to fall quiet before the NAK.
        Quiet = 21,
    };
    // What WaitBlockStart found on the line.
    enum class BlockStart : std::uint8_t {
        Nothing, // only noise, or nothing at all
        ShortBlock,
        LongBlock,
        Eot,
        Cancel,
    };
    // What the receiver answered to an EOT.
    enum class EotReply : std::uint8_t {
        Acknowledged,
        Canceled,
        // Refused, unreadable or noise: the EOT goes again.
        NotTaken,
    };

    static constexpr std::uint8_t DefaultErrorLimit = 5;
    static constexpr std::uint8_t DefaultReplyWait = 91;
    static constexpr std::uint16_t DefaultEotExtraWait = 182;
    static constexpr std::uint16_t ShortBlockSize = 128;
    static constexpr std::uint16_t LongBlockSize = 1024;
    static constexpr std::uint16_t SendBufferSize = LongBlockSize;
    static constexpr std::uint16_t ReceiveBufferSize = 1029;
    // How long a block may take to leave the port before the reply wait starts anyway.
    static constexpr std::int32_t BlockDrainTicks = 1092;
    // Characters taken per step while collecting a block, so that one step stays short.
    static constexpr int CollectPerStep = 9;
    // Timeouts with "C" unanswered before the receiver asks for the checksum instead.
    static constexpr std::uint16_t CrcRequestTimeouts = 3;
    // CANs in a row a receiver takes for noise: the next one cancels.
    static constexpr std::uint8_t NoiseCans = 2;

    // The number of a block and its complement, which come before its data.
    static constexpr std::uint8_t BlockNumberBytes = 2;
    // The bytes of a block collected besides its data: the number, its complement and the check.
    static std::uint8_t TrailerLength(BlockCheck check) {
        return BlockNumberBytes + (check == Crc16 ? 2 : 1);
    }
    static std::uint16_t BlockSizeOf(BlockStart start) {
        return start == BlockStart::LongBlock ? LongBlockSize : ShortBlockSize;
    }

    XmodemEngine(SerialPort& port, bool use1K, bool streaming);
    ~XmodemEngine() override;

    void SetReplyWait(std::uint8_t ticks) { ReplyWait = ticks; }

    void BeginSend() override;
    StepResult SendStep() override;
    void BeginReceive() override;
    StepResult ReceiveStep() override;
    void CheckAdd(std::uint8_t byte) override;
    void CheckTransmit() override;
    bool CheckMatch() override;
    void SendCancelSequence() override;
    // Whether this engine is sending (its queue may hold part of a block) or receiving.
    virtual bool Transmitting() const;
    std::uint8_t FirstBlockNumber() override { return 1; }
    char StartRequestChar() override;
    bool ReadStartRequest() override;
    bool ReadBlockReply() override;
    void SendDataBlock(const std::uint8_t* buffer, std::uint16_t size, std::uint8_t kind) override;
    void SendEot(bool first) override;
    void SendReply(std::uint8_t reply) override;
    void ValidateBlock(std::uint8_t* buffer, std::uint16_t& size, std::uint8_t& reply) override;

    // Block operations the batch engine uses too.
    bool NextStartAttempt();
    // The next block start, EOT or CAN among the waiting characters; noise is reported and
    // passed over.
    BlockStart WaitBlockStart();
    EotReply ReadEotReply();
    // Counts an error: true when the run of errors is now past ErrorLimit.
    bool CountErrorPastLimit();
    bool PastErrorLimit() const { return ConsecutiveErrors > ErrorLimit; }

    // The state byte, read and set as the machine that runs it.
    SendState CurrentSendState() const { return static_cast<SendState>(XmodemState); }
    ReceiveState CurrentReceiveState() const { return static_cast<ReceiveState>(XmodemState); }
    void SetState(SendState state) { XmodemState = static_cast<std::uint8_t>(state); }
    void SetState(ReceiveState state) { XmodemState = static_cast<std::uint8_t>(state); }

    std::uint8_t BlockStartChar = SOH;
    bool Use1K = false;
    std::uint8_t ReplyWait = DefaultReplyWait;
    std::uint8_t ErrorLimit = DefaultErrorLimit;
    std::uint8_t DataBlockStart = 1;
    bool Streaming = false;
    bool AwaitingFirstBlock = false;
    std::uint16_t EotExtraWait = DefaultEotExtraWait;
    std::uint8_t EotNakCount = 0;
    std::uint8_t EotCount = 0;
    std::uint8_t CanCount = 0;
    TickTimer ReplyTimer;
    // How long the line must stay quiet before a refused block or an EOT is answered: two ticks,
    // more than a character takes at any line rate the engine runs at.
    static constexpr std::int32_t QuietTicks = 2;
    TickTimer QuietTimer;
    // What the quiet line is waiting to answer: an EOT (refused with NAK, the file goes on)
    // or a refused block.
    bool QuietAnswersEot = false;
    bool LastBlockRead = false;
    // The block in hand met a silence or a reply other than NAK: the receiver may hold it.
    bool ReplyUnclear = false;
    // The last reply read was neither ACK, NAK nor CAN.
    bool ReplyWasNoise = false;
    std::uint8_t* BlockBuffer = nullptr;
    std::uint16_t Collected = 0;
    std::uint8_t TrailerBytes = 4;
    // A SendState or a ReceiveState, whichever machine runs.
    std::uint8_t XmodemState = static_cast<std::uint8_t>(SendState::Start);

  protected:
    static std::uint8_t LowByte(std::uint16_t value) {
        return static_cast<std::uint8_t>(value & 0xFF);
    }
    // Applies the block size of Use1K: 1024 with STX, or 128 with SOH.
    void ApplyBlockSize();
    // Sends blocks of `size`: 1024 with STX, anything else with SOH.
    void UseBlockSize(std::uint16_t size);
    void FreeBlockBuffer();
    // The 1024-byte blocks gave way to 128-byte ones.
    bool MayFallBack() const;
    void FallBackTo128();
    bool BlockLeftOrReplyCame();
    // A block went through: the next number, the byte counts and the elapsed time.
    void CountBlockDone();

  private:
    // Send machine, one handler per state.
    void StepSendStart();
    void StepWaitStartRequest();
    void StepReadBlock();
    void StepWaitRoom();
    void StepSendBlock();
    void StepWaitBlockGone();
    void StepWaitReply();
    void StepWaitLastBlockGone();
    void StepFirstEot();
    void StepRepeatEot();
    void StepWaitEotReply();
    void StepSendFinish();
    // Receive machine; true when the status heartbeat follows the step's work.
    bool StepReceiveStart();
    bool StepWaitSender();
    bool StepWaitBlock();
    bool StepCollect();
    bool StepJudge();
    bool StepQuiet();
    void WaitForQuietLine(bool eot);
    void StepRejected();
    void StepReceiveFinish();
    // A block start, CAN or EOT found by WaitBlockStart.
    void TakeBlockStart(BlockStart start);
    void BlockWaitTimedOut();
    bool EndsShort() const;
    std::uint8_t EotLimit() const;
    // The retries ran out: the reason, for the log and the batch engine.
    void ReportGivingUp();
    bool AllocateBlockBuffer(std::uint16_t size);
    std::int32_t LastBlockDrainTicks();

    std::uint16_t BlockBufferSize = 0;
    // The outcome of reading the block in hand from the disk.
    ErrorCode BlockReadError = 0;
};

} // namespace tvx
