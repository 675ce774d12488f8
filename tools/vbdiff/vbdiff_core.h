// Patch generator core: works on two files held in memory and describes the
// new file as VBDIFF10 steps over the old one. No I/O here; see vbdiff_io.h.
#ifndef TOOLS_VBDIFF_VBDIFF_CORE_H_
#define TOOLS_VBDIFF_VBDIFF_CORE_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace vbdiff {

// One control triple. The diff and extra bytes are not stored: they follow
// from the two files and the triples, so a patch is streamed out without a
// second copy of the new file.
struct Step {
  uint32_t add_length;
  uint32_t copy_length;
  int32_t source_seek;
};

struct Delta {
  uint32_t source_length = 0;
  uint32_t source_crc32 = 0;
  uint32_t target_length = 0;
  std::vector<Step> steps;  // never empty once made
  uint64_t diff_length = 0;
  uint64_t extra_length = 0;
};

enum Result {
  kOk = 0,
  kTooLarge = 1,    // a file does not fit the format's 32-bit sizes / 31-bit index
  kNoMemory = 2,    // suffix array or step list could not be allocated
  kSortFailed = 3,  // suffix sorting reported an error
};

const char* ResultText(int result);

// Largest file either side may have: the suffix array holds signed 32-bit
// positions and seeks are signed 32-bit.
constexpr uint64_t kMaxFileSize = 0x7fffffffu;

// Computes the steps that turn `old_data` into `new_data`. Memory beyond the
// two inputs: 4 bytes per old byte (suffix array) plus the step list.
struct DeltaOptions {
  // Bytes of the bucket index that narrows each suffix-array search: 2 or 3,
  // or 0 to choose by size (3 for large old files when memory allows).
  int index_bytes = 0;
};
int MakeDelta(const uint8_t* old_data, size_t old_size, const uint8_t* new_data, size_t new_size,
              Delta* delta, const DeltaOptions& options = DeltaOptions());

// For tests of the matcher: builds the suffix array and the bucket index of
// `index_bytes` (2 or 3) over the old file, then returns for every position
// of `probe` the length of the longest prefix found in the old file (capped
// at 4096), or an empty vector when memory runs out.
std::vector<uint32_t> LongestMatches(const uint8_t* old_data, size_t old_size, const uint8_t* probe,
                                     size_t probe_size, int index_bytes);

// Size of the serialised patch: header, control, diff and extra blocks.
uint64_t PatchSize(const Delta& delta);

// Emits the serialised patch in pieces through `sink` (returns false to stop).
// Pieces are at most a few tens of KiB, so callers need no buffer of their own.
typedef bool (*PatchSink)(const uint8_t* data, size_t size, void* closure);
bool EmitPatch(const Delta& delta, const uint8_t* old_data, const uint8_t* new_data, PatchSink sink,
               void* closure);

// Convenience for tests and small inputs: the whole patch in one buffer.
std::vector<uint8_t> SerializePatch(const Delta& delta, const uint8_t* old_data,
                                    const uint8_t* new_data);

}  // namespace vbdiff

#endif  // TOOLS_VBDIFF_VBDIFF_CORE_H_
