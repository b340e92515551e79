// The port registry: slots, the 33rd port, the exit procedure and the hardware hook.
#include "port/port_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/exit_chain.h"
#include "recording_driver.h"

namespace tvx::test {
namespace {

// Tests the port registry through a fixture that empties the exit chain before and after each
// test. A test puts EarlierProcedure on the chain first and starts the registry second, so the
// registry's procedure runs ahead of it, and ChainLog then shows how many ports were left open at
// that point. The slot tests open and close states directly and compare slot numbers, which run
// from 1 to 32.
class PortRegistryTest : public PortTest {
  protected:
    void SetUp() override {
        PortTest::SetUp();
        // Start every chain test from an empty chain.
        RunExitChain();
        // Cleared after the chain has run, because an EarlierProcedure still on it would have
        // added an entry.
        ChainLog.clear();
    }
    void TearDown() override {
        // The chain runs while the base fixture is still set up, so ports a test left open are
        // closed before that goes away.
        RunExitChain();
        PortTest::TearDown();
    }

    // A log entry is 100 plus the open count: 100 means no port was open, 104 would mean four.
    static inline thread_local std::vector<int> ChainLog;
    // Runs on the test thread: sees how many ports were still open.
    static void EarlierProcedure() { ChainLog.push_back(100 + OpenSlotCount()); }
};

TEST_F(PortRegistryTest, TheHookReports8905UntilTheDeviceLayerStarts) {
    PortRegistryStart();
    // Reset before each call, so a code found afterwards can only come from the hook.
    LastError = 0;
    PortHardwareHook(0x0D, 5, 0x02F8, 1);
    EXPECT_EQ(LastError, 8905);
    DeviceLayerStart();
    LastError = 0;
    PortHardwareHook(0x0D, 5, 0x02F8, 1);
    EXPECT_EQ(LastError, 0);
    EXPECT_TRUE(driver_.Exchanges.empty());
}

TEST_F(PortRegistryTest, AThreadStartsWithTheHookOfNoDeviceLayerAndNoPorts) {
    PortHardwareHookProcedure hook = nullptr;
    int open = -1;
    std::thread([&] {
        hook = PortHardwareHook;
        open = OpenSlotCount();
        LastError = 0;
        PortHardwareHook(0, 0, 0, 0);
        EXPECT_EQ(LastError, 8905);
    }).join();
    // Both values were written by the other thread; they are read after join, so there is no race.
    EXPECT_EQ(hook, &NoDeviceLayerHook);
    EXPECT_EQ(open, 0);
}

TEST_F(PortRegistryTest, OpenCloseOpenTakesSlot1Again) {
    PortState* first = OpenState();
    EXPECT_EQ(first->SlotIndex, 1);
    DeviceClose(first);
    PortState* second = OpenState();
    // The close freed slot 1, and the search for a slot starts from the lowest number again.
    EXPECT_EQ(second->SlotIndex, 1);
    EXPECT_EQ(PortSlot(1), second);
    DeviceClose(second);
}

TEST_F(PortRegistryTest, TheFirstFreeSlotIsTaken) {
    PortState* one = OpenState();
    PortState* two = OpenState();
    PortState* three = OpenState();
    EXPECT_EQ(three->SlotIndex, 3);
    DeviceClose(two);
    PortState* next = OpenState();
    // The hole left in slot 2 is filled before slot 4 is used; slots 1 and 3 do not move.
    EXPECT_EQ(next->SlotIndex, 2);
    EXPECT_EQ(PortSlot(2), next);
    DeviceClose(one);
    DeviceClose(three);
    DeviceClose(next);
}

TEST_F(PortRegistryTest, The33rdPortFindsNoSlot) {
    std::vector<PortState*> states;
    for (int i = 0; i < 32; ++i) {
        states.push_back(OpenState(static_cast<std::uint8_t>(i)));
        ASSERT_NE(states.back(), nullptr);
        EXPECT_EQ(states.back()->SlotIndex, i + 1);
    }
    // Makes no request fail, but restarts the count, so the 1 expected below is the new open's
    // alone.
    FailMemoryRequest(0);
    PortState* extra = nullptr;
    DeviceOpen(extra, 32, 4096, 4096);
    EXPECT_EQ(extra, nullptr);
    EXPECT_EQ(LastError, 2900);
    // The state was allocated, then given back (the leak check sees that).
    EXPECT_EQ(MemoryRequestsMade(), 1u);
    // The open gives up after 0x06; a successful one goes on to 0x1B, 0x1B and 0x20.
    EXPECT_EQ(driver_.Functions(), std::vector<std::uint8_t>{0x06});
    for (std::uint8_t slot = 1; slot <= 32; ++slot)
        EXPECT_EQ(PortSlot(slot), states[slot - 1]);

    // Through the port object as well.
    SerialPort* port = SerialPort::Open(32, 4096, 4096);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(LastError, 2900);
    for (PortState* state : states)
        DeviceClose(state);
}

TEST_F(PortRegistryTest, TheExitProcedureClosesEveryPortAndTheChainGoesOn) {
    // Must come before PortRegistryStart: the registry saves the head it finds and hands over to
    // it when it is done.
    InstallExitProcedure(EarlierProcedure);
    PortRegistryStart();
    std::unique_ptr<SerialPort> port{SerialPort::Open(0, 4096, 4096)};
    ASSERT_NE(port, nullptr);
    OpenState(1);
    OpenState(2);
    PortState* third = OpenState(3);
    DeviceClose(third); // slot 3 empty between 2 and 4
    OpenState(4);
    ASSERT_EQ(OpenSlotCount(), 4);
    driver_.Forget();

    RunExitChain();
    EXPECT_EQ(OpenSlotCount(), 0);
    EXPECT_TRUE(driver_.Exchanges.empty());
    EXPECT_EQ(LastError, 0);
    // The earlier procedure ran after the registry's, with every port closed.
    EXPECT_EQ(ChainLog, std::vector<int>{100});
    // The object no longer refers to the freed state; destroying it is harmless.
    EXPECT_EQ(port->StateRecord(), nullptr);
    EXPECT_EQ(port->OutSize(), std::nullopt);
    port.reset();
}

TEST_F(PortRegistryTest, TheExitProcedureOverAnEmptyTableDoesNothing) {
    InstallExitProcedure(EarlierProcedure);
    PortRegistryStart();
    PortState* state = OpenState();
    DeviceClose(state);
    // An arbitrary value that must survive, showing that LastError is not touched when there is
    // nothing to close.
    LastError = 77;
    RunExitChain();
    EXPECT_EQ(LastError, 77);
    EXPECT_TRUE(driver_.Exchanges.empty());
    EXPECT_EQ(ChainLog, std::vector<int>{100});
}

TEST_F(PortRegistryTest, StartingTwiceStillPutsTheProcedureOnTheChainOnce) {
    InstallExitProcedure(EarlierProcedure);
    PortRegistryStart();
    PortRegistryStart();
    std::thread([] { PortRegistryStart(); }).join();
    OpenState();
    RunExitChain();
    EXPECT_EQ(ChainLog, std::vector<int>{100});
    EXPECT_EQ(OpenSlotCount(), 0);
}

TEST_F(PortRegistryTest, ACallOutsideTheChainReinstatesTheSavedHeadOnce) {
    InstallExitProcedure(EarlierProcedure);
    PortRegistryStart();
    OpenState();
    // Called directly, it closes the port and puts EarlierProcedure back at the head. The second
    // call finds nothing to undo, so the chain still runs EarlierProcedure once.
    PortRegistryExit();
    EXPECT_EQ(OpenSlotCount(), 0);
    PortRegistryExit();
    RunExitChain();
    EXPECT_EQ(ChainLog, std::vector<int>{100});
}

TEST_F(PortRegistryTest, AfterTheChainHasRunAStartPutsTheProcedureBack) {
    PortRegistryStart();
    RunExitChain();
    PortRegistryStart();
    // This port is closed by the chain only if the second start put the procedure back.
    OpenState();
    RunExitChain();
    EXPECT_EQ(OpenSlotCount(), 0);
}

TEST_F(PortRegistryTest, EachThreadHasItsOwnSlots) {
    PortState* mine = OpenState();
    std::uint8_t otherSlot = 0;
    int otherOpen = -1;
    std::thread([&] {
        RecordingDriver driver;
        InstalledInt14Driver = &driver;
        PortRegistryStart();
        PortState* theirs = nullptr;
        DeviceOpen(theirs, 1, 4096, 4096);
        otherSlot = theirs->SlotIndex;
        otherOpen = OpenSlotCount();
        DeviceClose(theirs);
        // The driver is a local of this thread, so the pointer is cleared before it goes out of
        // scope.
        InstalledInt14Driver = nullptr;
    }).join();
    // Slot 1 is free here although the test thread holds its own slot 1, and the count is 1, not
    // 2.
    EXPECT_EQ(otherSlot, 1);
    EXPECT_EQ(otherOpen, 1);
    EXPECT_EQ(PortSlot(1), mine);
    DeviceClose(mine);
}

TEST_F(PortRegistryTest, SlotHelpers) {
    PortState one, two;
    PortState* first = &one;
    PortState* second = &two;
    EXPECT_EQ(TakePortSlot(first), 1);
    EXPECT_EQ(TakePortSlot(second), 2);
    ReleasePortSlot(1);
    // 0 and 33 lie just outside the range 1 to 32 and are ignored; slot 2 keeps its entry.
    ReleasePortSlot(0);
    ReleasePortSlot(33);
    EXPECT_EQ(PortSlot(1), nullptr);
    EXPECT_EQ(PortSlot(2), second);
    // The states are locals, so both must be out of the table before the test ends.
    ReleasePortSlot(2);
    EXPECT_EQ(OpenSlotCount(), 0);
}

} // namespace
} // namespace tvx::test
