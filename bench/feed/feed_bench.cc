// ParseFeed and ChooseUpdate on feeds of 10,000 to 300,000 versions (the
// largest about the size the feed cap allows): the time per version must not
// grow with the count.
#include <benchmark/benchmark.h>

#include <string>

#include "updater/fetch/feed_choice.h"
#include "updater/signature/strict_json.h"

namespace {

std::string MakeFeed(int versions) {
  std::string s =
      "{\"format\": 1, \"serial\": 1, \"expires\": \"2030-01-01T00:00:00Z\", \"app\": \"demo\", "
      "\"versions\": [";
  const std::string sha(64, 'a');
  // Only the newest carries an update: an attacker's feed packs the most
  // versions under the 8 MiB cap this way.
  for (int i = versions; i > 0; --i) {
    s += "{\"version\":\"" + std::to_string(i / 1000) + "." + std::to_string(i % 1000) + "\"";
    if (i == versions)
      s += ",\"complete\":{\"url\":\"c.var\",\"size\":1,\"sha256\":\"" + sha + "\"}";
    s += i > 1 ? "}," : "}";
  }
  return s + "]}";
}

void BM_ParseAndChoose(benchmark::State& state) {
  const std::string text = MakeFeed(int(state.range(0)));
  for (auto _ : state) {
    vfetch::Feed feed;
    vfetch::Choice choice;
    std::string error;
    if (!vfetch::ParseFeed(text, &feed, &error) ||
        vfetch::ChooseUpdate(feed, "0.1", &choice, &error) != vfetch::ChoiceResult::kChosen)
      state.SkipWithError(error.c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["feed_bytes"] = double(text.size());
}
BENCHMARK(BM_ParseAndChoose)->Arg(10000)->Arg(40000)->Arg(300000)->Unit(benchmark::kMillisecond);

// The JSON reading alone, for the share of the whole.
void BM_StrictJsonOnly(benchmark::State& state) {
  const std::string text = MakeFeed(int(state.range(0)));
  for (auto _ : state) {
    nlohmann::json j;
    std::string error;
    if (!signature::ParseStrictJson(text, &j, &error)) state.SkipWithError(error.c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StrictJsonOnly)->Arg(10000)->Arg(300000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
