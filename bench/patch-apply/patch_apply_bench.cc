// Times what the updater does with a patch held in memory - the source's
// CRC-32 checked, the target made with patch_apply_to_memory - for each
// PATCH given over OLD. Usage: patch_apply_bench [benchmark flags] OLD PATCH...
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tools/vbdiff/vbdiff_io.h"
#include "updater/common/update_errors.h"
#include "updater/patch/patch.h"

namespace {

// main reads OLD and every PATCH into memory once and registers one benchmark per patch, all over
// the same old bytes. Apply validates the patch before timing, then each iteration checks the
// source and writes the target into the same buffer. A patch that fails a check ends its own
// benchmark with an error.
void Apply(benchmark::State& state, const vbdiff::FileData* old_file,
           const vbdiff::FileData* patch) {
  PatchHeader header;
  // The order matters: the step check reads the header that the first call fills in, and is
  // skipped when that call fails.
  if (patch_read_header_buffer(patch->data(), patch->size(), &header) != UPD_OK ||
      patch_check_steps_buffer(patch->data() + kPatchHeaderSize, &header) != UPD_OK) {
    state.SkipWithError("not a valid patch");
    return;
  }
  // The extra byte keeps data() non-null for an empty target.
  std::vector<unsigned char> target(header.target_length + 1);
  for (auto _ : state) {
    if (patch_check_source(&header, old_file->data(), old_file->size(), nullptr) != UPD_OK ||
        patch_apply_to_memory(&header, patch->data() + kPatchHeaderSize, old_file->data(),
                              target.data()) != UPD_OK) {
      state.SkipWithError("the patch does not apply to OLD");
      return;
    }
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * header.target_length);
}

}  // namespace

int main(int argc, char** argv) {
  // Takes the benchmark flags out of argv, so the count below covers just the program name, OLD
  // and the patches.
  benchmark::Initialize(&argc, argv);
  if (argc < 3) {
    fprintf(stderr, "Usage: patch_apply_bench [benchmark flags] OLD PATCH...\n");
    return 2;
  }
  std::string error;
  static vbdiff::FileData old_file;
  if (!old_file.Read(argv[1], &error)) {
    fprintf(stderr, "patch_apply_bench: %s\n", error.c_str());
    return 1;
  }
  // Sized once, because each registered benchmark keeps a pointer to its element and growing the
  // vector would move them.
  static std::vector<vbdiff::FileData> patches(argc - 2);
  for (int k = 2; k < argc; ++k) {
    if (!patches[k - 2].Read(argv[k], &error)) {
      fprintf(stderr, "patch_apply_bench: %s\n", error.c_str());
      return 1;
    }
    std::string name = argv[k];
    // Without a slash, npos + 1 wraps to 0 and the whole name is kept; "a/b.patch" becomes
    // "b.patch".
    name = name.substr(name.find_last_of('/') + 1);
    benchmark::RegisterBenchmark(name.c_str(), Apply, &old_file, &patches[k - 2])
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
