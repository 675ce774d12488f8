// Costs of the VAR reader the updater pays per run and per item: opening and
// hashing an index of many entries, name lookups, and inflating through the
// package reader's work buffers.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/formats.h"
#include "updater/archive/archive.h"
#include "updater/archive/package_reader.h"

namespace {

// An archive of `n` one-byte items named like an application tree.
std::string ManyItems(int n) {
  std::vector<vtest::Item> items;
  for (int i = 0; i < n; ++i)
    items.push_back(
        {"components/dir" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".js", "x"});
  return vtest::BuildVar(items);
}

void BM_OpenIndex(benchmark::State& state) {
  vtest::TempDir dir;
  std::string path = dir / "u.var";
  vtest::WriteFile(path, ManyItems(int(state.range(0))));
  for (auto _ : state) {
    Archive* a = archive_open(path.c_str());
    benchmark::DoNotOptimize(a);
    archive_close(a);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenIndex)->Arg(1000)->Arg(20000);

void BM_FindItem(benchmark::State& state) {
  vtest::TempDir dir;
  std::string path = dir / "u.var";
  const int n = 20000;
  vtest::WriteFile(path, ManyItems(n));
  Archive* a = archive_open(path.c_str());
  std::vector<std::string> names;
  for (int i = 0; i < n; i += 7)
    names.push_back("components/dir" + std::to_string(i % 97) + "/file" + std::to_string(i) +
                    ".js");
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(archive_find_item(a, names[k].c_str()));
    if (++k == names.size()) k = 0;
  }
  archive_close(a);
}
BENCHMARK(BM_FindItem);

// Inflates one item of `range(0)` MiB into a file; bytes per second of output.
void BM_ExtractToFile(benchmark::State& state) {
  vtest::TempDir dir;
  std::string path = dir / "u.var";
  size_t size = size_t(state.range(0)) << 20;
  std::string text;
  while (text.size() < size) text += "line " + std::to_string(text.size()) + " of a text file\n";
  text.resize(size);
  vtest::WriteFile(path, vtest::BuildVar({{"big", vtest::Bz2(text)}}));
  PackageReader reader;
  if (reader.Open(path.c_str()) != 0) state.SkipWithError("open failed");
  std::string dest = dir / "out";
  for (auto _ : state) {
    if (reader.ExtractToFile("big", dest.c_str()) != 0) state.SkipWithError("extract failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_ExtractToFile)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
