// The protocol base object: defaults, readers, status nesting, abort and the run loops on a line.
#include "protocol/transfer_protocol.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/bytes.h"
#include "harness/lock_step.h"
#include "harness/memory_line.h"
#include "port/serial_port.h"
#include "support/errors.h"
#include "support/tick_source.h"
#include "support/timers.h"

namespace tvx::test {
namespace {

using namespace ascii;

// What the engine, the hooks and the port's error handler did, in order.
thread_local std::vector<std::string> Trace;
// Thread-local like Trace, and read through a free function, because the abort check takes no
// arguments and so cannot be handed a test object. The value outlives a single test on the same
// thread, which is why SetUp puts it back to false.
thread_local bool AbortWanted = false;

// Installed on the port in SetUp. PollAbort's answer follows this flag: the abort tests set it to
// true to play a user who wants out, and leave it false to show that nothing happens without a
// request.
bool AskAbort() {
    return AbortWanted;
}

// The code arrives by reference, so a handler could change it; this one just records it. Its place
// in Trace shows when the port reported an error relative to the cancel bytes and the closing
// status.
void RecordError(SerialPort& /*port*/, ErrorCode& code) {
    Trace.push_back("error " + std::to_string(code));
}

// Builds both the recorded and the expected entries, so the two sides cannot drift apart in
// format. For example, (true, false, 0) gives "status starting - 0" and (false, true, 9902) gives
// "status - ending 9902".
std::string StatusEntry(bool starting, bool ending, ErrorCode seen) {
    return std::string("status ") + (starting ? "starting" : "-") + " " +
           (ending ? "ending" : "-") + " " + std::to_string(seen);
}

// Stores LastError as it stands during the call, not afterwards. That is what lets the tests see a
// code that is hidden or replaced just while the hook runs.
void RecordStatus(TransferProtocol& /*protocol*/, bool starting, bool ending) {
    Trace.push_back(StatusEntry(starting, ending, LastError));
}

// Replaces the default WaitOnLine in the fixture, so a waiting step leaves a mark in Trace and no
// virtual time has to pass.
void RecordIdle(TransferProtocol& /*protocol*/) {
    Trace.push_back("idle");
}

// An engine whose Begin and steps follow a script, so the base's loops and
// helpers can be watched from outside.
class ScriptedEngine final : public TransferProtocol {
  public:
    using TransferProtocol::TransferProtocol;

    // The code a failing Begin leaves; none: Begin succeeds.
    std::optional<ErrorCode> BeginFailure;
    // What the steps return, in order; after the last one the step finishes.
    std::vector<StepResult> Steps;
    // LastError of the finishing step.
    ErrorCode FinalError = 0;
    // Index of the next scripted result, and also a count of the steps made. It must go back to 0
    // whenever Steps is replaced, or the new script would start in its middle.
    std::size_t StepsTaken = 0;

    // Public because the abort test compares what reaches the far end with exactly this many CAN
    // bytes.
    static constexpr std::uint16_t CancelLength = 8;

    // BeginSendBase has to come before Prepare: it sets LastError to 0, so a scripted failure
    // stored earlier would be wiped and the run would go on to step.
    void BeginSend() override {
        Trace.push_back("BeginSend");
        BeginSendBase();
        Prepare();
    }
    // Same order as in BeginSend, for the same reason: BeginReceiveBase clears LastError, and the
    // scripted failure must be the last thing written.
    void BeginReceive() override {
        Trace.push_back("BeginReceive");
        BeginReceiveBase();
        Prepare();
    }
    StepResult SendStep() override {
        Trace.push_back("SendStep");
        return NextStep();
    }
    StepResult ReceiveStep() override {
        Trace.push_back("ReceiveStep");
        return NextStep();
    }
    // Writes to the port for real besides leaving a trace entry, so a test can check both the
    // moment of the cancel and the bytes that cross the line. The written count is not looked at
    // here; the abort test checks the far end instead.
    void SendCancelSequence() override {
        Trace.push_back("cancel");
        Bytes cancel = Repeat(CAN, CancelLength);
        std::uint16_t count = 0;
        Port.WriteBlock(cancel.data(), CancelLength, count);
    }

  private:
    // Begin has no return value, so failure is signalled through LastError alone. With no failure
    // scripted, the 0 left by the base preparation stands and the run loop goes on to the steps.
    void Prepare() {
        if (BeginFailure)
            LastError = *BeginFailure;
    }
    // Plays Steps in order, then finishes on the following call. A script of n entries therefore
    // makes n + 1 steps: {StepWaiting} gives one waiting step and one finishing step, and an empty
    // script finishes on the first call. LastError is written just in the finishing step, so it is
    // the code the run should end with.
    StepResult NextStep() {
        if (StepsTaken < Steps.size())
            return Steps[StepsTaken++];
        ++StepsTaken;
        LastError = FinalError;
        return StepFinished;
    }
};

// Our end of an in-memory line with a port open on it and an engine on the port.
class TransferProtocolTest : public testing::Test {
  protected:
    // The port is opened by a member initializer, before SetUp runs, so the null check comes first
    // here. A fatal failure in SetUp makes GoogleTest skip the test body, which keeps the tests
    // from using a null port or engine.
    void SetUp() override {
        Trace.clear();
        AbortWanted = false;
        ASSERT_NE(port, nullptr) << "LastError " << LastError;
        port->InstallErrorHandler(RecordError);
        port->InstallAbortCheck(AskAbort);
        engine = std::make_unique<ScriptedEngine>(*port, 0);
        engine->SetStatusHook(RecordStatus);
        engine->SetIdleHook(RecordIdle);
    }

    // The order of these members matters. The driver is built on one end of the line, the port is
    // opened while the driver is in place, and the engine works on the port. Destruction runs in
    // reverse, so engine, port, driver and line go in that order and none outlives what it stands
    // on.
    MemoryLine line;
    ScopedInt14Driver driver{line.A()};
    std::unique_ptr<SerialPort> port{SerialPort::Open(0, 4096, 4096)};
    std::unique_ptr<ScriptedEngine> engine;
};

using Strings = std::vector<std::string>;

// Each row scripts a Begin result and a list of steps, then compares the whole call trace. Take
// {Ready, Waiting, Waiting, Ready}: the first result leads straight to step two, steps two and
// three are each followed by "idle", step four leads straight to step five, and that one finishes.
// This gives five SendStep entries and two idle entries, with no idle after the finish.
TEST_F(TransferProtocolTest, RunLoopsStepUntilFinishedAndIdleOnlyAfterAWaitingStep) {
    enum Direction { Send, Receive };
    struct Case {
        const char* name;
        Direction direction;
        std::optional<ErrorCode> beginFailure;
        std::vector<StepResult> steps;
        ErrorCode finalError;
        Strings trace;
    };
    const Case cases[] = {
        {.name = "a send whose Begin fails runs no step and no idle hook",
         .direction = Send,
         .beginFailure = 9906,
         .steps = {StepWaiting, StepReady},
         .finalError = 0,
         .trace = {"BeginSend"}},
        {.name = "a receive whose Begin fails for memory runs no step",
         .direction = Receive,
         .beginFailure = 8,
         .steps = {StepWaiting},
         .finalError = 0,
         .trace = {"BeginReceive"}},
        {.name = "a ready step is called again at once, a waiting one after the idle hook",
         .direction = Send,
         .beginFailure = std::nullopt,
         .steps = {StepReady, StepWaiting, StepWaiting, StepReady},
         .finalError = 0,
         .trace = {"BeginSend", "SendStep", "SendStep", "idle", "SendStep", "idle", "SendStep",
                   "SendStep"}},
        {.name = "a receive ends with the code of its finishing step",
         .direction = Receive,
         .beginFailure = std::nullopt,
         .steps = {StepWaiting},
         .finalError = 9920,
         .trace = {"BeginReceive", "ReceiveStep", "idle", "ReceiveStep"}},
        {.name = "a step that finishes at once",
         .direction = Send,
         .beginFailure = std::nullopt,
         .steps = {},
         .finalError = 0,
         .trace = {"BeginSend", "SendStep"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // One engine serves all rows, so the trace and the whole script, including its position,
        // are set anew before each run.
        Trace.clear();
        engine->BeginFailure = row.beginFailure;
        engine->Steps = row.steps;
        engine->StepsTaken = 0;
        engine->FinalError = row.finalError;
        // A stale code from before the run must not stop it: Begin clears it.
        LastError = 2923;
        if (row.direction == Send)
            engine->RunSend();
        else
            engine->RunReceive();
        EXPECT_EQ(Trace, row.trace);
        // A failing Begin must leave its own code. Its rows have a finalError of 0, so a run that
        // stepped on to the end regardless would show 0 here rather than 9906 or 8.
        EXPECT_EQ(LastError, row.beginFailure.value_or(row.finalError));
    }
}

// Calls the base preparations directly, without the engine's Begin around them. The fields are
// first given values that differ from the expected result, so a preparation that left them alone
// would fail.
TEST_F(TransferProtocolTest, BasePreparationsRestartTheSearchAndEnterTheProtocol) {
    engine->SearchStarting = false;
    engine->NameListPos = 12;
    LastError = 9906;
    engine->BeginSendBase();
    EXPECT_TRUE(engine->SearchStarting);
    EXPECT_EQ(engine->NameListPos, 1);
    EXPECT_TRUE(port->InProtocol());
    EXPECT_EQ(LastError, 0);

    // The send preparation has just put the port in protocol mode. Without this reset the later
    // check would pass even if BeginReceiveBase never touched the mode.
    port->SetInProtocol(false);
    engine->EndOfFileSeen = true;
    LastError = 9914;
    engine->BeginReceiveBase();
    EXPECT_FALSE(engine->EndOfFileSeen);
    EXPECT_TRUE(port->InProtocol());
    EXPECT_EQ(LastError, 0);
}

// Uses a second engine on the fixture's port because the fixture's own engine already has its
// status and idle hooks replaced. LastError starts as a stale code, so the 0 afterwards must come
// from the constructor.
TEST_F(TransferProtocolTest, ConstructionClearsTheErrorAndSetsEveryDefault) {
    LastError = 2923;
    ScriptedEngine fresh(*port, 0xE005);
    EXPECT_EQ(LastError, 0);
    // Compares addresses: the engine must refer to the very port it was given.
    EXPECT_EQ(&fresh.GetPort(), port.get());
    EXPECT_EQ(fresh.OptionFlags, 0xE005) << "the constructor may carry the reserved bits";
    EXPECT_EQ(fresh.FileSize, 0);
    EXPECT_EQ(fresh.FileDate, 0u);
    EXPECT_EQ(fresh.CheckKind, NoCheck);
    EXPECT_EQ(fresh.StartWait, 182);
    EXPECT_EQ(fresh.StartRetries, 10);
    EXPECT_EQ(fresh.BlockSize, 128);
    EXPECT_EQ(fresh.TransmitWait, 1092);
    EXPECT_EQ(fresh.StartOffset, 0);
    EXPECT_EQ(fresh.FilePath, "");
    EXPECT_EQ(fresh.TargetDir, "");
    EXPECT_EQ(fresh.FileMask, "");
    EXPECT_TRUE(fresh.SearchStarting);
    EXPECT_EQ(fresh.List, nullptr);
    EXPECT_EQ(fresh.NameListPos, 1);
    EXPECT_EQ(fresh.BytesLeft, 0);
    EXPECT_EQ(fresh.BytesDone, 0);
    EXPECT_EQ(fresh.ElapsedTicks, 0);
    EXPECT_EQ(fresh.StatusDepth, 0);
    EXPECT_EQ(fresh.EotNakLimit, 1);
    EXPECT_EQ(fresh.StatusPeriod, 91);
    EXPECT_EQ(fresh.ExistingFileAction, 0);
    EXPECT_FALSE(fresh.FileIsOpen);
    EXPECT_EQ(fresh.DiskBuffer, nullptr);
    // The default hooks are compared by address, which pins down which functions a new engine
    // starts with. The accept hook is called instead, since its answer is what matters: by default
    // each file is accepted.
    EXPECT_EQ(fresh.NextFileHook, &NextFromMask);
    EXPECT_EQ(fresh.IdleHook, &WaitOnLine);
    ASSERT_NE(fresh.AcceptHook, nullptr);
    EXPECT_TRUE(fresh.AcceptHook(fresh));

    // The default status and log hooks are there and do nothing.
    fresh.OpenStatus();
    fresh.CloseStatus();
    ASSERT_NE(fresh.LogHook, nullptr);
    // Called directly through the field, so it must not be null even when nobody has installed a
    // log hook.
    fresh.LogHook(fresh, LogSendStart);
    EXPECT_EQ(LastError, 0);
    // An empty trace also shows that hooks set on one engine do not leak to another on the same
    // port: the fixture's RecordStatus would have recorded the status calls made on this one.
    EXPECT_TRUE(Trace.empty());
}

// The expected rate is the stored bps divided by 10, so 2400 gives 240. A port opened without line
// settings has no stored rate and yields 0, which the estimate treats as unknown. Each row opens
// its own port because the fixture's is always opened without line settings.
TEST(TransferProtocolLineRate, LineCpsComesFromTheStoredRateWithoutAskingTheDriver) {
    struct Case {
        const char* name;
        std::uint32_t baud; // 0: opened without line settings
        std::uint16_t lineCps;
    };
    const Case cases[] = {
        {.name = "opened without line settings: unknown", .baud = 0, .lineCps = 0},
        {.name = "2400 bps", .baud = 2400, .lineCps = 240},
        {.name = "38400 bps", .baud = 38400, .lineCps = 3840},
        {.name = "115200 bps", .baud = 115200, .lineCps = 11520},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        MemoryLine line;
        ScopedInt14Driver driver(line.A());
        std::unique_ptr<SerialPort> port(
            row.baud == 0 ? SerialPort::Open(0, 4096, 4096)
                          : SerialPort::OpenWithLine(0, row.baud, 0, 8, 1, 4096, 4096, 0x0077));
        ASSERT_NE(port, nullptr) << "LastError " << LastError;
        // Taken after the port is open, so requests made while opening do not count. A rise after
        // this point can come only from constructing the protocol object.
        std::uint64_t asked = line.A().Requests(0x0C);
        TransferProtocol protocol(*port, 0);
        EXPECT_EQ(protocol.LineCps, row.lineCps);
        EXPECT_EQ(line.A().Requests(0x0C), asked) << "the driver was asked for the line settings";
        // The right side is a plain division with no loss for framing or turnaround, so this also
        // checks that a new object starts at full efficiency: at 240 characters a second, 100000
        // bytes take 416 seconds. The 0 case avoids dividing by zero in the test itself.
        EXPECT_EQ(protocol.EstimateSeconds(100000), row.lineCps == 0 ? 0 : 100000 / row.lineCps);
    }
}

// The rate is a signed 32-bit number but LineCps has 16 bits, so the conversion must clamp at both
// ends. 9 / 10 rounds down to 0, and 10000000 / 10 = 1000000 stops at 65535 instead of wrapping to
// some smaller, believable value.
TEST_F(TransferProtocolTest, SetLineRateKeepsAnUnknownOrHugeRateSafe) {
    struct Case {
        const char* name;
        std::int32_t bps;
        std::uint16_t lineCps;
    };
    const Case cases[] = {
        {.name = "9600 bps", .bps = 9600, .lineCps = 960},
        {.name = "a rate below 10 bps rounds down to unknown", .bps = 9, .lineCps = 0},
        {.name = "0 is unknown", .bps = 0, .lineCps = 0},
        {.name = "a negative rate is unknown", .bps = -2400, .lineCps = 0},
        {.name = "a rate beyond 16 bits of cps stops at the top",
         .bps = 10000000,
         .lineCps = 65535},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        engine->SetLineRate(row.bps);
        EXPECT_EQ(engine->LineCps, row.lineCps);
    }
}

// Zero means "leave as it is" for each argument separately, so a caller can change one and keep
// the other. It follows that neither value can be set to 0 through this method.
TEST_F(TransferProtocolTest, SetStartTimingLeavesAValueOfZeroAlone) {
    struct Case {
        const char* name;
        std::uint16_t waitTicks;
        std::uint8_t retries;
        std::uint16_t startWait;
        std::uint8_t startRetries;
    };
    const Case cases[] = {
        {.name = "(0, 0) changes nothing",
         .waitTicks = 0,
         .retries = 0,
         .startWait = 182,
         .startRetries = 10},
        {.name = "(91, 0) changes only the wait",
         .waitTicks = 91,
         .retries = 0,
         .startWait = 91,
         .startRetries = 10},
        {.name = "(0, 3) changes only the retries",
         .waitTicks = 0,
         .retries = 3,
         .startWait = 182,
         .startRetries = 3},
        {.name = "(364, 20) changes both",
         .waitTicks = 364,
         .retries = 20,
         .startWait = 364,
         .startRetries = 20},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // A new engine for each row, because the expected values of untouched fields are the
        // constructor's 182 and 10, not what an earlier row left behind.
        ScriptedEngine fresh(*port, 0);
        fresh.SetStartTiming(row.waitTicks, row.retries);
        EXPECT_EQ(fresh.StartWait, row.startWait);
        EXPECT_EQ(fresh.StartRetries, row.startRetries);
    }
}

// The top three bits, 0xE000, can be set only by the constructor; AddOptions drops them from its
// mask and ORs in the rest. For mask 0x2004 on flags 0x0001, 0x2000 is dropped and 0x0004 added,
// giving 0x0005. Bits already set stay set, reserved ones included: 0x8000 with mask 0x0002
// becomes 0x8002.
TEST_F(TransferProtocolTest, AddOptionsNeverSetsTheConstructorOnlyBits) {
    struct Case {
        const char* name;
        std::uint16_t constructed;
        std::uint16_t mask;
        std::uint16_t flags;
    };
    const Case cases[] = {
        {.name = "all bits", .constructed = 0, .mask = 0xFFFF, .flags = 0x1FFF},
        {.name = "a reserved bit among others",
         .constructed = 0x0001,
         .mask = 0x2004,
         .flags = 0x0005},
        {.name = "the constructor's reserved bit stays",
         .constructed = 0x8000,
         .mask = 0x0002,
         .flags = 0x8002},
        {.name = "adding nothing clears nothing",
         .constructed = 0xE007,
         .mask = 0,
         .flags = 0xE007},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ScriptedEngine fresh(*port, row.constructed);
        fresh.AddOptions(row.mask);
        EXPECT_EQ(fresh.OptionFlags, row.flags);
    }
}

// The estimate rounds down at each stage, and the expected values depend on that. In the first row
// efficiency is 102400 / 1269 = 80, the rate is 240 * 80 / 100 = 192, and 100000 / 192 = 520. In
// the longest-turnaround row 65535 * 65535 = 4294836225 just fits an unsigned 32-bit number but
// not a signed one; the divisor then dwarfs the block, the rate becomes 0, and the answer must be
// 0 rather than a division by zero.
TEST_F(TransferProtocolTest, EstimateSecondsUsesWholeNumbersAndNeverDividesByZero) {
    struct Case {
        const char* name;
        std::uint16_t blockSize;
        std::uint16_t overhead;
        std::uint16_t turnaroundMs;
        std::uint16_t lineCps;
        std::int32_t bytes;
        std::int32_t seconds;
    };
    const Case cases[] = {
        // TurnBytes 240, divisor 1269, efficiency 80 %, rate 192.
        {.name = "1K blocks at 2400 bps",
         .blockSize = 1024,
         .overhead = 5,
         .turnaroundMs = 1000,
         .lineCps = 240,
         .bytes = 100000,
         .seconds = 520},
        // TurnBytes 96, divisor 229, efficiency 55 %, rate 528.
        {.name = "128-byte blocks at 9600 bps",
         .blockSize = 128,
         .overhead = 5,
         .turnaroundMs = 100,
         .lineCps = 960,
         .bytes = 1000000,
         .seconds = 1893},
        {.name = "no turnaround, no framing",
         .blockSize = 1024,
         .overhead = 0,
         .turnaroundMs = 0,
         .lineCps = 3840,
         .bytes = 38400,
         .seconds = 10},
        {.name = "0 bytes",
         .blockSize = 1024,
         .overhead = 5,
         .turnaroundMs = 1000,
         .lineCps = 240,
         .bytes = 0,
         .seconds = 0},
        {.name = "a negative count",
         .blockSize = 1024,
         .overhead = 5,
         .turnaroundMs = 1000,
         .lineCps = 240,
         .bytes = -5,
         .seconds = 0},
        {.name = "unknown line rate",
         .blockSize = 1024,
         .overhead = 5,
         .turnaroundMs = 1000,
         .lineCps = 0,
         .bytes = 100000,
         .seconds = 0},
        {.name = "nothing to divide by",
         .blockSize = 0,
         .overhead = 0,
         .turnaroundMs = 0,
         .lineCps = 240,
         .bytes = 100000,
         .seconds = 0},
        // The turnaround product fills 32 bits; efficiency rounds down to 0.
        {.name = "the longest turnaround at the highest rate",
         .blockSize = 128,
         .overhead = 0,
         .turnaroundMs = 65535,
         .lineCps = 65535,
         .bytes = 100000,
         .seconds = 0},
        {.name = "the largest count",
         .blockSize = 1024,
         .overhead = 0,
         .turnaroundMs = 0,
         .lineCps = 1,
         .bytes = 2147483647,
         .seconds = 2147483647},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        engine->BlockSize = row.blockSize;
        // The line rate is set after this call on purpose or not, and the expected numbers still
        // use the new rate. The turnaround must therefore be turned into bytes when the estimate
        // is made, not stored here with the rate of the previous row.
        engine->SetEfficiency(row.overhead, row.turnaroundMs);
        engine->LineCps = row.lineCps;
        EXPECT_EQ(engine->EstimateSeconds(row.bytes), row.seconds);
    }
}

// The readers subtract what still waits in the output buffer, less the framing of the whole blocks
// in it. With 300 waiting and 128-byte blocks, 300 / 128 = 2 blocks carry 2 * 5 = 10 framing
// bytes, so 290 data bytes are not done: 1000 - 290 = 710, 290 are left, and 710 / 128 = 5 blocks.
// Less than one whole block waiting is ignored. Results are held at 0 where a subtraction would go
// below it.
TEST_F(TransferProtocolTest, BytesStillInTheOutputBufferAreNotDone) {
    struct Case {
        const char* name;
        std::uint16_t pending;
        std::uint16_t blockSize;
        std::uint16_t overhead;
        std::int32_t bytesDone;
        std::int32_t fileSize;
        std::int32_t done;
        std::int32_t left;
        std::uint16_t blocks;
    };
    // Two rows test the limits of the arithmetic. With block size 1, 300 waiting bytes count as
    // 300 blocks with 1500 bytes of framing; 300 - 1500 must be taken as 0, or done would exceed
    // the raw count. In the last row 2147482631 / 1024 = 2097151 does not fit the 16-bit block
    // count, so its low 16 bits, 65535, are expected.
    const Case cases[] = {
        {.name = "300 waiting, two whole blocks' framing among them",
         .pending = 300,
         .blockSize = 128,
         .overhead = 5,
         .bytesDone = 1000,
         .fileSize = 1000,
         .done = 710,
         .left = 290,
         .blocks = 5},
        {.name = "less than a block waiting counts as done",
         .pending = 100,
         .blockSize = 128,
         .overhead = 5,
         .bytesDone = 1000,
         .fileSize = 1200,
         .done = 1000,
         .left = 200,
         .blocks = 7},
        {.name = "one block waiting is a whole block",
         .pending = 128,
         .blockSize = 128,
         .overhead = 5,
         .bytesDone = 1000,
         .fileSize = 1000,
         .done = 877,
         .left = 123,
         .blocks = 6},
        {.name = "never below 0",
         .pending = 3000,
         .blockSize = 128,
         .overhead = 5,
         .bytesDone = 1000,
         .fileSize = 1000,
         .done = 0,
         .left = 1000,
         .blocks = 0},
        {.name = "more sent than the file holds leaves 0, not less",
         .pending = 0,
         .blockSize = 128,
         .overhead = 5,
         .bytesDone = 1500,
         .fileSize = 1000,
         .done = 1500,
         .left = 0,
         .blocks = 11},
        {.name = "block size 0: the waiting bytes, no framing, no division",
         .pending = 300,
         .blockSize = 0,
         .overhead = 5,
         .bytesDone = 1000,
         .fileSize = 1000,
         .done = 700,
         .left = 300,
         .blocks = 0},
        {.name = "framing larger than a block is never counted as done",
         .pending = 300,
         .blockSize = 1,
         .overhead = 5,
         .bytesDone = 1000,
         .fileSize = 1000,
         .done = 1000,
         .left = 0,
         .blocks = 1000},
        {.name = "the largest count",
         .pending = 1024,
         .blockSize = 1024,
         .overhead = 8,
         .bytesDone = 2147483647,
         .fileSize = 2147483647,
         .done = 2147482631,
         .left = 1016,
         .blocks = static_cast<std::uint16_t>(2147482631 / 1024)},
    };
    // The other end takes nothing, so what the port writes stays in its buffer.
    line.B().StopReading(0, 1'000'000);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Removes what the previous row left in the buffer, since the far end reads nothing and it
        // would otherwise add to this row's count.
        port->PurgeOutput();
        Bytes waiting = Repeat('w', row.pending);
        std::uint16_t count = 0;
        if (row.pending > 0)
            port->WriteBlock(waiting.data(), row.pending, count);
        // Gives the line time in which it could have taken bytes. The assertion after it then
        // proves that the buffer really holds the row's amount, on which all the expected numbers
        // rest. The largest row, 3000 bytes, fits the 4096-byte buffer.
        line.AdvanceTicks(2);
        ASSERT_EQ(port->OutputCount(), row.pending);
        engine->BlockSize = row.blockSize;
        engine->BlockOverhead = row.overhead;
        engine->BytesDone = row.bytesDone;
        engine->FileSize = row.fileSize;
        EXPECT_EQ(engine->GetBytesDone(), row.done);
        EXPECT_EQ(engine->GetBytesLeft(), row.left);
        EXPECT_EQ(engine->GetBlockCount(), row.blocks);
        EXPECT_EQ(engine->BytesDone, row.bytesDone) << "a reader changed the raw count";
    }
}

// The size and the bytes left survive when a status level is open, because they may have been
// announced before the counters are cleared. Everything else is reset at either depth, and the
// depth itself is untouched.
TEST_F(TransferProtocolTest, ClearCountersKeepsTheAnnouncedSizeInsideAStatusLevel) {
    struct Case {
        const char* name;
        std::uint8_t depth;
        std::int32_t fileSize;
        std::int32_t bytesLeft;
    };
    const Case cases[] = {
        {.name = "depth 0 clears the size", .depth = 0, .fileSize = 0, .bytesLeft = 0},
        {.name = "depth 1 keeps it", .depth = 1, .fileSize = 5000, .bytesLeft = 4000},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Set directly rather than through OpenStatus, so the row tests the effect of the depth
        // alone and the status hook is not called.
        engine->StatusDepth = row.depth;
        engine->FileSize = 5000;
        engine->BytesLeft = 4000;
        engine->BytesDone = 1000;
        engine->ElapsedTicks = 77;
        engine->ConsecutiveErrors = 3;
        engine->BlockNumber = 9;
        engine->TotalErrors = 4;
        engine->ClearCounters();
        EXPECT_EQ(engine->FileSize, row.fileSize);
        EXPECT_EQ(engine->BytesLeft, row.bytesLeft);
        EXPECT_EQ(engine->BytesDone, 0);
        EXPECT_EQ(engine->ElapsedTicks, 0);
        EXPECT_EQ(engine->ConsecutiveErrors, 0);
        EXPECT_EQ(engine->BlockNumber, 0);
        EXPECT_EQ(engine->TotalErrors, 0);
        EXPECT_EQ(engine->StatusDepth, row.depth);
    }
}

// The depth decides the flags: opening from 0 shows "starting", closing the last level shows
// "ending", and inner calls show neither. Two opens and three closes give just four entries, since
// the last close finds depth 0. Such a surplus close must not lower the depth, which would upset
// the next opening.
TEST_F(TransferProtocolTest, StatusLevelsShowStartingAndEndingOnlyAtTheOutermost) {
    engine->CloseStatus();
    EXPECT_TRUE(Trace.empty()) << "closing at depth 0 does nothing";
    EXPECT_EQ(engine->StatusDepth, 0);

    engine->OpenStatus();
    engine->OpenStatus();
    EXPECT_EQ(engine->StatusDepth, 2);
    engine->CloseStatus();
    engine->CloseStatus();
    engine->CloseStatus();
    EXPECT_EQ(engine->StatusDepth, 0);
    EXPECT_EQ(Trace, (Strings{StatusEntry(true, false, 0), StatusEntry(false, false, 0),
                              StatusEntry(false, false, 0), StatusEntry(false, true, 0)}));
}

// Code 9938 alone is replaced by 0 while the hook runs, and put back afterwards. 19938 is the same
// code plus 10000 and must reach the hook unchanged, so the comparison has to be exact. The hook
// here writes 5 to LastError, which shows that the earlier code is restored whatever the hook
// does.
TEST_F(TransferProtocolTest, ShowStatusHidesOnlyNothingReceivedYetAndRestoresTheCode) {
    struct Case {
        const char* name;
        ErrorCode before;
        ErrorCode seen;
    };
    const Case cases[] = {
        {.name = "nothing received yet is hidden", .before = 9938, .seen = 0},
        {.name = "another code is shown", .before = 2923, .seen = 2923},
        {.name = "its soft form is shown", .before = 19938, .seen = 19938},
        {.name = "no error", .before = 0, .seen = 0},
    };
    // A hook that leaves a code of its own must not change the transfer's.
    engine->SetStatusHook([](TransferProtocol& protocol, bool starting, bool ending) {
        RecordStatus(protocol, starting, ending);
        LastError = 5;
    });
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Trace.clear();
        LastError = row.before;
        engine->ShowStatus(false, true);
        EXPECT_EQ(Trace, Strings{StatusEntry(false, true, row.seen)});
        EXPECT_EQ(LastError, row.before);
    }
}

// The beats build on each other and share one clock, so their order matters. The first show starts
// the period; 91 ticks later nothing is shown, since the period must be exceeded, and tick 92
// shows. A due status 50 ticks after that starts the period again, so 50 more ticks stay silent
// and a further 42, again 92 in all, show.
TEST_F(TransferProtocolTest, TheHeartbeatShowsWhenDueOrEveryStatusPeriod) {
    struct Beat {
        const char* name;
        LineTick advance;
        bool due;
        bool shown;
    };
    const Beat beats[] = {
        {.name = "a due status shows at once", .advance = 0, .due = true, .shown = true},
        {.name = "then not again in the same tick", .advance = 0, .due = false, .shown = false},
        {.name = "nor when the period has just run", .advance = 91, .due = false, .shown = false},
        {.name = "but once it is over", .advance = 1, .due = false, .shown = true},
        {.name = "due again before the period", .advance = 50, .due = true, .shown = true},
        {.name = "which restarts the period", .advance = 50, .due = false, .shown = false},
        {.name = "to run from there", .advance = 42, .due = false, .shown = true},
    };
    engine->StatusPeriod = 91;
    for (const Beat& beat : beats) {
        SCOPED_TRACE(beat.name);
        Trace.clear();
        line.AdvanceTicks(beat.advance);
        // Set before each beat, to false as well as true; the heartbeat must leave it false in
        // either case, or one due status would be shown again and again.
        engine->StatusDue = beat.due;
        engine->StatusHeartbeat();
        EXPECT_EQ(Trace, beat.shown ? Strings{StatusEntry(false, false, 0)} : Strings{});
        EXPECT_FALSE(engine->StatusDue);
    }
}

// Both ways in must do the same things in the same order: cancel bytes, error handler, closing
// status. The handler and the hook both see 9902, while the final LastError is the earlier code if
// there was one: 9920 stays 9920, and 0 becomes 9902.
TEST_F(TransferProtocolTest, AbortCancelsOnTheLineAndKeepsTheCodeThatCausedIt) {
    struct Case {
        const char* name;
        bool userAbort; // through PollAbort, else AbortTransfer after an engine error
        ErrorCode before;
        ErrorCode after;
    };
    const Case cases[] = {
        {.name = "a user abort ends as cancel requested",
         .userAbort = true,
         .before = 0,
         .after = 9902},
        {.name = "an engine error keeps its code",
         .userAbort = false,
         .before = 9920,
         .after = 9920},
    };
    port->SetInProtocol(true);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Trace.clear();
        port->PurgeOutput();
        // The far end keeps everything it has received, so the row notes where its own bytes
        // begin. Without this the second row would also see the first row's cancel sequence.
        std::size_t cancelsBefore = line.B().Received().size();
        // One open level, so the abort's closing status is the outermost one and carries the
        // "ending" flag. At depth 0 closing shows nothing.
        engine->StatusDepth = 1;
        LastError = row.before;
        AbortWanted = row.userAbort;
        if (row.userAbort)
            EXPECT_TRUE(engine->PollAbort());
        else
            engine->AbortTransfer();
        EXPECT_EQ(LastError, row.after);
        // The handler and the closing status see the cancel; the cause comes back after.
        EXPECT_EQ(Trace, (Strings{"cancel", "error 9902", StatusEntry(false, true, 9902)}));
        EXPECT_EQ(engine->StatusDepth, 0);
        // The cancel bytes are in the port's output at first; the line needs time to pass before
        // they arrive at the far end.
        line.AdvanceTicks(2);
        EXPECT_EQ(line.B().Received().Slice(cancelsBefore),
                  Repeat(CAN, ScriptedEngine::CancelLength));
    }
}

// An engine can poll for an abort as often as it likes, so a poll without a request must have no
// effect at all. The open status level makes the test sharper: a mistaken abort would close it and
// show up in both Trace and StatusDepth.
TEST_F(TransferProtocolTest, PollAbortWithoutARequestDoesNothing) {
    engine->StatusDepth = 1;
    LastError = 0;
    EXPECT_FALSE(engine->PollAbort());
    EXPECT_EQ(LastError, 0);
    EXPECT_TRUE(Trace.empty());
    EXPECT_EQ(engine->StatusDepth, 1);
    line.AdvanceTicks(2);
    EXPECT_TRUE(line.B().Received().empty());
}

// Both the backslash and the drive colon end the directory part, so "A:DATA.BIN" gives "DATA.BIN".
// A path with neither is returned whole. TargetDir is filled in to show that it plays no part in
// the result.
TEST_F(TransferProtocolTest, GetFileNameIsTheNameAfterTheLastDelimiter) {
    struct Case {
        const char* path;
        const char* name;
    };
    const Case cases[] = {
        {.path = "C:\\IN\\REPORT.TXT", .name = "REPORT.TXT"},
        {.path = "A:DATA.BIN", .name = "DATA.BIN"},
        {.path = "PLAIN", .name = "PLAIN"},
        {.path = "", .name = ""},
    };
    engine->TargetDir = "C:\\OTHER";
    for (const Case& row : cases) {
        SCOPED_TRACE(row.path);
        engine->FilePath = row.path;
        EXPECT_EQ(engine->GetFileName(), row.name);
    }
}

// Calls WaitOnLine directly, since the fixture has replaced the engine's idle hook. The wait must
// not delay input that has already arrived, and must let time pass when there is none, or a run on
// a silent line would spin.
TEST_F(TransferProtocolTest, TheDefaultIdleHookSleepsUnlessInputWaits) {
    struct Case {
        const char* name;
        bool inputWaiting;
        LineTick ticksPassed;
    };
    const Case cases[] = {
        {.name = "a silent line sleeps about a tick", .inputWaiting = false, .ticksPassed = 1},
        {.name = "waiting input returns at once", .inputWaiting = true, .ticksPassed = 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        port->PurgeInput();
        if (row.inputWaiting) {
            line.B().WriteByte('x');
            line.Pump();
            ASSERT_TRUE(port->CharWaiting());
        }
        // Read after the byte has been pumped across, so time spent delivering it is not charged
        // to the idle hook. Nanoseconds are compared besides ticks because a short sleep within
        // one tick would leave the tick count unchanged.
        std::uint64_t before = line.Clock().Nanoseconds();
        LineTick tickBefore = line.Now();
        WaitOnLine(*engine);
        EXPECT_EQ(line.Now() - tickBefore, row.ticksPassed);
        EXPECT_EQ(line.Clock().Nanoseconds() > before, !row.inputWaiting);
    }
}

// Waits on a silent line until its time is up, polling the port as an engine
// does; gives up after far more steps than a sleeping run makes.
class PatientEngine final : public TransferProtocol {
  public:
    PatientEngine(SerialPort& port, LineTick ticks, MemoryLine* line = nullptr)
        : TransferProtocol(port, 0), ticks_(ticks), line_(line) {}

    // Bounds a run whose idle hook does not sleep: virtual time might then hardly move, and the
    // loop would never reach its tick limit. The number is far above the roughly one step a tick
    // expected, so reaching it means failure.
    static constexpr std::size_t GiveUpAfter = 100000;
    std::vector<LineTick> StepTicks;
    // With a line: how far into its tick the line's clock was at each step.
    std::vector<std::uint64_t> NanosecondsIntoTick;

    // Takes the start tick here, so that StepTicks holds ticks since the start of the run, and the
    // first step normally records 0.
    void BeginReceive() override {
        BeginReceiveBase();
        start_ = CurrentTick();
    }
    StepResult ReceiveStep() override {
        StepTicks.push_back(CurrentTick() - start_);
        if (line_ != nullptr) {
            // A clock built from the current tick number stands at that tick's start, so the
            // difference from the line's clock is the time already spent inside the tick.
            const VirtualClock tickStart(static_cast<std::int32_t>(line_->Now()));
            NanosecondsIntoTick.push_back(line_->Clock().Nanoseconds() - tickStart.Nanoseconds());
        }
        Port.CharWaiting();
        // The step is recorded before this test, so the last entry of StepTicks tells why the run
        // ended: at ticks_ or beyond when time was up, below it when the step limit ended it.
        if (StepTicks.back() >= ticks_ || StepTicks.size() >= GiveUpAfter)
            return StepFinished;
        return StepWaiting;
    }

  private:
    LineTick ticks_;
    MemoryLine* line_;
    std::int32_t start_ = 0;
};

// One step a tick from 0 to 182 makes 183 steps. The upper limit of 184 leaves room for one extra
// and catches a loop that spins; the lower limit of 91 catches one that sleeps too long.
TEST(TransferProtocolIdle, AWaitingRunSleepsOnTheLineAndStepsAboutOnceATick) {
    constexpr LineTick waitTicks = 182;
    MemoryLine line;
    std::vector<LineTick> stepTicks;
    LockStepResult result = RunLockStep(
        line,
        [&] {
            std::unique_ptr<SerialPort> port(SerialPort::Open(0, 4096, 4096));
            ASSERT_NE(port, nullptr) << "LastError " << LastError;
            PatientEngine engine(*port, waitTicks);
            engine.RunReceive();
            // Copied out because the engine and its port end with this lambda. A failed ASSERT in
            // the lambda leaves only the lambda, so the vector then stays empty, and the check for
            // an empty vector stops the test before back() is used.
            stepTicks = engine.StepTicks;
        },
        [] {});
    ASSERT_TRUE(result) << result;
    EXPECT_TRUE(result.Notes.empty()) << result;
    ASSERT_FALSE(stepTicks.empty());
    EXPECT_EQ(stepTicks.back(), waitTicks) << "the run ended by the step count, not the time";
    EXPECT_LE(stepTicks.size(), static_cast<std::size_t>(waitTicks + 2));
    EXPECT_GE(stepTicks.size(), static_cast<std::size_t>(waitTicks / 2));
    // No step is more than a tick late, so the abort check and the heartbeat keep up.
    for (std::size_t i = 1; i < stepTicks.size(); ++i)
        ASSERT_LE(stepTicks[i] - stepTicks[i - 1], 2) << "step " << i;
}

// Timers run out on a tick's start, so the idle wait ends there, not a fixed time later: a run
// that began in the middle of a tick steps within the first millisecond of each tick after it.
TEST(TransferProtocolIdle, AnIdleWaitEndsAtTheStartOfTheNextTick) {
    constexpr LineTick waitTicks = 40;
    MemoryLine line;
    // Puts the start 20 ms into a tick. A wait of a fixed tick length would then end 20 ms into
    // each later tick and break the one-millisecond limit; starting on a tick boundary would not
    // show the difference.
    line.Clock().AdvanceMilliseconds(20);
    std::vector<LineTick> stepTicks;
    std::vector<std::uint64_t> intoTick;
    LockStepResult result = RunLockStep(
        line,
        [&] {
            std::unique_ptr<SerialPort> port(SerialPort::Open(0, 4096, 4096));
            ASSERT_NE(port, nullptr) << "LastError " << LastError;
            PatientEngine engine(*port, waitTicks, &line);
            engine.RunReceive();
            stepTicks = engine.StepTicks;
            intoTick = engine.NanosecondsIntoTick;
        },
        [] {});
    ASSERT_TRUE(result) << result;
    // Exactly 41 steps, at ticks 0 to 40: a second step within a tick or a skipped tick changes
    // the number. This is stricter than the test above, which allows a range.
    ASSERT_EQ(stepTicks.size(), static_cast<std::size_t>(waitTicks + 1)) << "one step a tick";
    ASSERT_EQ(intoTick.size(), stepTicks.size());
    // Starts at 1 because the first step happens before any idle wait, still in the middle of the
    // tick where the run began.
    for (std::size_t i = 1; i < stepTicks.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(stepTicks[i], static_cast<LineTick>(i));
        EXPECT_LE(intoTick[i], 1'000'000u);
    }
}

// The base object can be constructed on its own, but its runs have no engine behind them.
// EXPECT_DEBUG_DEATH runs the call in a child process in a debug build and expects it to die with
// the message; with NDEBUG it simply makes the call here, which must return.
TEST(TransferProtocolBase, ABareBaseObjectEndsItsRunsInsteadOfHanging) {
    MemoryLine line;
    ScopedInt14Driver driver(line.A());
    std::unique_ptr<SerialPort> port(SerialPort::Open(0, 4096, 4096));
    ASSERT_NE(port, nullptr);
    TransferProtocol bare(*port, 0);
    EXPECT_DEBUG_DEATH(bare.RunSend(), "does not supply");
#ifdef NDEBUG
    // Checked only with NDEBUG, because in a debug build the call runs in the child process and
    // this process's LastError is not affected by it.
    EXPECT_EQ(LastError, 8904);
#endif
    EXPECT_DEBUG_DEATH(bare.RunReceive(), "does not supply");
#ifdef NDEBUG
    EXPECT_EQ(LastError, 8904);
#endif
}

} // namespace
} // namespace tvx::test
