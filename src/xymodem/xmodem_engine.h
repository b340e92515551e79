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
    // The send machine's states; the receive machine's follow on from them.
    enum SendState : std::uint8_t {
        SendStart = 0,
        SendWaitStartRequest = 1,
        SendReadBlock = 2,
        SendWaitRoom = 3,
        SendBlock = 4,
        SendWaitBlockGone = 5,
        SendWaitReply = 6,
        SendWaitLastBlockGone = 7,
        SendFirstEot = 8,
        SendRepeatEot = 9,
        SendWaitEotReply = 10,
        SendFinish = 11,
        SendDone = 12,
    };
    enum ReceiveState : std::uint8_t {
        ReceiveStart = 13,
        ReceiveWaitSender = 14,
        ReceiveWaitBlock = 15,
        ReceiveCollect = 16,
        ReceiveJudge = 17,
        ReceiveRejected = 18,
        ReceiveFinish = 19,
        ReceiveDone = 20,
        // After a refused block: waits for the line to fall quiet before the NAK.
        ReceiveQuiet = 21,
    };

    static constexpr std::uint8_t DefaultErrorLimit = 5;
    static constexpr std::uint16_t DefaultEotExtraWait = 182;
    static constexpr std::uint16_t SendBufferSize = 1024;
    static constexpr std::uint16_t ReceiveBufferSize = 1029;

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
    bool ReadEotReply();
    bool WaitBlockStart(std::uint8_t& c);
    bool CountError();

    std::uint8_t BlockStartChar = SOH;
    bool Use1K = false;
    std::uint8_t ReplyWait = 91;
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
    std::uint8_t XmodemState = SendStart;

  protected:
    // Applies the block size of Use1K: 1024 with STX, or 128 with SOH.
    void ApplyBlockSize();
    void FreeBlockBuffer();
    // The 1024-byte blocks gave way to 128-byte ones.
    bool MayFallBack() const;
    void FallBackTo128();
    bool BlockLeftOrReplyCame();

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
    void TakeBlockStart(std::uint8_t c);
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
