// The Zmodem engine object: its buffers, defaults and options over the wire format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/transfer_protocol.h"
#include "zmodem/zmodem_codec.h"

namespace tvx {

// Option bit of the constructor: allocate the 8K buffers that big blocks need.
inline constexpr std::uint16_t ZmodemBigBuffers = 0x8000;

// The transmitter's states.
enum SendStates : std::uint8_t {
    TxStart = 0,
    TxWaitInvite = 1,
    TxNextFile = 2,
    TxOfferFile = 3,
    TxWaitFileReply = 4,
    TxStartData = 5,
    TxReadBlock = 6,
    TxQueueBlock = 7,
    TxSendEof = 8,
    TxWaitAck = 9,
    TxDrainEof = 10,
    TxWaitEofReply = 11,
    TxSendFin = 12,
    TxWaitFin = 13,
    TxAbort = 14,
    TxFinish = 15,
    TxDone = 16,
};

// The receiver's states, in the same member.
enum ReceiveStates : std::uint8_t {
    RxInvite = 17,
    RxInvitePause = 18,
    RxWaitFile = 19,
    RxFileInfo = 20,
    RxAttentionGot = 21,
    RxAttentionData = 22,
    RxRequestPosition = 23,
    RxFileOffered = 24,
    RxWaitData = 25,
    RxData = 26,
    RxFrameEnded = 28,
    RxEndOfFile = 29,
    RxSendFin = 30,
    RxWaitOO = 31,
    RxAbort = 32,
    RxDrain = 33,
    RxFinish = 34,
    RxDone = 35,
};

// The option word of the plain constructor, shared by the engines.
extern thread_local constinit std::uint16_t DefaultOptions;

class ZmodemEngine : public TransferProtocol {
  public:
    static constexpr std::uint16_t SmallDataBufferSize = 1024;
    static constexpr std::uint16_t BigDataBufferSize = 8192;
    // The longest data subpacket the receiver takes, whatever this side sends.
    static constexpr std::uint16_t ReceiveCapacity = BigDataBufferSize;
    static constexpr std::uint8_t SkipNoLocal = 0x80;

    // Null, with 8 reported through the port, when memory is short.
    static ZmodemEngine* Create(SerialPort& port, std::uint16_t options);
    static ZmodemEngine* Create(SerialPort& port) { return Create(port, DefaultOptions); }
    ~ZmodemEngine() override;

    void SetFileManagement(bool overrideSender, bool skipNoLocal, std::uint8_t option);
    void SetRecover(bool on) { Recover = on; }
    // Only an engine built with ZmodemBigBuffers can take 8192-byte blocks.
    void SetBigBlocks(bool on);

    void CheckAdd(std::uint8_t byte) override { CheckValue = Codec.AddToCheck(CheckValue, byte); }
    void CheckTransmit() override { Codec.TransmitCheck(CheckValue); }
    bool CheckMatch() override { return Codec.CheckMatches(CheckValue); }
    void SendCancelSequence() override;
    void AbortTransfer() override;

    // Sending.
    void BeginSend() override;
    StepResult SendStep() override;
    void TakeReceiverCaps();
    void BuildFileInfo();

    // Receiving.
    void BeginReceive() override;
    StepResult ReceiveStep() override;
    void CreateTargetFile() override;
    void CloseTargetFile() override;
    void ParseFileInfo(const std::uint8_t* data, std::size_t length);
    void StoreData();

    SendStates SendState() const { return static_cast<SendStates>(State); }
    ReceiveStates ReceiveState() const { return static_cast<ReceiveStates>(State); }

    ZmodemCodec Codec;
    bool BigBlocks = false;
    // A SendStates or ReceiveStates value.
    std::uint8_t State = 0;
    // The block being sent, and how its subpacket ends.
    std::uint16_t BlockLength = 0;
    std::uint8_t EndKind = ZCRCG;
    TickTimer ReplyTimer;
    std::uint16_t SavedStatus = 0;
    std::uint8_t ManagementOption = 5;
    bool OverrideSender = false;
    bool Recover = false;
    std::uint8_t ConversionOption = 0;
    std::uint8_t TransportOption = 0;
    std::uint8_t InviteType = 0;
    std::uint8_t OCount = 0;
    bool FirstData = false;
    // A position request asked after an error, and how long the last such request took to
    // be answered: until then what arrives is what the sender sent before it heard us.
    bool AnswerAwaited = false;
    // The request now awaited has counted its failure: the stale data after it may hold many
    // false headers, and they cost nothing more.
    bool RequestFailed = false;
    TickTimer PositionClock;
    std::int32_t AnswerTicks = -1;
    std::uint16_t FinWait = 364;
    std::uint8_t FinTries = 3;
    std::uint16_t RxBufferSize = 0;
    // Wide enough that no run of subpackets without a CrcW can wrap it.
    std::uint32_t WindowCount = 0;
    std::uint16_t GoodCount = 0;
    bool Recovering = false;
    bool AtEof = false;
    bool AnyFileSent = false;
    // The disk position of stream position 0: the local size when appending.
    std::int32_t WriteOffset = 0;
    // The offered name cannot be stored safely; the file is skipped.
    bool NameRefused = false;

  private:
    // What tells the send step from the receive step in the frame they share.
    struct StepSide {
        std::uint8_t Done;
        std::uint8_t Abort;
        void (ZmodemEngine::*Heartbeat)();
        bool (ZmodemEngine::*WaitsForHeader)() const;
        void (ZmodemEngine::*RunState)();
        StepResult (ZmodemEngine::*Result)();
    };
    static const StepSide SendSide;
    static const StepSide ReceiveSide;

    ZmodemEngine(SerialPort& port, std::uint16_t options);
    StepResult RunStep(const StepSide& side);
    void AwaitHeader(std::uint8_t abortState);
    // Gives back the bytes counted as sent that the cancel will throw away.
    void TakeBackUnsent();
    void SendHeartbeat();
    StepResult SendStepResult();
    void RunSendState();
    void Start();
    void WaitInvite();
    void NextFileToSend();
    void OfferFile();
    void WaitFileReply();
    void StartData();
    void ReadBlock();
    void QueueBlock();
    void SendEof();
    void WaitAck();
    void DrainEof();
    void WaitEofReply();
    void EndBatch();
    void WaitFin();
    void AbortSend();
    void FinishSend();
    void Reposition();
    void CancelWith(ErrorCode code);
    bool WaitsForHeader() const;
    void ReceiveHeartbeat();
    bool ReceiveWaitsForHeader() const;
    StepResult ReceiveStepResult();
    SubpacketResult ReadSubpacket();
    void ReadStartSubpacket(ReceiveStates complete, bool backToWaitFile);
    void DataSubpacketRead(SubpacketResult result);
    bool SubpacketFits();
    void RunReceiveState();
    void Invite();
    void InvitePause();
    void WaitFile();
    void AttentionGot();
    void RequestPosition();
    void FileOffered();
    void WaitData();
    void Data();
    void FrameEnded();
    void EndOfFile();
    void SendFin();
    void WaitOO();
    void AbortReceive();
    void Drain();
    void Finish();
    void RestartReplyTimer();
    void HeaderFailure();
    void DataError();
    void AskAgain(bool interrupt);
    bool CountHeaderError();
    std::int32_t AnswerWindowLeft() const;
    bool BeforeTheAnswer() const;
    void PassOverStale(bool counted);
    void AcceptEndOfFile();
    void SkipOffered(LogEvent event);
    // False when a buffer could not be had; whatever was allocated stays
    // for the destructor to give back.
    bool AllocateBuffers();

    std::uint8_t* ownedData_ = nullptr;
    std::uint8_t* ownedEncode_ = nullptr;
    std::uint16_t allocatedEncodeSize_ = 0;
};

} // namespace tvx
