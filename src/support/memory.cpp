// Checked memory: nothrow requests and the failure hook for tests.
#include "support/memory.h"

namespace tvx {

namespace {

thread_local std::uint64_t RequestsMade = 0;
thread_local std::uint64_t FailingRequest = 0;

} // namespace

bool MemoryRequestAllowed() {
    ++RequestsMade;
    return FailingRequest == 0 || RequestsMade != FailingRequest;
}

void FailMemoryRequest(std::uint64_t n) {
    RequestsMade = 0;
    FailingRequest = n;
}

std::uint64_t MemoryRequestsMade() {
    return RequestsMade;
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
