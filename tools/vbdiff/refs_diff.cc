// VBREFS10 patch maker: the map comes from the aligned runs of a plain byte
// diff (each step's added run says where old bytes went), translated from
// file offsets to addresses through both files' load segments.
#include "tools/vbdiff/refs_diff.h"

#include <bzlib.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <new>
#include <string>

#include "updater/patch/crc32.h"

namespace vbdiff {
namespace {

// The segment that holds file offset `off`: its address there and the bytes
// left in it. Outside every segment: false, and *room the bytes to the next
// segment's start (or to the end of any offset).
bool SegmentAt(const elf_refs::ElfLayout& layout, uint64_t off, uint64_t* va, uint64_t* room) {
  uint64_t next = UINT64_MAX;
  for (int k = 0; k < layout.segment_count; ++k) {
    const elf_refs::Segment& s = layout.segments[k];
    if (off >= s.offset && off - s.offset < s.filesz) {
      *va = s.vaddr + (off - s.offset);
      *room = s.filesz - (off - s.offset);
      return true;
    }
    if (s.offset > off) next = std::min(next, s.offset);
  }
  *room = next - off;
  return false;
}

void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// What an import is reached through: its PLT stub (where calls go) and its
// GOT slot (what the stub and the relocation name), by symbol name. The byte
// diff cannot tell the stubs apart - they differ only in the slot they read -
// so a stub added in the middle would misalign every call after it.
struct Imports {
  std::map<std::string, uint64_t> slots;                       // name: slot address
  std::map<std::string, std::pair<uint64_t, uint64_t>> stubs;  // name: stub address, length
  std::vector<std::pair<uint64_t, uint64_t>> plt;              // stub sections: start, end
  bool is64 = false;
};

struct SectionRow {
  uint32_t type;
  uint64_t addr, offset, size, entsize;
  uint32_t link;
  std::string name;
};

uint64_t Le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int k = bytes - 1; k >= 0; --k) v = v << 8 | p[k];
  return v;
}

bool ReadImports(const uint8_t* d, size_t n, Imports* out) {
  elf_refs::ElfLayout layout;
  if (!elf_refs::ParseLayout(d, n, &layout)) return false;
  const bool is64 = layout.is64;
  out->is64 = is64;
  const int w = is64 ? 8 : 4;
  const uint64_t shoff = Le(d + (is64 ? 40 : 32), w);
  const uint64_t shentsize = Le(d + (is64 ? 58 : 46), 2);
  const uint64_t shnum = Le(d + (is64 ? 60 : 48), 2);
  const uint64_t shstrndx = Le(d + (is64 ? 62 : 50), 2);
  if (shnum == 0 || shentsize < (is64 ? 64u : 40u) || shoff > n || shnum * shentsize > n - shoff)
    return false;
  std::vector<SectionRow> rows(shnum);
  std::vector<uint32_t> names(shnum);
  for (uint64_t k = 0; k < shnum; ++k) {
    const uint8_t* p = d + shoff + k * shentsize;
    SectionRow& r = rows[k];
    names[k] = static_cast<uint32_t>(Le(p, 4));
    r.type = static_cast<uint32_t>(Le(p + 4, 4));
    r.addr = Le(p + (is64 ? 16 : 12), w);
    r.offset = Le(p + (is64 ? 24 : 16), w);
    r.size = Le(p + (is64 ? 32 : 20), w);
    r.link = static_cast<uint32_t>(Le(p + (is64 ? 40 : 24), 4));
    r.entsize = Le(p + (is64 ? 56 : 36), w);
    if (r.offset > n || r.size > n - r.offset) r.size = 0;
  }
  auto cstr = [&](const SectionRow& table, uint64_t at) {
    std::string text;
    for (uint64_t k = at; k < table.size && d[table.offset + k] != 0; ++k)
      text.push_back(static_cast<char>(d[table.offset + k]));
    return text;
  };
  if (shstrndx < shnum)
    for (uint64_t k = 0; k < shnum; ++k) rows[k].name = cstr(rows[shstrndx], names[k]);

  uint64_t pltgot = 0;
  for (const SectionRow& r : rows) {
    if (r.type != 6) continue;  // .dynamic: DT_PLTGOT
    for (uint64_t at = 0; at + 2 * w <= r.size; at += 2 * w)
      if (Le(d + r.offset + at, w) == 3) pltgot = Le(d + r.offset + at + w, w);
  }
  // Relocations that name a symbol: the slot they fill, by the symbol's name.
  std::map<uint64_t, std::string> slot_names;
  std::map<std::string, int> seen;
  for (const SectionRow& r : rows) {
    if ((r.type != 4 && r.type != 9) || r.link >= shnum) continue;
    const SectionRow& syms = rows[r.link];
    if (syms.link >= shnum) continue;
    const SectionRow& strs = rows[syms.link];
    const uint64_t entry = (r.type == 4 ? 3 : 2) * static_cast<uint64_t>(w);
    const uint64_t sym_size = is64 ? 24 : 16;
    for (uint64_t at = 0; at + entry <= r.size; at += entry) {
      const uint8_t* p = d + r.offset + at;
      const uint64_t where = Le(p, w);
      const uint64_t info = Le(p + w, w);
      const uint64_t sym = is64 ? info >> 32 : info >> 8;
      const uint32_t type = static_cast<uint32_t>(is64 ? info & 0xffffffffu : info & 0xff);
      if (sym == 0 || (sym + 1) * sym_size > syms.size) continue;
      std::string name = cstr(strs, Le(d + syms.offset + sym * sym_size, 4));
      if (name.empty()) continue;
      name += "#" + std::to_string(type);
      if (seen[name]++ == 0) {
        out->slots[name] = where;
        slot_names[where] = name;
      } else {
        out->slots.erase(name);  // several slots of one name: no pairing
      }
    }
  }
  // Stubs: an indirect jump through a slot, in the stub sections.
  for (const SectionRow& r : rows) {
    if (r.name != ".plt" && r.name != ".plt.sec" && r.name != ".plt.got") continue;
    out->plt.emplace_back(r.addr, r.addr + r.size);
    uint64_t len = r.entsize >= 8 ? r.entsize : (r.name == ".plt.got" ? 8 : 16);
    for (uint64_t at = 0; at + 6 <= r.size; ++at) {
      const uint8_t* p = d + r.offset + at;
      if (p[0] != 0xff || (p[1] != 0x25 && p[1] != 0xa3)) continue;
      const uint32_t field = static_cast<uint32_t>(Le(p + 2, 4));
      uint64_t slot;
      if (is64 && p[1] == 0x25)
        slot = static_cast<uint32_t>(r.addr + at + 6 + field);
      else if (!is64 && p[1] == 0xa3)
        slot = static_cast<uint32_t>(pltgot + field);
      else if (!is64)
        slot = field;
      else
        continue;
      auto it = slot_names.find(slot);
      if (it == slot_names.end()) continue;
      const uint64_t start = r.addr + (at / len) * len;
      std::string name = it->second.substr(0, it->second.find('#'));
      out->stubs[name] = {start, len};
    }
  }
  return true;
}

// The regions that pair imports by name, sorted.
std::vector<elf_refs::Region> ImportRegions(const Imports& old_imports,
                                            const Imports& new_imports) {
  std::vector<elf_refs::Region> out;
  const uint32_t word = old_imports.is64 ? 8 : 4;
  for (const auto& [name, slot] : old_imports.slots) {
    auto it = new_imports.slots.find(name);
    if (it != new_imports.slots.end() && slot < (1ull << 32) && it->second < (1ull << 32))
      out.push_back(elf_refs::Region{static_cast<uint32_t>(slot), word,
                                     static_cast<uint32_t>(it->second - slot)});
  }
  for (const auto& [name, stub] : old_imports.stubs) {
    auto it = new_imports.stubs.find(name);
    if (it != new_imports.stubs.end())
      out.push_back(
          elf_refs::Region{static_cast<uint32_t>(stub.first),
                           static_cast<uint32_t>(std::min(stub.second, it->second.second)),
                           static_cast<uint32_t>(it->second.first - stub.first)});
  }
  std::sort(out.begin(), out.end(), [](const elf_refs::Region& a, const elf_refs::Region& b) {
    return a.old_start < b.old_start;
  });
  std::vector<elf_refs::Region> kept;
  uint64_t end = 0;
  for (const elf_refs::Region& r : out) {
    if (r.old_start < end) continue;
    kept.push_back(r);
    end = static_cast<uint64_t>(r.old_start) + r.length;
  }
  return kept;
}

// `base` less every address of `cut` (sorted intervals, not overlapping).
std::vector<elf_refs::Region> CutOut(const std::vector<elf_refs::Region>& base,
                                     const std::vector<std::pair<uint64_t, uint64_t>>& cut) {
  std::vector<elf_refs::Region> out;
  for (const elf_refs::Region& r : base) {
    uint64_t start = r.old_start;
    const uint64_t stop = start + r.length;
    auto it = std::upper_bound(
        cut.begin(), cut.end(), start,
        [](uint64_t v, const std::pair<uint64_t, uint64_t>& c) { return v < c.second; });
    for (; it != cut.end() && it->first < stop && start < stop; ++it) {
      if (it->first > start)
        out.push_back(elf_refs::Region{static_cast<uint32_t>(start),
                                       static_cast<uint32_t>(it->first - start), r.delta});
      start = std::max(start, it->second);
    }
    if (start < stop)
      out.push_back(elf_refs::Region{static_cast<uint32_t>(start),
                                     static_cast<uint32_t>(stop - start), r.delta});
  }
  return out;
}

}  // namespace

std::vector<elf_refs::Region> MapFromSteps(const uint8_t* old_data, size_t old_size,
                                           const uint8_t* new_data, size_t new_size,
                                           const Delta& plain) {
  std::vector<elf_refs::Region> regions;
  elf_refs::ElfLayout old_layout, new_layout;
  if (!elf_refs::ParseLayout(old_data, old_size, &old_layout) ||
      !elf_refs::ParseLayout(new_data, new_size, &new_layout))
    return regions;

  // Every aligned run, split where either side crosses a segment boundary.
  uint64_t s = 0, t = 0;
  for (const Step& step : plain.steps) {
    uint64_t so = s, to = t, left = step.add_length;
    while (left > 0) {
      uint64_t old_va, new_va, old_room, new_room;
      const bool in_old = SegmentAt(old_layout, so, &old_va, &old_room);
      const bool in_new = SegmentAt(new_layout, to, &new_va, &new_room);
      const uint64_t chunk = std::min(left, std::min(old_room, new_room));
      if (in_old && in_new)
        regions.push_back(elf_refs::Region{static_cast<uint32_t>(old_va),
                                           static_cast<uint32_t>(chunk),
                                           static_cast<uint32_t>(new_va - old_va)});
      so += chunk;
      to += chunk;
      left -= chunk;
    }
    t += step.add_length + step.copy_length;
    s += static_cast<int64_t>(step.add_length) + step.source_seek;
  }
  // Memory without file bytes (.bss) moves as the end of its segment's file
  // bytes, segment for segment.
  for (int k = 0; k < old_layout.segment_count && k < new_layout.segment_count; ++k) {
    const elf_refs::Segment& o = old_layout.segments[k];
    const elf_refs::Segment& n = new_layout.segments[k];
    if (o.memsz > o.filesz && n.memsz > n.filesz && o.flags == n.flags)
      regions.push_back(elf_refs::Region{
          static_cast<uint32_t>(o.vaddr + o.filesz), static_cast<uint32_t>(o.memsz - o.filesz),
          static_cast<uint32_t>((n.vaddr + n.filesz) - (o.vaddr + o.filesz))});
  }

  // Imports paired by name replace what the byte diff said of their stub
  // sections and slots.
  Imports old_imports, new_imports;
  if (ReadImports(old_data, old_size, &old_imports) &&
      ReadImports(new_data, new_size, &new_imports)) {
    std::vector<elf_refs::Region> paired = ImportRegions(old_imports, new_imports);
    std::vector<std::pair<uint64_t, uint64_t>> cut = old_imports.plt;
    for (const elf_refs::Region& r : paired)
      cut.emplace_back(r.old_start, static_cast<uint64_t>(r.old_start) + r.length);
    std::sort(cut.begin(), cut.end());
    std::vector<std::pair<uint64_t, uint64_t>> joined;
    for (const auto& c : cut) {
      if (!joined.empty() && c.first <= joined.back().second)
        joined.back().second = std::max(joined.back().second, c.second);
      else
        joined.push_back(c);
    }
    regions = CutOut(regions, joined);
    regions.insert(regions.end(), paired.begin(), paired.end());
  }

  // Sorted, overlaps cut from the later region, neighbours that move alike
  // joined (what lies between them moves alike anyway).
  std::stable_sort(regions.begin(), regions.end(),
                   [](const elf_refs::Region& a, const elf_refs::Region& b) {
                     return a.old_start < b.old_start;
                   });
  std::vector<elf_refs::Region> out;
  uint64_t end = 0;
  for (elf_refs::Region r : regions) {
    uint64_t start = r.old_start;
    uint64_t stop = start + r.length;
    if (stop <= end) continue;
    if (start < end) start = end;
    if (!out.empty() && out.back().delta == r.delta) {
      out.back().length = static_cast<uint32_t>(stop - out.back().old_start);
    } else {
      out.push_back(elf_refs::Region{static_cast<uint32_t>(start),
                                     static_cast<uint32_t>(stop - start), r.delta});
    }
    end = stop;
  }
  return out;
}

int MakeRefsDelta(const uint8_t* old_data, size_t old_size, const uint8_t* new_data,
                  size_t new_size, const Delta& plain, RefsDelta* out) {
  try {
    out->map = MapFromSteps(old_data, old_size, new_data, new_size, plain);
    if (out->map.empty()) return kNotExecutable;
    out->projected.resize(old_size);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  if (!elf_refs::Project(old_data, old_size, out->map.data(), out->map.size(),
                         out->projected.data()))
    return kNoMemory;
  out->source_crc32 = plain.source_crc32;
  out->target_crc32 = crc32_bzip2(new_data, new_size);
  int rc = MakeDelta(out->projected.data(), old_size, new_data, new_size, &out->delta);
  return rc;
}

std::vector<uint8_t> SerializeRefsPatch(const RefsDelta& refs, const uint8_t* new_data) {
  // The delta is a VBDIFF10 patch over the projection without its tag and
  // first three numbers: the lengths that remain open the delta block.
  std::vector<uint8_t> inner = SerializePatch(refs.delta, refs.projected.data(), new_data);
  const size_t skip = 20;
  const size_t map_length = refs.map.size() * 12;
  std::vector<uint8_t> patch(32 + map_length + (inner.size() - skip));
  uint8_t* p = patch.data();
  memcpy(p, "VBREFS10", 8);
  PutBE32(p + 8, refs.delta.source_length);
  PutBE32(p + 12, refs.source_crc32);
  PutBE32(p + 16, refs.delta.target_length);
  PutBE32(p + 20, refs.target_crc32);
  PutBE32(p + 24, static_cast<uint32_t>(map_length));
  PutBE32(p + 28, static_cast<uint32_t>(inner.size() - skip));
  p += 32;
  for (const elf_refs::Region& r : refs.map) {
    PutBE32(p, r.old_start);
    PutBE32(p + 4, r.length);
    PutBE32(p + 8, r.delta);
    p += 12;
  }
  memcpy(p, inner.data() + skip, inner.size() - skip);
  return patch;
}

uint64_t CompressedSize(const std::vector<uint8_t>& data) {
  unsigned int room = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::vector<char> out;
  try {
    out.resize(room);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (BZ2_bzBuffToBuffCompress(out.data(), &room,
                               const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                               static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
    return 0;
  return room;
}

int MakeBestPatch(const uint8_t* old_data, size_t old_size, const uint8_t* new_data,
                  size_t new_size, PatchChoice choice, std::vector<uint8_t>* patch, bool* refs,
                  uint64_t* compressed) {
  Delta plain;
  int rc = MakeDelta(old_data, old_size, new_data, new_size, &plain);
  if (rc != kOk) return rc;
  try {
    *patch = SerializePatch(plain, old_data, new_data);
    *refs = false;
    *compressed = CompressedSize(*patch);
    // Identical files need nothing more.
    if (choice == kVbdiff10Only ||
        (old_size == new_size && memcmp(old_data, new_data, old_size) == 0))
      return kOk;
    RefsDelta refs_delta;
    rc = MakeRefsDelta(old_data, old_size, new_data, new_size, plain, &refs_delta);
    if (rc == kNotExecutable || rc == kNoMemory) return kOk;  // the plain patch serves
    if (rc != kOk) return rc;
    std::vector<uint8_t> candidate = SerializeRefsPatch(refs_delta, new_data);
    const uint64_t size = CompressedSize(candidate);
    if (choice == kVbrefs10Always || (size != 0 && (size < *compressed || *compressed == 0))) {
      patch->swap(candidate);
      *refs = true;
      *compressed = size;
    }
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return kOk;
}

}  // namespace vbdiff
