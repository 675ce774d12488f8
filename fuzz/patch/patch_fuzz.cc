// Fuzzes the VBDIFF10 reader and applier on buffers. The first two bytes give
// the length of a source taken from the bytes that follow; the rest is the
// patch.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "updater/common/update_errors.h"
#include "updater/patch/patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t source_len = (static_cast<size_t>(data[0]) << 8 | data[1]) % 1024;
  data += 2;
  size -= 2;
  if (source_len > size) source_len = size;
  std::vector<uint8_t> source(data, data + source_len);
  // The blocks are summed in place: the patch gets a copy of its own, sized
  // exactly, so a read past it is caught.
  std::vector<uint8_t> patch(data + source_len, data + size);
  PatchHeader header;
  if (patch_read_header_buffer(patch.data(), patch.size(), &header) != UPD_OK) return 0;
  // The caller guarantees a source of exactly source_length bytes; stretch
  // or cut ours to that, within reason.
  if (header.source_length > (1u << 20)) return 0;
  source.resize(header.source_length, 0x5a);
  patch_check_source(&header, source.data(), source.size(), nullptr);
  patch_apply_buffer(
      &header, patch.data() + kPatchHeaderSize, source.data(),
      [](const unsigned char*, size_t, void*) { return true; }, nullptr);
  return 0;
}
