// References inside x86 ELF programs and libraries (32- and 64-bit): branch
// and call targets, RIP- and GOT-relative operands, pointers that relocation
// and symbol tables name, unwind-table entries. A VBREFS10 patch rewrites
// every reference of the old file through an address map so that code moved
// between versions no longer shows as changed bytes. The finder is used
// alike by the patch maker and the applier: whatever it finds, both find.
#ifndef UPDATER_PATCH_ELF_REFS_H_
#define UPDATER_PATCH_ELF_REFS_H_

#include <stddef.h>
#include <stdint.h>

namespace elf_refs {

// Old virtual addresses [old_start, old_start + length) sit at new_start +
// (address - old_start) in the new version: new = old + delta, mod 2^32.
struct Region {
  uint32_t old_start;
  uint32_t length;
  uint32_t delta;
};

// How a reference's field gives its target.
enum RefKind {
  kRel32 = 0,    // signed 32 bits, from the address after the field
  kAbs32 = 1,    // the address itself, 32 bits
  kAbs64 = 2,    // the address itself, 64 bits
  kBased32 = 3,  // signed 32 bits from a fixed base (GOT, unwind table)
  kBack32 = 4,   // 32 bits back from a fixed base (an FDE's CIE pointer)
  kRefKinds = 5,
};

// A loadable segment: file bytes [offset, offset + filesz) at vaddr.
struct Segment {
  uint64_t offset;
  uint64_t vaddr;
  uint64_t filesz;
  uint64_t memsz;
  uint32_t flags;
};

constexpr int kMaxSegments = 64;

// What the finder knows of a file: its class, machine and load segments.
struct ElfLayout {
  bool is64 = false;
  int segment_count = 0;
  Segment segments[kMaxSegments];
};

// Whether `data` is an x86 or x86-64 ELF whose headers and load segments
// this code understands (all addresses below 4 GiB); fills *layout.
bool ParseLayout(const uint8_t* data, size_t size, ElfLayout* layout);

// Counts of the references found in `data`, by kind (for tools and tests);
// false when the file is not understood.
bool CountRefs(const uint8_t* data, size_t size, size_t counts[kRefKinds]);

// Checks a map: regions with a length, sorted by old_start, not overlapping,
// none passing 2^32.
bool MapIsValid(const Region* map, size_t count);

// Writes `out` (size bytes): `data` with each reference's field rewritten as
// if both its place and its target had moved as `map` (checked valid) says.
// An address the map does not cover moves as the closest region below it
// does. A file that is not understood is copied as it is. `out` must not
// overlap `data`. False when memory for the section table ran out.
bool Project(const uint8_t* data, size_t size, const Region* map, size_t count, uint8_t* out);

}  // namespace elf_refs

#endif  // UPDATER_PATCH_ELF_REFS_H_
