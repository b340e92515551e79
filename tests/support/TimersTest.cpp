// Tick timers on the virtual clock, including the midnight wrap.
#include "support/timers.h"

#include <gtest/gtest.h>

namespace tvx {
namespace {

// Runs the tick timers on a clock that moves when a test moves it, so exact ticks can be checked
// without real waiting. SetUp installs that clock as the tick source and TearDown puts the former
// one back before the clock is destroyed. Tick numbers run from 0 to 1573039 and then start again
// at 0, and most timer cases start close to that wrap. The conversion tests need no clock and use
// plain TEST.
class TimersTest : public ::testing::Test {
  protected:
    void SetUp() override { previous_ = InstallTickSource(&clock_); }
    void TearDown() override { InstallTickSource(previous_); }

    VirtualClock clock_;
    TickSource* previous_ = nullptr;
};

TEST(TickConversions, RoundAndTruncateAsDocumented) {
    struct Row {
        std::int32_t in, out;
    };
    for (Row r : {Row{0, 0}, Row{1, 18}, Row{10, 182}, Row{60, 1092}, Row{5, 91}, Row{20, 364}})
        EXPECT_EQ(SecondsToTicks(r.in), r.out) << r.in;
    // Rounds to the nearest second: 9 / 18.2 is 0.49 and gives 0, 10 / 18.2 is 0.55 and gives 1.
    for (Row r : {Row{0, 0}, Row{8, 0}, Row{9, 0}, Row{10, 1}, Row{182, 10}, Row{1092, 60}})
        EXPECT_EQ(TicksToSeconds(r.in), r.out) << r.in;
}

TEST(TickSourceFormula, MatchesTheBiosRate) {
    EXPECT_EQ(TicksFromNanoseconds(0), 0);
    // The rate is exactly 1675 ticks in 92 seconds, about 18.2 a second, so one nanosecond less
    // still shows tick 1674.
    EXPECT_EQ(TicksFromNanoseconds(92'000'000'000ull), 1675);
    EXPECT_EQ(TicksFromNanoseconds(92'000'000'000ull - 1), 1674);
    // A day of ticks wraps to 0; far-off times never overflow.
    std::uint64_t day = (1573040ull * 92'000'000'000ull + 1674) / 1675;
    // The division above rounds up, which makes this the first nanosecond of the new day and the
    // one before it the last of tick 1573039.
    EXPECT_EQ(TicksFromNanoseconds(day), 0);
    EXPECT_EQ(TicksFromNanoseconds(day - 1), 1573039);
    EXPECT_LT(TicksFromNanoseconds(~0ull), 1573040);
}

TEST_F(TimersTest, VirtualClockSetsAndAdvancesWholeTicks) {
    clock_.SetTick(1573000);
    EXPECT_EQ(CurrentTick(), 1573000);
    clock_.AdvanceTicks(39);
    EXPECT_EQ(CurrentTick(), 1573039);
    clock_.AdvanceTicks(1);
    EXPECT_EQ(CurrentTick(), 0);
    clock_.AdvanceMilliseconds(54);
    // A tick lasts about 54.93 ms, so 54 ms is just short of one and 55 ms just past it.
    EXPECT_EQ(CurrentTick(), 0);
    clock_.AdvanceMilliseconds(1);
    EXPECT_EQ(CurrentTick(), 1);
}

TEST_F(TimersTest, TimerOfLengthEighteenIsDoneFromTheNineteenthTick) {
    clock_.SetTick(1000);
    TickTimer timer;
    StartTimer(timer, 18);
    for (std::int32_t tick = 1000; tick <= 1018; ++tick) {
        clock_.SetTick(tick);
        EXPECT_FALSE(TimerDone(timer)) << tick;
    }
    clock_.SetTick(1019);
    EXPECT_TRUE(TimerDone(timer));
}

TEST_F(TimersTest, ZeroLengthTimerIsDoneAtTheNextTick) {
    clock_.SetTick(500);
    TickTimer timer;
    StartTimer(timer, 0);
    EXPECT_FALSE(TimerDone(timer));
    clock_.AdvanceTicks(1);
    EXPECT_TRUE(TimerDone(timer));
}

TEST_F(TimersTest, TimerRunsAcrossMidnight) {
    clock_.SetTick(1573000);
    TickTimer timer;
    StartTimer(timer, 100);
    // The expiry is stored unwrapped, past the last tick of the day. After midnight it corresponds
    // to tick 1573100 - 1573040 = 60, and the timer is done from 61.
    EXPECT_EQ(timer.ExpireTick, 1573100);
    clock_.SetTick(1573039);
    EXPECT_FALSE(TimerDone(timer));
    clock_.SetTick(50);
    EXPECT_FALSE(TimerDone(timer));
    clock_.SetTick(60);
    EXPECT_FALSE(TimerDone(timer));
    clock_.SetTick(61);
    EXPECT_TRUE(TimerDone(timer));
    clock_.SetTick(20);
    // 40 ticks up to midnight plus 20 after it.
    EXPECT_EQ(TicksSince(timer), 60);
}

TEST_F(TimersTest, TimerWrapRulesHoldAtEveryStartNearMidnight) {
    // For any start tick, a timer of length L is done exactly from the
    // (L+1)-th tick after its start, and TicksSince counts every tick.
    for (std::int32_t start = 1572900; start < 1573040; start += 7) {
        for (std::int32_t length : {0, 1, 39, 140, 1092}) {
            clock_.SetTick(start);
            TickTimer timer;
            StartTimer(timer, length);
            // Runs two ticks past the length, so both the last pending tick and the first finished
            // ones are seen.
            for (std::int32_t passed = 0; passed <= length + 2; ++passed) {
                ASSERT_EQ(TicksSince(timer), passed) << start << " " << length;
                ASSERT_EQ(TimerDone(timer), passed > length) << start << " " << length;
                clock_.AdvanceTicks(1);
            }
        }
    }
}

TEST_F(TimersTest, NoTimerIsLongerThanADay) {
    clock_.SetTick(1234);
    TickTimer timer;
    StartTimer(timer, 2000000);
    // The requested 2000000 ticks are cut to one full day.
    EXPECT_EQ(timer.ExpireTick - timer.StartTick, 1573040);
}

TEST_F(TimersTest, WaitMillisecondsLetsVirtualTimePass) {
    // Calibration comes before the starting time is read, so time it may take stays out of the
    // difference.
    CalibrateWait();
    clock_.SetTick(0);
    std::uint64_t before = clock_.Nanoseconds();
    WaitMilliseconds(250);
    EXPECT_EQ(clock_.Nanoseconds() - before, 250'000'000u);
    // 250 / 54.93 is 4.55, and only whole ticks show.
    EXPECT_EQ(CurrentTick(), 4);
}

} // namespace
} // namespace tvx
