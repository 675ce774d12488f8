// Throughput of the FastTransfer stream parser on a generated folder copy,
// fed in buffers of different sizes (1 byte is flowprobe --maxdata 1).
#include <benchmark/benchmark.h>

#include <string>

#include "quire/fxstream.h"
#include "quire/quire.h"

namespace {

// A made-up folder tree is serialized once, and the benchmark then parses the resulting bytes
// again and again, cut into pieces of the size given as its argument. Each iteration sets up a new
// parser under its own talloc context, feeds it the pieces in stream order and frees the context.
// The callback counts the properties reported, which gives the parse a result to keep.
const std::string& Stream() {
  static std::string bytes = [] {
    quire::FolderNode top;
    for (int f = 0; f < 20; f++) {
      quire::FolderNode sub;
      mailstore::Prop name;
      name.tag = PidTagDisplayName;
      name.values.resize(1);
      name.values[0].bytes = "Folder " + std::to_string(f);
      sub.props.push_back(name);
      for (int m = 0; m < 50; m++) {
        mailstore::PropList msg;
        // A copy of name brings its single value slot along, so only the tag and the bytes need
        // replacing.
        mailstore::Prop subject = name;
        subject.tag = PidTagSubject;
        subject.values[0].bytes = "Message subject number " + std::to_string(m);
        mailstore::Prop body = name;
        body.tag = PidTagBody;
        body.values[0].bytes = std::string(400, 'b');
        mailstore::Prop key = name;
        key.tag = PidTagSearchKey;
        key.values[0].bytes = std::string(16, '\x5a');
        msg = {subject, body, key};
        sub.messages.push_back(msg);
      }
      top.subfolders.push_back(sub);
    }
    quire::FxStream s;
    quire::WriteFolderCopyStream(top, true, &s);
    return s.bytes;
  }();
  return bytes;
}

MAPISTATUS Count(SPropValue, void* priv) {
  // The value itself is ignored; priv is the address of props that the benchmark gave to
  // fxparser_init.
  ++*static_cast<size_t*>(priv);
  return MAPI_E_SUCCESS;
}

void BM_Parse(benchmark::State& state) {
  const std::string& s = Stream();
  size_t chunk = (size_t)state.range(0);
  for (auto _ : state) {
    size_t props = 0;
    TALLOC_CTX* mem = talloc_new(nullptr);
    fx_parser_context* p = fxparser_init(mem, &props);
    fxparser_set_property_callback(p, Count);
    for (size_t off = 0; off < s.size(); off += chunk) {
      // The last piece holds what is left: 100 bytes in chunks of 64 would go in as 64 and then
      // 36. The cast drops const because the blob's pointer is not const.
      DATA_BLOB b = {(uint8_t*)s.data() + off, s.size() - off < chunk ? s.size() - off : chunk};
      fxparser_parse(p, &b);
    }
    talloc_free(mem);
    benchmark::DoNotOptimize(props);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.size());
}
BENCHMARK(BM_Parse)->Arg(1)->Arg(64)->Arg(0x7c00)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
