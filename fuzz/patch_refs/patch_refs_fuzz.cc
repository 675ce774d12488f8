// Fuzzes VBREFS10 application and the ELF reference finder under it. The
// first three bytes give the length of a source taken from the bytes that
// follow (an ELF file, mostly, in the seeds); the rest is the patch. The
// source is also projected through a fixed map, so that the finder sees it
// even when the patch is refused.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "updater/common/update_errors.h"
#include "updater/patch/elf_refs.h"
#include "updater/patch/patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t source_len = (static_cast<size_t>(data[0]) << 16 | data[1] << 8 | data[2]) % (1u << 20);
  data += 3;
  size -= 3;
  if (source_len > size) source_len = size;
  // Copies sized exactly, so that a read past either is caught.
  std::vector<uint8_t> source(data, data + source_len);
  std::vector<uint8_t> patch(data + source_len, data + size);

  const elf_refs::Region map[] = {{0x0, 0x1000, 0x10}, {0x2000, 0x40000, 0xfffff000u}};
  std::vector<uint8_t> projected(source.size() + 1);
  elf_refs::Project(source.data(), source.size(), map, 2, projected.data());
  size_t counts[elf_refs::kRefKinds];
  elf_refs::CountRefs(source.data(), source.size(), counts);

  PatchHeader header;
  if (patch_read_header_buffer(patch.data(), patch.size(), &header) != UPD_OK) return 0;
  // The caller guarantees a source of exactly source_length bytes.
  if (header.source_length > (1u << 20) || header.target_length > (1u << 22)) return 0;
  source.resize(header.source_length, 0x5a);
  patch_check_steps_buffer(patch.data() + kPatchHeaderSize, &header);
  std::vector<uint8_t> target(header.target_length + 1);
  patch_apply_to_memory(&header, patch.data() + kPatchHeaderSize, source.data(), target.data());
  patch_apply_buffer(
      &header, patch.data() + kPatchHeaderSize, source.data(),
      [](const unsigned char*, size_t, void*) { return true; }, nullptr);
  return 0;
}
