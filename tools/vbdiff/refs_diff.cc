// VBREFS10 patch maker: the map comes from the aligned runs of a plain byte
// diff (each step's added run says where old bytes went), translated from
// file offsets to addresses through both files' load segments.
#include "tools/vbdiff/refs_diff.h"

#include <bzlib.h>
#include <string.h>

#include <algorithm>
#include <new>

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
  return MakeDelta(out->projected.data(), old_size, new_data, new_size, &out->delta);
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
                  size_t new_size, bool allow_refs, std::vector<uint8_t>* patch, bool* refs,
                  uint64_t* compressed) {
  Delta plain;
  int rc = MakeDelta(old_data, old_size, new_data, new_size, &plain);
  if (rc != kOk) return rc;
  try {
    *patch = SerializePatch(plain, old_data, new_data);
    *refs = false;
    *compressed = CompressedSize(*patch);
    // Identical files need nothing more.
    if (!allow_refs || (old_size == new_size && memcmp(old_data, new_data, old_size) == 0))
      return kOk;
    RefsDelta refs_delta;
    rc = MakeRefsDelta(old_data, old_size, new_data, new_size, plain, &refs_delta);
    if (rc == kNotExecutable || rc == kNoMemory) return kOk;  // the plain patch serves
    if (rc != kOk) return rc;
    std::vector<uint8_t> candidate = SerializeRefsPatch(refs_delta, new_data);
    const uint64_t size = CompressedSize(candidate);
    if (size != 0 && (size < *compressed || *compressed == 0)) {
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
