// Fault sweeps over whole transfers: for every k up to the count of a clean run, the k-th file
// operation or line request of one side fails. Each run must end by itself, a file reported as
// received must be the file sent, and a run that did not deliver the file whole is a failure the
// side that met the fault reports in LastError.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/engine_log.h"
#include "harness/lock_step.h"
#include "harness/memory_line.h"
#include "harness/temp_drive.h"
#include "platform/files/dos_files.h"
#include "port/serial_port.h"
#include "protocol/batch_values.h"
#include "support/errors.h"
#include "xymodem/xmodem_engine.h"
#include "xymodem/ymodem_engine.h"
#include "zmodem/zmodem_engine.h"

namespace tvx::test {
namespace {

enum class Kind { Xmodem, Ymodem, Zmodem };

struct Protocol {
    const char* name;
    Kind kind;
    // What the receiver keeps: whole blocks of this size, the last filled with 0x1A (0: the size
    // the sender announced).
    std::size_t padTo = 0;
};

const Protocol Protocols[] = {
    {.name = "XmodemCRC", .kind = Kind::Xmodem, .padTo = 128},
    {.name = "Ymodem", .kind = Kind::Ymodem},
    {.name = "Zmodem", .kind = Kind::Zmodem},
};

// Small, so that a sweep over every request stays short: three Xmodem blocks, one of Ymodem.
constexpr std::size_t FileSize = 300;

// As the driver's handler does, so soft codes reach LastError in their base form.
void IgnoreError(SerialPort& /*port*/, ErrorCode& /*code*/) {}

// The file operation that fails on a side's thread: the n-th, with this error (0: none).
struct FileFailure {
    std::uint64_t N = 0;
    DosError Error = NoError;
};

struct SideRecord {
    bool Ran = false;
    ErrorCode Error = 0;
    bool ReceivedGood = false;
    std::uint64_t FileOperations = 0;
};

// The sender sends C:\SOURCE.BIN; the receiver writes C:\IN\SOURCE.BIN.
void RunEngine(TransferProtocol& engine, bool sending, const FileFailure& failure) {
    engine.SetLogHook(RecordLog);
    NameList list;
    if (sending) {
        CreateNameList(list, 100);
        AppendName(list, "C:\\SOURCE.BIN");
        engine.SetNameList(&list);
        engine.SetNextFileHook(NextFromList);
    }
    FailFileOperation(failure.N, failure.Error);
    if (sending)
        engine.RunSend();
    else
        engine.RunReceive();
    if (sending)
        ReleaseNameList(list, 100);
}

TransferProtocol* Build(const Protocol& protocol, SerialPort& port, bool sending) {
    switch (protocol.kind) {
    case Kind::Xmodem: {
        auto* engine = new XmodemEngine(port, false, false);
        if (!sending)
            engine->SetReceiveName("C:\\IN\\SOURCE.BIN");
        return engine;
    }
    case Kind::Ymodem:
    case Kind::Zmodem: {
        TransferProtocol* engine = protocol.kind == Kind::Zmodem
                                       ? static_cast<TransferProtocol*>(ZmodemEngine::Create(port))
                                       : YmodemEngine::Create(port, true, false);
        if (engine != nullptr && !sending && !engine->SetTargetDir("C:\\IN")) {
            delete engine;
            return nullptr;
        }
        return engine;
    }
    }
    return nullptr;
}

void RunSide(const Protocol& protocol, bool sending, const FileFailure& failure, SideRecord& out) {
    Logs.clear();
    SerialPort* port = SerialPort::Open(0, 8192, 8192);
    if (port == nullptr) { // the line failed at the open
        out = {.Ran = true, .Error = LastError};
        return;
    }
    port->InstallErrorHandler(IgnoreError);
    TransferProtocol* engine = Build(protocol, *port, sending);
    ASSERT_NE(engine, nullptr);
    RunEngine(*engine, sending, failure);
    out.Error = LastError;
    out.FileOperations = FileOperationsMade();
    FailFileOperation(0, NoError);
    for (const LogSeen& log : Logs)
        out.ReceivedGood = out.ReceivedGood || log.Event == LogReceiveOk;
    out.Ran = true;
    delete engine;
    delete port;
}

enum class Fault { FileOperation, LineRequest };

// One sweep: which side meets the fault, and what it is.
struct Sweep {
    const char* name;
    bool onSender;
    Fault fault;
    DosError error = NoError;               // a file operation fails with it
    LineRequest request = LineRequest::Any; // the kind of line request counted
    bool lineLost = false;                  // the line stays gone from the failed request on
    // Some k takes the transfer down a failure path; a single refused line request the
    // protocols mend by retrying.
    bool reachesFailure = true;
    // Only some k: a lost line is waited out on every timer, which makes each run long.
    bool sampled = false;
};

const Sweep Sweeps[] = {
    {.name = "sender, a file operation fails with a read fault",
     .onSender = true,
     .fault = Fault::FileOperation,
     .error = ReadFault},
    {.name = "receiver, a file operation fails with a full disk",
     .onSender = false,
     .fault = Fault::FileOperation,
     .error = DiskFull},
    {.name = "receiver, a file operation is refused",
     .onSender = false,
     .fault = Fault::FileOperation,
     .error = AccessDenied},
    {.name = "sender, one status request fails",
     .onSender = true,
     .fault = Fault::LineRequest,
     .request = LineRequest::Status,
     .reachesFailure = false},
    {.name = "receiver, one write fails",
     .onSender = false,
     .fault = Fault::LineRequest,
     .request = LineRequest::Write,
     .reachesFailure = false},
    {.name = "sender, the line is lost for good",
     .onSender = true,
     .fault = Fault::LineRequest,
     .lineLost = true,
     .sampled = true},
    {.name = "receiver, the line is lost for good",
     .onSender = false,
     .fault = Fault::LineRequest,
     .lineLost = true,
     .sampled = true},
};

std::string Pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return data;
}

// How the runs of one sweep ended.
struct SweepCount {
    std::uint64_t cleanRequests = 0; // counted in the run without a fault
    int whole = 0;                   // the file arrived and neither side reported an error
    int failed = 0;
};

class FaultSweepTest : public ::testing::Test {
  protected:
    void SetUp() override { std::ofstream(Drive.Root() + "/SOURCE.BIN", std::ios::binary) << Sent; }

    std::string Received(bool& exists) const {
        const std::string path = Drive.Root() + "/IN/SOURCE.BIN";
        exists = std::filesystem::exists(path);
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string Expected(const Protocol& protocol) const {
        std::string padded = Sent;
        if (protocol.padTo != 0 && padded.size() % protocol.padTo != 0)
            padded.append(protocol.padTo - padded.size() % protocol.padTo, '\x1A');
        return padded;
    }

    // One transfer with the k-th request of the sweep's kind failing (0: none); gives the count
    // of such requests the faulted side made.
    std::uint64_t RunOne(const Protocol& protocol, const Sweep& sweep, std::uint64_t k,
                         SweepCount& count) {
        SCOPED_TRACE(std::string(protocol.name) + ", " + sweep.name + ", k = " + std::to_string(k));
        std::filesystem::remove_all(Drive.Root() + "/IN");
        std::filesystem::create_directory(Drive.Root() + "/IN");
        MemoryLine line({.Rate = 211, .Latency = 1});
        MemoryLineEnd& faultedEnd = sweep.onSender ? line.A() : line.B();
        FileFailure senderFailure;
        FileFailure receiverFailure;
        if (sweep.fault == Fault::FileOperation)
            (sweep.onSender ? senderFailure : receiverFailure) = {.N = k, .Error = sweep.error};
        else
            faultedEnd.FailRequest(k, sweep.request, sweep.lineLost);
        SideRecord sender;
        SideRecord receiver;
        LockStepResult result = RunLockStep(
            line, [&] { RunSide(protocol, true, senderFailure, sender); },
            [&] { RunSide(protocol, false, receiverFailure, receiver); });
        EXPECT_TRUE(result) << "a side hung: " << result;
        EXPECT_TRUE(result.Notes.empty()) << result;
        EXPECT_TRUE(sender.Ran && receiver.Ran);
        const SideRecord& faulted = sweep.onSender ? sender : receiver;

        bool exists = false;
        const bool intact = Received(exists) == Expected(protocol) && exists;
        if (receiver.ReceivedGood) {
            EXPECT_TRUE(intact) << "a damaged or missing file logged as received";
        }
        const bool delivered = intact && receiver.ReceivedGood;
        const bool whole = delivered && sender.Error == 0 && receiver.Error == 0;
        if (k == 0) {
            EXPECT_TRUE(whole) << "the clean run fails";
        } else if (!delivered) {
            EXPECT_NE(faulted.Error, 0) << "the side that met the fault reported success";
        }
        ++(whole ? count.whole : count.failed);
        return sweep.fault == Fault::FileOperation ? faulted.FileOperations
                                                   : faultedEnd.RequestsCounted();
    }

    SweepCount RunSweep(const Protocol& protocol, const Sweep& sweep) {
        SweepCount count;
        count.cleanRequests = RunOne(protocol, sweep, 0, count);
        if (!sweep.sampled) {
            for (std::uint64_t k = 1; k <= count.cleanRequests; ++k)
                RunOne(protocol, sweep, k, count);
            return count;
        }
        // Sampled: the first requests (the open, the handshake), then four spread over the rest.
        std::vector<std::uint64_t> ks = {1, 2, 3};
        for (std::uint64_t quarter = 1; quarter <= 4; ++quarter)
            ks.push_back(std::max<std::uint64_t>(4, count.cleanRequests * quarter / 4));
        for (std::uint64_t k : ks)
            if (k <= count.cleanRequests)
                RunOne(protocol, sweep, k, count);
        return count;
    }

    TempDrive Drive{"tvx-sweep"};
    std::string Sent = Pattern(FileSize);
};

TEST_F(FaultSweepTest, EveryFailingRequestEndsTheTransferCleanly) {
    for (const Protocol& protocol : Protocols) {
        for (const Sweep& sweep : Sweeps) {
            SCOPED_TRACE(std::string(protocol.name) + ", " + sweep.name);
            const SweepCount count = RunSweep(protocol, sweep);
            std::cout << "[ sweep    ] " << protocol.name << ", " << sweep.name << ": "
                      << count.cleanRequests << " requests, " << count.failed << " failed, "
                      << count.whole << " whole\n";
            EXPECT_GT(count.cleanRequests, 0u);
            if (sweep.reachesFailure) {
                EXPECT_GT(count.failed, 0) << "no fault reached a failure path";
            }
        }
    }
}

} // namespace
} // namespace tvx::test
