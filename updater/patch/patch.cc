// VBDIFF10 and VBREFS10 patches: reading and checking the 32-byte header,
// checking the source, and applying the control triples to a source held
// whole in memory (for VBREFS10, to the source with its references moved),
// from a buffer or a stream. Nothing here logs; the callers report.
#include "updater/patch/patch.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "updater/common/update_errors.h"
#include "updater/patch/crc32.h"
#include "updater/patch/elf_refs.h"

namespace {

constexpr char kPatchTag[8] = {'V', 'B', 'D', 'I', 'F', 'F', '1', '0'};
constexpr char kRefsTag[8] = {'V', 'B', 'R', 'E', 'F', 'S', '1', '0'};
constexpr uint32_t kTripleSize = 12;

inline uint32_t ReadBE32(const unsigned char* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// A control block of whole triples, at least one.
inline bool WholeSteps(uint32_t control_length) {
  return control_length != 0 && control_length % kTripleSize == 0;
}

// What the whole triples in `control` write together.
uint64_t StepsOutput(const unsigned char* control, size_t length) {
  uint64_t produced = 0;
  for (size_t t = 0; t + kTripleSize <= length; t += kTripleSize)
    produced += (uint64_t)ReadBE32(control + t) + ReadBE32(control + t + 4);
  return produced;
}

}  // namespace

void patch_parse_header(const unsigned char* raw, PatchHeader* header) {
  memcpy(header->tag, raw, sizeof header->tag);
  header->source_length = ReadBE32(raw + 8);
  header->source_crc32 = ReadBE32(raw + 12);
  header->target_length = ReadBE32(raw + 16);
  if (memcmp(raw, kRefsTag, sizeof kRefsTag) == 0) {
    header->format = kPatchVbrefs10;
    header->control_length = header->diff_length = header->extra_length = 0;
    header->target_crc32 = ReadBE32(raw + 20);
    header->map_length = ReadBE32(raw + 24);
    header->delta_length = ReadBE32(raw + 28);
  } else {
    header->format = kPatchVbdiff10;
    header->control_length = ReadBE32(raw + 20);
    header->diff_length = ReadBE32(raw + 24);
    header->extra_length = ReadBE32(raw + 28);
    header->target_crc32 = header->map_length = header->delta_length = 0;
  }
}

uint64_t patch_file_length(const PatchHeader* header) {
  // Summed in 64 bits: three 32-bit lengths cannot wrap there.
  if (header->format == kPatchVbrefs10)
    return (uint64_t)kPatchHeaderSize + header->map_length + header->delta_length;
  return (uint64_t)kPatchHeaderSize + header->control_length + header->diff_length +
         header->extra_length;
}

int patch_read_header_buffer(const unsigned char* data, uint64_t size, PatchHeader* header) {
  if (size < kPatchHeaderSize) return UPD_ERR_READ;
  patch_parse_header(data, header);
  if (header->format == kPatchVbrefs10) {
    if (size != patch_file_length(header)) return UPD_ERR_UNEXPECTED;
    if (header->map_length % kRefsRegionSize != 0) return UPD_ERR_UNEXPECTED;
    // The delta's diff and extra blocks make the target, as in VBDIFF10.
    if (header->delta_length < kRefsDeltaHeadSize ||
        header->target_length > header->delta_length - kRefsDeltaHeadSize)
      return UPD_ERR_UNEXPECTED;
    return UPD_OK;
  }
  if (memcmp(header->tag, kPatchTag, sizeof kPatchTag) != 0) return UPD_ERR_UNEXPECTED;
  if (size != patch_file_length(header)) return UPD_ERR_UNEXPECTED;
  // Every target byte comes from the diff or the extra block, each used at
  // most once: a larger target_length is a lie, and space is reserved by it.
  if ((uint64_t)header->target_length > (uint64_t)header->diff_length + header->extra_length)
    return UPD_ERR_UNEXPECTED;
  return UPD_OK;
}

int patch_read_header(FILE* patch, PatchHeader* header) {
  unsigned char raw[kPatchHeaderSize];
  if (fread(raw, 1, sizeof raw, patch) != sizeof raw) return UPD_ERR_READ;
  struct stat st;
  if (fstat(fileno(patch), &st) != 0 || st.st_size < 0) {
    patch_parse_header(raw, header);
    return UPD_ERR_READ;
  }
  return patch_read_header_buffer(raw, (uint64_t)st.st_size, header);
}

int patch_check_source(const PatchHeader* header, const unsigned char* source, uint64_t size,
                       uint32_t* crc) {
  if (size != header->source_length) return UPD_ERR_UNEXPECTED;
  uint32_t computed = crc32_bzip2(source, (size_t)size);
  if (crc) *crc = computed;
  return computed == header->source_crc32 ? UPD_OK : UPD_ERR_CRC;
}

namespace {

// The parts of a VBREFS10 body, located and checked: the map's regions and
// the delta's blocks as a VBDIFF10 header over the projected source.
struct RefsBody {
  const unsigned char* map;
  size_t region_count;
  PatchHeader inner;
  size_t blocks_offset;  // of the delta's control block, from the body's start
};

int LocateRefsBody(const unsigned char* body, const PatchHeader* header, RefsBody* out) {
  const unsigned char* delta = body + header->map_length;
  out->map = body;
  out->region_count = header->map_length / kRefsRegionSize;
  PatchHeader& inner = out->inner;
  memset(&inner, 0, sizeof inner);
  memcpy(inner.tag, kPatchTag, sizeof kPatchTag);
  inner.format = kPatchVbdiff10;
  inner.source_length = header->source_length;
  inner.target_length = header->target_length;
  inner.control_length = ReadBE32(delta);
  inner.diff_length = ReadBE32(delta + 4);
  inner.extra_length = ReadBE32(delta + 8);
  out->blocks_offset = (size_t)header->map_length + kRefsDeltaHeadSize;
  if ((uint64_t)kRefsDeltaHeadSize + inner.control_length + inner.diff_length +
          inner.extra_length !=
      header->delta_length)
    return UPD_ERR_UNEXPECTED;
  if ((uint64_t)inner.target_length > (uint64_t)inner.diff_length + inner.extra_length)
    return UPD_ERR_UNEXPECTED;
  uint64_t end = 0;
  for (size_t k = 0; k < out->region_count; ++k) {
    const unsigned char* r = body + k * kRefsRegionSize;
    const uint32_t start = ReadBE32(r);
    const uint32_t length = ReadBE32(r + 4);
    if (length == 0 || start < end) return UPD_ERR_UNEXPECTED;
    end = (uint64_t)start + length;
    if (end > 0x100000000ull) return UPD_ERR_UNEXPECTED;
  }
  if (!WholeSteps(inner.control_length)) return UPD_ERR_UNEXPECTED;
  if (StepsOutput(body + out->blocks_offset, inner.control_length) != inner.target_length)
    return UPD_ERR_UNEXPECTED;
  return UPD_OK;
}

// Reads the rest of a patch stream into one buffer: UPD_ERR_MEMORY when it
// cannot be held, UPD_ERR_UNEXPECTED when the stream ends first.
int ReadBlocks(FILE* patch, const PatchHeader* header, unsigned char** out) {
  uint64_t total = patch_file_length(header) - kPatchHeaderSize;
  if (total > SIZE_MAX) return UPD_ERR_MEMORY;
  unsigned char* blocks = static_cast<unsigned char*>(malloc(total ? (size_t)total : 1));
  if (!blocks) return UPD_ERR_MEMORY;
  size_t have = 0;
  while (have < total) {
    size_t n = fread(blocks + have, 1, (size_t)total - have, patch);
    if (n == 0) {
      free(blocks);
      return UPD_ERR_UNEXPECTED;
    }
    have += n;
  }
  *out = blocks;
  return UPD_OK;
}

}  // namespace

int patch_check_steps(FILE* patch, const PatchHeader* header) {
  if (header->format == kPatchVbrefs10) {
    unsigned char* body = nullptr;
    int rv = ReadBlocks(patch, header, &body);
    if (rv == UPD_ERR_UNEXPECTED) return UPD_ERR_READ;
    if (rv) return rv;
    RefsBody parts;
    rv = LocateRefsBody(body, header, &parts);
    free(body);
    return rv;
  }
  const uint32_t control_length = header->control_length;
  if (!WholeSteps(control_length)) return UPD_ERR_UNEXPECTED;
  unsigned char chunk[kTripleSize * 256];
  uint64_t produced = 0;
  for (uint32_t done = 0; done < control_length;) {
    size_t want = control_length - done < sizeof chunk ? control_length - done : sizeof chunk;
    if (fread(chunk, 1, want, patch) != want) return UPD_ERR_READ;
    produced += StepsOutput(chunk, want);
    done += (uint32_t)want;
  }
  return produced == header->target_length ? UPD_OK : UPD_ERR_UNEXPECTED;
}

int patch_check_steps_buffer(const unsigned char* control, const PatchHeader* header) {
  if (header->format == kPatchVbrefs10) {
    RefsBody parts;
    return LocateRefsBody(control, header, &parts);
  }
  if (!WholeSteps(header->control_length)) return UPD_ERR_UNEXPECTED;
  return StepsOutput(control, header->control_length) == header->target_length ? UPD_OK
                                                                               : UPD_ERR_UNEXPECTED;
}

namespace {

// The steps of a patch, checked as they go: `add(d, s, n)` gets n diff bytes
// from d to sum with n source bytes from s, `copy(e, n)` n extra bytes from
// e; either returns false to stop with UPD_ERR_WRITE. Zero bytes is not a
// step of either.
template <class Add, class Copy>
int ApplySteps(const PatchHeader* header, const unsigned char* control, Add add, Copy copy) {
  const uint32_t control_length = header->control_length;
  const uint32_t diff_length = header->diff_length;
  const uint32_t extra_length = header->extra_length;
  const uint32_t source_length = header->source_length;

  // A control block that is empty or ends inside a triple has no well-formed
  // last step; and the steps must write exactly target_length bytes. Both
  // are refused before the first write.
  if (!WholeSteps(control_length)) return UPD_ERR_UNEXPECTED;
  if (StepsOutput(control, control_length) != header->target_length) return UPD_ERR_UNEXPECTED;

  uint32_t s = 0, c = 0, d = 0, e = 0;
  // Invariants: s <= source_length, d <= diff_length, e <= extra_length,
  // c + 12 <= control_length, so every subtraction below is non-negative.
  for (;;) {
    uint32_t add_length = ReadBE32(control + c);
    uint32_t copy_length = ReadBE32(control + c + 4);
    int32_t source_seek = (int32_t)ReadBE32(control + c + 8);

    if (add_length > source_length - s || add_length > diff_length - d) return UPD_ERR_UNEXPECTED;
    if (add_length > 0 && !add(d, s, add_length)) return UPD_ERR_WRITE;

    if (copy_length > extra_length - e) return UPD_ERR_UNEXPECTED;
    if (copy_length > 0 && !copy(e, copy_length)) return UPD_ERR_WRITE;

    int64_t next = (int64_t)s + add_length + source_seek;
    if (next < 0 || next > (int64_t)source_length) return UPD_ERR_UNEXPECTED;
    s = (uint32_t)next;
    d += add_length;
    e += copy_length;
    c += kTripleSize;
    if (c == control_length) return UPD_OK;
  }
}

}  // namespace

namespace {

int ApplyDiffBuffer(const PatchHeader* header, unsigned char* blocks, const unsigned char* source,
                    PatchSink sink, void* closure) {
  unsigned char* diff = blocks + header->control_length;
  const unsigned char* extra = diff + header->diff_length;
  return ApplySteps(
      header, blocks,
      [&](uint32_t d, uint32_t s, uint32_t n) {
        unsigned char* sum = diff + d;
        for (uint32_t i = 0; i < n; ++i) sum[i] = (unsigned char)(sum[i] + source[s + i]);
        return sink(sum, n, closure);
      },
      [&](uint32_t e, uint32_t n) { return sink(extra + e, n, closure); });
}

int ApplyDiffToMemory(const PatchHeader* header, const unsigned char* blocks,
                      const unsigned char* source, unsigned char* target) {
  const unsigned char* diff = blocks + header->control_length;
  const unsigned char* extra = diff + header->diff_length;
  // The steps write exactly target_length bytes: t never passes it.
  uint32_t t = 0;
  return ApplySteps(
      header, blocks,
      [&](uint32_t d, uint32_t s, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
          target[t + i] = (unsigned char)(diff[d + i] + source[s + i]);
        t += n;
        return true;
      },
      [&](uint32_t e, uint32_t n) {
        memcpy(target + t, extra + e, n);
        t += n;
        return true;
      });
}

// The source of a VBREFS10 delta: `source` with its references moved by the
// map. Null (with *rv set) when the body is malformed or memory runs out.
unsigned char* ProjectSource(const PatchHeader* header, const unsigned char* body,
                             const unsigned char* source, RefsBody* parts, int* rv) {
  *rv = LocateRefsBody(body, header, parts);
  if (*rv) return nullptr;
  const size_t n = header->source_length;
  elf_refs::Region* map = static_cast<elf_refs::Region*>(
      malloc(parts->region_count ? parts->region_count * sizeof(elf_refs::Region) : 1));
  unsigned char* projected = static_cast<unsigned char*>(malloc(n ? n : 1));
  if (map && projected) {
    for (size_t k = 0; k < parts->region_count; ++k) {
      const unsigned char* r = parts->map + k * kRefsRegionSize;
      map[k] = elf_refs::Region{ReadBE32(r), ReadBE32(r + 4), ReadBE32(r + 8)};
    }
    if (elf_refs::Project(source, n, map, parts->region_count, projected)) {
      free(map);
      return projected;
    }
  }
  free(map);
  free(projected);
  *rv = UPD_ERR_MEMORY;
  return nullptr;
}

struct CrcSink {
  PatchSink sink;
  void* closure;
  uint32_t reg;
};

}  // namespace

int patch_apply_buffer(const PatchHeader* header, unsigned char* blocks,
                       const unsigned char* source, PatchSink sink, void* closure) {
  if (header->format != kPatchVbrefs10)
    return ApplyDiffBuffer(header, blocks, source, sink, closure);
  RefsBody parts;
  int rv;
  unsigned char* projected = ProjectSource(header, blocks, source, &parts, &rv);
  if (!projected) return rv;
  CrcSink crc{sink, closure, crc32_bzip2_init()};
  rv = ApplyDiffBuffer(
      &parts.inner, blocks + parts.blocks_offset, projected,
      [](const unsigned char* data, size_t size, void* c) {
        CrcSink* to = static_cast<CrcSink*>(c);
        to->reg = crc32_bzip2_update(to->reg, data, size);
        return to->sink(data, size, to->closure);
      },
      &crc);
  free(projected);
  if (rv == UPD_OK && crc32_bzip2_final(crc.reg) != header->target_crc32) rv = UPD_ERR_UNEXPECTED;
  return rv;
}

int patch_apply_to_memory(const PatchHeader* header, const unsigned char* blocks,
                          const unsigned char* source, unsigned char* target) {
  if (header->format != kPatchVbrefs10) return ApplyDiffToMemory(header, blocks, source, target);
  RefsBody parts;
  int rv;
  unsigned char* projected = ProjectSource(header, blocks, source, &parts, &rv);
  if (!projected) return rv;
  rv = ApplyDiffToMemory(&parts.inner, blocks + parts.blocks_offset, projected, target);
  free(projected);
  if (rv == UPD_OK && crc32_bzip2(target, header->target_length) != header->target_crc32)
    rv = UPD_ERR_UNEXPECTED;
  return rv;
}

int patch_apply(const PatchHeader* header, FILE* patch, const unsigned char* source, FILE* target) {
  if (header->format != kPatchVbrefs10 && !WholeSteps(header->control_length))
    return UPD_ERR_UNEXPECTED;
  unsigned char* blocks = nullptr;
  int rv = ReadBlocks(patch, header, &blocks);
  if (rv) return rv;
  // One fwrite per piece: a short one is a write error.
  rv = patch_apply_buffer(
      header, blocks, source,
      [](const unsigned char* data, size_t size, void* fp) {
        return fwrite(data, 1, size, static_cast<FILE*>(fp)) == size;
      },
      target);
  free(blocks);
  return rv;
}
