// The failure countdown: the chosen request fails, once, counted per thread of its owner.
#include "support/countdown.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tvx {
namespace {

// Each call to Fails() is itself a request, so this both drives the countdown and records its
// answers in order; a second call goes on from where the first stopped.
std::vector<bool> Outcomes(FailureCountdown& countdown, int requests) {
    std::vector<bool> fails;
    for (int i = 0; i < requests; ++i)
        fails.push_back(countdown.Fails());
    return fails;
}

TEST(FailureCountdown, OnlyTheChosenRequestFailsAndTheCountRestartsWhenSet) {
    struct Case {
        const char* name;
        std::uint64_t failing;
        std::vector<bool> fails; // of five requests
    };
    const Case cases[] = {
        {.name = "off", .failing = 0, .fails = {false, false, false, false, false}},
        {.name = "the next", .failing = 1, .fails = {true, false, false, false, false}},
        {.name = "the third", .failing = 3, .fails = {false, false, true, false, false}},
        {.name = "past the last", .failing = 6, .fails = {false, false, false, false, false}},
    };
    FailureCountdown countdown;
    Outcomes(countdown, 4); // requests before the hook is set do not count
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Setting must restart the count: if the four requests above still counted, the row that
        // fails the third request would never see it fail.
        countdown.FailRequest(row.failing);
        EXPECT_EQ(countdown.Made(), 0u);
        EXPECT_EQ(Outcomes(countdown, 5), row.fails);
        EXPECT_EQ(countdown.Made(), 5u);
    }
}

thread_local constinit FailureCountdown ThreadCountdown;

TEST(FailureCountdown, AThreadLocalCountdownCountsEachThreadApart) {
    ThreadCountdown.FailRequest(2);
    bool otherFailed = false;
    // The second request is made only if the first passes, so false means two requests passed
    // here, enough to use up a count of 2 shared between the threads.
    std::thread other([&] { otherFailed = ThreadCountdown.Fails() || ThreadCountdown.Fails(); });
    other.join();
    EXPECT_FALSE(otherFailed) << "the other thread's countdown is not set";
    EXPECT_FALSE(ThreadCountdown.Fails());
    EXPECT_TRUE(ThreadCountdown.Fails());
    // The countdown outlives this test on its thread, so it is switched off again.
    ThreadCountdown.FailRequest(0);
}

} // namespace
} // namespace tvx
