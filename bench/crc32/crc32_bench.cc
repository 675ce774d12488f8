// Throughput of the CRC-32/BZIP2 paths on a 64 MiB buffer, against the loop
// over bzip2's own table that checks one byte per step.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "updater/patch/crc32.h"
#include "updater/patch/crc32_internal.h"

// Each benchmark hands one checksum function to Run, which calls it on the whole shared buffer
// once per iteration and reports bytes per second. Small wrappers give the table loop and the two
// update functions the same signature as crc32_bzip2, so one loop times all four.
extern "C" unsigned int BZ2_crc32Table[256];

namespace {

constexpr size_t kBufferSize = 64u << 20;

const std::vector<unsigned char>& Buffer() {
  // Filled on the first call, before the timed loop starts; the fixed seed gives every run the
  // same bytes.
  static const std::vector<unsigned char> buf = [] {
    std::vector<unsigned char> b(kBufferSize);
    std::mt19937 rng(1);
    for (auto& x : b) x = (unsigned char)rng();
    return b;
  }();
  return buf;
}

void Run(benchmark::State& state, uint32_t (*fn)(const unsigned char*, size_t)) {
  const auto& buf = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(fn(buf.data(), buf.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}

uint32_t Bzip2TableLoop(const unsigned char* p, size_t n) {
  uint32_t reg = 0xFFFFFFFFu;
  // Most significant bit first: the register's top byte, XORed with the input byte, picks the
  // table entry while the other 24 bits move up.
  for (size_t i = 0; i < n; ++i) reg = (reg << 8) ^ BZ2_crc32Table[(reg >> 24) ^ p[i]];
  return ~reg;
}

uint32_t Slice16(const unsigned char* p, size_t n) {
  // The update function works on the raw register, so the all-ones start and the final inversion
  // are done here.
  return ~crc32_bzip2_update_slice16(0xFFFFFFFFu, p, n);
}

uint32_t Clmul(const unsigned char* p, size_t n) {
  return ~crc32_bzip2_update_clmul(0xFFFFFFFFu, p, n);
}

void BM_ByteAtATime(benchmark::State& state) { Run(state, Bzip2TableLoop); }
void BM_Slice16(benchmark::State& state) { Run(state, Slice16); }
void BM_Clmul(benchmark::State& state) {
  if (!crc32_bzip2_have_clmul()) {
    state.SkipWithError("no PCLMULQDQ on this processor");
    return;
  }
  Run(state, Clmul);
}
void BM_Crc32Bzip2(benchmark::State& state) { Run(state, crc32_bzip2); }

BENCHMARK(BM_ByteAtATime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Slice16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clmul)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32Bzip2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
