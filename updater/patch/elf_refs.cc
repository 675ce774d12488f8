// The reference finder and the projection of an old file through an address
// map. Every read is checked against the file: the applier runs this on any
// file whose CRC-32 a patch names, and the patch maker on any file at all.
// Nothing here needs to be exact: a reference missed or imagined costs a
// few diff bytes, never correctness, as long as maker and applier agree -
// and both run this code on the same old file.
#include "updater/patch/elf_refs.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace elf_refs {
namespace {

inline uint16_t LE16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t LE32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline uint64_t LE64(const uint8_t* p) { return LE32(p) | (uint64_t)LE32(p + 4) << 32; }
inline void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

constexpr uint32_t kShtProgbits = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtRela = 4;
constexpr uint32_t kShtRel = 9;
constexpr uint32_t kShtDynsym = 11;
constexpr uint32_t kShtDynamic = 6;
constexpr uint64_t kShfWrite = 1;
constexpr uint64_t kShfAlloc = 2;
constexpr uint64_t kShfExec = 4;
constexpr uint32_t kPtLoad = 1;
constexpr int kMaxSections = 4096;
constexpr int kMaxExec = 16;
constexpr uint64_t k4G = 1ull << 32;

struct Section {
  uint32_t type;
  uint64_t flags;
  uint64_t addr;
  uint64_t offset;
  uint64_t size;
  uint32_t name_offset;
  char name[16];  // enough for the names looked for; longer ones cut
};

// A section whose bytes lie in the file and whose addresses below 4 GiB.
bool Usable(const Section& s, size_t file_size) {
  return s.offset <= file_size && s.size <= file_size - s.offset && s.addr < k4G &&
         s.size < k4G - s.addr;
}

struct Elf {
  const uint8_t* data = nullptr;
  size_t size = 0;
  ElfLayout layout;
  bool is64 = false;
  int section_count = 0;
  Section* sections = nullptr;  // section_count of them, owned by the caller
  uint32_t exec_lo[kMaxExec];
  uint32_t exec_hi[kMaxExec];
  int exec_count = 0;
  uint32_t got = 0;  // i386: the address PIC code addresses data from; 0: none

  bool InExec(uint32_t va) const {
    for (int k = 0; k < exec_count; ++k)
      if (va >= exec_lo[k] && va < exec_hi[k]) return true;
    return false;
  }
  // Read-only data: in a segment neither writable nor executable.
  bool InReadOnly(uint64_t va) const {
    for (int k = 0; k < layout.segment_count; ++k) {
      const Segment& s = layout.segments[k];
      if (va >= s.vaddr && va - s.vaddr < s.filesz) return (s.flags & 3) == 0;
    }
    return false;
  }
  bool InImage(uint64_t va) const {
    for (int k = 0; k < layout.segment_count; ++k) {
      const Segment& s = layout.segments[k];
      if (va >= s.vaddr && va - s.vaddr < s.memsz) return true;
    }
    return false;
  }
  // File offset of `width` bytes at address va, or SIZE_MAX.
  size_t Offset(uint64_t va, size_t width) const {
    for (int k = 0; k < layout.segment_count; ++k) {
      const Segment& s = layout.segments[k];
      if (va >= s.vaddr && va - s.vaddr < s.filesz && s.filesz - (va - s.vaddr) >= width) {
        uint64_t off = s.offset + (va - s.vaddr);
        if (off <= size && size - off >= width) return (size_t)off;
        return SIZE_MAX;
      }
    }
    return SIZE_MAX;
  }
  const Section* Named(const char* name) const {
    for (int k = 0; k < section_count; ++k)
      if (strcmp(sections[k].name, name) == 0 && Usable(sections[k], size)) return &sections[k];
    return nullptr;
  }
};

bool ParseHeaders(const uint8_t* d, size_t n, ElfLayout* layout, uint64_t* shoff,
                  uint32_t* shentsize, uint32_t* shnum, uint32_t* shstrndx) {
  if (n < 64 ||
      memcmp(d,
             "\x7f"
             "ELF",
             4) != 0 ||
      d[5] != 1)
    return false;
  const bool is64 = d[4] == 2;
  if (!is64 && d[4] != 1) return false;
  const uint16_t machine = LE16(d + 18);
  if (is64 ? machine != 62 : machine != 3) return false;
  uint64_t phoff;
  uint32_t phentsize, phnum;
  if (is64) {
    phoff = LE64(d + 32);
    *shoff = LE64(d + 40);
    phentsize = LE16(d + 54);
    phnum = LE16(d + 56);
    *shentsize = LE16(d + 58);
    *shnum = LE16(d + 60);
    *shstrndx = LE16(d + 62);
  } else {
    phoff = LE32(d + 28);
    *shoff = LE32(d + 32);
    phentsize = LE16(d + 42);
    phnum = LE16(d + 44);
    *shentsize = LE16(d + 46);
    *shnum = LE16(d + 48);
    *shstrndx = LE16(d + 50);
  }
  if (phentsize < (is64 ? 56u : 32u) || phoff > n || (uint64_t)phnum * phentsize > n - phoff)
    return false;
  layout->is64 = is64;
  layout->segment_count = 0;
  for (uint32_t k = 0; k < phnum; ++k) {
    const uint8_t* p = d + phoff + (uint64_t)k * phentsize;
    if (LE32(p) != kPtLoad) continue;
    Segment s;
    if (is64) {
      s.flags = LE32(p + 4);
      s.offset = LE64(p + 8);
      s.vaddr = LE64(p + 16);
      s.filesz = LE64(p + 32);
      s.memsz = LE64(p + 40);
    } else {
      s.offset = LE32(p + 4);
      s.vaddr = LE32(p + 8);
      s.filesz = LE32(p + 16);
      s.memsz = LE32(p + 20);
      s.flags = LE32(p + 24);
    }
    // Addresses below 4 GiB keep the map 32 bits wide; segments larger than
    // the file or with more file bytes than memory are not understood.
    if (s.vaddr >= k4G || s.memsz > k4G - s.vaddr || s.filesz > s.memsz || s.offset > n ||
        s.filesz > n - s.offset)
      return false;
    if (layout->segment_count == kMaxSegments) return false;
    layout->segments[layout->segment_count++] = s;
  }
  return layout->segment_count > 0;
}

// Reads the section table into `out` (room for shnum); the count, or
// 0 when there is none usable.
int ReadSections(const uint8_t* d, size_t n, bool is64, uint64_t shoff, uint32_t shentsize,
                 uint32_t shnum, uint32_t shstrndx, Section* out) {
  if (shnum == 0 || shnum > (uint32_t)kMaxSections || shentsize < (is64 ? 64u : 40u) || shoff > n ||
      (uint64_t)shnum * shentsize > n - shoff)
    return 0;
  for (uint32_t k = 0; k < shnum; ++k) {
    const uint8_t* p = d + shoff + (uint64_t)k * shentsize;
    Section& s = out[k];
    s.name_offset = LE32(p);
    s.type = LE32(p + 4);
    if (is64) {
      s.flags = LE64(p + 8);
      s.addr = LE64(p + 16);
      s.offset = LE64(p + 24);
      s.size = LE64(p + 32);
    } else {
      s.flags = LE32(p + 8);
      s.addr = LE32(p + 12);
      s.offset = LE32(p + 16);
      s.size = LE32(p + 20);
    }
    s.name[0] = '\0';
  }
  if (shstrndx < shnum && Usable(out[shstrndx], n)) {
    const Section& names = out[shstrndx];
    for (uint32_t k = 0; k < shnum; ++k) {
      uint64_t at = out[k].name_offset;
      size_t len = 0;
      while (len + 1 < sizeof out[k].name && at + len < names.size &&
             d[names.offset + at + len] != 0) {
        out[k].name[len] = (char)d[names.offset + at + len];
        ++len;
      }
      out[k].name[len] = '\0';
    }
  }
  return (int)shnum;
}

// Opcodes (one byte, and after 0x0F) whose ModRM byte follows directly and
// commonly addresses memory through a 32-bit displacement.
struct OpcodeTables {
  bool one[256];
  bool two[256];
  // Bytes that may begin a branch (E8, E9, 0F), and ModRM bytes of a 32-bit
  // displacement without base (and, for i386, with EBX as base): a position
  // is worth a look only if it has the first or one of the next three bytes
  // has the second.
  uint8_t branch[256];
  uint8_t modrm32[256];
  uint8_t modrm64[256];
  OpcodeTables() {
    memset(one, 0, sizeof one);
    memset(two, 0, sizeof two);
    for (int alu = 0; alu < 0x40; alu += 8)
      for (int k = 0; k < 4; ++k) one[alu + k] = true;
    const int ones[] = {0x63, 0x69, 0x6b, 0x80, 0x81, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
                        0x8a, 0x8b, 0x8d, 0x8f, 0xc6, 0xc7, 0xd0, 0xd1, 0xd2, 0xd3, 0xd8, 0xd9,
                        0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf, 0xf6, 0xf7, 0xfe, 0xff};
    for (int op : ones) one[op] = true;
    for (int op = 0x10; op <= 0x17; ++op) two[op] = true;
    for (int op = 0x28; op <= 0x2f; ++op) two[op] = true;
    for (int op = 0x40; op <= 0x4f; ++op) two[op] = true;
    for (int op = 0x51; op <= 0x7f; ++op) two[op] = true;
    for (int op = 0xd4; op <= 0xfe; ++op) two[op] = true;
    const int twos[] = {0xaf, 0xb6, 0xb7, 0xbe, 0xbf, 0xc2, 0xc6};
    for (int op : twos) two[op] = true;
    for (int b = 0; b < 256; ++b) {
      branch[b] = b == 0xe8 || b == 0xe9 || b == 0x0f;
      modrm64[b] = (b & 0xc7) == 0x05;
      modrm32[b] = modrm64[b] || (b & 0xc7) == 0x83;
    }
  }
};
const OpcodeTables kOpcodes;

// emit(kind, offset of the field, base): for 32-bit fields the target is
// base + field (kRel32, kBased32), base - field (kBack32) or the field itself
// (kAbs32); 64-bit fields hold the target. x86-64: the addresses that
// RIP-relative LEAs load from read-only data go to *tables (a switch's jump
// table is addressed so); false when they could not be kept.
template <class Emit>
bool ScanCode(const Elf& e, const Section& s, Emit& emit, std::vector<uint32_t>* tables) {
  const uint8_t* d = e.data;
  const size_t start = (size_t)s.offset;
  const size_t end = start + (size_t)s.size;
  const uint32_t va0 = (uint32_t)s.addr;
  auto va = [&](size_t at) { return (uint32_t)(va0 + (at - start)); };
  size_t i = start;
  const uint8_t* branch = kOpcodes.branch;
  const uint8_t* modrm = e.is64 ? kOpcodes.modrm64 : kOpcodes.modrm32;
  while (i + 5 <= end) {
    // Most positions are none of the forms below: one test passes them.
    if (i + 8 <= end && !(branch[d[i]] | modrm[d[i + 1]] | modrm[d[i + 2]] | modrm[d[i + 3]])) {
      ++i;
      continue;
    }
    const uint8_t b = d[i];
    if (b == 0xe8 || b == 0xe9) {
      uint32_t next = va(i + 5);
      if (e.InExec(next + LE32(d + i + 1))) {
        emit(kRel32, i + 1, next);
        i += 5;
        // i386 PIC: the call that loads its own address is followed by the
        // addition of the distance to the GOT.
        if (!e.is64 && b == 0xe8 && i + 6 <= end && d[i] == 0x81 && (d[i + 1] & 0xf8) == 0xc0 &&
            e.InImage((uint32_t)(va(i + 6) + LE32(d + i + 2)))) {
          emit(kRel32, i + 2, va(i + 6));
          i += 6;
        }
        continue;
      }
    } else if (b == 0x0f && i + 6 <= end && (d[i + 1] & 0xf0) == 0x80) {
      uint32_t next = va(i + 6);
      if (e.InExec(next + LE32(d + i + 2))) {
        emit(kRel32, i + 2, next);
        i += 6;
        continue;
      }
    }
    size_t p = i;
    if (e.is64 && (b & 0xf0) == 0x40) ++p;
    size_t m = 0;  // position of the ModRM byte
    if (p + 1 < end && kOpcodes.one[d[p]])
      m = p + 1;
    else if (p + 2 < end && d[p] == 0x0f && kOpcodes.two[d[p + 1]])
      m = p + 2;
    if (m != 0 && m + 5 <= end) {
      const uint8_t modrm = d[m] & 0xc7;
      const uint32_t field = LE32(d + m + 1);
      if (modrm == 0x05) {
        if (e.is64) {
          uint32_t next = va(m + 5);
          if (e.InImage((uint32_t)(next + field))) {
            emit(kRel32, m + 1, next);
            if (d[p] == 0x8d && e.InReadOnly((uint32_t)(next + field))) {
              try {
                tables->push_back((uint32_t)(next + field));
              } catch (const std::bad_alloc&) {
                return false;
              }
            }
            i = m + 5;
            continue;
          }
        } else if (e.InImage(field)) {
          emit(kAbs32, m + 1, 0);
          i = m + 5;
          continue;
        }
      } else if (modrm == 0x83 && !e.is64 && e.got != 0 && e.InImage((uint32_t)(e.got + field))) {
        emit(kBased32, m + 1, e.got);
        i = m + 5;
        continue;
      }
    }
    ++i;
  }
  return true;
}

// x86-64 jump tables: 32-bit entries from the table's start, as many as
// lead into code, up to the next table.
template <class Emit>
void ScanJumpTables(const Elf& e, std::vector<uint32_t>* tables, Emit& emit) {
  std::sort(tables->begin(), tables->end());
  tables->erase(std::unique(tables->begin(), tables->end()), tables->end());
  for (size_t k = 0; k < tables->size(); ++k) {
    const uint32_t base = (*tables)[k];
    const uint64_t limit = k + 1 < tables->size() ? (*tables)[k + 1] : k4G;
    for (uint64_t va = base; va + 4 <= limit; va += 4) {
      size_t at = e.Offset(va, 4);
      if (at == SIZE_MAX || !e.InExec(base + LE32(e.data + at))) break;
      emit(kBased32, at, base);
    }
  }
}

// i386 PIC jump tables: words of read-only data that, added to the GOT
// address, lead into code.
template <class Emit>
void ScanGotTables(const Elf& e, const Section& s, Emit& emit) {
  const size_t start = (size_t)s.offset + ((4 - s.addr % 4) % 4);
  const size_t end = (size_t)(s.offset + s.size);
  for (size_t at = start; at + 4 <= end; at += 4)
    if (e.InExec(e.got + LE32(e.data + at))) emit(kBased32, at, e.got);
}

// An absolute field of the file's word size at `at`, if its value is an
// address of the image.
template <class Emit>
void AbsoluteAt(const Elf& e, size_t at, Emit& emit) {
  if (e.is64) {
    if (at <= e.size && e.size - at >= 8 && e.InImage(LE64(e.data + at))) emit(kAbs64, at, 0);
  } else if (at <= e.size && e.size - at >= 4 && e.InImage(LE32(e.data + at))) {
    emit(kAbs32, at, 0);
  }
}

template <class Emit>
void ScanRelocations(const Elf& e, const Section& s, Emit& emit) {
  const bool rela = s.type == kShtRela;
  const size_t word = e.is64 ? 8 : 4;
  const size_t entry = word * (rela ? 3 : 2);
  // Types whose relocated word holds an address of the image: RELATIVE,
  // JUMP_SLOT and IRELATIVE.
  const uint32_t irelative = e.is64 ? 37 : 42;
  for (size_t at = (size_t)s.offset; at + entry <= s.offset + s.size; at += entry) {
    const uint8_t* p = e.data + at;
    const uint64_t where = e.is64 ? LE64(p) : LE32(p);
    const uint32_t type = e.is64 ? LE32(p + 8) : p[4];
    AbsoluteAt(e, at, emit);
    if (type != 8 && type != 7 && type != irelative) continue;
    if (rela) AbsoluteAt(e, at + 2 * word, emit);
    size_t target = e.Offset(where, word);
    if (target != SIZE_MAX) AbsoluteAt(e, target, emit);
  }
}

template <class Emit>
void ScanSymbols(const Elf& e, const Section& s, Emit& emit) {
  const size_t entry = e.is64 ? 24 : 16;
  for (size_t at = (size_t)s.offset; at + entry <= s.offset + s.size; at += entry) {
    const uint8_t* p = e.data + at;
    const uint16_t shndx = e.is64 ? LE16(p + 6) : LE16(p + 14);
    const uint8_t type = (e.is64 ? p[4] : p[12]) & 0xf;
    if (shndx == 0 || shndx >= 0xff00 || type == 6 /* TLS: an offset */) continue;
    AbsoluteAt(e, at + (e.is64 ? 8 : 4), emit);
  }
}

// The sorted table of .eh_frame_hdr: pairs of 32-bit values from its start.
template <class Emit>
void ScanUnwindIndex(const Elf& e, const Section& s, Emit& emit) {
  const uint8_t* p = e.data + s.offset;
  if (s.size < 12 || p[0] != 1 || p[1] != 0x1b || p[2] != 0x03 || p[3] != 0x3b) return;
  const uint32_t va = (uint32_t)s.addr;
  emit(kBased32, (size_t)s.offset + 4, va + 4);
  const uint64_t count = LE32(p + 8);
  const uint64_t room = (s.size - 12) / 8;
  for (uint64_t k = 0; k < count && k < room; ++k) {
    emit(kBased32, (size_t)(s.offset + 12 + 8 * k), va);
    emit(kBased32, (size_t)(s.offset + 16 + 8 * k), va);
  }
}

// Reads an unsigned LEB128 number within [*at, end); false past the end.
bool Uleb(const uint8_t* d, size_t end, size_t* at, uint64_t* value) {
  *value = 0;
  for (int shift = 0; *at < end && shift < 64; shift += 7) {
    uint8_t b = d[(*at)++];
    *value |= (uint64_t)(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// The call-frame records of .eh_frame: an FDE's start address and its LSDA
// pointer, when its CIE encodes them PC-relative in 32 bits.
template <class Emit>
void ScanFrames(const Elf& e, const Section& s, Emit& emit) {
  const uint8_t* d = e.data;
  const size_t start = (size_t)s.offset;
  const size_t end = start + (size_t)s.size;
  const uint32_t va0 = (uint32_t)s.addr;
  // Encodings of the last few CIEs seen, by their offset.
  struct Cie {
    size_t at;
    uint8_t fde_enc;
    uint8_t lsda_enc;
    bool aug_z;
  };
  Cie cies[8];
  int cie_count = 0;
  size_t at = start;
  while (at + 8 <= end) {
    const uint32_t length = LE32(d + at);
    if (length == 0 || length == 0xffffffffu || length > end - at - 4) break;
    const size_t body = at + 4;
    const size_t next = body + length;
    const uint32_t id = LE32(d + body);
    if (id == 0) {
      Cie c{at, 0, 0xff, false};
      size_t q = body + 4;
      if (q < next && (d[q] == 1 || d[q] == 3)) {
        const uint8_t version = d[q++];
        const size_t aug = q;
        while (q < next && d[q] != 0) ++q;
        const size_t aug_end = q++;
        uint64_t v;
        bool ok = Uleb(d, next, &q, &v) && Uleb(d, next, &q, &v);  // code, data alignment
        if (ok && version == 1)
          ok = q++ < next;
        else if (ok)
          ok = Uleb(d, next, &q, &v);
        if (ok && aug < aug_end && d[aug] == 'z' && Uleb(d, next, &q, &v)) {
          c.aug_z = true;
          for (size_t a = aug + 1; a < aug_end && q < next; ++a) {
            if (d[a] == 'R') {
              c.fde_enc = d[q++];
            } else if (d[a] == 'L') {
              c.lsda_enc = d[q++];
            } else if (d[a] == 'P') {
              const uint8_t enc = d[q++];
              // Only the 4-byte forms are expected; anything else ends the look.
              if ((enc & 0x0f) != 0x0b && (enc & 0x0f) != 0x03) break;
              q += 4;
            } else if (d[a] != 'S' && d[a] != 'B') {
              break;
            }
          }
        }
      }
      cies[cie_count % 8] = c;
      ++cie_count;
    } else if (id <= body - start) {
      const size_t cie_at = body - id;
      const Cie* c = nullptr;
      for (int k = 0; k < 8 && k < cie_count; ++k)
        if (cies[k].at == cie_at) c = &cies[k];
      if (c) emit(kBack32, body, (uint32_t)(va0 + (body - start)));
      if (c && c->fde_enc == 0x1b && body + 12 <= next) {
        emit(kBased32, body + 4, (uint32_t)(va0 + (body + 4 - start)));
        size_t q = body + 12;
        uint64_t aug_len;
        if (c->aug_z && c->lsda_enc == 0x1b && Uleb(d, next, &q, &aug_len) && aug_len >= 4 &&
            q + 4 <= next && LE32(d + q) != 0)
          emit(kBased32, q, (uint32_t)(va0 + (q - start)));
      }
    }
    at = next;
  }
}

enum ScanResult { kScanned, kNotUnderstood, kScanNoMemory };

template <class Emit>
ScanResult ForEachRef(const uint8_t* data, size_t size, Emit& emit) {
  Elf e;
  e.data = data;
  e.size = size;
  uint64_t shoff;
  uint32_t shentsize, shnum, shstrndx;
  if (!ParseHeaders(data, size, &e.layout, &shoff, &shentsize, &shnum, &shstrndx))
    return kNotUnderstood;
  e.is64 = e.layout.is64;
  std::unique_ptr<Section[]> sections;
  if (shnum > (uint32_t)kMaxSections) shnum = 0;
  sections.reset(new (std::nothrow) Section[shnum ? shnum : 1]);
  if (!sections) return kScanNoMemory;
  e.sections = sections.get();
  e.section_count =
      ReadSections(data, size, e.is64, shoff, shentsize, shnum, shstrndx, sections.get());
  for (int k = 0; k < e.section_count && e.exec_count < kMaxExec; ++k) {
    const Section& s = sections[k];
    if (s.type == kShtProgbits && (s.flags & kShfExec) && (s.flags & kShfAlloc) &&
        Usable(s, size)) {
      e.exec_lo[e.exec_count] = (uint32_t)s.addr;
      e.exec_hi[e.exec_count] = (uint32_t)(s.addr + s.size);
      ++e.exec_count;
    }
  }
  if (!e.is64) {
    // The address PIC code adds its offsets to: DT_PLTGOT, else the start
    // of the GOT.
    for (int k = 0; k < e.section_count && e.got == 0; ++k) {
      const Section& s = sections[k];
      if (s.type != kShtDynamic || !Usable(s, size)) continue;
      for (uint64_t at = 0; at + 8 <= s.size; at += 8)
        if (LE32(data + s.offset + at) == 3) e.got = LE32(data + s.offset + at + 4);
    }
    const Section* got = e.Named(".got.plt");
    if (!got) got = e.Named(".got");
    if (got && e.got == 0) e.got = (uint32_t)got->addr;
  }
  std::vector<uint32_t> tables;
  for (int k = 0; k < e.section_count; ++k) {
    const Section& s = sections[k];
    if (!Usable(s, size)) continue;
    if (s.type == kShtProgbits && (s.flags & kShfExec) && (s.flags & kShfAlloc)) {
      if (!ScanCode(e, s, emit, &tables)) return kScanNoMemory;
    } else if (!e.is64 && e.got != 0 && s.type == kShtProgbits && (s.flags & kShfAlloc) &&
               !(s.flags & kShfWrite) && strcmp(s.name, ".rodata") == 0) {
      ScanGotTables(e, s, emit);
    } else if ((s.type == kShtRel || s.type == kShtRela) && (s.flags & kShfAlloc))
      ScanRelocations(e, s, emit);
    else if (s.type == kShtSymtab || s.type == kShtDynsym)
      ScanSymbols(e, s, emit);
    else if (s.type == kShtProgbits && strcmp(s.name, ".eh_frame_hdr") == 0)
      ScanUnwindIndex(e, s, emit);
    else if (s.type == kShtProgbits && strcmp(s.name, ".eh_frame") == 0)
      ScanFrames(e, s, emit);
  }
  ScanJumpTables(e, &tables, emit);
  return kScanned;
}

// Where an old address goes: moved as the region that holds it, or else the
// closest one below it; unmoved below the first. A page index over the
// image's addresses gives, for each 4 KiB, the regions that begin before it,
// so that a lookup scans the few regions that begin in its page.
class Mapper {
 public:
  Mapper(const Region* map, size_t count, const ElfLayout* layout) : map_(map), count_(count) {
    if (!layout || layout->segment_count == 0 || count == 0) return;
    uint64_t lo = UINT64_MAX, hi = 0;
    for (int k = 0; k < layout->segment_count; ++k) {
      lo = std::min(lo, layout->segments[k].vaddr);
      hi = std::max(hi, layout->segments[k].vaddr + layout->segments[k].memsz);
    }
    lo &= ~(uint64_t)kPage;
    const uint64_t pages = ((hi - lo) >> kPageBits) + 1;
    if (pages > kMaxPages) return;
    index_.reset(new (std::nothrow) uint32_t[pages]);
    if (!index_) return;
    lo_ = (uint32_t)lo;
    pages_ = (uint32_t)pages;
    size_t r = 0;
    for (uint64_t k = 0; k < pages; ++k) {
      const uint64_t page_start = lo + (k << kPageBits);
      while (r < count && map[r].old_start <= page_start) ++r;
      index_[k] = (uint32_t)r;
    }
  }
  uint32_t operator()(uint32_t va) const {
    size_t lo;
    const uint32_t page = (va - lo_) >> kPageBits;
    if (index_ && va >= lo_ && page < pages_) {
      lo = index_[page];
      while (lo < count_ && map_[lo].old_start <= va) ++lo;
    } else {
      lo = 0;
      size_t hi = count_;
      while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (map_[mid].old_start <= va)
          lo = mid + 1;
        else
          hi = mid;
      }
    }
    return lo == 0 ? va : va + map_[lo - 1].delta;
  }

 private:
  static constexpr int kPageBits = 12;
  static constexpr uint64_t kPage = (1u << kPageBits) - 1;
  static constexpr uint64_t kMaxPages = 1u << 18;  // an index of 1 MiB at most
  const Region* map_;
  size_t count_;
  std::unique_ptr<uint32_t[]> index_;
  uint32_t lo_ = 0;
  uint32_t pages_ = 0;
};

}  // namespace

bool ParseLayout(const uint8_t* data, size_t size, ElfLayout* layout) {
  uint64_t shoff;
  uint32_t shentsize, shnum, shstrndx;
  return ParseHeaders(data, size, layout, &shoff, &shentsize, &shnum, &shstrndx);
}

bool CountRefs(const uint8_t* data, size_t size, size_t counts[kRefKinds]) {
  for (int k = 0; k < kRefKinds; ++k) counts[k] = 0;
  auto emit = [&](RefKind kind, size_t, uint32_t) { ++counts[kind]; };
  return ForEachRef(data, size, emit) == kScanned;
}

bool MapIsValid(const Region* map, size_t count) {
  uint64_t end = 0;
  for (size_t k = 0; k < count; ++k) {
    if (map[k].length == 0 || map[k].old_start < end) return false;
    end = (uint64_t)map[k].old_start + map[k].length;
    if (end > k4G) return false;
  }
  return true;
}

bool Project(const uint8_t* data, size_t size, const Region* map, size_t count, uint8_t* out) {
  if (size > 0) memcpy(out, data, size);
  ElfLayout layout;
  const Mapper to_new(map, count, ParseLayout(data, size, &layout) ? &layout : nullptr);
  auto emit = [&](RefKind kind, size_t at, uint32_t base) {
    switch (kind) {
      case kRel32:
      case kBased32: {
        uint32_t target = base + LE32(data + at);
        PutLE32(out + at, to_new(target) - to_new(base));
        break;
      }
      case kBack32: {
        uint32_t target = base - LE32(data + at);
        PutLE32(out + at, to_new(base) - to_new(target));
        break;
      }
      case kAbs32:
        PutLE32(out + at, to_new(LE32(data + at)));
        break;
      case kAbs64:
        // Found only with a value below 4 GiB: the high half stays zero.
        PutLE32(out + at, to_new(LE32(data + at)));
        break;
      default:
        break;
    }
  };
  return ForEachRef(data, size, emit) != kScanNoMemory;
}

}  // namespace elf_refs
