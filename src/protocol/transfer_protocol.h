// The base of every protocol engine: counters, hooks, timing, run loops, abort, and the file side.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files/dos_files.h"
#include "port/serial_port.h"
#include "support/timers.h"

namespace tvx {

enum BlockCheck : std::uint8_t {
    NoCheck = 0,
    Checksum = 1,
    Checksum2 = 2,
    Crc16 = 3,
    Crc32 = 4,
    CrcKermit = 5,
};

enum StepResult : std::uint8_t {
    StepReady = 0,    // call the step again at once
    StepWaiting = 1,  // waiting for the line or a timer: idle, then call again
    StepFinished = 2, // the transfer is over; LastError says how
};

enum LogEvent : std::uint8_t {
    LogReceiveStart = 0,
    LogReceiveOk = 1,
    LogReceiveFailed = 2,
    LogReceiveSkipped = 3,
    LogSendStart = 4,
    LogSendOk = 5,
    LogSendFailed = 6,
    LogSendSkipped = 7,
};

// Display names, indexed by ProtocolKind.
inline constexpr std::array<std::string_view, 12> ProtocolNames = {
    "Xmodem", "XmodemCRC", "Xmodem1K", "Xmodem1KG", "Ymodem",    "YmodemG",
    "Zmodem", "Kermit",    "Ascii",    "UserProt1", "UserProt2", "UserProt3",
};

// ProtocolKind values of the engines: the places of their names in ProtocolNames.
namespace ProtocolKinds {
inline constexpr std::uint8_t Xmodem = 0;
inline constexpr std::uint8_t XmodemCrc = 1;
inline constexpr std::uint8_t Xmodem1K = 2;
inline constexpr std::uint8_t Xmodem1KG = 3;
inline constexpr std::uint8_t Ymodem = 4;
inline constexpr std::uint8_t YmodemG = 5;
inline constexpr std::uint8_t Zmodem = 6;
} // namespace ProtocolKinds
static_assert(ProtocolNames[ProtocolKinds::XmodemCrc] == "XmodemCRC");
static_assert(ProtocolNames[ProtocolKinds::YmodemG] == "YmodemG");
static_assert(ProtocolNames[ProtocolKinds::Zmodem] == "Zmodem");

// OptionFlags bits.
inline constexpr std::uint16_t SendFullPath = 1;
inline constexpr std::uint16_t KeepSenderPath = 2;
inline constexpr std::uint16_t DropRtsOnWrite = 4;
// Only a constructor's option argument can carry these.
inline constexpr std::uint16_t ConstructorOnlyOptions = 0xE000;

// ExistingFileAction values; any other value overwrites.
inline constexpr std::uint8_t ExistingFail = 0;
inline constexpr std::uint8_t ExistingRename = 1;

// Limits of the names the file side acts on. A longer name is refused, never
// cut: a cut name can denote another file.
inline constexpr std::size_t MaxFilePath = 79;
inline constexpr std::size_t MaxTargetDir = 67;
inline constexpr std::size_t DiskBufferSize = 8192;

// The start tick of a transfer clock that no engine has started yet; a tick
// count is never negative.
inline constexpr std::int32_t ClockNotStarted = -1;

// Program-wide transfer settings, set by the driver before a transfer.
extern thread_local constinit std::uint8_t BlockFillChar;     // 0x1A
extern thread_local constinit std::uint8_t TimeZoneHours;     // 0
extern thread_local constinit std::uint8_t ReceiveStartDelay; // 9 ticks

// A name list: names separated by ";", ended by the first 0 byte, in a buffer
// of fixed capacity owned by its maker.
struct NameList {
    std::uint8_t* Bytes = nullptr;
    std::uint16_t Capacity = 0;
};

void CreateNameList(NameList& list, std::uint16_t capacity);
void ReleaseNameList(NameList& list, std::uint16_t capacity);
void AppendName(NameList& list, std::string_view name);

class TransferProtocol;

using StatusHookProcedure = void (*)(TransferProtocol& protocol, bool starting, bool ending);
using LogHookProcedure = void (*)(TransferProtocol& protocol, LogEvent event);
using NextFileHookFunction = bool (*)(TransferProtocol& protocol, std::string& name);
using AcceptHookFunction = bool (*)(TransferProtocol& protocol);
using IdleHookProcedure = void (*)(TransferProtocol& protocol);

// The two next-file hooks of the program.
bool NextFromMask(TransferProtocol& protocol, std::string& name);
bool NextFromList(TransferProtocol& protocol, std::string& name);
// The default idle hook: sleeps on the line until input, room to write or
// the start of the next tick, so a waiting transfer uses no processor time.
void WaitOnLine(TransferProtocol& protocol);

class TransferProtocol {
  public:
    TransferProtocol(SerialPort& port, std::uint16_t optionFlags);
    TransferProtocol(const TransferProtocol&) = delete;
    TransferProtocol& operator=(const TransferProtocol&) = delete;

    // Virtual operations, in their fixed slot order.
    virtual ~TransferProtocol();                                            // 0
    virtual void BeginSend();                                               // 1
    virtual StepResult SendStep();                                          // 2
    virtual void RunSend();                                                 // 3
    virtual void BeginReceive();                                            // 4
    virtual StepResult ReceiveStep();                                       // 5
    virtual void RunReceive();                                              // 6
    virtual std::int32_t EstimateSeconds(std::int32_t bytes);               // 7
    virtual void CheckAdd(std::uint8_t byte);                               // 8
    virtual void CheckTransmit();                                           // 9
    virtual bool CheckMatch();                                              // 10
    virtual void SendCancelSequence();                                      // 11
    virtual std::uint8_t FirstBlockNumber();                                // 12
    virtual char StartRequestChar();                                        // 13
    virtual bool ReadStartRequest();                                        // 14
    virtual bool NextFile(std::string& name);                               // 15
    virtual void OpenSourceFile();                                          // 16
    virtual bool ReadFileBlock(std::uint8_t* buffer, std::uint16_t& count); // 17
    virtual void CloseSourceFile();                                         // 18
    virtual bool ReadBlockReply();                                          // 19
    virtual void SendDataBlock(const std::uint8_t* buffer, std::uint16_t size,
                               std::uint8_t kind);                                // 20
    virtual void SendEot(bool first);                                             // 21
    virtual void SendReply(std::uint8_t reply);                                   // 22
    virtual void CreateTargetFile();                                              // 23
    virtual bool WriteFileBlock(const std::uint8_t* buffer, std::uint16_t count); // 24
    virtual void CloseTargetFile();                                               // 25
    virtual void ValidateBlock(std::uint8_t* buffer, std::uint16_t& size,
                               std::uint8_t& reply);     // 26
    virtual void AbortTransfer();                        // 27
    virtual void ShowStatus(bool starting, bool ending); // 28

    // Setters.
    void SetStatusHook(StatusHookProcedure hook) { StatusHook = hook; }
    void SetLogHook(LogHookProcedure hook) { LogHook = hook; }
    void SetNextFileHook(NextFileHookFunction hook) { NextFileHook = hook; }
    void SetAcceptHook(AcceptHookFunction hook) { AcceptHook = hook; }
    void SetIdleHook(IdleHookProcedure hook) { IdleHook = hook; }
    void SetStartTiming(std::uint16_t waitTicks, std::uint8_t retries);
    void SetLineRate(std::int32_t bps);
    void SetEfficiency(std::uint16_t overhead, std::uint16_t turnaroundMs);
    void AddOptions(std::uint16_t mask);
    // False, with TargetDir unchanged, for a directory longer than MaxTargetDir.
    bool SetTargetDir(std::string_view dir);
    void SetReceiveName(std::string_view name);
    void SetExistingFileAction(std::uint8_t action) { ExistingFileAction = action; }
    void SetNameList(NameList* list) { List = list; }
    void SetFileMask(std::string_view mask) { FileMask = std::string(mask); }

    // Readers.
    const std::string& GetFilePath() const { return FilePath; }
    std::string GetFileName() const;
    std::int32_t GetFileSize() const { return FileSize; }
    std::int32_t GetBytesDone();
    std::int32_t GetBytesLeft() { return BytesLeftAfter(GetBytesDone()); }
    std::uint16_t GetBlockCount() { return BlockCountOf(GetBytesDone()); }
    // The same from a GetBytesDone already read, which asks the port.
    std::int32_t BytesLeftAfter(std::int32_t bytesDone) const;
    std::uint16_t BlockCountOf(std::int32_t bytesDone) const;
    // No time has passed before the transfer clock starts, whatever its ticks
    // since the clock's zero would say.
    std::int32_t GetElapsedTicks() const { return TransferClockStarted() ? ElapsedTicks : 0; }
    bool TransferClockStarted() const { return TransferClock.StartTick >= 0; }
    std::uint16_t GetTotalErrors() const { return TotalErrors; }
    std::uint8_t GetProtocolKind() const { return ProtocolKind; }
    std::uint16_t GetBlockSize() const { return BlockSize; }
    BlockCheck GetCheckKind() const { return CheckKind; }
    std::int32_t GetStartOffset() const { return StartOffset; }
    SerialPort& GetPort() const { return Port; }

    // Operations the engines use.
    void ClearCounters();
    // One more error: the run of errors and the transfer's total.
    void CountError() {
        ++ConsecutiveErrors;
        ++TotalErrors;
    }
    void OpenStatus();
    void CloseStatus();
    bool PollAbort();
    // The status heartbeat each engine step runs.
    void StatusHeartbeat();
    void BeginSendBase();
    void BeginReceiveBase();
    std::uint32_t FileCheckValue(std::string_view name, std::int32_t length);
    // CloseTargetFile, giving the file the DOS packed date `packedDate` once its data is on
    // the disk.
    void CloseTargetFileDated(std::uint32_t packedDate);

    // Fields, in their order. Public as the engines, the status display and
    // the logs read and set them as one record.
    SerialPort& Port;
    std::uint8_t ProtocolKind = 0;
    std::int32_t FileSize = 0;
    std::uint32_t FileDate = 0;
    StatusHookProcedure StatusHook;
    std::uint32_t CheckValue = 0;
    BlockCheck CheckKind = NoCheck;
    std::uint16_t StartWait = 182;
    std::uint8_t StartRetries = 10;
    std::uint16_t StartAttempts = 0;
    std::uint16_t BlockSize = 128;
    std::uint16_t BlockNumber = 0;
    std::uint16_t OptionFlags = 0;
    std::uint16_t TransmitWait = 1092;
    bool EndOfFileSeen = false;
    std::int32_t StartOffset = 0;
    // Never cut: a path longer than MaxFilePath is refused where it is opened.
    std::string FilePath;
    NextFileHookFunction NextFileHook;
    SearchRec FindState;
    std::string FileMask;
    bool SearchStarting = true;
    NameList* List = nullptr;
    std::uint16_t NameListPos = 1;
    std::string TargetDir;
    LogHookProcedure LogHook;
    AcceptHookFunction AcceptHook;
    IdleHookProcedure IdleHook;
    std::int32_t BytesLeft = 0;
    std::int32_t BytesDone = 0;
    std::uint16_t ConsecutiveErrors = 0;
    std::uint16_t TotalErrors = 0;
    // Started by the engine once data or its handshake begins to flow.
    TickTimer TransferClock{ClockNotStarted, ClockNotStarted};
    std::int32_t ElapsedTicks = 0;
    std::uint8_t StatusDepth = 0;
    std::uint8_t EotNakLimit = 1;
    std::uint16_t LineCps = 0; // 0: the line rate is unknown
    std::uint16_t BlockOverhead = 0;
    std::uint16_t TurnaroundMs = 0;
    TickTimer StatusTimer;
    bool StatusDue = false;
    std::uint16_t StatusPeriod = 91;
    FileHandle DataFile = NoFileHandle;
    std::uint8_t* DiskBuffer = nullptr;
    std::int32_t BufferStart = 0;
    std::int32_t BufferEnd = 0;
    std::int32_t LastPos = 0;
    std::int32_t FilePos = 0;
    std::int32_t DataEnd = 0;
    bool AtDataEnd = false;
    std::uint8_t ExistingFileAction = 0;
    bool FileIsOpen = false;
    // Set once CreateTargetFile has created or truncated the target, so that a
    // failed receive removes only a file it made, never one it refused to
    // replace. Whoever acts on it clears it when the file is done.
    bool TargetCreated = false;

  protected:
    // Releases the disk buffer and the file, if open; for destructors and
    // clean-up paths.
    void ReleaseFile();

  private:
    // The end of a close once the buffer has been written out (`written`: without a failure):
    // the size and date read back from the disk, the file released.
    void CloseWrittenFile(bool written);
    // The run loop of RunSend and RunReceive: `step` until finished, idle while it waits.
    void RunSteps(StepResult (TransferProtocol::*step)());
};

} // namespace tvx
