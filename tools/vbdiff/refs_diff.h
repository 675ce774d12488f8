// VBREFS10 patch maker: for x86 ELF files, the old file's references are
// moved through an address map taken from a first byte diff, and the new
// file is diffed against that projection. Also the choice between VBDIFF10
// and VBREFS10 by the size each has once bzip2-compressed, as it travels.
#ifndef TOOLS_VBDIFF_REFS_DIFF_H_
#define TOOLS_VBDIFF_REFS_DIFF_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "tools/vbdiff/vbdiff_core.h"
#include "updater/patch/elf_refs.h"

namespace vbdiff {

struct RefsDelta {
  std::vector<elf_refs::Region> map;
  std::vector<uint8_t> projected;  // the old file with its references moved
  Delta delta;                     // the new file over `projected`
  uint32_t source_crc32 = 0;       // of the old file itself
  uint32_t target_crc32 = 0;
};

// The address map that the steps of `plain` (the new file over the old one)
// imply, in the old file's addresses; empty when either file is no ELF that
// elf_refs understands.
std::vector<elf_refs::Region> MapFromSteps(const uint8_t* old_data, size_t old_size,
                                           const uint8_t* new_data, size_t new_size,
                                           const Delta& plain);

// Makes the VBREFS10 delta given the plain one. kOk, kNoMemory, kTooLarge,
// kSortFailed as MakeDelta, or kNotExecutable when either file is no ELF
// that elf_refs understands.
constexpr int kNotExecutable = 10;
int MakeRefsDelta(const uint8_t* old_data, size_t old_size, const uint8_t* new_data,
                  size_t new_size, const Delta& plain, RefsDelta* out);

// The serialised VBREFS10 patch.
std::vector<uint8_t> SerializeRefsPatch(const RefsDelta& refs, const uint8_t* new_data);

// bzip2 -9 size of `data` (0 when compression failed).
uint64_t CompressedSize(const std::vector<uint8_t>& data);

// Which patches MakeBestPatch may write.
enum PatchChoice {
  kVbdiff10Only,    // for updaters that predate VBREFS10
  kSmaller,         // VBREFS10 where both files are understood and it compresses smaller
  kVbrefs10Always,  // VBREFS10 where both files are understood (for measurements)
};

// The patch to send, as `choice` says. *refs says which, *compressed its
// bzip2 size. Result codes as MakeDelta.
int MakeBestPatch(const uint8_t* old_data, size_t old_size, const uint8_t* new_data,
                  size_t new_size, PatchChoice choice, std::vector<uint8_t>* patch, bool* refs,
                  uint64_t* compressed);

}  // namespace vbdiff

#endif  // TOOLS_VBDIFF_REFS_DIFF_H_
