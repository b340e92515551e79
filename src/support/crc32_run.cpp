// The run-time CRC-32 of a run: a library's folding code where one was found, else the
// eight-byte slices.
#include "support/block_checks.h"

#if TVX_CRC32_ISAL
#include <isa-l/crc.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TVX_CRC32_CLEARS_UPPER 1
#endif
#elif TVX_CRC32_ZLIB
#include <zlib.h>
#endif

namespace tvx::detail {

#if TVX_CRC32_CLEARS_UPPER
namespace {

// ISA-L's wide folding code returns with the upper halves of the vector registers in use,
// which makes every SSE instruction after it wait on them: the escaper ran at half speed.
const bool HasAvx = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
}();

__attribute__((target("avx"))) void ClearUpperHalves() {
    _mm256_zeroupper();
}

} // namespace
#endif

// The libraries keep the CRC complemented between calls; our register is not.
std::uint32_t Crc32RunChosen(const std::uint8_t* data, std::size_t length, std::uint32_t crc) {
#if TVX_CRC32_ISAL
    // Below this the library's set-up costs more than the slices take.
    constexpr std::size_t FoldingPays = 64;
    if (length < FoldingPays)
        return Crc32RunSliced(data, length, crc);
    crc = ~crc32_gzip_refl(~crc, data, length);
#if TVX_CRC32_CLEARS_UPPER
    if (HasAvx)
        ClearUpperHalves();
#endif
    return crc;
#elif TVX_CRC32_ZLIB
    return ~static_cast<std::uint32_t>(crc32_z(~crc, data, length));
#else
    return Crc32RunSliced(data, length, crc);
#endif
}

} // namespace tvx::detail
