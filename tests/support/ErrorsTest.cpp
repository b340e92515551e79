// Error texts: every code of the table, soft codes and unknown codes.
#include "support/errors.h"

#include <gtest/gtest.h>

#include <thread>

namespace tvx {
namespace {

// Checks how numeric error codes become messages and how the last error is kept per thread. The
// named rows below pin single codes to exact texts, then a sweep over the codes under
// SoftErrorOffset counts those with a message of their own. Both tests rest on one rule: a soft
// code shares its base code's text, so 12923 reads like 2923, while an unknown code is quoted in
// full. The thread test writes LastError on two threads and compares what each one reads.
struct TextCase {
    const char* name;
    ErrorCode code;
    const char* text;
};

TEST(ErrorText, KnownCodesSoftFormsAndUnknownCodes) {
    const TextCase cases[] = {
        {.name = "success", .code = 0, .text = "Ok"},
        {.name = "soft success", .code = 10000, .text = "Ok"},
        {.name = "first file code", .code = 2, .text = "File not found"},
        {.name = "code 20000 and above", .code = 20002, .text = "File not found"},
        {.name = "runtime io", .code = 106, .text = "Invalid format for packed window"},
        {.name = "critical", .code = 162, .text = "General failure"},
        {.name = "timeout", .code = 2923, .text = "Timed out waiting for data"},
        {.name = "soft timeout", .code = 12923, .text = "Timed out waiting for data"},
        {.name = "misspelt", .code = 9911, .text = "Incomming file already exists"},
        {.name = "zmodem", .code = 9935, .text = "Zmodem - no files to receive"},
        {.name = "modem", .code = 9950, .text = "Modem returned error (or other misc errors)"},
        {.name = "archive", .code = 9966, .text = "Not a ZIP file"},
        {.name = "refused request", .code = 2960, .text = "Unknown error code 2960"},
        {.name = "soft refused request", .code = 12960, .text = "Unknown error code 12960"},
        {.name = "gap between modem texts", .code = 9946, .text = "Unknown error code 9946"},
        {.name = "largest code", .code = 65535, .text = "Unknown error code 65535"},
        {.name = "unused low code", .code = 1, .text = "Unknown error code 1"},
    };
    for (const TextCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ErrorText(row.code), row.text);
    }
}

TEST(ErrorText, EveryCodeHasATextAndTheTableHas106Entries) {
    int known = 0;
    for (unsigned code = 0; code < SoftErrorOffset; ++code) {
        std::string text = ErrorText(static_cast<ErrorCode>(code));
        ASSERT_FALSE(text.empty());
        if (text.rfind("Unknown error code ", 0) != 0)
            ++known;
        // The soft form always shares the base text.
        if (code + SoftErrorOffset <= 0xFFFF && text.rfind("Unknown", 0) != 0) {
            // Unknown codes are left out because their text carries the full number: 2960 and
            // 12960 read differently. The bound keeps the sum within 16 bits, so the cast cannot
            // wrap to another code.
            EXPECT_EQ(ErrorText(static_cast<ErrorCode>(code + SoftErrorOffset)), text);
        }
    }
    EXPECT_EQ(known, 106);
}

TEST(LastError, EachThreadHasItsOwn) {
    LastError = 2923;
    // Starts at 1 so that the 0 expected below must have come from the new thread.
    ErrorCode seenByOtherSide = 1;
    std::thread other([&] {
        seenByOtherSide = LastError;
        LastError = 9902;
    });
    other.join();
    EXPECT_EQ(seenByOtherSide, 0);
    EXPECT_EQ(LastError, 2923);
    // Later tests on this thread would otherwise start with 2923.
    LastError = 0;
}

} // namespace
} // namespace tvx
