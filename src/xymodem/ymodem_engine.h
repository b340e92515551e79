// Ymodem: batches of files, each announced by a header in block 0 and carried by the Xmodem
// machines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "xymodem/xmodem_engine.h"

namespace tvx {

class YmodemEngine : public XmodemEngine {
  public:
    // The batch send machine's states.
    enum class BatchSendState : std::uint8_t {
        NextHeader = 0,
        WaitStartRequest = 1,
        BuildHeader = 2,
        SendHeader = 3,
        WaitHeaderGone = 4,
        WaitHeaderReply = 5,
        StartData = 6,
        SendData = 7,
        SendEnd = 8,
        Done = 9,
    };
    // The batch receive machine's states, in the same byte.
    enum class BatchReceiveState : std::uint8_t {
        NextHeader = 10,
        Pause = 11,
        WaitSender = 12,
        WaitHeader = 13,
        CollectHeader = 14,
        JudgeHeader = 15,
        StartData = 17,
        Data = 18,
        End = 19,
        Done = 20,
    };

    // A header holds one 1024-byte block with its number, complement and CRC: it is collected
    // as a data block is.
    static constexpr std::uint16_t HeaderBufferSize = ReceiveBufferSize;

    // The engine, or null with 8 reported through the port when memory is short.
    static YmodemEngine* Create(SerialPort& port, bool use1K, bool streaming);
    ~YmodemEngine() override;
    bool Transmitting() const override;

    void BeginSend() override;
    StepResult SendStep() override;
    void BeginReceive() override;
    StepResult ReceiveStep() override;
    std::uint8_t FirstBlockNumber() override { return DataBlockStart; }

    // The block 0 data for a file: 128 bytes, or 1024 when the text needs more.
    // `name` is the name as given for sending; the result's size is the block size.
    static std::uint16_t BuildHeader(std::uint8_t* buffer, std::string_view name,
                                     std::uint16_t options, std::int32_t size,
                                     std::uint32_t packedDate);

    // The batch state byte, read and set as the machine that runs it.
    BatchSendState CurrentBatchSendState() const {
        return static_cast<BatchSendState>(YmodemState);
    }
    BatchReceiveState CurrentBatchReceiveState() const {
        return static_cast<BatchReceiveState>(YmodemState);
    }
    void SetBatchState(BatchSendState state) { YmodemState = static_cast<std::uint8_t>(state); }
    void SetBatchState(BatchReceiveState state) { YmodemState = static_cast<std::uint8_t>(state); }

    std::uint8_t YmodemState = static_cast<std::uint8_t>(BatchSendState::NextHeader);
    std::string NextName;
    std::int32_t HeaderSize = 0;
    bool HeaderSent = false;
    // A file's header went out, and the error of the last file that could not be opened.
    bool FileOffered = false;
    ErrorCode OpenFailure = 0;
    std::uint8_t* HeaderBuffer = nullptr;
    std::uint32_t HeaderDate = 0;
    std::uint8_t HeaderReply = 0;

  private:
    YmodemEngine(SerialPort& port, bool use1K, bool streaming);

    StepResult SendResult();
    StepResult ReceiveResult() const;

    void SendNextHeader();
    void SendWaitStartRequest();
    void SendBuildHeader();
    void SendHeader();
    void SendWaitHeaderGone();
    void SendWaitHeaderReply();
    void SendStartData();
    StepResult SendData();
    void SendEnd();

    void ReceiveNextHeader();
    // The pause of ReceiveStartDelay ticks before a start request is over.
    bool StartPauseOver() const;
    void ReceivePause();
    void ReceiveWaitSender();
    void ReceiveWaitHeader();
    void ReceiveCollectHeader();
    void ReceiveJudgeHeader();
    void ReceiveStartData();
    StepResult ReceiveData();
    void ReceiveEnd();

    // A wait for a header ran out: ask again, or end the batch after too many.
    void HeaderWaitTimedOut();
    // False, with the header refused and the batch ending, for a name that cannot be taken.
    bool ReadHeader();
    void RefuseHeader(std::string_view name);
    // Cuts the fill off a received file and dates it, as its header said: the DOS error,
    // reported, when the file could not be made the size its header gave.
    ErrorCode FixUpReceivedFile();
    // Cuts the fill after the size the header gave, and keeps the file's size in FileSize: the
    // error when a size was given and the file could not be measured or cut.
    DosError CutToHeaderSize(FileHandle handle);
    // Dates the file as its header said; a failure is only a warning.
    void DateFromHeader(FileHandle handle);
    // The log hook of a file's data phase: a good file is fixed up before its
    // outcome is logged, so the log shows the file as it stays on the disk.
    static void FixUpThenLog(TransferProtocol& protocol, LogEvent event);

    // The data phase of the file being received has been fixed up.
    bool FileFixedUp = false;
    // Why the fix-up could not make the file the size its header gave: the file is no good one.
    ErrorCode FixUpError = 0;
    // The driver's log hook, while FixUpThenLog stands in for it.
    LogHookProcedure BatchLogHook = nullptr;
};

} // namespace tvx
