// Throughput of the block checks over 1 MiB of data, and of the CRC-32 run codes over
// subpacket-sized runs.
#include "support/block_checks.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#if TVX_HAVE_ZLIB
#include <zlib.h>
#endif
#if TVX_HAVE_ISAL
#include <isa-l/crc.h>
#endif

namespace {

constexpr std::size_t DataSize = 1 << 20;

const std::vector<std::uint8_t>& Data() {
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> bytes(DataSize);
        std::uint32_t x = 0x12345678;
        for (auto& b : bytes) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(x >> 24);
        }
        return bytes;
    }();
    return data;
}

void BM_ChecksumStep(benchmark::State& state) {
    for (auto _ : state) {
        std::uint16_t sum = 0;
        for (std::uint8_t b : Data())
            sum = tvx::ChecksumStep(b, sum & 0xFF);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * DataSize));
}

void BM_Crc16Step(benchmark::State& state) {
    for (auto _ : state) {
        std::uint16_t crc = 0;
        for (std::uint8_t b : Data())
            crc = tvx::Crc16Step(b, crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * DataSize));
}

void BM_Crc32Step(benchmark::State& state) {
    for (auto _ : state) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (std::uint8_t b : Data())
            crc = tvx::Crc32Step(b, crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * DataSize));
}

// One subpacket's run, of the length given, from a start that is not 8-byte aligned as a
// run after an escape seldom is.
template <std::uint32_t (*Run)(const std::uint8_t*, std::size_t, std::uint32_t)>
void BM_Crc32Run(benchmark::State& state) {
    const auto length = static_cast<std::size_t>(state.range(0));
    const std::uint8_t* data = Data().data() + 3;
    std::uint32_t crc = 0xFFFFFFFFu;
    for (auto _ : state) {
        crc = Run(data, length, crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

std::uint32_t Sliced(const std::uint8_t* data, std::size_t length, std::uint32_t crc) {
    return tvx::Crc32RunSliced(data, length, crc);
}

// What every caller of Crc32Run gets: the code chosen at configure time.
std::uint32_t Chosen(const std::uint8_t* data, std::size_t length, std::uint32_t crc) {
    return tvx::Crc32Run(data, length, crc);
}

// The libraries keep the complemented value outside the register.
#if TVX_HAVE_ZLIB
std::uint32_t Zlib(const std::uint8_t* data, std::size_t length, std::uint32_t crc) {
    return ~static_cast<std::uint32_t>(crc32_z(~crc, data, length));
}
#endif
#if TVX_HAVE_ISAL
std::uint32_t Isal(const std::uint8_t* data, std::size_t length, std::uint32_t crc) {
    return ~crc32_gzip_refl(~crc, data, length);
}
#endif

BENCHMARK(BM_ChecksumStep);
BENCHMARK(BM_Crc16Step);
BENCHMARK(BM_Crc32Step);
BENCHMARK(BM_Crc32Run<Sliced>)->Arg(1024)->Arg(8192);
BENCHMARK(BM_Crc32Run<Chosen>)->Arg(1024)->Arg(8192);
#if TVX_HAVE_ZLIB
BENCHMARK(BM_Crc32Run<Zlib>)->Arg(1024)->Arg(8192);
#endif
#if TVX_HAVE_ISAL
BENCHMARK(BM_Crc32Run<Isal>)->Arg(1024)->Arg(8192);
#endif

} // namespace

BENCHMARK_MAIN();
