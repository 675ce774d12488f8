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

// The header's fields from its 32 raw bytes, in host order; nothing checked.
void patch_parse_header(const unsigned char* raw, PatchHeader* header);

// Size of the whole patch file that `header` announces.
uint64_t patch_file_length(const PatchHeader* header);

// Reads the 32-byte header from the start of `patch` into host order. 0 with
// the stream at the control block; UPD_ERR_READ when the header is short or the
// file's size unknown; UPD_ERR_UNEXPECTED for another tag, block lengths that
// do not add up to the file's size, or a target_length larger than the diff
// and extra blocks together can produce.
int patch_read_header(FILE* patch, PatchHeader* header);

// Reads the control block that follows the header and checks that it is a
// whole number of steps, at least one, that write exactly target_length bytes
// together. Leaves the stream after the control block. UPD_ERR_READ for a
// short stream, UPD_ERR_UNEXPECTED otherwise.
int patch_check_steps(FILE* patch, const PatchHeader* header);

// Reads the three blocks that follow the header and writes the target to
// `target`. `source` holds header->source_length bytes. UPD_ERR_UNEXPECTED for
// a short patch stream, a malformed control block, steps that would not write
// exactly target_length bytes (refused before any write) or a step that leaves
// its source, diff or extra block; UPD_ERR_WRITE for a short write;
// UPD_ERR_MEMORY when the blocks cannot be held. After a failure `target`
// holds what the steps before it wrote.
int patch_apply(const PatchHeader* header, FILE* patch, const unsigned char* source, FILE* target);

#endif  // UPDATER_PATCH_PATCH_H_
