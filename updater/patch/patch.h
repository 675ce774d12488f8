// VBDIFF10 binary patches: header read and checked against the patch file,
// then applied to a source held whole in memory.
#ifndef UPDATER_PATCH_PATCH_H_
#define UPDATER_PATCH_PATCH_H_

#include <stdint.h>
#include <stdio.h>

struct PatchHeader {
  char tag[8];  // "VBDIFF10"
  uint32_t source_length;
  uint32_t source_crc32;
  uint32_t target_length;
  uint32_t control_length;
  uint32_t diff_length;
  uint32_t extra_length;
};

constexpr int kPatchHeaderSize = 32;

int patch_read_header(FILE* patch, PatchHeader* header);
int patch_apply(const PatchHeader* header, FILE* patch, const unsigned char* source, FILE* target);

#endif  // UPDATER_PATCH_PATCH_H_
