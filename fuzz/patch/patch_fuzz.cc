// Fuzzes the VBDIFF10 reader and applier. The first two bytes give the length
// of a source taken from the bytes that follow; the rest is the patch.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "fuzz/fuzz_util.h"
#include "updater/patch/patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t source_len = (static_cast<size_t>(data[0]) << 8 | data[1]) % 1024;
  data += 2;
  size -= 2;
  if (source_len > size) source_len = size;
  std::vector<uint8_t> source(data, data + source_len);
  MemFile file(data + source_len, size - source_len);
  if (!file.ok()) return 0;
  FILE* patch = fopen(file.path(), "rb");
  if (!patch) return 0;
  PatchHeader header;
  if (patch_read_header(patch, &header) == 0) {
    // The caller guarantees a source of exactly source_length bytes; stretch
    // or cut ours to that, within reason.
    if (header.source_length <= (1u << 20)) {
      source.resize(header.source_length, 0x5a);
      static FILE* sink = fopen("/dev/null", "wb");
      patch_apply(&header, patch, source.data(), sink);
    }
  }
  fclose(patch);
  return 0;
}
