// The run's abort check against keys typed on a terminal: Esc aborts, other keys are read and
// ignored.
#include "driver/port_run.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "driver/transfer_settings.h"
#include "harness/pty_pair.h"
#include "platform/console/console.h"
#include "support/tick_source.h"

namespace tvx {
namespace {

class PortRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = InstallTickSource(&clock_);
        ASSERT_TRUE(pty_.Ok());
        ConsoleOptions options;
        options.OutputDescriptor = pty_.slave;
        options.InputDescriptor = pty_.slave;
        options.ErrorDescriptor = -1;
        options.ControllingTerminalPath = "";
        options.InstallSignalHandlers = false;
        ConsoleStart(options);
        ASSERT_TRUE(HasKeyboard());
        UserAborted = false;
    }
    void TearDown() override {
        ConsoleStop();
        InstallTickSource(previous_);
        UserAborted = false;
    }
    void Type(const std::string& keys) {
        ASSERT_EQ(write(pty_.master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // The abort check over the next few ticks, as the engine's steps would ask it; true as
    // soon as it asks for an abort.
    bool AbortWithinTicks(int ticks) {
        for (int i = 0; i < ticks; ++i) {
            clock_.AdvanceTicks(1);
            if (CheckUserAbort())
                return true;
        }
        return false;
    }

    VirtualClock clock_{5000};
    TickSource* previous_ = nullptr;
    test::PtyPair pty_;
};

TEST_F(PortRunTest, EscAbortsAndSetsTheExitCodeFlag) {
    Type("\x1b");
    EXPECT_TRUE(AbortWithinTicks(20));
    EXPECT_TRUE(UserAborted);
}

TEST_F(PortRunTest, OtherKeysAndFunctionKeysAreReadAndIgnored) {
    // A letter, an arrow key and a function key: the escape sequences are one extended key
    // each, whose second byte is no Esc.
    Type("x\x1b[A\x1bOP");
    EXPECT_FALSE(AbortWithinTicks(20));
    EXPECT_FALSE(UserAborted);
    Type("\x1b");
    EXPECT_TRUE(AbortWithinTicks(20)) << "the keys before were consumed, the Esc is seen";
}

} // namespace
} // namespace tvx
