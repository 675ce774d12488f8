// Patch generator core: suffix array over the old file, exact seeds found by
// binary search, each alignment stretched through small differences so that a
// recompiled program becomes long runs of small diff bytes.
#include "tools/vbdiff/vbdiff_core.h"

#include <divsufsort.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "updater/patch/crc32.h"

namespace vbdiff {
namespace {

// Longest exact match looked for at one position. Longer matches gain
// nothing (the alignment is stretched afterwards anyway) and the cap keeps
// repetitive input (runs of zeros, tables) from turning the scan quadratic.
constexpr uint32_t kMatchCap = 4096;

// How many more bytes a fresh match must explain than the current alignment
// before it is worth a new step; below that the seek and the broken run of
// zero diff bytes cost more after compression than they save.
constexpr int64_t kSwitchMargin = 16;

// How many suffix-array neighbours of a match are checked for a closer copy.
constexpr int32_t kNearby = 16;

class Matcher {
 public:
  // `first` has 65537 entries: first[k] is the first suffix-array slot whose
  // suffix starts with the two bytes k (high byte first), so a search starts
  // inside its bucket instead of halving the whole array from the top.
  Matcher(const uint8_t* old_data, int32_t old_size, const int32_t* sa, const int32_t* first)
      : old_(old_data), n_(old_size), sa_(sa), first_(first) {}

  // Longest prefix of `p` (of `avail` bytes) found in the old file; its old
  // position goes to *pos. 0 when nothing matches.
  uint32_t Longest(const uint8_t* p, size_t avail, int32_t* pos, int64_t want) const {
    const uint32_t len = Search(p, avail, pos);
    if (len == 0) {
      *pos = 0;
      return 0;
    }
    *pos = len >= 4 ? Nearest(*pos, len, want) : sa_[*pos];
    return len;
  }

 private:
  // Among the suffixes that share the match's `len` bytes (neighbours of
  // `slot` in the suffix array), the one closest to `want`: small, repeating
  // seeks compress better, and nearby code is the likelier counterpart.
  int32_t Nearest(int32_t slot, uint32_t len, int64_t want) const {
    const uint8_t* base = old_ + sa_[slot];
    int32_t best = sa_[slot];
    auto consider = [&](int32_t s) {
      const int64_t d = s > want ? s - want : want - s;
      const int64_t bd = best > want ? best - want : want - best;
      if (d < bd) best = s;
    };
    for (int32_t k = slot - 1, seen = 0; k >= 0 && seen < kNearby; --k, ++seen) {
      if (n_ - sa_[k] < static_cast<int64_t>(len) || memcmp(old_ + sa_[k], base, len) != 0) break;
      consider(sa_[k]);
    }
    for (int32_t k = slot + 1, seen = 0; k < n_ && seen < kNearby; ++k, ++seen) {
      if (n_ - sa_[k] < static_cast<int64_t>(len) || memcmp(old_ + sa_[k], base, len) != 0) break;
      consider(sa_[k]);
    }
    return best;
  }

  // Longest match; *pos receives its suffix-array slot.
  uint32_t Search(const uint8_t* p, size_t avail, int32_t* pos) const {
    *pos = 0;
    const uint32_t limit = static_cast<uint32_t>(std::min<size_t>(avail, kMatchCap));
    if (n_ == 0 || limit == 0) return 0;
    int32_t lo = 0;
    int32_t hi = n_ - 1;
    if (limit >= 2) {
      const unsigned key = static_cast<unsigned>(p[0]) << 8 | p[1];
      if (first_[key] == first_[key + 1]) return 0;  // no two-byte match: useless
      lo = first_[key];
      hi = first_[key + 1] - 1;
    }
    uint32_t llo = Common(sa_[lo], p, limit, 0);
    if (llo == limit) {
      *pos = lo;
      return llo;
    }
    uint32_t lhi = Common(sa_[hi], p, limit, 0);
    if (lhi == limit) {
      *pos = hi;
      return lhi;
    }
    while (hi - lo > 1) {
      const int32_t mid = lo + (hi - lo) / 2;
      const int32_t s = sa_[mid];
      const uint32_t l = Common(s, p, limit, std::min(llo, lhi));
      if (l == limit) {
        *pos = mid;
        return l;
      }
      if (static_cast<int64_t>(s) + l == n_ || old_[s + l] < p[l]) {
        lo = mid;
        llo = l;
      } else {
        hi = mid;
        lhi = l;
      }
    }
    if (llo >= lhi) {
      *pos = lo;
      return llo;
    }
    *pos = hi;
    return lhi;
  }

  // Common prefix length of the old suffix at `s` and `p`, known to be at
  // least `from`, at most `limit`.
  uint32_t Common(int32_t s, const uint8_t* p, uint32_t limit, uint32_t from) const {
    const uint32_t room = static_cast<uint32_t>(n_ - s);
    const uint32_t end = std::min(limit, room);
    uint32_t i = from;
    const uint8_t* o = old_ + s;
    while (i < end && o[i] == p[i]) ++i;
    return i;
  }

  const uint8_t* old_;
  int32_t n_;
  const int32_t* sa_;
  const int32_t* first_;
};

bool Same(const uint8_t* old_data, int64_t n, int64_t old_pos, uint8_t b) {
  return old_pos >= 0 && old_pos < n && old_data[old_pos] == b;
}

}  // namespace

const char* ResultText(int result) {
  switch (result) {
    case kOk:
      return "success";
    case kTooLarge:
      return "file too large for the patch format (2 GiB at most)";
    case kNoMemory:
      return "out of memory";
    case kSortFailed:
      return "suffix sorting failed";
  }
  return "unknown error";
}

int MakeDelta(const uint8_t* old_data, size_t old_size, const uint8_t* new_data, size_t new_size,
              Delta* delta) {
  if (old_size > kMaxFileSize || new_size > kMaxFileSize) return kTooLarge;
  const int64_t n = static_cast<int64_t>(old_size);
  const int64_t m = static_cast<int64_t>(new_size);
  delta->source_length = static_cast<uint32_t>(n);
  delta->source_crc32 = crc32_bzip2(old_data, old_size);
  delta->target_length = static_cast<uint32_t>(m);
  delta->steps.clear();
  delta->diff_length = 0;
  delta->extra_length = 0;

  int32_t* sa = nullptr;
  if (n > 0) {
    sa = new (std::nothrow) int32_t[static_cast<size_t>(n)];
    if (sa == nullptr) return kNoMemory;
    if (divsufsort(old_data, sa, static_cast<saidx_t>(n)) != 0) {
      delete[] sa;
      return kSortFailed;
    }
  }
  // Bucket starts by two-byte prefix. The one suffix of a single byte (the
  // last) sorts before every longer suffix with that first byte.
  std::vector<int32_t> first;
  try {
    first.assign(65537, 0);
  } catch (const std::bad_alloc&) {
    delete[] sa;
    return kNoMemory;
  }
  for (int64_t i = 0; i + 1 < n; ++i) {
    ++first[(static_cast<unsigned>(old_data[i]) << 8 | old_data[i + 1]) + 1];
  }
  for (unsigned k = 0; k < 65536; ++k) first[k + 1] += first[k];
  if (n > 0) {
    for (unsigned k = static_cast<unsigned>(old_data[n - 1]) << 8; k <= 65536; ++k) ++first[k];
  }
  Matcher matcher(old_data, static_cast<int32_t>(n), sa, first.data());

  auto push = [delta](uint32_t add, uint32_t copy, int32_t seek) -> bool {
    try {
      delta->steps.push_back(Step{add, copy, seek});
    } catch (const std::bad_alloc&) {
      return false;
    }
    delta->diff_length += add;
    delta->extra_length += copy;
    return true;
  };

  // scan: current position in the new file; [last_scan, ...) is not yet
  // covered by a step and is aligned with the old file at last_pos.
  int64_t scan = 0;
  int64_t len = 0;
  int32_t pos = 0;
  int64_t last_scan = 0;
  int64_t last_pos = 0;
  int64_t last_offset = 0;
  bool ok = true;
  while (ok && scan < m) {
    int64_t old_score = 0;
    scan += len;
    int64_t counted = scan;
    for (; scan < m; ++scan) {
      len =
          matcher.Longest(new_data + scan, static_cast<size_t>(m - scan), &pos, scan + last_offset);
      for (; counted < scan + len; ++counted) {
        if (Same(old_data, n, counted + last_offset, new_data[counted])) ++old_score;
      }
      if ((len == old_score && len != 0) || len > old_score + kSwitchMargin) break;
      if (Same(old_data, n, scan + last_offset, new_data[scan])) --old_score;
    }
    if (len == old_score && scan != m) continue;

    // Stretch the previous alignment forward through the gap while it still
    // explains more than half of the bytes it covers.
    int64_t hits = 0;
    int64_t best = 0;
    int64_t len_f = 0;
    for (int64_t i = 0; last_scan + i < scan && last_pos + i < n; ++i) {
      if (old_data[last_pos + i] == new_data[last_scan + i]) ++hits;
      if (hits * 2 - (i + 1) > best * 2 - len_f) {
        best = hits;
        len_f = i + 1;
      }
    }
    // And the new alignment backward, by the same rule.
    int64_t len_b = 0;
    if (scan < m) {
      hits = 0;
      best = 0;
      for (int64_t i = 1; scan >= last_scan + i && pos >= i; ++i) {
        if (old_data[pos - i] == new_data[scan - i]) ++hits;
        if (hits * 2 - i > best * 2 - len_b) {
          best = hits;
          len_b = i;
        }
      }
    }
    // Where both stretches claim the same bytes, split at the point that
    // leaves the most matching bytes on either side.
    if (last_scan + len_f > scan - len_b) {
      const int64_t overlap = (last_scan + len_f) - (scan - len_b);
      int64_t score = 0;
      int64_t best_score = 0;
      int64_t split = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        if (new_data[last_scan + len_f - overlap + i] == old_data[last_pos + len_f - overlap + i])
          ++score;
        if (new_data[scan - len_b + i] == old_data[pos - len_b + i]) --score;
        if (score > best_score) {
          best_score = score;
          split = i + 1;
        }
      }
      len_f += split - overlap;
      len_b -= split;
    }

    const int64_t copy = (scan - len_b) - (last_scan + len_f);
    const int64_t next_pos = scan < m ? pos - len_b : last_pos + len_f;
    ok = push(static_cast<uint32_t>(len_f), static_cast<uint32_t>(copy),
              static_cast<int32_t>(next_pos - (last_pos + len_f)));
    last_scan = scan - len_b;
    last_pos = next_pos;
    last_offset = pos - scan;
  }
  delete[] sa;
  if (ok && delta->steps.empty()) ok = push(0, 0, 0);
  return ok ? kOk : kNoMemory;
}

uint64_t PatchSize(const Delta& delta) {
  return 32 + 12 * static_cast<uint64_t>(delta.steps.size()) + delta.diff_length +
         delta.extra_length;
}

namespace {

void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Collects small pieces into chunks so the sink sees few, larger writes.
class Chunker {
 public:
  Chunker(PatchSink sink, void* closure) : sink_(sink), closure_(closure) {}
  bool Put(const uint8_t* data, size_t size) {
    while (size > 0) {
      if (used_ == sizeof(buf_) && !Flush()) return false;
      const size_t n = std::min(size, sizeof(buf_) - used_);
      memcpy(buf_ + used_, data, n);
      used_ += n;
      data += n;
      size -= n;
    }
    return true;
  }
  uint8_t* Reserve(size_t size) {  // size <= sizeof(buf_)
    if (sizeof(buf_) - used_ < size && !Flush()) return nullptr;
    uint8_t* p = buf_ + used_;
    used_ += size;
    return p;
  }
  bool Flush() {
    if (used_ > 0 && !sink_(buf_, used_, closure_)) return false;
    used_ = 0;
    return true;
  }

 private:
  PatchSink sink_;
  void* closure_;
  size_t used_ = 0;
  uint8_t buf_[65536];
};

}  // namespace

bool EmitPatch(const Delta& delta, const uint8_t* old_data, const uint8_t* new_data, PatchSink sink,
               void* closure) {
  if (delta.diff_length + delta.extra_length > 0xffffffffu ||
      12 * static_cast<uint64_t>(delta.steps.size()) > 0xffffffffu)
    return false;
  Chunker out(sink, closure);
  uint8_t header[32];
  memcpy(header, "VBDIFF10", 8);
  PutBE32(header + 8, delta.source_length);
  PutBE32(header + 12, delta.source_crc32);
  PutBE32(header + 16, delta.target_length);
  PutBE32(header + 20, static_cast<uint32_t>(12 * delta.steps.size()));
  PutBE32(header + 24, static_cast<uint32_t>(delta.diff_length));
  PutBE32(header + 28, static_cast<uint32_t>(delta.extra_length));
  if (!out.Put(header, sizeof(header))) return false;
  for (const Step& step : delta.steps) {
    uint8_t* p = out.Reserve(12);
    if (p == nullptr) return false;
    PutBE32(p, step.add_length);
    PutBE32(p + 4, step.copy_length);
    PutBE32(p + 8, static_cast<uint32_t>(step.source_seek));
  }
  // Diff block: new minus old over every added run.
  int64_t s = 0;
  int64_t t = 0;
  for (const Step& step : delta.steps) {
    for (uint32_t i = 0; i < step.add_length;) {
      const uint32_t n = std::min<uint32_t>(step.add_length - i, 4096);
      uint8_t* p = out.Reserve(n);
      if (p == nullptr) return false;
      for (uint32_t k = 0; k < n; ++k)
        p[k] = static_cast<uint8_t>(new_data[t + i + k] - old_data[s + i + k]);
      i += n;
    }
    t += step.add_length + step.copy_length;
    s += static_cast<int64_t>(step.add_length) + step.source_seek;
  }
  // Extra block: the new bytes no alignment explains, verbatim.
  t = 0;
  for (const Step& step : delta.steps) {
    t += step.add_length;
    if (!out.Put(new_data + t, step.copy_length)) return false;
    t += step.copy_length;
  }
  return out.Flush();
}

std::vector<uint8_t> SerializePatch(const Delta& delta, const uint8_t* old_data,
                                    const uint8_t* new_data) {
  std::vector<uint8_t> patch;
  patch.reserve(static_cast<size_t>(PatchSize(delta)));
  EmitPatch(
      delta, old_data, new_data,
      [](const uint8_t* data, size_t size, void* closure) {
        auto* v = static_cast<std::vector<uint8_t>*>(closure);
        v->insert(v->end(), data, data + size);
        return true;
      },
      &patch);
  return patch;
}

}  // namespace vbdiff
