// The device layer request by request: open, the speed codes, line format, characters, flow
// control.
#include "port/device_layer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port/port_registry.h"
#include "recording_driver.h"

namespace tvx::test {
namespace {

using Functions = std::vector<std::uint8_t>;

// Calls the device layer one operation at a time against a recording driver and checks both sides
// of the exchange. A test scripts the reply through Answers, keyed by the function number in AH,
// runs the operation, then reads the registers sent from Exchanges or LastSent. The outcome shows
// in the PortState fields and in the global LastError, which many tests preload with a junk value
// to tell a reset from an untouched code. OpenState hands over an open port with an empty exchange
// log, so requests checked after it come from the operation under test. An opened port is given
// back with DeviceClose.
class DeviceLayerTest : public PortTest {};

TEST_F(DeviceLayerTest, OpenIssuesItsFourRequestsAndFillsTheRecord) {
    // The sizes asked for, 1 and 2, are deliberately unlike the 8192 and 16384 the driver reports,
    // so the record shows which of the two it took. The options come from this global, as
    // DeviceOpen has no parameter for them.
    DefaultPortOptions = 0x007F;
    driver_.TransmitSize = 8192;
    driver_.ReceiveSize = 16384;
    PortState* state = nullptr;
    DeviceOpen(state, 5, 1, 2);

    ASSERT_NE(state, nullptr);
    EXPECT_EQ(LastError, 0);
    // 0x06 opens the port, the two 0x1B requests ask for the transmit size (AL 0) and the receive
    // size (AL 1), and 0x20 follows with AL 0.
    ASSERT_EQ(driver_.Functions(), (Functions{0x06, 0x1B, 0x1B, 0x20}));
    for (const RecordingDriver::Exchange& exchange : driver_.Exchanges)
        EXPECT_EQ(exchange.Sent.DX(), 5) << int(exchange.Sent.AH);
    const Int14Registers& open = driver_.Exchanges[0].Sent;
    EXPECT_EQ(open.AL, 1);
    // CX goes out preloaded with 0x00FF. A driver that serves the port changes it, and finding it
    // unchanged is how the open detects that nobody answered.
    EXPECT_EQ(open.CX(), 0x00FF);
    const Int14Registers& transmit = driver_.Exchanges[1].Sent;
    EXPECT_EQ(transmit.AL, 0);
    EXPECT_EQ(transmit.BX(), 0);
    EXPECT_EQ(driver_.Exchanges[2].Sent.AL, 1);
    EXPECT_EQ(driver_.Exchanges[3].Sent.AL, 0);

    EXPECT_EQ(state->Options, 0x007F);
    EXPECT_EQ(state->OutSize, 8192);
    EXPECT_EQ(state->InSize, 16384);
    EXPECT_EQ(state->Baud, 0u);
    EXPECT_EQ(state->PortIndex, 5);
    // The slot is numbered apart from the port: port 5 sits in slot 1, and PortSlot takes the slot
    // number.
    EXPECT_EQ(state->SlotIndex, 1);
    EXPECT_EQ(PortSlot(1), state);
    EXPECT_EQ(state->ModemLinesByte, 0);
    EXPECT_EQ(state->AuxStatusByte, 0);
    EXPECT_FALSE(state->XonXoffOn);
    EXPECT_FALSE(state->HandshakeOn);
    EXPECT_FALSE(state->InProtocol);
    EXPECT_EQ(state->CloseRoutine, &DeviceClose);
    EXPECT_EQ(state->ErrorHandler, nullptr);
    EXPECT_EQ(state->HandlerPort, nullptr);
    // Fatal on null because the next line calls through the pointer. The default check answers
    // false, so nothing is aborted until another routine is put in.
    ASSERT_NE(state->AbortCheck, nullptr);
    EXPECT_FALSE(state->AbortCheck());
    DeviceClose(state);
}

// A refused or unanswered open must end before any allocation, size query or slot assignment.
// Unchanged CX is tested before AH, so a reply with both signs gives 8900 and not 2960.
TEST_F(DeviceLayerTest, FailedOpensAllocateNothingAndHoldNoSlot) {
    struct Row {
        const char* name;
        bool changeCx;
        std::uint8_t ah;
        ErrorCode code;
    };
    // clang-format off
    const Row rows[] = {
        {.name = "CX unchanged: not served", .changeCx = false, .ah = 0x00, .code = 8900},
        {.name = "CX unchanged wins over AH 0xFF", .changeCx = false, .ah = 0xFF, .code = 8900},
        {.name = "AH 0xFF: refused", .changeCx = true, .ah = 0xFF, .code = 2960},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        driver_.Forget();
        // The lambda holds a reference to the row, which is an element of the array and so
        // outlives the calls made in this iteration.
        driver_.Answers[0x06] = [&row](Int14Registers& r) {
            if (row.changeCx)
                r.SetCX(0);
            r.AH = row.ah;
        };
        FailMemoryRequest(0);
        // Starting from a non-null pointer proves that a failed DeviceOpen writes null to the
        // caller's variable and does not merely leave it alone.
        PortState stale;
        PortState* state = &stale;
        DeviceOpen(state, 2, 4096, 4096);
        EXPECT_EQ(state, nullptr);
        EXPECT_EQ(LastError, row.code);
        EXPECT_EQ(MemoryRequestsMade(), 0u);
        EXPECT_EQ(driver_.Functions(), Functions{0x06});
        EXPECT_EQ(OpenSlotCount(), 0);
    }
}

TEST_F(DeviceLayerTest, NoDriverInstalledServesNoPort) {
    // Without a driver nothing can change CX, so the result is the same 8900 as for a port the
    // driver does not serve.
    InstalledInt14Driver = nullptr;
    PortState* state = nullptr;
    DeviceOpen(state, 0, 4096, 4096);
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(LastError, 8900);
}

TEST_F(DeviceLayerTest, NoMemoryForTheRecordYields8AfterTheOpenRequest) {
    FailMemoryRequest(1);
    PortState* state = nullptr;
    DeviceOpen(state, 0, 4096, 4096);
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(LastError, 8);
    // The record is allocated after the open request has been answered but before the sizes are
    // queried. When the allocation fails, no further request goes out, not even one to undo the
    // open.
    EXPECT_EQ(driver_.Functions(), Functions{0x06});
    EXPECT_EQ(OpenSlotCount(), 0);
}

TEST_F(DeviceLayerTest, SizesTheDriverDoesNotReportStayAt65535) {
    struct Row {
        const char* name;
        bool transmitReported, receiveReported;
        std::uint16_t outSize, inSize;
    };
    // clang-format off
    const Row rows[] = {
        {.name = "both", .transmitReported = true, .receiveReported = true, .outSize = 4000,
         .inSize = 3000},
        {.name = "no transmit size", .transmitReported = false, .receiveReported = true,
         .outSize = 65535, .inSize = 3000},
        {.name = "no receive size", .transmitReported = true, .receiveReported = false,
         .outSize = 4000, .inSize = 65535},
        {.name = "neither", .transmitReported = false, .receiveReported = false,
         .outSize = 65535, .inSize = 65535},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // DH 0xFF marks a size as not reported, and BX must then be ignored. In the "no transmit
        // size" row BX still holds 4000, yet OutSize has to be 65535. The 4096 passed to
        // DeviceOpen is not a fallback either.
        driver_.Answers[0x1B] = [&row](Int14Registers& r) {
            bool reported = r.AL == 0 ? row.transmitReported : row.receiveReported;
            r.SetBX(r.AL == 0 ? 4000 : 3000);
            r.DH = reported ? 0 : 0xFF;
        };
        PortState* state = nullptr;
        DeviceOpen(state, 0, 4096, 4096);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->OutSize, row.outSize);
        EXPECT_EQ(state->InSize, row.inSize);
        DeviceClose(state);
    }
}

TEST_F(DeviceLayerTest, MarksOnlyNeedToStayBelow65535WhenSizesAreUnreported) {
    driver_.Answers[0x1B] = [](Int14Registers& r) { r.DH = 0xFF; };
    PortState* state = OpenState();
    // The full mark must lie strictly below the buffer sizes. With both at 65535, a mark of 65535
    // fails and 65534 is the highest that passes.
    DeviceXonXoffEnable(*state, 65535, 10);
    EXPECT_EQ(LastError, 18904);
    DeviceXonXoffEnable(*state, 65534, 10);
    EXPECT_EQ(LastError, 0);
    EXPECT_TRUE(state->XonXoffOn);
    DeviceClose(state);
}

TEST_F(DeviceLayerTest, CloseMakesNoRequestAndEmptiesSlotAndReference) {
    PortState* state = OpenState();
    // Preloaded so that the 0 below shows the close resetting the code. Callers that want to
    // report an earlier error must save it before closing.
    LastError = 77;
    DeviceClose(state);
    // DeviceClose takes the pointer by reference and nulls it, so the caller is not left with a
    // pointer to the closed record.
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(LastError, 0);
    EXPECT_TRUE(driver_.Exchanges.empty());
    EXPECT_EQ(OpenSlotCount(), 0);
}

TEST_F(DeviceLayerTest, OpenWithLineSetsTheLineThenTakesTheOptions) {
    PortState* state = nullptr;
    // After the port number come rate, parity, data bits and stop bits, then the two sizes and the
    // options. The line request 0x04 follows the four requests of the plain open.
    DeviceOpenWithLine(state, 1, 38400, 0, 8, 1, 4096, 4096, 0x0070);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(LastError, 0);
    EXPECT_EQ(driver_.Functions(), (Functions{0x06, 0x1B, 0x1B, 0x20, 0x04}));
    EXPECT_EQ(driver_.LastSent().CL, 9);
    EXPECT_EQ(state->Options, 0x0070);
    EXPECT_EQ(state->Baud, 38400u);
    DeviceClose(state);

    driver_.Forget();
    // Only bit 0x4000 differs from the first open. It adds a final 0x1E request with BX 0, the
    // same registers that DeviceHandshakeDisable sends.
    DeviceOpenWithLine(state, 1, 38400, 0, 8, 1, 4096, 4096, 0x4070);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(driver_.Functions(), (Functions{0x06, 0x1B, 0x1B, 0x20, 0x04, 0x1E}));
    EXPECT_EQ(driver_.LastSent().BX(), 0);
    EXPECT_EQ(state->Options, 0x4070);
    DeviceClose(state);
}

// When the line cannot be set, the port just opened is closed again. Closing alone would leave
// LastError at 0, so the line error has to be carried across the close.
TEST_F(DeviceLayerTest, OpenWithLineThatCannotSetTheLineClosesAgainKeepingTheCode) {
    struct Row {
        const char* name;
        std::uint32_t baud;
        std::uint8_t parity;
        bool refuse;
        ErrorCode code;
    };
    // clang-format off
    const Row rows[] = {
        {.name = "76800 has no code", .baud = 76800, .parity = 0, .refuse = false, .code = 8903},
        {.name = "parity 3", .baud = 9600, .parity = 3, .refuse = false, .code = 8904},
        {.name = "driver refuses", .baud = 9600, .parity = 0, .refuse = true, .code = 12960},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Drops the answers of the row before, so a refusal applies only to the row that asks for
        // it.
        driver_.Answers.clear();
        if (row.refuse)
            driver_.Answers[0x04] = [](Int14Registers& r) { r.AH = 0xFF; };
        PortState* state = nullptr;
        // Option 0x4000 would cause a 0x1E request if the options were taken. Its absence below
        // shows that they are applied only after the line has been set.
        DeviceOpenWithLine(state, 0, row.baud, row.parity, 8, 1, 4096, 4096, 0x4000);
        EXPECT_EQ(state, nullptr);
        EXPECT_EQ(LastError, row.code);
        EXPECT_EQ(OpenSlotCount(), 0);
        EXPECT_NE(driver_.LastSent().AH, 0x1E);
    }
}

// The speed-code table, both ways.
struct SpeedRow {
    std::uint32_t baud;
    std::uint8_t code;
};
// clang-format off
constexpr SpeedRow SpeedTable[] = {
    {300, 2},   {600, 3},   {1200, 4},  {2400, 5},   {4800, 6},
    {9600, 7},  {19200, 8}, {38400, 9}, {57600, 10}, {115200, 12},
};
// clang-format on

TEST_F(DeviceLayerTest, SetLineParamsSendsTheSpeedCodeOfEachRate) {
    PortState* state = OpenState();
    for (const SpeedRow& row : SpeedTable) {
        SCOPED_TRACE(row.baud);
        // Empties the log so that the check below sees exactly one request for this rate.
        driver_.Forget();
        DeviceSetLineParams(*state, row.baud, 0, 8, 1);
        EXPECT_EQ(LastError, 0);
        ASSERT_EQ(driver_.Functions(), Functions{0x04});
        EXPECT_EQ(driver_.LastSent().CL, row.code);
        EXPECT_EQ(state->Baud, row.baud);
        EXPECT_EQ(SpeedCodeOf(row.baud), row.code);
    }
    DeviceClose(state);
}

TEST_F(DeviceLayerTest, GetLineParamsReadsTheRateOfEachSpeedCode) {
    PortState* state = OpenState();
    for (const SpeedRow& row : SpeedTable) {
        SCOPED_TRACE(row.baud);
        // Element 3 of the driver's line format is the speed code; elements 0 to 2 are parity,
        // stop bits and data bits, each in the driver's own coding.
        driver_.LineFormat[3] = row.code;
        DeviceGetLineParams(*state);
        EXPECT_EQ(state->Baud, row.baud);
        EXPECT_EQ(BaudOfSpeedCode(row.code), row.baud);
    }
    DeviceClose(state);
}

// The lookup compares the rate divided by ten, with the remainder dropped. 115209 and 115200 both
// become 11520 and give code 12, and 38409 becomes 3840 and gives 9. 299 becomes 29, which misses
// the 30 of rate 300.
TEST_F(DeviceLayerTest, TheCodeIsChosenByTheRatesTenth) {
    struct Row {
        std::uint32_t baud;
        std::optional<std::uint8_t> code;
    };
    // clang-format off
    const Row rows[] = {
        {115201, 12}, {115209, 12}, {38409, 9}, {299, std::nullopt},
        {76800, std::nullopt}, {110, std::nullopt}, {150, std::nullopt},
        {0, std::nullopt}, {230400, std::nullopt},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.baud);
        EXPECT_EQ(SpeedCodeOf(row.baud), row.code);
    }
    // Code 11 falls inside the range of the table but has no rate: 57600 is 10 and 115200 is 12. A
    // lookup by position or by range alone would get it wrong.
    for (std::uint8_t code : {0, 1, 11, 13, 255}) {
        SCOPED_TRACE(int(code));
        EXPECT_EQ(BaudOfSpeedCode(code), std::nullopt);
    }
}

TEST_F(DeviceLayerTest, RatesWithoutACodeReport8903WithoutARequest) {
    PortState* state = OpenState();
    // Each stored value differs from what the failing calls pass, so a partial update of rate,
    // parity, data bits or stop bits would show.
    DeviceSetLineParams(*state, 19200, 1, 7, 2);
    driver_.Forget();
    for (std::uint32_t baud : {76800u, 110u, 150u}) {
        SCOPED_TRACE(baud);
        DeviceSetLineParams(*state, baud, 0, 8, 1);
        EXPECT_EQ(LastError, 8903);
        EXPECT_TRUE(driver_.Exchanges.empty());
        EXPECT_EQ(state->Baud, 19200u);
        EXPECT_EQ(state->Parity, 1);
        EXPECT_EQ(state->DataBits, 7);
        EXPECT_EQ(state->StopBits, 2);
    }
    DeviceClose(state);
}

TEST_F(DeviceLayerTest, Baud0SendsTheStoredSpeedsCodeOr0BeforeAnySpeed) {
    PortState* state = OpenState();
    // A rate of 0 means keep the current speed. No speed is stored yet, so there is no code to
    // look up and CL goes out as 0 without an error.
    DeviceSetLineParams(*state, 0, 0, 8, 1);
    EXPECT_EQ(LastError, 0);
    EXPECT_EQ(driver_.LastSent().CL, 0);
    EXPECT_EQ(state->Baud, 0u);

    DeviceSetLineParams(*state, 19200, 0, 8, 1);
    // CL 8 below is the code of the stored 19200. The parity and data bits of this call still take
    // effect; only the rate is carried over.
    DeviceSetLineParams(*state, 0, 2, 7, 1);
    EXPECT_EQ(driver_.LastSent().CL, 8);
    EXPECT_EQ(state->Baud, 19200u);
    EXPECT_EQ(state->Parity, 2);
    EXPECT_EQ(state->DataBits, 7);

    // The sentinel for a rate not given is kept as given.
    DeviceSetLineParams(*state, 115201, 0, 8, 1);
    EXPECT_EQ(driver_.LastSent().CL, 12);
    // The rate is stored as the caller gave it, not rounded to the 115200 that its code stands
    // for.
    EXPECT_EQ(state->Baud, 115201u);
    DeviceClose(state);
}

TEST_F(DeviceLayerTest, LineFormatRegisters) {
    PortState* state = OpenState();
    driver_.Answers[0x04] = [](Int14Registers& r) {
        r.AH = 0x61;
        r.AL = 0xB0;
    };
    // Parity passes unchanged into BH. The other values are recoded: two stop bits become BL 1,
    // seven data bits become CH 2, and 2400 becomes CL 5.
    DeviceSetLineParams(*state, 2400, 2, 7, 2);
    const Int14Registers& sent = driver_.LastSent();
    EXPECT_EQ(sent.AL, 0);
    EXPECT_EQ(sent.BH, 2);
    EXPECT_EQ(sent.BL, 1);
    EXPECT_EQ(sent.CH, 2);
    EXPECT_EQ(sent.CL, 5);
    // The reply's AH goes to the line status and AL to the modem status, so setting the line also
    // refreshes both stored bytes.
    EXPECT_EQ(state->LineStatusByte, 0x61);
    EXPECT_EQ(state->ModemStatusByte, 0xB0);
    EXPECT_EQ(state->StopBits, 2);
    DeviceClose(state);
}

TEST_F(DeviceLayerTest, ParityAbove2Reports8904WithoutARequest) {
    PortState* state = OpenState();
    DeviceSetLineParams(*state, 9600, 3, 8, 1);
    EXPECT_EQ(LastError, 8904);
    EXPECT_TRUE(driver_.Exchanges.empty());
    // The rate 9600 is valid by itself, but the bad parity rejects the whole call before anything
    // is stored.
    EXPECT_EQ(state->Baud, 0u);
    DeviceClose(state);
}

TEST_F(DeviceLayerTest, RefusedSetLineReports12960AndStoresNothing) {
    PortState* state = OpenState();
    driver_.Answers[0x04] = [](Int14Registers& r) { r.AH = 0xFF; };
    DeviceSetLineParams(*state, 9600, 1, 7, 2);
    EXPECT_EQ(LastError, 12960);
    EXPECT_EQ(state->Baud, 0u);
    EXPECT_EQ(state->Parity, 0);
    // The 0xFF in AH is a refusal, not a line status, and must not reach the stored byte.
    EXPECT_EQ(state->LineStatusByte, 0);
    DeviceClose(state);
}

TEST_F(DeviceLayerTest, ReadBackKeepsWhatTheDriverCannotExpress) {
    PortState* state = OpenState();
    // Parity 1 and 9600 are set first so that there are known values to keep when the driver's
    // reply has no equivalent for them. Each field is judged separately: stop and data bits below
    // are still updated.
    DeviceSetLineParams(*state, 9600, 1, 8, 1);
    driver_.LineFormat[0] = 3;  // parity 3: kept
    driver_.LineFormat[1] = 1;  // two stop bits
    driver_.LineFormat[2] = 2;  // seven data bits
    driver_.LineFormat[3] = 11; // no rate: kept
    DeviceGetLineParams(*state);
    EXPECT_EQ(driver_.LastSent().AH, 0x0C);
    EXPECT_EQ(state->Baud, 9600u);
    EXPECT_EQ(state->Parity, 1);
    EXPECT_EQ(state->StopBits, 2);
    EXPECT_EQ(state->DataBits, 7);

    // Taken at face value, CL 2 and BL 0 would mean 300 baud and one stop bit. The stored 9600 and
    // two stop bits must survive, as a refused reply is not decoded at all.
    driver_.Answers[0x0C] = [](Int14Registers& r) {
        r.AH = 0xFF;
        r.CL = 2;
        r.BL = 0;
    };
    DeviceGetLineParams(*state);
    EXPECT_EQ(LastError, 12960);
    EXPECT_EQ(state->Baud, 9600u);
    EXPECT_EQ(state->StopBits, 2);
    DeviceClose(state);
}

// Bit 0x80 of AH means no character: the caller gets 0xFF and the stored line status stays as it
// was. With a line error the character is still delivered and the status stored, while LastError
// names one error only, in the order overrun, parity, framing. AH 0x0A has both 0x02 and 0x08 set
// and so reports the overrun, 12901.
TEST_F(DeviceLayerTest, ReadCharMapsTheLineStatus) {
    struct Row {
        const char* name;
        std::uint8_t ah;
        std::uint8_t c;
        ErrorCode code;
    };
    // clang-format off
    const Row rows[] = {
        {.name = "good", .ah = 0x61, .c = 'A', .code = 0},
        {.name = "nothing received", .ah = 0x80, .c = 0xFF, .code = 12922},
        {.name = "overrun", .ah = 0x02, .c = 'A', .code = 12901},
        {.name = "parity", .ah = 0x04, .c = 'A', .code = 12902},
        {.name = "framing", .ah = 0x08, .c = 'A', .code = 12903},
        {.name = "overrun over framing", .ah = 0x0A, .c = 'A', .code = 12901},
        {.name = "overrun over parity", .ah = 0x06, .c = 'A', .code = 12901},
        {.name = "parity over framing", .ah = 0x0C, .c = 'A', .code = 12902},
    };
    // clang-format on
    PortState* state = OpenState();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        driver_.Answers[0x02] = [&row](Int14Registers& r) {
            r.AH = row.ah;
            r.AL = 'A';
        };
        // A value none of the rows sends, so an untouched status byte can be told from a stored
        // one.
        state->LineStatusByte = 0x33;
        LastError = 5;
        std::uint8_t c = 0;
        DeviceReadChar(*state, c);
        EXPECT_EQ(c, row.c);
        EXPECT_EQ(LastError, row.code);
        EXPECT_EQ(state->LineStatusByte, row.ah & 0x80 ? 0x33 : row.ah);
    }
    DeviceClose(state);
}

// 0xFF also has bit 0x80 set, so the refusal must be recognised before the test for no room;
// otherwise it would come out as 12921. In neither failure is the line status stored.
TEST_F(DeviceLayerTest, WriteCharMapsTheAnswer) {
    struct Row {
        const char* name;
        std::uint8_t ah;
        ErrorCode code;
        std::uint8_t storedLine;
    };
    // clang-format off
    const Row rows[] = {
        {.name = "sent", .ah = 0x60, .code = 0, .storedLine = 0x60},
        {.name = "refused", .ah = 0xFF, .code = 12960, .storedLine = 0x11},
        {.name = "no room", .ah = 0xE0, .code = 12921, .storedLine = 0x11},
    };
    // clang-format on
    PortState* state = OpenState();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        driver_.Answers[0x01] = [&row](Int14Registers& r) {
            r.AH = row.ah;
            r.AL = 0x90;
        };
        state->LineStatusByte = 0x11;
        LastError = 5;
        DeviceWriteChar(*state, 'Z');
        EXPECT_EQ(driver_.LastSent().AL, 'Z');
        EXPECT_EQ(LastError, row.code);
        EXPECT_EQ(state->LineStatusByte, row.storedLine);
    }
    DeviceClose(state);
}

TEST_F(DeviceLayerTest, LookAheadSupportsOnlyIndex1) {
    PortState* state = OpenState();
    std::uint8_t c = 7;
    // Only the next character can be peeked at, so any other index must be turned down before a
    // request is made. Index 2 stands for that case here.
    DeviceLookAhead(*state, c, 2);
    EXPECT_EQ(LastError, 18904);
    EXPECT_TRUE(driver_.Exchanges.empty());

    DeviceLookAhead(*state, c, 1);
    // An empty queue gives 2922 here, while DeviceReadChar reports 12922 for the same condition.
    // Code that compares error numbers must tell the two calls apart.
    EXPECT_EQ(LastError, 2922);
    EXPECT_EQ(driver_.LastSent().AH, 0x08);

    // The character arrives with the parity error bit 0x04. Looking ahead stores that bit in the
    // line status, giving 0x64, but leaves LastError at 0, and the character stays queued for a
    // later read.
    driver_.Feed("Q", 0x04);
    LastError = 0;
    DeviceLookAhead(*state, c, 1);
    EXPECT_EQ(LastError, 0);
    EXPECT_EQ(c, 'Q');
    EXPECT_EQ(state->LineStatusByte, 0x64);
    EXPECT_EQ(driver_.Incoming.size(), 1u);
    DeviceClose(state);
}

TEST_F(DeviceLayerTest, ModemLines) {
    PortState* state = OpenState();
    struct Row {
        bool dtr, rts;
        std::uint8_t bl;
    };
    for (Row row :
         {Row{false, false, 0}, Row{true, false, 1}, Row{false, true, 2}, Row{true, true, 3}}) {
        SCOPED_TRACE(int(row.bl));
        // DTR is bit 0 and RTS bit 1 of BL, so both on gives 3. AL 1 sets the lines and AL 0 reads
        // them, under the same function 0x05.
        DeviceSetModemLines(*state, row.dtr, row.rts);
        EXPECT_EQ(driver_.LastSent().AH, 0x05);
        EXPECT_EQ(driver_.LastSent().AL, 1);
        EXPECT_EQ(driver_.LastSent().BL, row.bl);
        EXPECT_EQ(state->ModemLinesByte, row.bl);
        EXPECT_EQ(state->ModemStatusByte, 0xB0);
        EXPECT_EQ(state->LineStatusByte, 0x60);

        driver_.Lines = row.bl;
        // Reading the lines must leave this byte alone, as it holds what was last set and not what
        // the driver reports.
        state->ModemLinesByte = 0x55;
        // The outputs start as the opposite of what is expected, so a call that fails to write one
        // of them is caught.
        bool dtr = !row.dtr, rts = !row.rts;
        DeviceGetModemLines(*state, dtr, rts);
        EXPECT_EQ(driver_.LastSent().AL, 0);
        EXPECT_EQ(dtr, row.dtr);
        EXPECT_EQ(rts, row.rts);
        EXPECT_EQ(state->ModemLinesByte, 0x55);
    }
    DeviceClose(state);
}

TEST_F(DeviceLayerTest, StatusRequestsStoreBothBytes) {
    PortState* state = OpenState();
    std::uint8_t ah = 0, al = 0;
    // Captures ah and al by reference, so assigning to them later changes the next reply without
    // installing a new answer.
    driver_.Answers[0x03] = [&](Int14Registers& r) {
        r.AH = ah;
        r.AL = al;
    };
    // Bit 0x01 of the line status says a character is waiting, and bit 0x40 that the transmitter
    // is empty. Each query makes its own 0x03 request and stores both bytes, whichever bit it
    // looks at.
    ah = 0x01;
    al = 0x30;
    EXPECT_TRUE(DeviceCharWaiting(*state));
    EXPECT_FALSE(DeviceTransmitterEmpty(*state));
    EXPECT_EQ(state->LineStatusByte, 0x01);
    EXPECT_EQ(state->ModemStatusByte, 0x30);
    ah = 0x40;
    al = 0x80;
    EXPECT_FALSE(DeviceCharWaiting(*state));
    EXPECT_TRUE(DeviceTransmitterEmpty(*state));
    EXPECT_EQ(DeviceLineStatus(*state), 0x40);
    al = 0xB1;
    // The mask applies to the stored byte, not to the result: 0xB1 is returned whole while 0xB1
    // and 0x0F leaves 0x01 in the record.
    EXPECT_EQ(DeviceModemStatus(*state, 0x0F), 0xB1);
    EXPECT_EQ(state->ModemStatusByte, 0x01);
    EXPECT_EQ(DeviceModemStatus(*state, 0xFF), 0xB1);
    EXPECT_EQ(state->ModemStatusByte, 0xB1);
    for (const RecordingDriver::Exchange& exchange : driver_.Exchanges)
        EXPECT_EQ(exchange.Sent.AH, 0x03);
    DeviceClose(state);
}

TEST_F(DeviceLayerTest, RequestsWithoutResults) {
    PortState* state = OpenState(3);
    DeviceSendLineBreak(*state);
    DeviceCommand17(*state);
    ASSERT_EQ(driver_.Functions(), (Functions{0x07, 0x17}));
    EXPECT_EQ(driver_.Exchanges[0].Sent.AL, 0);
    EXPECT_EQ(driver_.Exchanges[1].Sent.AL, 1);
    EXPECT_EQ(driver_.Exchanges[0].Sent.DX(), 3);
    DeviceClose(state);
}

TEST_F(DeviceLayerTest, RefusalsReport12960) {
    struct Row {
        const char* name;
        std::uint8_t function;
        // A plain function pointer is enough, since a lambda without captures converts to one.
        // That lets an operation with extra arguments sit in the same table.
        void (*operation)(PortState&);
    };
    // clang-format off
    const Row rows[] = {
        {.name = "PurgeInput", .function = 0x10, .operation = DevicePurgeInput},
        {.name = "PurgeOutput", .function = 0x11, .operation = DevicePurgeOutput},
        {.name = "SetXonXoffChars", .function = 0x1E,
         .operation = [](PortState& s) { DeviceSetXonXoffChars(s, 0x11, 0x13); }},
        {.name = "HandshakeDisable", .function = 0x1E, .operation = DeviceHandshakeDisable},
        {.name = "GetLineParams", .function = 0x0C, .operation = DeviceGetLineParams},
    };
    // clang-format on
    PortState* state = OpenState();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        driver_.Answers.clear();
        LastError = 0;
        // The first run, with the driver's default reply, shows that the operation succeeds when
        // not refused. Without it, the 12960 below could come from an unrelated failure.
        row.operation(*state);
        EXPECT_EQ(LastError, 0);
        driver_.Answers[row.function] = [](Int14Registers& r) { r.AH = 0xFF; };
        row.operation(*state);
        EXPECT_EQ(driver_.LastSent().AH, row.function);
        EXPECT_EQ(LastError, 12960);
    }
    DeviceClose(state);
}

TEST_F(DeviceLayerTest, Counts) {
    PortState* state = OpenState();
    driver_.Feed("abc");
    driver_.TransmitFree = 1234;
    EXPECT_EQ(DeviceInputCount(*state), 3);
    EXPECT_EQ(DeviceOutputFree(*state), 1234);
    EXPECT_EQ(driver_.Functions(), (Functions{0x0A, 0x12}));
    // The count fills all of AX, so AH cannot carry the refusal; DH 0xFF does. The 99 in AX must
    // then be dropped and 0 returned.
    driver_.Answers[0x0A] = [](Int14Registers& r) {
        r.SetAX(99);
        r.DH = 0xFF;
    };
    EXPECT_EQ(DeviceInputCount(*state), 0);
    EXPECT_EQ(LastError, 12960);
    DeviceClose(state);
}

TEST_F(DeviceLayerTest, SetXonXoffCharsRegisters) {
    PortState* state = OpenState();
    DeviceSetXonXoffChars(*state, 0x11, 0x13);
    EXPECT_EQ(driver_.LastSent().AH, 0x1E);
    // BH selects what 0x1E does: 2 sets the two characters, 3 switches XON/XOFF on, and 0 carries
    // the handshake lines in BL.
    EXPECT_EQ(driver_.LastSent().BH, 2);
    EXPECT_EQ(driver_.LastSent().CL, 0x11);
    EXPECT_EQ(driver_.LastSent().CH, 0x13);
    DeviceClose(state);
}

TEST_F(DeviceLayerTest, XonXoffEnableSendsMarksThenSwitchesOn) {
    PortState* state = OpenState();
    // The two kinds of flow control exclude each other in the record, so a successful enable has
    // to clear this flag.
    state->HandshakeOn = true;
    DeviceXonXoffEnable(*state, 3681, 409);
    EXPECT_EQ(LastError, 0);
    ASSERT_EQ(driver_.Functions(), (Functions{0x1C, 0x1C, 0x1E}));
    // Both marks are sent before flow control is switched on: the full mark first with AL 2, then
    // the resume mark with AL 1.
    EXPECT_EQ(driver_.Exchanges[0].Sent.AL, 2);
    EXPECT_EQ(driver_.Exchanges[0].Sent.BX(), 3681);
    EXPECT_EQ(driver_.Exchanges[1].Sent.AL, 1);
    EXPECT_EQ(driver_.Exchanges[1].Sent.BX(), 409);
    EXPECT_EQ(driver_.Exchanges[2].Sent.BH, 3);
    EXPECT_EQ(driver_.Exchanges[2].Sent.BL, 0);
    EXPECT_TRUE(state->XonXoffOn);
    EXPECT_FALSE(state->HandshakeOn);

    // XonXoffOn is still set from the first call, and a refusal clears it. HandshakeOn is cleared
    // only on success, so it stays set here.
    driver_.Answers[0x1E] = [](Int14Registers& r) { r.AH = 0xFF; };
    state->HandshakeOn = true;
    DeviceXonXoffEnable(*state, 3681, 409);
    EXPECT_EQ(LastError, 12960);
    EXPECT_FALSE(state->XonXoffOn);
    EXPECT_TRUE(state->HandshakeOn);
    DeviceClose(state);
}

// The marks must satisfy resume < full < buffer size, all strictly. Both enable calls apply the
// same rule, and a violation leaves the driver and both flags untouched.
TEST_F(DeviceLayerTest, FlowMarksOutOfOrderOrRangeReport18904WithoutARequest) {
    struct Row {
        const char* name;
        std::uint16_t full, resume;
    };
    // The simple port has 4096-byte buffers.
    // clang-format off
    const Row rows[] = {
        {.name = "equal marks 409/409", .full = 409, .resume = 409},
        {.name = "resume above full", .full = 409, .resume = 410},
        {.name = "full at the buffer size", .full = 4096, .resume = 409},
        {.name = "full past the buffer size", .full = 5000, .resume = 409},
    };
    // clang-format on
    PortState* state = OpenState();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        driver_.Forget();
        DeviceXonXoffEnable(*state, row.full, row.resume);
        EXPECT_EQ(LastError, 18904);
        DeviceHandshakeEnable(*state, row.full, row.resume, 10);
        EXPECT_EQ(LastError, 18904);
        EXPECT_TRUE(driver_.Exchanges.empty());
        EXPECT_FALSE(state->XonXoffOn);
        EXPECT_FALSE(state->HandshakeOn);
    }
    // The smaller buffer sets the limit. OutSize is now 1000 while InSize stays at 4096, so a full
    // mark of 1000 fails and 999 passes.
    state->OutSize = 1000;
    DeviceXonXoffEnable(*state, 1000, 409);
    EXPECT_EQ(LastError, 18904);
    DeviceXonXoffEnable(*state, 999, 409);
    EXPECT_EQ(LastError, 0);
    DeviceClose(state);
}

TEST_F(DeviceLayerTest, HandshakeLineByte) {
    struct Row {
        std::uint16_t lines;
        std::uint8_t lineByte;
    };
    // clang-format off
    const Row rows[] = {
        {0x0000, 0x00}, {0x0001, 0x01}, {0x0002, 0x02}, {0x0004, 0x20}, {0x0008, 0x10},
        {10, 0x12},     {0x000F, 0x33}, {0x010A, 0x12}, {0xFF0F, 0x33},
    };
    // clang-format on
    PortState* state = OpenState();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lines);
        driver_.Forget();
        state->XonXoffOn = true;
        DeviceHandshakeEnable(*state, 3681, 409, row.lines);
        EXPECT_EQ(LastError, 0);
        ASSERT_EQ(driver_.Functions(), (Functions{0x1C, 0x1C, 0x1E}));
        EXPECT_EQ(driver_.Exchanges[0].Sent.BX(), 3681);
        EXPECT_EQ(driver_.Exchanges[1].Sent.BX(), 409);
        EXPECT_EQ(driver_.LastSent().BH, 0);
        EXPECT_EQ(driver_.LastSent().BL, row.lineByte);
        EXPECT_TRUE(state->HandshakeOn);
        EXPECT_FALSE(state->XonXoffOn);
    }
    DeviceClose(state);
}

TEST_F(DeviceLayerTest, HandshakeLinesInTheHighNibbleReport18904WithoutARequest) {
    PortState* state = OpenState();
    for (std::uint16_t lines : {0x0010, 0x0020, 0x0080, 0x001A}) {
        SCOPED_TRACE(lines);
        DeviceHandshakeEnable(*state, 3681, 409, lines);
        EXPECT_EQ(LastError, 18904);
        EXPECT_TRUE(driver_.Exchanges.empty());
    }
    DeviceClose(state);
}

TEST_F(DeviceLayerTest, RefusedHandshakeReports12960AndStaysOff) {
    PortState* state = OpenState();
    driver_.Answers[0x1E] = [](Int14Registers& r) { r.AH = 0xFF; };
    // Shows that the switch from one kind of flow control to the other happens only once the
    // driver accepts; after a refusal the earlier kind stays marked as on.
    state->XonXoffOn = true;
    DeviceHandshakeEnable(*state, 3681, 409, 10);
    EXPECT_EQ(LastError, 12960);
    EXPECT_FALSE(state->HandshakeOn);
    EXPECT_TRUE(state->XonXoffOn);
    DeviceClose(state);
}

TEST_F(DeviceLayerTest, DisablingFlowControl) {
    PortState* state = OpenState();
    state->HandshakeOn = true;
    state->XonXoffOn = true;
    driver_.Answers[0x1E] = [](Int14Registers& r) { r.AH = 0xFF; };
    LastError = 5;
    DeviceXonXoffDisable(*state);
    EXPECT_EQ(LastError, 0); // the refusal is not looked at
    EXPECT_FALSE(state->XonXoffOn);
    EXPECT_TRUE(state->HandshakeOn);
    EXPECT_EQ(driver_.LastSent().BX(), 0);

    // Unlike the XON/XOFF disable, this one reports the refusal, but it clears its flag all the
    // same. A caller cannot take 12960 to mean that HandshakeOn is still set.
    DeviceHandshakeDisable(*state);
    EXPECT_EQ(LastError, 12960);
    EXPECT_FALSE(state->HandshakeOn);
    EXPECT_EQ(driver_.LastSent().BX(), 0);
    DeviceClose(state);
}

TEST_F(DeviceLayerTest, TheDeviceLayersHookDoesNothing) {
    // A nonzero preload shows that the hook neither sets nor resets the code.
    LastError = 77;
    PortHardwareHook(0x0D, 5, 0x02F8, 1);
    EXPECT_EQ(LastError, 77);
    EXPECT_TRUE(driver_.Exchanges.empty());
}

} // namespace
} // namespace tvx::test
