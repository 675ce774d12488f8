// Binary patches, VBDIFF10 and VBREFS10: header read and checked against the
// patch file, then applied to a source held whole in memory. Every function
// takes either format and tells them apart by the tag.
#ifndef UPDATER_PATCH_PATCH_H_
#define UPDATER_PATCH_PATCH_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Both formats open with a 32-byte header that gives the source's length and
// CRC-32, the target's length and the length of the whole patch.
//
// VBDIFF10: the steps over the source (control, diff, extra blocks).
// VBREFS10: for executables. The header's last four fields are the target's
// CRC-32, the length of the map block and that of the delta block. The map
// block holds 12-byte regions (old address, length, distance to the new
// address); the source, its references moved through that map (see
// elf_refs.h), is the source of the delta block: three lengths (control,
// diff, extra) and the three blocks, as in VBDIFF10.
enum PatchFormat { kPatchVbdiff10 = 0, kPatchVbrefs10 = 1 };

struct PatchHeader {
  char tag[8];  // "VBDIFF10" or "VBREFS10"
  uint32_t source_length;
  uint32_t source_crc32;
  uint32_t target_length;
  // VBDIFF10 only; zero for VBREFS10, whose blocks sit inside the delta.
  uint32_t control_length;
  uint32_t diff_length;
  uint32_t extra_length;
  // VBREFS10 only; zero for VBDIFF10.
  uint32_t target_crc32;
  uint32_t map_length;
  uint32_t delta_length;
  int format;  // PatchFormat; a header of neither tag reads as VBDIFF10
};

constexpr int kPatchHeaderSize = 32;
// Bytes of a VBREFS10 map region, and of the lengths that open its delta.
constexpr uint32_t kRefsRegionSize = 12;
constexpr uint32_t kRefsDeltaHeadSize = 12;

// The header's fields from its 32 raw bytes, in host order; nothing checked.
void patch_parse_header(const unsigned char* raw, PatchHeader* header);

// Size of the whole patch file that `header` announces.
uint64_t patch_file_length(const PatchHeader* header);

// A patch is applied in three checked steps, the same for every caller:
// patch_read_header (the header against the patch's size), patch_check_source
// (the file to be patched against the header), patch_apply (the steps against
// target_length, then the target written). The buffer functions work on a
// patch held in memory; the stream functions read it and call them.

// Receives the target in pieces; false stops the application with
// UPD_ERR_WRITE.
typedef bool (*PatchSink)(const unsigned char* data, size_t size, void* closure);

// The header of the patch `data` of `size` bytes, checked: UPD_ERR_READ when
// shorter than the header; UPD_ERR_UNEXPECTED for another tag, block lengths
// that do not add up to `size`, or a target_length larger than the diff and
// extra blocks together can produce (VBREFS10: a map block of no whole
// number of regions, a delta block too short for its lengths or for
// target_length).
int patch_read_header_buffer(const unsigned char* data, uint64_t size, PatchHeader* header);

// The same from the start of the stream, whose file's size is the patch's:
// UPD_ERR_READ also when that size is unknown. 0 with the stream at the
// control block.
int patch_read_header(FILE* patch, PatchHeader* header);

// Whether `source` of `size` bytes is the file the patch was made for:
// UPD_ERR_UNEXPECTED for another length, UPD_ERR_CRC for another CRC-32
// (the one computed goes to *crc when it is not null).
int patch_check_source(const PatchHeader* header, const unsigned char* source, uint64_t size,
                       uint32_t* crc);

// Reads the control block that follows the header and checks that it is a
// whole number of steps, at least one, that write exactly target_length bytes
// together. Leaves the stream after the control block. UPD_ERR_READ for a
// short stream, UPD_ERR_UNEXPECTED otherwise. VBREFS10: reads the whole rest
// and checks it as patch_check_steps_buffer (UPD_ERR_MEMORY when it cannot
// be held).
int patch_check_steps(FILE* patch, const PatchHeader* header);
// The same on the blocks at `control` (everything after the header, all
// present): UPD_ERR_UNEXPECTED when the steps are not whole or do not write
// target_length bytes; for VBREFS10 also when the map's regions are empty,
// unsorted, overlapping or pass 4 GiB, or the delta's lengths do not add up.
int patch_check_steps_buffer(const unsigned char* control, const PatchHeader* header);

// Writes the target through `sink`. `blocks` holds the control, diff and extra
// blocks back to back as the header gives their lengths (the diff block is
// summed in place); `source` holds header->source_length bytes.
// UPD_ERR_UNEXPECTED for a malformed control block, steps that would not
// write exactly target_length bytes (refused before any write) or a step that
// leaves its source, diff or extra block; UPD_ERR_WRITE when the sink fails.
// After a failure the sink has what the steps before it wrote. VBREFS10 also
// needs a copy of the source (UPD_ERR_MEMORY without it) and checks the
// target's CRC-32 at the end (UPD_ERR_UNEXPECTED, everything written).
int patch_apply_buffer(const PatchHeader* header, unsigned char* blocks,
                       const unsigned char* source, PatchSink sink, void* closure);

// The same into `target` (header->target_length bytes), leaving `blocks`
// as they are: for a patch applied ahead, whose blocks must still serve if
// the result is not used.
int patch_apply_to_memory(const PatchHeader* header, const unsigned char* blocks,
                          const unsigned char* source, unsigned char* target);

// Reads the three blocks that follow the header and writes the target to
// `target`, as patch_apply_buffer; also UPD_ERR_UNEXPECTED for a short patch
// stream, UPD_ERR_WRITE for a short write and UPD_ERR_MEMORY when the blocks
// cannot be held.
int patch_apply(const PatchHeader* header, FILE* patch, const unsigned char* source, FILE* target);

#endif  // UPDATER_PATCH_PATCH_H_
