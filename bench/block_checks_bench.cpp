// Throughput of the block checks over 1 MiB of data.
#include "support/block_checks.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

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

BENCHMARK(BM_ChecksumStep);
BENCHMARK(BM_Crc16Step);
BENCHMARK(BM_Crc32Step);

} // namespace

BENCHMARK_MAIN();
