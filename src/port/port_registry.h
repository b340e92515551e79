// The port registry: the table of open ports that the exit chain empties, and the hardware hook.
#pragma once

#include <array>
#include <cstdint>

namespace tvx {

struct PortState;

inline constexpr std::uint8_t PortSlotCount = 32;

// Slots 1 to 32; slot n is OpenPorts[n - 1]. Each slot is empty or holds the
// state of one open port, which records the slot in its SlotIndex. Like
// every program-wide value, one table per thread: each side of a test
// transfer has its own ports.
extern thread_local constinit std::array<PortState*, PortSlotCount> OpenPorts;

// The slot numbered slotIndex (1 to 32).
PortState*& PortSlot(std::uint8_t slotIndex);
// Puts `state` into the first empty slot from 1 upwards and returns its
// number, or 0 when all 32 are taken.
std::uint8_t TakePortSlot(PortState* state);
// Empties the slot numbered slotIndex; 0 and numbers past 32 are ignored.
void ReleasePortSlot(std::uint8_t slotIndex);

// How the program passes a port's interrupt vector, IRQ and base address to
// the device layer before it opens the port.
using PortHardwareHookProcedure = void (*)(std::uint8_t vector, std::uint8_t irq,
                                           std::uint16_t base, std::uint8_t portIndex);

// Until a device layer registers its own, the hook leaves 8905 in LastError.
extern thread_local constinit PortHardwareHookProcedure PortHardwareHook;

// The hook of no device layer: LastError := 8905, nothing else.
void NoDeviceLayerHook(std::uint8_t vector, std::uint8_t irq, std::uint16_t base,
                       std::uint8_t portIndex);

// Start-up, before the device layer's: sets the default hook, empties the
// calling thread's 32 slots and puts the registry's exit procedure at the
// head of the exit chain, keeping the previous head. The exit chain belongs
// to the process, so the procedure is put on it once, however many threads
// start a registry; once the chain has run it, a later start puts it back.
void PortRegistryStart();

// The registry's exit procedure: reinstates the head it replaced, then
// closes every port in the slots of the thread that runs it, from slot 1 to
// 32, through each port's CloseRoutine. The program has one thread, so that
// is every port it opened; a test calls it, or runs the chain, on its own
// thread.
void PortRegistryExit();

} // namespace tvx
