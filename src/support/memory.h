// Checked memory: requests that report failure instead of stopping the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace tvx {

// Counts the request and says whether it may be served; the test hook below
// makes a chosen one fail.
bool MemoryRequestAllowed();

// Test hook: the n-th request from now on fails (1 is the next one); 0 turns
// the hook off. Requests are counted per thread, like every program-wide value.
void FailMemoryRequest(std::uint64_t n);
// Requests made since the hook was last set.
std::uint64_t MemoryRequestsMade();

// On success p refers to `size` bytes and the result is true; otherwise p is
// empty and the result is false.
bool AllocChecked(std::uint8_t*& p, std::size_t size);
// Releases p if it is not empty and makes it empty; an empty p is left alone.
void FreeChecked(std::uint8_t*& p, std::size_t size);

// An object, or null when memory is short (or the test hook says so).
template <typename T, typename... Args> T* NewChecked(Args&&... args) {
    if (!MemoryRequestAllowed())
        return nullptr;
    return new (std::nothrow) T(std::forward<Args>(args)...);
}

} // namespace tvx
