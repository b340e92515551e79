// The serial port object: construction, error reporting, strings and blocks, waits.
#include "port/serial_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "recording_driver.h"
#include "support/timers.h"

namespace tvx::test {
namespace {

using Functions = std::vector<std::uint8_t>;
using Port = std::unique_ptr<SerialPort>;

// Tests the serial port object against a recording driver. A test opens a port, sets what the
// driver will answer (incoming bytes, free transmit space, status bytes), calls one operation and
// then checks three things: LastError, the function numbers the driver was asked for, and the
// bytes that moved. Port is a unique_ptr, so a port is closed when the test or loop pass ends. The
// driver outlives each pass, so tables of cases reset its queues themselves.
class SerialPortTest : public PortTest {
  protected:
    // An open port with the given options, requests forgotten.
    Port OpenPort(std::uint16_t options = 0x0000, std::uint8_t portIndex = 0) {
        // Later expectations rest on these values: 19200 baud is the stored rate, and both buffers
        // hold 4096 bytes.
        Port port{SerialPort::OpenWithLine(portIndex, 19200, 0, 8, 1, 4096, 4096, options)};
        // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns
        // void.
        EXPECT_NE(port, nullptr);
        driver_.Forget();
        return port;
    }
};

TEST_F(SerialPortTest, OpenRecordsThePortAndCloseMakesNoRequest) {
    // A stale code, set to show that a successful open resets LastError to 0; the close below is
    // tested the same way.
    LastError = 9;
    Port port{SerialPort::Open(4, 4096, 4096)};
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(LastError, 0);
    EXPECT_EQ(port->PortIndex(), 4);
    ASSERT_NE(port->StateRecord(), nullptr);
    EXPECT_EQ(PortSlot(1), port->StateRecord());
    EXPECT_EQ(port->StateRecord()->Options, InitialPortOptions);
    EXPECT_EQ(driver_.Functions(), (Functions{0x06, 0x1B, 0x1B, 0x20}));
    // The driver now has another size, but OutSize answers from the value kept at the open and
    // does not ask again.
    driver_.TransmitSize = 2048;
    EXPECT_EQ(port->OutSize(), 4096) << "as reported at the open";

    driver_.Forget();
    LastError = 9;
    port.reset();
    EXPECT_EQ(LastError, 0);
    EXPECT_TRUE(driver_.Exchanges.empty());
    EXPECT_EQ(OpenSlotCount(), 0);
}

TEST_F(SerialPortTest, FailedOpensYieldNoObject) {
    struct Row {
        const char* name;
        bool served;
        // Number of the memory request that fails, counted from the open; 0 lets them all succeed.
        // The object is request 1 and the state request 2, which is why 0x06 has been sent in the
        // last row but not in the one before.
        std::uint64_t failingRequest;
        ErrorCode code;
        Functions requests;
    };
    // clang-format off
    const Row rows[] = {
        {.name = "port not served", .served = false, .failingRequest = 0, .code = 8900,
         .requests = {0x06}},
        {.name = "no memory for the object", .served = true, .failingRequest = 1, .code = 8,
         .requests = {}},
        {.name = "no memory for the state", .served = true, .failingRequest = 2, .code = 8,
         .requests = {0x06}},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (bool withLine : {false, true}) {
            SCOPED_TRACE(withLine ? "OpenWithLine" : "Open");
            driver_.Forget();
            driver_.Serves = row.served;
            // Set right before the open, so that the open's first request is number 1.
            FailMemoryRequest(row.failingRequest);
            SerialPort* port = withLine
                                   ? SerialPort::OpenWithLine(0, 9600, 0, 8, 1, 4096, 4096, 0x0077)
                                   : SerialPort::Open(0, 4096, 4096);
            EXPECT_EQ(port, nullptr);
            EXPECT_EQ(LastError, row.code);
            // The list is the same for both ways to open: OpenWithLine fails before it gets to its
            // line and option requests.
            EXPECT_EQ(driver_.Functions(), row.requests);
            EXPECT_EQ(OpenSlotCount(), 0);
        }
    }
}

TEST_F(SerialPortTest, OpenWithLineSetsLineAndOptions) {
    Port port{SerialPort::OpenWithLine(2, 57600, 2, 7, 2, 4096, 4096, 0x4077)};
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(LastError, 0);
    EXPECT_EQ(driver_.Functions(), (Functions{0x06, 0x1B, 0x1B, 0x20, 0x04, 0x1E}));
    // Entries 4 and 5 are the 0x04 and 0x1E requests that OpenWithLine adds to the four of a plain
    // open. CL 10 is the rate code for 57600.
    EXPECT_EQ(driver_.Exchanges[4].Sent.CL, 10);
    EXPECT_EQ(driver_.Exchanges[5].Sent.BX(), 0);
    EXPECT_EQ(port->StateRecord()->Options, 0x4077);
    std::uint32_t baud = 0;
    std::uint8_t parity = 0, dataBits = 0, stopBits = 0;
    driver_.Forget();
    // With false as the last argument the values come from the state record, so no request is
    // made.
    port->GetLineParams(baud, parity, dataBits, stopBits, false);
    EXPECT_TRUE(driver_.Exchanges.empty());
    EXPECT_EQ(baud, 57600u);
    EXPECT_EQ(parity, 2);
    EXPECT_EQ(dataBits, 7);
    EXPECT_EQ(stopBits, 2);
}

TEST_F(SerialPortTest, OpenWithLineThatCannotSetTheLineLeavesNothingOpen) {
    // 76800 has no rate code. The line is set after the port has been opened, so the failure must
    // also close the port again and free its slot.
    SerialPort* port = SerialPort::OpenWithLine(0, 76800, 0, 8, 1, 4096, 4096, 0x0077);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(LastError, 8903);
    EXPECT_EQ(OpenSlotCount(), 0);
}

TEST_F(SerialPortTest, GetLineParamsFromTheDriver) {
    Port port = OpenPort();
    // The driver's codes are not the values returned: parity 1 stays 1, stop code 0 becomes 1 stop
    // bit, and length code 3 becomes 8 data bits.
    driver_.LineFormat[0] = 1;
    driver_.LineFormat[1] = 0;
    driver_.LineFormat[2] = 3;
    driver_.LineFormat[3] = 11;
    std::uint32_t baud = 0;
    std::uint8_t parity = 0, dataBits = 0, stopBits = 0;
    port->GetLineParams(baud, parity, dataBits, stopBits, true);
    EXPECT_EQ(driver_.Functions(), Functions{0x0C});
    EXPECT_EQ(baud, 19200u); // CL 11 keeps the stored rate
    EXPECT_EQ(parity, 1);
    EXPECT_EQ(dataBits, 8);
    EXPECT_EQ(stopBits, 1);
}

TEST_F(SerialPortTest, SetLineParams) {
    Port port = OpenPort();
    port->SetLineParams(115200, 0, 8, 1);
    EXPECT_EQ(driver_.LastSent().CL, 12);
    driver_.Forget();
    port->SetLineParams(110, 0, 8, 1);
    EXPECT_EQ(LastError, 8903);
    // The rate is refused before any request is made, so the line keeps its settings.
    EXPECT_TRUE(driver_.Exchanges.empty());
    // A rate of 0 means keep the stored one. CL 12 goes out again, which also shows that the
    // refused 110 did not replace 115200 in the state.
    port->SetLineParams(0, 1, 8, 1);
    EXPECT_EQ(LastError, 0);
    EXPECT_EQ(driver_.LastSent().CL, 12);
    EXPECT_EQ(port->StateRecord()->Baud, 115200u);
}

TEST_F(SerialPortTest, ReportErrorReducesSoftCodesOnlyForAHandlerDuringATransfer) {
    struct Row {
        const char* name;
        bool handler, inProtocol;
        // The code passed in and the code LastError holds afterwards. The reduction is a remainder
        // by 10000: 12922 becomes 2922 and 20002 becomes 2, where taking off 10000 once would give
        // 10002. 9902 is below 10000 and stays.
        ErrorCode reported, left;
        std::size_t handlerCalls;
    };
    // clang-format off
    const Row rows[] = {
        {.name = "no handler", .handler = false, .inProtocol = false, .reported = 12922,
         .left = 12922, .handlerCalls = 0},
        {.name = "no handler, in protocol", .handler = false, .inProtocol = true,
         .reported = 12922, .left = 12922, .handlerCalls = 0},
        {.name = "handler", .handler = true, .inProtocol = false, .reported = 12922,
         .left = 12922, .handlerCalls = 1},
        {.name = "handler, in protocol", .handler = true, .inProtocol = true, .reported = 12922,
         .left = 2922, .handlerCalls = 1},
        {.name = "base code", .handler = true, .inProtocol = true, .reported = 9902,
         .left = 9902, .handlerCalls = 1},
        {.name = "twice soft", .handler = true, .inProtocol = true, .reported = 20002,
         .left = 2, .handlerCalls = 1},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Port port = OpenPort();
        // The list of calls is shared by all rows, so the previous row's call has to go first.
        HandlerCalls.clear();
        if (row.handler)
            port->InstallErrorHandler(RecordingHandler);
        port->SetInProtocol(row.inProtocol);
        EXPECT_EQ(port->InProtocol(), row.inProtocol);
        port->ReportError(row.reported);
        EXPECT_EQ(LastError, row.left);
        // ASSERT, because the checks below read element 0.
        ASSERT_EQ(HandlerCalls.size(), row.handlerCalls);
        if (row.handlerCalls == 1) {
            EXPECT_EQ(HandlerCalls[0].Port, port.get());
            EXPECT_EQ(HandlerCalls[0].Code, row.reported);
            // While the handler runs, LastError still holds the full code; it is reduced after the
            // handler returns.
            EXPECT_EQ(HandlerCalls[0].LastErrorSeen, row.reported);
        }
    }
}

TEST_F(SerialPortTest, ReadCharWithNothingWaiting) {
    Port port = OpenPort();
    std::uint8_t c = 0;
    port->ReadChar(c);
    // The caller's character is overwritten with 0xFF. That is also a possible data byte, so
    // LastError has to be checked to tell the two apart.
    EXPECT_EQ(c, 0xFF);
    EXPECT_EQ(LastError, 12922);
    EXPECT_EQ(driver_.Functions(), Functions{0x02});

    port->InstallErrorHandler(RecordingHandler);
    port->SetInProtocol(true);
    port->ReadChar(c);
    EXPECT_EQ(c, 0xFF);
    // The handler was given 12922, but the caller is left with 2922 because a transfer is running.
    EXPECT_EQ(LastError, 2922);
    ASSERT_EQ(HandlerCalls.size(), 1u);
    EXPECT_EQ(HandlerCalls[0].Code, 12922);
}

TEST_F(SerialPortTest, DamagedCharacterIsReturnedWithItsCode) {
    Port port = OpenPort();
    port->InstallErrorHandler(RecordingHandler);
    driver_.Feed("A", 0x0A); // overrun and framing
    driver_.Feed("B", 0x04); // parity
    std::uint8_t c = 0;
    port->ReadChar(c);
    EXPECT_EQ(c, 'A');
    // 0x0A sets both 0x02 and 0x08, and the overrun wins: 12901. Framing alone, 0x08, gives 12903.
    EXPECT_EQ(LastError, 12901);
    port->SetInProtocol(true);
    port->ReadChar(c);
    EXPECT_EQ(c, 'B');
    // The byte is delivered as well as the code: the handler sees 12902, the caller 2902.
    EXPECT_EQ(LastError, 2902);
    ASSERT_EQ(HandlerCalls.size(), 2u);
    EXPECT_EQ(HandlerCalls[0].Code, 12901);
    EXPECT_EQ(HandlerCalls[1].Code, 12902);
}

TEST_F(SerialPortTest, LookAheadWithIndex2Reports18904) {
    Port port = OpenPort();
    driver_.Feed("x");
    std::uint8_t c = 0;
    port->LookAhead(c, 2);
    // An index of 2 is refused without asking the driver, even though a character is waiting;
    // index 1 is the next character.
    EXPECT_EQ(LastError, 18904);
    EXPECT_TRUE(driver_.Exchanges.empty());
    port->LookAhead(c, 1);
    EXPECT_EQ(c, 'x');
}

TEST_F(SerialPortTest, WriteCharOnAFullBuffer) {
    Port port = OpenPort();
    // Room for one byte: 'a' takes it, and 'b' is refused with 12921 and not sent.
    driver_.TransmitFree = 1;
    port->WriteChar('a');
    EXPECT_EQ(LastError, 0);
    port->WriteChar('b');
    EXPECT_EQ(LastError, 12921);
    EXPECT_EQ(driver_.Sent, (std::vector<std::uint8_t>{'a'}));
}

TEST_F(SerialPortTest, ReadStringWithoutLimitOrTerminatorsReports18904) {
    Port port = OpenPort();
    driver_.Feed("abc");
    std::string s = "old";
    // Without a length or a terminator nothing would define the end of the string, so the call is
    // refused before it reads. The old text is cleared all the same.
    port->ReadString(s, 0, CharSet{});
    EXPECT_EQ(LastError, 18904);
    EXPECT_EQ(s, "");
    EXPECT_TRUE(driver_.Exchanges.empty());
}

TEST_F(SerialPortTest, ReadStringCases) {
    struct Row {
        const char* name;
        std::uint16_t options;
        std::string input;
        // 0 sets no limit of the caller's own; the string still ends at 255 characters.
        std::uint8_t maxLen;
        CharSet terminators;
        std::string result;
        ErrorCode code;
        // Bytes still queued in the driver. With "abcdef" and a limit of 3, "def" stays behind, so
        // the count is 3; a terminator is taken from the queue even when it is dropped from the
        // result.
        std::size_t left;
    };
    // clang-format off
    const Row rows[] = {
        {.name = "runs dry after two", .options = 0, .input = "ab", .maxLen = 5,
         .terminators = {}, .result = "ab", .code = 12924, .left = 0},
        {.name = "nothing waiting", .options = 0, .input = "", .maxLen = 5,
         .terminators = {13}, .result = "", .code = 12924, .left = 0},
        {.name = "MaxLen reached", .options = 0, .input = "abcdef", .maxLen = 3,
         .terminators = {}, .result = "abc", .code = 0, .left = 3},
        {.name = "terminator dropped", .options = 0, .input = "OK\rX", .maxLen = 0,
         .terminators = {13}, .result = "OK", .code = 0, .left = 1},
        {.name = "terminator kept with 0x0002", .options = 0x0002, .input = "OK\rX",
         .maxLen = 0, .terminators = {13}, .result = "OK\r", .code = 0, .left = 1},
        {.name = "terminator at MaxLen dropped", .options = 0, .input = "OK\r", .maxLen = 3,
         .terminators = {13}, .result = "OK", .code = 0, .left = 0},
        {.name = "terminator first", .options = 0, .input = "\rA", .maxLen = 0,
         .terminators = {13}, .result = "", .code = 0, .left = 1},
        {.name = "case not folded without 0x0008", .options = 0, .input = "abG", .maxLen = 0,
         .terminators = {103}, .result = "abG", .code = 12924, .left = 0},
        {.name = "{103} stops on G with 0x0008", .options = 0x0008, .input = "abGx",
         .maxLen = 0, .terminators = {103}, .result = "ab", .code = 0, .left = 1},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Port port = OpenPort(row.options);
        // The driver is shared by the rows, so what the last row left unread would otherwise be
        // read first here.
        driver_.Incoming.clear();
        driver_.Feed(row.input);
        std::string s;
        // A terminator counts toward the limit before it is dropped: with "OK\r" and a limit of 3,
        // CR is the third character read, the result is "OK" and the code is 0.
        port->ReadString(s, row.maxLen, row.terminators);
        EXPECT_EQ(s, row.result);
        EXPECT_EQ(LastError, row.code);
        EXPECT_EQ(driver_.Incoming.size(), row.left);
    }
}

TEST_F(SerialPortTest, ReadStringOf255WithoutTerminatorReports12925AtOnce) {
    Port port = OpenPort();
    std::string input(300, 'z');
    driver_.Feed(input);
    std::string s;
    port->ReadString(s, 0, CharSet{13});
    // Reported as soon as 255 characters are in, without reading another: 300 - 255 = 45 are left
    // for the next call.
    EXPECT_EQ(LastError, 12925);
    EXPECT_EQ(s, std::string(255, 'z'));
    EXPECT_EQ(driver_.Incoming.size(), 45u);
}

TEST_F(SerialPortTest, ReadStringMaxLen255EndsWithoutError) {
    Port port = OpenPort();
    driver_.Feed(std::string(300, 'z'));
    std::string s;
    port->ReadString(s, 255, CharSet{});
    // The same 255 characters as in the test above, but here the caller asked for that length, so
    // reaching it is no error.
    EXPECT_EQ(LastError, 0);
    EXPECT_EQ(s.size(), 255u);
}

TEST_F(SerialPortTest, ReadStringStopsBeforeADamagedCharacter) {
    Port port = OpenPort();
    driver_.Feed("ab");
    driver_.Feed("c", 0x04);
    driver_.Feed("d");
    std::string s;
    port->ReadString(s, 0, CharSet{13});
    EXPECT_EQ(LastError, 12902);
    // The damaged 'c' has been taken from the driver but is not in the string, so it is lost to
    // the caller; only 'd' is still queued.
    EXPECT_EQ(s, "ab");
    EXPECT_EQ(driver_.Incoming.size(), 1u);
}

TEST_F(SerialPortTest, ReadStringPollsCharWaitingBeforeEachRead) {
    Port port = OpenPort();
    driver_.Feed("a\r");
    std::string s;
    port->ReadString(s, 0, CharSet{13});
    // One status request, 0x03, and one read, 0x02, for 'a' and again for CR. The terminator ends
    // the call without another poll.
    EXPECT_EQ(driver_.Functions(), (Functions{0x03, 0x02, 0x03, 0x02}));
}

// With option 0x0008 a set member from 64 to 128 also matches the value 32 above or below it: 103
// matches 71, and 71 matches 103. This goes by number, not by letter, so 64 and 96 pair up too.
// The steps can chain: 64 brings in 96, which brings in 128. The values 13, 63 and 129 are outside
// the range and match just themselves.
TEST_F(SerialPortTest, CaseFoldingOfTerminatorSets) {
    struct Row {
        const char* name;
        CharSet set;
        std::uint8_t c;
        bool stops;
    };
    // clang-format off
    const Row rows[] = {
        {.name = "{103} (g) stops on 71 (G)", .set = {103}, .c = 71, .stops = true},
        {.name = "{71} (G) stops on 103 (g)", .set = {71}, .c = 103, .stops = true},
        {.name = "{64} stops on 96", .set = {64}, .c = 96, .stops = true},
        {.name = "{96} stops on 64", .set = {96}, .c = 64, .stops = true},
        {.name = "{91} stops on 123", .set = {91}, .c = 123, .stops = true},
        {.name = "{127} stops on 95", .set = {127}, .c = 95, .stops = true},
        {.name = "{96} stops on 128", .set = {96}, .c = 128, .stops = true},
        {.name = "{128} stops on 96", .set = {128}, .c = 96, .stops = true},
        {.name = "{64}: 96 then 128 in the first pass", .set = {64}, .c = 128, .stops = true},
        {.name = "{13} is not folded", .set = {13}, .c = 45, .stops = false},
        {.name = "{65} does not stop on 66", .set = {65}, .c = 66, .stops = false},
        {.name = "{63} below the range", .set = {63}, .c = 95, .stops = false},
        {.name = "{129} above the range", .set = {129}, .c = 97, .stops = false},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both readers go through the same rows, because both must fold the set in the same way.
        for (bool block : {false, true}) {
            SCOPED_TRACE(block ? "ReadBlock" : "ReadString");
            Port port = OpenPort(0x0008);
            driver_.Incoming.clear();
            driver_.Incoming.push_back({row.c, 0});
            if (block) {
                std::uint8_t buf[4] = {};
                // A value no row expects, so a count that was never written would show.
                std::uint16_t count = 9;
                port->ReadBlock(buf, 0, count, row.set);
                // After a byte that does not stop the read the queue is empty, so the block ends
                // short with 12920 and a count of 1. A byte that stops it gives code 0 and count
                // 0.
                EXPECT_EQ(LastError, row.stops ? 0 : 12920);
                EXPECT_EQ(count, row.stops ? 0 : 1);
                // The byte is in the buffer in both cases, even when it is a terminator and is not
                // counted.
                EXPECT_EQ(buf[0], row.c);
            } else {
                std::string s;
                port->ReadString(s, 0, row.set);
                EXPECT_EQ(LastError, row.stops ? 0 : 12924);
                EXPECT_EQ(s.size(), row.stops ? 0u : 1u);
            }
        }
    }
}

TEST_F(SerialPortTest, ReadBlockCases) {
    struct Row {
        const char* name;
        std::uint16_t options;
        std::string input;
        std::uint16_t len;
        CharSet terminators;
        // The count can be smaller than what was written: "ab\rc" ending at CR gives a count of 2
        // with three bytes in the buffer, or 3 with option 0x0002. The buffer therefore needs room
        // for the terminator as well.
        std::uint16_t count;
        // A short block has two codes: 12920 when some bytes came and 12922 when none did.
        // ReadString gives 12924 for both.
        ErrorCode code;
        std::string inBuffer;
    };
    // clang-format off
    const Row rows[] = {
        {.name = "4 of 10", .options = 0, .input = "abcd", .len = 10, .terminators = {},
         .count = 4, .code = 12920, .inBuffer = "abcd"},
        {.name = "none of 10", .options = 0, .input = "", .len = 10, .terminators = {},
         .count = 0, .code = 12922, .inBuffer = ""},
        {.name = "all 3", .options = 0, .input = "abcd", .len = 3, .terminators = {},
         .count = 3, .code = 0, .inBuffer = "abc"},
        {.name = "terminator not counted", .options = 0, .input = "ab\rc", .len = 0,
         .terminators = {13}, .count = 2, .code = 0, .inBuffer = "ab\r"},
        {.name = "terminator counted with 0x0002", .options = 0x0002, .input = "ab\rc",
         .len = 0, .terminators = {13}, .count = 3, .code = 0, .inBuffer = "ab\r"},
        {.name = "terminator before Len", .options = 0, .input = "ab\rc", .len = 10,
         .terminators = {13}, .count = 2, .code = 0, .inBuffer = "ab\r"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (bool direct : {false, true}) {
            SCOPED_TRACE(direct ? "ReadBlockDirect" : "ReadBlock");
            Port port = OpenPort(row.options);
            driver_.Incoming.clear();
            driver_.Feed(row.input);
            // Zeroed, so that the bytes written can be compared as a C string below.
            std::uint8_t buf[16] = {};
            std::uint16_t count = 99;
            if (direct)
                port->ReadBlockDirect(buf, row.len, count, row.terminators);
            else
                port->ReadBlock(buf, row.len, count, row.terminators);
            EXPECT_EQ(count, row.count);
            EXPECT_EQ(LastError, row.code);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), row.inBuffer);
        }
    }
}

TEST_F(SerialPortTest, EmptyReadBlockRequests) {
    Port port = OpenPort();
    driver_.Feed("abc");
    std::uint8_t buf[4] = {};
    std::uint16_t count = 7;
    port->ReadBlock(buf, 0, count, CharSet{});
    EXPECT_EQ(LastError, 18904);
    // The two readers differ here: ReadBlockDirect sets the count to 0 when it refuses the call,
    // so a caller of ReadBlock must look at LastError before using the count.
    EXPECT_EQ(count, 7); // left untouched
    port->ReadBlockDirect(buf, 0, count, CharSet{});
    EXPECT_EQ(LastError, 18904);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(driver_.Exchanges.empty());
}

TEST_F(SerialPortTest, ReadBlockStopsBeforeADamagedCharacter) {
    Port port = OpenPort();
    driver_.Feed("ab");
    driver_.Feed("c", 0x08);
    std::uint8_t buf[8] = {};
    std::uint16_t count = 0;
    port->ReadBlock(buf, 8, count, CharSet{});
    EXPECT_EQ(LastError, 12903);
    // The framing error ends the block: the count covers "ab" and leaves out the damaged 'c'.
    EXPECT_EQ(count, 2);
}

TEST_F(SerialPortTest, WriteStringChecksRoomUnlessOption0x0004) {
    struct Row {
        const char* name;
        std::uint16_t options;
        std::uint16_t free;
        // 12921 does not tell how much was sent. With the check, 10 bytes against 9 free send
        // nothing; with option 0x0004 the first 9 go out before the same code is set.
        ErrorCode code;
        std::string sent;
    };
    // clang-format off
    const Row rows[] = {
        {.name = "room for all 10", .options = 0, .free = 10, .code = 0, .sent = "0123456789"},
        {.name = "one byte too few", .options = 0, .free = 9, .code = 12921, .sent = ""},
        {.name = "unchecked with 0x0004", .options = 0x0004, .free = 9, .code = 12921,
         .sent = "012345678"},
        {.name = "unchecked with room", .options = 0x0004, .free = 100, .code = 0,
         .sent = "0123456789"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Port port = OpenPort(row.options);
        driver_.Sent.clear();
        driver_.TransmitFree = row.free;
        port->WriteString("0123456789");
        EXPECT_EQ(LastError, row.code);
        EXPECT_EQ(std::string(driver_.Sent.begin(), driver_.Sent.end()), row.sent);
        if (row.sent.empty()) {
            // The check for room, 0x12, is the one request made when the string does not fit.
            EXPECT_EQ(driver_.Functions(), Functions{0x12});
        }
    }
}

TEST_F(SerialPortTest, WriteBlock) {
    struct Row {
        const char* name;
        std::uint16_t options;
        std::uint16_t len;
        std::uint16_t free;
        ErrorCode code;
        std::uint16_t count;
    };
    // clang-format off
    const Row rows[] = {
        {.name = "Len 0", .options = 0, .len = 0, .free = 100, .code = 18904, .count = 0},
        {.name = "all", .options = 0, .len = 8, .free = 8, .code = 0, .count = 8},
        {.name = "no room", .options = 0, .len = 8, .free = 7, .code = 12921, .count = 0},
        {.name = "unchecked, stops when full", .options = 0x0004, .len = 8, .free = 5,
         .code = 12921, .count = 5},
    };
    // clang-format on
    const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (bool direct : {false, true}) {
            SCOPED_TRACE(direct ? "WriteBlockDirect" : "WriteBlock");
            Port port = OpenPort(row.options);
            driver_.Sent.clear();
            driver_.TransmitFree = row.free;
            // 99 is not expected in any row, so the count must be written even when the call
            // fails.
            std::uint16_t count = 99;
            if (direct)
                port->WriteBlockDirect(data, row.len, count);
            else
                port->WriteBlock(data, row.len, count);
            EXPECT_EQ(LastError, row.code);
            EXPECT_EQ(count, row.count);
            // What was sent is a prefix of the data exactly count bytes long, so a caller can go
            // on from data + count after a partial write.
            EXPECT_EQ(driver_.Sent, std::vector<std::uint8_t>(data, data + row.count));
            if (row.len == 0) {
                // A length of 0 is refused before the driver is asked for its room.
                EXPECT_TRUE(driver_.Exchanges.empty());
            }
        }
    }
}

TEST_F(SerialPortTest, Counts) {
    Port port = OpenPort();
    driver_.Feed("abc");
    driver_.TransmitFree = 4000;
    EXPECT_EQ(port->InputCount(), 3);
    // Size less count: 4096 - 3 = 4093. The output side works the other way round: 4096 - 4000
    // free = 96 waiting.
    EXPECT_EQ(port->InputFree(), 4093);
    EXPECT_EQ(port->OutputFree(), 4000);
    EXPECT_EQ(port->OutputCount(), 96);
}

TEST_F(SerialPortTest, ClearOptionsNeverClearsTheProtectedBit) {
    Port port = OpenPort(0xFFFF);
    port->ClearOptions(0xFFFF);
    // Of the sixteen bits 0x1000 alone survives, even when the caller names it.
    EXPECT_EQ(port->StateRecord()->Options, 0x1000);

    Port other = OpenPort(0x0077);
    other->ClearOptions(0x0030);
    // An ordinary clear removes just the named bits: 0x0077 without 0x0030 is 0x0047.
    EXPECT_EQ(other->StateRecord()->Options, 0x0047);
}

TEST_F(SerialPortTest, ModemLinesAndCarrier) {
    Port port = OpenPort();
    port->SetDtr(true);
    EXPECT_EQ(driver_.LastSent().BL, 0x01);
    port->SetRts(true);
    // Both lines go out in one byte, DTR as 0x01 and RTS as 0x02. Setting one must therefore
    // repeat the other's current state: 0x01, then 0x03, then 0x02 once DTR is dropped.
    EXPECT_EQ(driver_.LastSent().BL, 0x03);
    port->SetDtr(false);
    EXPECT_EQ(driver_.LastSent().BL, 0x02);
    EXPECT_EQ(port->ModemLinesSet(), 0x02);
    // Each starts as the opposite of the expected answer, so an output left unwritten fails the
    // test.
    bool dtr = true, rts = false;
    port->GetModemLines(dtr, rts);
    EXPECT_FALSE(dtr);
    EXPECT_TRUE(rts);

    driver_.ModemStatusByte = 0x80;
    EXPECT_TRUE(port->CarrierPresent());
    // 0x30 has other bits set but not 0x80, the one that means carrier.
    driver_.ModemStatusByte = 0x30;
    EXPECT_FALSE(port->CarrierPresent());
    EXPECT_EQ(port->ModemStatus(0x10), 0x30);
    // The call returns the whole byte, 0x30, while the state record holds 0x10, so the two are not
    // interchangeable.
    EXPECT_EQ(port->StateRecord()->ModemStatusByte, 0x10);
    EXPECT_EQ(port->AuxStatus(), 0);
}

TEST_F(SerialPortTest, StatusOperations) {
    Port port = OpenPort();
    EXPECT_FALSE(port->CharWaiting());
    driver_.Feed("a");
    EXPECT_TRUE(port->CharWaiting());
    EXPECT_TRUE(port->TransmitterEmpty());
    EXPECT_EQ(port->LineStatus(), 0x61);
    // Each of the four status calls asks the driver anew with 0x03; none answers from an earlier
    // result.
    EXPECT_EQ(driver_.Functions(), (Functions{0x03, 0x03, 0x03, 0x03}));
}

TEST_F(SerialPortTest, OperationsWithoutRequests) {
    Port port = OpenPort();
    // These operations do nothing, not even reset LastError, so the 5 must still be there.
    LastError = 5;
    port->StartTransmit();
    port->ReservedByte1(1);
    port->ReservedByte2(2);
    port->ReservedLong1(3);
    port->ReservedLong2(4);
    EXPECT_EQ(LastError, 5);
    EXPECT_TRUE(driver_.Exchanges.empty());
}

TEST_F(SerialPortTest, OtherDriverRequests) {
    Port port = OpenPort(0, 6);
    port->SendLineBreak();
    port->DriverCommand17();
    port->PurgeInput();
    port->PurgeOutput();
    port->SetXonXoffChars(0x11, 0x13);
    // The functions are in call order, one request for each operation.
    EXPECT_EQ(driver_.Functions(), (Functions{0x07, 0x17, 0x10, 0x11, 0x1E}));
    for (const RecordingDriver::Exchange& exchange : driver_.Exchanges)
        EXPECT_EQ(exchange.Sent.DX(), 6);
}

TEST_F(SerialPortTest, FlowControlKindsExcludeEachOther) {
    Port port = OpenPort();
    // The first two arguments are the upper and the lower limit, within a buffer of 4096 bytes.
    port->HandshakeEnable(3681, 409, 10);
    EXPECT_EQ(driver_.LastSent().BL, 0x12);
    EXPECT_TRUE(port->HandshakeActive());
    EXPECT_FALSE(port->XonXoffActive());
    port->XonXoffEnable(3681, 409);
    EXPECT_TRUE(port->XonXoffActive());
    // Turning on one kind of flow control turns the other off, so the two are never active
    // together here.
    EXPECT_FALSE(port->HandshakeActive());
    port->XonXoffDisable();
    EXPECT_FALSE(port->XonXoffActive());
    // The upper limit must be above the lower one; equal limits are refused.
    port->HandshakeEnable(409, 409, 10);
    EXPECT_EQ(LastError, 18904);
    // 10 is 0x0A and was accepted above, whereas 0x0010 is refused. Neither refused call leaves
    // the handshake on.
    port->HandshakeEnable(3681, 409, 0x0010);
    EXPECT_EQ(LastError, 18904);
    EXPECT_FALSE(port->HandshakeActive());
    port->HandshakeEnable(3681, 409, 10);
    port->HandshakeDisable();
    EXPECT_FALSE(port->HandshakeActive());
    EXPECT_EQ(driver_.LastSent().BX(), 0);
}

TEST_F(SerialPortTest, AbortChecks) {
    Port port = OpenPort();
    // Without an abort check installed the answer is false.
    EXPECT_FALSE(port->AbortRequested());
    EXPECT_FALSE(port->WaitAbortRequested());
    port->InstallAbortCheck(ScriptedAbort);
    AbortAnswer = true;
    EXPECT_TRUE(port->AbortRequested());
    EXPECT_TRUE(port->WaitAbortRequested());
    // Each query calls the installed function once; the two made before it was installed are not
    // in the count.
    EXPECT_EQ(AbortChecks, 2);
}

TEST_F(SerialPortTest, WaitEnded) {
    struct Row {
        const char* name;
        bool expired, abort;
        bool ended;
        ErrorCode code;
    };
    // clang-format off
    const Row rows[] = {
        {.name = "running", .expired = false, .abort = false, .ended = false, .code = 77},
        {.name = "expired", .expired = true, .abort = false, .ended = true, .code = 2923},
        {.name = "abort", .expired = false, .abort = true, .ended = true, .code = 2926},
        {.name = "expired and abort", .expired = true, .abort = true, .ended = true,
         .code = 2923},
    };
    // clang-format on
    Port port = OpenPort();
    port->InstallErrorHandler(RecordingHandler);
    port->InstallAbortCheck(ScriptedAbort);
    // Handler and transfer are both on, so that an end of wait passed through ReportError would
    // show up as a handler call. WaitEnded sets its code directly.
    port->SetInProtocol(true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        clock_.SetTick(1000);
        TickTimer timer;
        StartTimer(timer, 18);
        // The timer ends when more than 18 ticks have passed: started at 1000, it still runs at
        // 1018 and has expired at 1019.
        clock_.SetTick(row.expired ? 1019 : 1018);
        AbortAnswer = row.abort;
        LastError = 77;
        EXPECT_EQ(port->WaitEnded(timer), row.ended);
        // A running wait leaves the 77 alone. When the timer has expired and an abort is also
        // requested, the timer is what gets reported: 2923.
        EXPECT_EQ(LastError, row.code);
    }
    EXPECT_TRUE(HandlerCalls.empty());
    EXPECT_TRUE(driver_.Exchanges.empty());
}

TEST_F(SerialPortTest, DrainOutputSleepsOnTheLineUntilTheBufferIsEmpty) {
    Port port = OpenPort(0, 3);
    // 4096 - 4000 = 96 characters are waiting. At 40 for each wait the free space goes 4040, 4080,
    // then 4096, capped by the minimum, which makes three waits.
    driver_.TransmitFree = 4000;
    // Each wait lets the driver send 40 characters and a tick pass.
    driver_.OnWait = [this](std::uint8_t, std::uint32_t milliseconds) {
        driver_.TransmitFree =
            std::min<std::uint16_t>(driver_.TransmitSize, driver_.TransmitFree + 40);
        // The test clock moves just as far as the wait was meant to last.
        clock_.AdvanceMilliseconds(milliseconds);
    };
    LastError = 0;
    // 182 ticks of about 55 ms are some ten seconds, far more than the three waits need.
    port->DrainOutput(182);
    EXPECT_EQ(LastError, 0);
    EXPECT_EQ(port->OutputCount(), 0);
    ASSERT_EQ(driver_.Waits.size(), 3u);
    for (auto [portIndex, milliseconds] : driver_.Waits) {
        EXPECT_EQ(portIndex, 3);
        EXPECT_EQ(milliseconds, 55u);
    }
}

TEST_F(SerialPortTest, DrainOutputEndsWhenTheTimerRunsOut) {
    Port port = OpenPort();
    driver_.TransmitFree = 0;
    driver_.OnWait = [this](std::uint8_t, std::uint32_t milliseconds) {
        // Nothing is ever sent in this test, so the moving clock is what ends the loop; without it
        // the timer would not run out.
        clock_.AdvanceMilliseconds(milliseconds);
    };
    port->InstallErrorHandler(RecordingHandler);
    port->DrainOutput(18);
    EXPECT_EQ(LastError, 2923);
    // 19 ticks of about 55 ms each.
    EXPECT_GE(driver_.Waits.size(), 19u);
    EXPECT_LE(driver_.Waits.size(), 20u);
    // Running out of time is left in LastError for the caller and does not reach the error
    // handler.
    EXPECT_TRUE(HandlerCalls.empty());
}

TEST_F(SerialPortTest, DrainOutputOfAnEmptyBufferDoesNotWait) {
    Port port = OpenPort();
    port->DrainOutput(18);
    EXPECT_TRUE(driver_.Waits.empty());
    // One look at the free space shows the buffer is empty, and the call returns before its first
    // wait.
    EXPECT_EQ(driver_.Functions(), Functions{0x12});
}

TEST_F(SerialPortTest, DrainOutputStopsOnAbort) {
    Port port = OpenPort();
    driver_.TransmitFree = 0;
    port->InstallAbortCheck(ScriptedAbort);
    AbortAnswer = true;
    port->DrainOutput(18);
    EXPECT_EQ(LastError, 2926);
    // The abort is seen before the first sleep, so the caller does not lose even one tick.
    EXPECT_TRUE(driver_.Waits.empty());
}

TEST_F(SerialPortTest, WaitForLinePassesToTheDriver) {
    Port port = OpenPort(0, 7);
    port->WaitForLine(20);
    ASSERT_EQ(driver_.Waits.size(), 1u);
    // The port index and the time in milliseconds arrive unchanged, and a wait is not recorded as
    // a request.
    EXPECT_EQ(driver_.Waits[0].first, 7);
    EXPECT_EQ(driver_.Waits[0].second, 20u);
    EXPECT_TRUE(driver_.Exchanges.empty());
}

TEST_F(SerialPortTest, TheHandlerSeesTheCodesOfStringAndBlockOperations) {
    Port port = OpenPort();
    port->InstallErrorHandler(RecordingHandler);
    std::string s;
    port->ReadString(s, 4, CharSet{});
    std::uint16_t count = 0;
    // The null pointer is not read, because a length of 0 is refused first.
    port->WriteBlock(nullptr, 0, count);
    // One report for each operation: the empty queue gives the string code 12924 and no separate
    // report from a character read.
    ASSERT_EQ(HandlerCalls.size(), 2u);
    EXPECT_EQ(HandlerCalls[0].Code, 12924);
    EXPECT_EQ(HandlerCalls[1].Code, 18904);
}

TEST_F(SerialPortTest, ThePortSurvivesTheExitProcedureClosingItsState) {
    Port port = OpenPort();
    PortRegistryExit();
    EXPECT_EQ(OpenSlotCount(), 0);
    // The object outlives its state. The exit procedure clears the object's pointer, so the
    // destructor does not close the port a second time.
    EXPECT_EQ(port->StateRecord(), nullptr);
    LastError = 5;
    port.reset();
    // An ordinary close sets LastError to 0; with no state left to close, the destructor leaves it
    // alone.
    EXPECT_EQ(LastError, 5);
    // The direct call to PortRegistryExit took the procedure off the chain; this puts it back.
    PortRegistryStart();
}

} // namespace
} // namespace tvx::test
