// Independent writers of the formats under test, for building inputs by hand:
// bzip2 streams, VAR archives (also broken ones) and VBDIFF10 patches.
#ifndef TESTING_FORMATS_H_
#define TESTING_FORMATS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vtest {

std::string BE32(uint32_t v);
// One bzip2 stream of `data`; throws when the library fails.
std::string Bz2(const std::string& data, int block = 9);
// Deterministic bytes that bzip2 cannot shrink much.
std::string NoisyBytes(size_t n, uint32_t seed = 1);
// CRC-32/BZIP2, computed with bzip2's own table.
uint32_t Crc32Bzip2(const std::string& data);

// --- VAR ---------------------------------------------------------------------

// One raw index entry; every field is written as given, so entries may lie.
struct RawEntry {
  uint32_t offset;
  uint32_t length;
  uint32_t mode;
  std::string name;
  bool nul = true;
};
std::string EntryBytes(const RawEntry& e);

// An item of a well-formed archive: stored bytes as given.
struct Item {
  std::string name;
  std::string stored;
  uint32_t mode = 0644;
};

// A well-formed archive holding `items` in order; `index_extra` is appended
// to the index bytes (and counted in index_size).
std::string BuildVar(const std::vector<Item>& items, const std::string& index_extra = "");
// An archive with the given data area and raw index entries.
std::string BuildRawVar(const std::string& data, const std::vector<RawEntry>& entries);

// --- VBDIFF10 ----------------------------------------------------------------

// One step: add `add_length` bytes of source plus difference, copy
// `copy_length` literal bytes, then move the source position by `source_seek`.
struct Triple {
  uint32_t add_length;
  uint32_t copy_length;
  int32_t source_seek;
};

// The 32-byte header with every field as given.
std::string Vbdiff10Header(uint32_t source_length, uint32_t source_crc, uint32_t target_length,
                           uint32_t control_length, uint32_t diff_length, uint32_t extra_length);
std::string Vbdiff10Control(const std::vector<Triple>& triples);
// A patch whose header carries `source`'s length and CRC-32, the lengths of
// the three blocks given and `target_length`; when that is negative, what the
// whole triples of `control` write (summed in 32 bits).
std::string Vbdiff10Patch(const std::string& source, const std::string& control,
                          const std::string& diff, const std::string& extra,
                          int64_t target_length = -1);
// source -> target in two steps: the common length as source plus difference,
// then a seek back to the start and the rest of `target` as literal bytes.
std::string Vbdiff10Simple(const std::string& source, const std::string& target);

}  // namespace vtest

#endif  // TESTING_FORMATS_H_
