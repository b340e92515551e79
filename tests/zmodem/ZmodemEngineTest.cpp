// The Zmodem engine object: defaults, buffers, options and abort.
#include "zmodem/zmodem_engine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "harness/memory_line.h"
#include "support/memory.h"

namespace tvx {
namespace {

using test::MemoryLine;
using test::ScopedInt14Driver;

// It lives at file scope because RecordError is a plain function with no access to the fixture. It
// keeps just the last code reported, so it has to be zeroed before a step whose report is to be
// checked.
ErrorCode HandlerSaw = 0;
void RecordError(SerialPort& /*port*/, ErrorCode& code) {
    HandlerSaw = code;
}

// Each test gets a fresh port whose errors go to RecordError, and builds its own engine on that
// port. The tests delete the engine themselves, so it is gone before TearDown deletes the port it
// was created on.
class ZmodemEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port = SerialPort::Open(0, 4096, 4096);
        ASSERT_NE(port, nullptr) << "LastError " << LastError;
        port->InstallErrorHandler(RecordError);
        HandlerSaw = 0;
    }
    void TearDown() override {
        // The short-memory test ends with a failure set for the fourth request. Resetting the
        // setting here keeps it from reaching a later test.
        FailMemoryRequest(0);
        delete port;
    }

    // Member order matters: driver is built from line.A(), so line must be declared first. Both
    // outlive the port, which TearDown deletes before members are destroyed.
    MemoryLine line;
    ScopedInt14Driver driver{line.A()};
    SerialPort* port = nullptr;
};

TEST_F(ZmodemEngineTest, DefaultsAfterConstruction) {
    ZmodemEngine* engine = ZmodemEngine::Create(*port);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->ProtocolKind, 6);
    EXPECT_EQ(ProtocolNames[engine->ProtocolKind], "Zmodem");
    EXPECT_EQ(engine->CheckKind, Crc32);
    EXPECT_EQ(engine->BlockSize, 1024);
    EXPECT_EQ(engine->StartWait, 1092);
    EXPECT_EQ(engine->StartRetries, 10);
    EXPECT_EQ(engine->BlockOverhead, 20);
    EXPECT_EQ(engine->TurnaroundMs, 0);
    EXPECT_EQ(engine->TransmitWait, 1092);
    EXPECT_EQ(engine->StatusPeriod, 91);
    EXPECT_FALSE(engine->FileIsOpen);
    EXPECT_EQ(engine->ManagementOption, 5);
    EXPECT_FALSE(engine->OverrideSender);
    EXPECT_FALSE(engine->Recover);
    EXPECT_FALSE(engine->BigBlocks);
    EXPECT_EQ(engine->FinWait, 364);
    EXPECT_EQ(engine->FinTries, 3);
    EXPECT_EQ(engine->GoodCount, 0);
    EXPECT_TRUE(engine->Codec.ReceivesCrc32());
    EXPECT_TRUE(engine->Codec.Crc32IsAgreed());
    EXPECT_FALSE(engine->Codec.HoldsPartialInput());
    EXPECT_EQ(engine->Codec.ReceivedPosition(), 0u);
    EXPECT_EQ(engine->Codec.DataBufferSize(), 1024);
    EXPECT_TRUE(engine->Codec.AttentionEmpty());
    delete engine;
}

TEST_F(ZmodemEngineTest, BigBlocksOnlyWithTheBigBuffers) {
    ZmodemEngine* plain = ZmodemEngine::Create(*port);
    ASSERT_NE(plain, nullptr);
    // Without ZmodemBigBuffers the request is ignored: the flag stays false and the block size
    // stays at 1024.
    plain->SetBigBlocks(true);
    EXPECT_FALSE(plain->BigBlocks);
    EXPECT_EQ(plain->BlockSize, 1024);
    EXPECT_EQ(plain->Codec.DataBufferSize(), 1024);
    delete plain;

    ZmodemEngine* big = ZmodemEngine::Create(*port, ZmodemBigBuffers);
    ASSERT_NE(big, nullptr);
    // The big buffers alone do not make big blocks.
    EXPECT_EQ(big->BlockSize, 1024);
    big->SetBigBlocks(true);
    EXPECT_TRUE(big->BigBlocks);
    EXPECT_EQ(big->BlockSize, 8192);
    EXPECT_EQ(big->Codec.DataBufferSize(), 8192);
    // The encode buffer holds twice a block, so a block of bytes that all
    // need escaping still fits.
    std::vector<std::uint8_t> escapes(8192, ZDLE);
    // Every ZDLE becomes two bytes when escaped, so 8192 input bytes give 2 * 8192 = 16384, the
    // worst case for a full block.
    big->Codec.EncodeData(escapes.data(), 8192);
    EXPECT_EQ(big->Codec.EncodedLength(), 16384);
    big->SetBigBlocks(false);
    EXPECT_FALSE(big->BigBlocks);
    EXPECT_EQ(big->BlockSize, 1024);
    delete big;
}

// The stored byte is the low three bits of the option, plus 0x80 when skipNoLocal is set. Option 9
// is binary 1001, so its low bits give 1, and with the skip bit that makes 0x81. The override
// choice goes to its own field and leaves the byte alone.
TEST_F(ZmodemEngineTest, FileManagementKeepsTheSkipBitAndThreeOptionBits) {
    struct Row {
        const char* name;
        bool overrideSender, skipNoLocal;
        std::uint8_t option, stored;
    };
    const Row rows[] = {
        {.name = "skip, option 9",
         .overrideSender = false,
         .skipNoLocal = true,
         .option = 9,
         .stored = 0x81},
        {.name = "override, option 7",
         .overrideSender = true,
         .skipNoLocal = false,
         .option = 7,
         .stored = 7},
        {.name = "nothing",
         .overrideSender = false,
         .skipNoLocal = false,
         .option = 0,
         .stored = 0},
    };
    ZmodemEngine* engine = ZmodemEngine::Create(*port);
    ASSERT_NE(engine, nullptr);
    // One engine serves all rows, so each call must replace the previous settings: the second row
    // has to clear the 0x80 left by the first, and the third has to clear the override.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        engine->SetFileManagement(row.overrideSender, row.skipNoLocal, row.option);
        EXPECT_EQ(engine->ManagementOption, row.stored);
        EXPECT_EQ(engine->OverrideSender, row.overrideSender);
    }
    engine->SetRecover(true);
    EXPECT_TRUE(engine->Recover);
    delete engine;
}

TEST_F(ZmodemEngineTest, ShortMemoryGivesNoEngineAndLeavesNothingAllocated) {
    // The object, its data buffer, its encode buffer: each may be the one missing.
    for (std::uint64_t failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE(failing);
        for (std::uint16_t options : {std::uint16_t{0}, ZmodemBigBuffers}) {
            HandlerSaw = 0;
            // Set again before each Create, so both option values meet a failure at the same
            // request.
            FailMemoryRequest(failing);
            EXPECT_EQ(ZmodemEngine::Create(*port, options), nullptr);
            // The failure must show in both places: the port's error handler and LastError.
            EXPECT_EQ(HandlerSaw, 8);
            EXPECT_EQ(LastError, 8);
        }
    }
    // Create makes three requests, so a failure set for the fourth never touches it and the engine
    // is built.
    FailMemoryRequest(4);
    ZmodemEngine* engine = ZmodemEngine::Create(*port);
    EXPECT_NE(engine, nullptr);
    delete engine;
}

TEST_F(ZmodemEngineTest, AbortSendsTheCancelSequenceAndLeaves9902) {
    ZmodemEngine* engine = ZmodemEngine::Create(*port);
    ASSERT_NE(engine, nullptr);
    engine->AbortTransfer();
    EXPECT_EQ(LastError, 9902);
    EXPECT_EQ(HandlerSaw, 9902);
    // The bytes reach the B side only when the line is pumped, so this must come before the
    // comparison. The whole output is compared, so any extra byte fails the test.
    line.Pump();
    const test::Bytes& sent = line.B().Received();
    // Eight CAN, then ten backspaces.
    std::vector<std::uint8_t> expected(8, 0x18);
    expected.insert(expected.end(), 10, 0x08);
    EXPECT_EQ(sent, test::Bytes(expected));
    delete engine;
}

TEST_F(ZmodemEngineTest, CancelSequenceTakesBackWhatWillNeverBeSent) {
    ZmodemEngine* engine = ZmodemEngine::Create(*port);
    ASSERT_NE(engine, nullptr);
    // Stop the cable so the queued bytes stay in the port.
    line.A().StopReading(0);
    engine->BytesDone = 5000;
    const std::vector<std::uint8_t> queued(2100, 0x55);
    std::uint16_t count = 0;
    port->WriteBlock(queued.data(), static_cast<std::uint16_t>(queued.size()), count);
    // Read before the cancel, which changes what is queued; the expected BytesDone depends on this
    // earlier count.
    const std::uint16_t waiting = port->OutputCount();
    engine->SendCancelSequence();
    EXPECT_EQ(LastError, CancelRequested);
    // At least one full block must be waiting, or the overhead term below would be zero and go
    // untested.
    ASSERT_GT(waiting, 1024);
    // Queued bytes are taken off BytesDone, less 20 bytes of overhead for each full 1024 waiting.
    // With 2100 waiting, 2100 / 1024 is 2, so 2100 - 40 = 2060 is taken off and 2940 remains.
    EXPECT_EQ(engine->BytesDone, 5000 - (waiting - (waiting / 1024) * 20));
    line.Pump();
    std::vector<std::uint8_t> tail(8, 0x18);
    tail.insert(tail.end(), 10, 0x08);
    // Only the end is compared, because some of the 0x55 bytes may have gone out ahead of the
    // cancel sequence.
    EXPECT_TRUE(line.B().Received().EndsWith(test::Bytes(tail)));
    delete engine;
}

} // namespace
} // namespace tvx
