// Fuzzes item inflation: the input is stored as the one item of a well-formed
// archive and extracted through the package reader.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "fuzz/fuzz_util.h"
#include "updater/archive/package_reader.h"

namespace {
void PutBe32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> var = {'V', 'A', 'R', '1'};
  PutBe32(&var, static_cast<uint32_t>(8 + size));
  var.insert(var.end(), data, data + size);
  const char kName[] = "item";
  PutBe32(&var, 12 + sizeof(kName));
  PutBe32(&var, 8);
  PutBe32(&var, static_cast<uint32_t>(size));
  PutBe32(&var, 0644);
  var.insert(var.end(), kName, kName + sizeof(kName));

  MemFile file(var.data(), var.size());
  if (!file.ok()) return 0;
  static FILE* sink = fopen("/dev/null", "wb");
  PackageReader reader;
  if (reader.Open(file.path()) != 0) __builtin_trap();
  reader.ExtractToStream(kName, sink);
  reader.Close();
  return 0;
}
