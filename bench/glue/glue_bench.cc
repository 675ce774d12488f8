// Benchmarks of the glue library: hashing per byte, preload and function
// lookups of the loader, and cross-thread release through a real event target.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "TandrilGlue.h"
#include "qxHashKeys.h"
#include "qxProxyRelease.h"
#include "qxThreadEventTarget.h"
#include "rtbinder_internal.h"

namespace {

// Each benchmark keeps its setup outside the timed loop and repeats a single glue operation inside
// it. The function lookups need a successful TandrilGlueLoad first and are followed by an unload.
// The release benchmark needs an event target, which is shut down before the reference to it is
// dropped.
void BM_HashNarrow(benchmark::State& state) {
  std::string s(static_cast<size_t>(state.range(0)), 'k');
  for (auto _ : state) benchmark::DoNotOptimize(HashString(s.c_str()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashNarrow)->Arg(16)->Arg(4096);

void BM_HashWideClass(benchmark::State& state) {
  std::vector<PRUnichar> units(static_cast<size_t>(state.range(0)), 'k');
  qxAString s(units.data(), static_cast<PRUint32>(units.size()));
  for (auto _ : state) benchmark::DoNotOptimize(HashString(s));
  // A wide unit counts as two bytes, so the rate compares with the narrow case: 4096 units are
  // reported as 8192 bytes.
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_HashWideClass)->Arg(16)->Arg(4096);

void BM_HashID(benchmark::State& state) {
  const qxID id = QX_IRUNNABLE_IID;
  for (auto _ : state) benchmark::DoNotOptimize(qxIDHashKey::HashKey(&id));
}
BENCHMARK(BM_HashID);

void BM_PreloadKiln(benchmark::State& state) {
  const std::string path = std::string(GLUE_BENCH_LIB_DIR) + "/libkiln.so";
  for (auto _ : state) benchmark::DoNotOptimize(preload(path.c_str()));
}
BENCHMARK(BM_PreloadKiln);

void BM_LoadKilnFunctions(benchmark::State& state) {
  GetFrozenFunctionsFunc entry = nullptr;
  const std::string path = std::string(GLUE_BENCH_LIB_DIR) + "/libkiln.so";
  if (TandrilGlueLoad(path.c_str(), &entry) != QX_RESULT_OK) {
    state.SkipWithError("libkiln.so does not load");
    return;
  }
  QXFuncPtr f[4];
  // Each entry pairs a symbol name with the slot for its address. The null pair ends the list,
  // since the call is given no count.
  const qxDynamicFunctionLoad request[] = {{"QX_Alloc", &f[0]},
                                           {"QX_Realloc", &f[1]},
                                           {"QX_Free", &f[2]},
                                           {"QX_KilnVersion", &f[3]},
                                           {nullptr, nullptr}};
  for (auto _ : state) benchmark::DoNotOptimize(TandrilGlueLoadKilnFunctions(request));
  TandrilGlueUnload();
}
BENCHMARK(BM_LoadKilnFunctions);

// Does no reference counting: AddRef and Release return fixed numbers and delete nothing. One
// object on the stack can therefore be released in every iteration, and from another thread,
// without being destroyed or racing on a counter.
class Dummy : public qxISupports {
 public:
  qxresult QueryInterface(const qxIID&, void** r) override {
    *r = nullptr;
    return QX_RESULT_NO_INTERFACE;
  }
  qxrefcnt AddRef() override { return 1; }
  qxrefcnt Release() override { return 0; }
};

// Posting from this thread; the target's thread runs the releases meanwhile.
void BM_ProxyReleaseAcrossThreads(benchmark::State& state) {
  qxThreadEventTarget* target = qxThreadEventTarget::Create();
  Dummy doomed;
  for (auto _ : state) QX_ProxyRelease(target, &doomed, false);
  // The target's thread calls into doomed, which lives on this stack, so the target is shut down
  // before the function returns.
  target->Shutdown();
  target->Release();
}
BENCHMARK(BM_ProxyReleaseAcrossThreads);

}  // namespace

BENCHMARK_MAIN();
