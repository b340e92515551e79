// Checked memory: nothrow requests and the failure hook for tests.
#include "support/memory.h"

#include "support/countdown.h"

namespace tvx {

namespace {

thread_local constinit FailureCountdown MemoryRequests;

} // namespace

bool MemoryRequestAllowed() {
    return !MemoryRequests.Fails();
}

void FailMemoryRequest(std::uint64_t n) {
    MemoryRequests.FailRequest(n);
}

std::uint64_t MemoryRequestsMade() {
    return MemoryRequests.Made();
}

bool AllocChecked(std::uint8_t*& p, std::size_t size) {
    p = MemoryRequestAllowed() ? new (std::nothrow) std::uint8_t[size] : nullptr;
    return p != nullptr;
}

void FreeChecked(std::uint8_t*& p, std::size_t /*size*/) {
    delete[] p;
    p = nullptr;
}

} // namespace tvx
