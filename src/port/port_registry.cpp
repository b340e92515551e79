// The port registry: the table of open ports that the exit chain empties, and the hardware hook.
#include "port/port_registry.h"

#include <atomic>
#include <cassert>

#include "platform/exit_chain.h"
#include "port/device_layer.h"
#include "support/errors.h"

namespace tvx {

namespace {

// The exit chain belongs to the process, and so does the registry's link to
// it: whichever thread runs the chain must find the head the procedure
// replaced, and a second start (another thread, another test) must not put
// the procedure on the chain twice, which would make it its own successor.
ExitLink RegistryExitLink{PortRegistryExit};

} // namespace

thread_local constinit std::array<PortState*, PortSlotCount> OpenPorts{};
thread_local constinit PortHardwareHookProcedure PortHardwareHook = NoDeviceLayerHook;

PortState*& PortSlot(std::uint8_t slotIndex) {
    assert(slotIndex >= 1 && slotIndex <= PortSlotCount);
    return OpenPorts[slotIndex - 1];
}

std::uint8_t TakePortSlot(PortState* state) {
    for (std::uint8_t slot = 1; slot <= PortSlotCount; ++slot) {
        if (PortSlot(slot) == nullptr) {
            PortSlot(slot) = state;
            return slot;
        }
    }
    return 0;
}

void ReleasePortSlot(std::uint8_t slotIndex) {
    if (slotIndex >= 1 && slotIndex <= PortSlotCount)
        PortSlot(slotIndex) = nullptr;
}

void NoDeviceLayerHook(std::uint8_t /*vector*/, std::uint8_t /*irq*/, std::uint16_t /*base*/,
                       std::uint8_t /*portIndex*/) {
    LastError = NoDeviceLayer;
}

void PortRegistryStart() {
    PortHardwareHook = NoDeviceLayerHook;
    OpenPorts.fill(nullptr);
    RegistryExitLink.Link();
}

void PortRegistryExit() {
    // The head it replaced is reinstated once; a later call, made when the
    // procedure is no longer on the chain, leaves the chain alone.
    RegistryExitLink.Unlink();
    // Freeing memory is not safe inside a signal handler, and the process
    // ends right after; the driver keeps the line as it is either way.
    if (StoppingOnSignal())
        return;
    for (std::uint8_t slot = 1; slot <= PortSlotCount; ++slot) {
        PortState*& record = PortSlot(slot);
        if (record != nullptr)
            record->CloseRoutine(record);
    }
}

} // namespace tvx
