// Inflating one large item into memory: libbz2 streaming on one thread (the
// output kept in pieces, as a read-ahead worker keeps it) against the
// block-parallel inflation on 1 to 8 threads, and the cost of finding the
// blocks alone. The item is the file named by BZIP2_BLOCKS_ITEM (its stored
// bytes, e.g. taken out of an update archive), else 9 MB of generated data
// compressed in 900k blocks.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/formats.h"
#include "updater/archive/bzip2_blocks.h"

namespace {

const std::string& Item() {
  static const std::string item = [] {
    const char* path = getenv("BZIP2_BLOCKS_ITEM");
    if (path && *path) return vtest::ReadFile(path);
    std::string data;
    std::string noise = vtest::NoisyBytes(1 << 20, 3);
    for (int i = 0; data.size() < (9u << 20); ++i) {
      data += noise.substr(size_t(i) * 4096 % noise.size(), 300000);
      data += std::string(20000, char(i));
      for (int w = 0; w < 5000; ++w) data += "word" + std::to_string(w * i % 977) + " ";
    }
    return vtest::Bz2(data, 9);
  }();
  return item;
}

void BM_Sequential(benchmark::State& state) {
  const std::string& item = Item();
  std::vector<char> out(1 << 18);
  size_t total = 0;
  for (auto _ : state) {
    InflatedPieces pieces;
    size_t at = 0;
    total = 0;
    while (at < item.size()) {
      bz_stream strm;
      memset(&strm, 0, sizeof(strm));
      BZ2_bzDecompressInit(&strm, 0, 0);
      strm.next_in = const_cast<char*>(item.data() + at);
      strm.avail_in = unsigned(item.size() - at);
      int rc;
      do {
        strm.next_out = out.data();
        strm.avail_out = unsigned(out.size());
        rc = BZ2_bzDecompress(&strm);
        // Kept as the read-ahead keeps what its workers inflate.
        size_t got = out.size() - strm.avail_out;
        if (got) {
          char* piece = static_cast<char*>(malloc(got));
          memcpy(piece, out.data(), got);
          pieces.emplace_back(piece, got);
        }
        total += got;
      } while (rc == BZ_OK);
      at = item.size() - strm.avail_in;
      BZ2_bzDecompressEnd(&strm);
      if (rc != BZ_STREAM_END) {
        state.SkipWithError("the item does not decode");
        return;
      }
    }
    FreeInflatedPieces(&pieces);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}
BENCHMARK(BM_Sequential)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Blocks(benchmark::State& state) {
  const std::string& item = Item();
  size_t total = 0;
  // Decoders kept from one call to the next, as the read-ahead keeps them.
  std::vector<std::unique_ptr<BlockDecoder>> decoders;
  std::vector<BlockDecoder*> given;
  for (int i = 0; i < state.range(0); ++i) {
    decoders.emplace_back(new BlockDecoder);
    given.push_back(decoders.back().get());
  }
  for (auto _ : state) {
    InflatedPieces pieces;
    if (!InflateBlocksParallel(reinterpret_cast<const unsigned char*>(item.data()), item.size(),
                               unsigned(state.range(0)), size_t(1) << 30, &pieces, given.data())) {
      state.SkipWithError("the item is refused");
      return;
    }
    total = 0;
    for (const auto& piece : pieces) total += piece.second;
    FreeInflatedPieces(&pieces);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}
BENCHMARK(BM_Blocks)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The scan and the framing checks only: the last byte of the combined CRC is
// changed, which the walk over the blocks refuses before any decoding.
void BM_FindBlocksOnly(benchmark::State& state) {
  std::string item = Item();
  item[item.size() - 2] ^= 0x40;
  for (auto _ : state) {
    InflatedPieces pieces;
    benchmark::DoNotOptimize(InflateBlocksParallel(
        reinterpret_cast<const unsigned char*>(item.data()), item.size(), 8, 1u << 30, &pieces));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(item.size()));
}
BENCHMARK(BM_FindBlocksOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
