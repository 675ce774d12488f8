// Patch generator core: suffix array over the old file, exact seeds found by
// binary search, each alignment stretched through small differences so that a
// recompiled program becomes long runs of small diff bytes.
#include "tools/vbdiff/vbdiff_core.h"

#include <divsufsort.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "updater/patch/crc32.h"

namespace vbdiff {
namespace {

// Positions in either file. Both are below 2^31, so the native signed width
// holds any position or difference of two; the 32-bit build then keeps its
// hot loops in single registers.
typedef ptrdiff_t Pos;

// Longest exact match looked for at one position. Longer matches gain
// nothing (the alignment is stretched afterwards anyway) and the cap keeps
// repetitive input (runs of zeros, tables) from turning the scan quadratic.
constexpr uint32_t kMatchCap = 4096;

// How many more bytes a fresh match must explain than the current alignment
// before it is tried as a new step. Kept low: FoldWeakSteps undoes the tries
// that explain too little. Both tuned on real program pairs by the size of
// the bzip2-compressed patch.
constexpr Pos kSwitchMargin = 6;

// How many suffix-array neighbours of a match are weighed as its copy, and
// over how many following bytes their alignments are compared.
constexpr Pos kNearby = 32;
constexpr Pos kLookahead = 64;

// An alignment is stretched while it explains more than 40% of the bytes it
// covers: each matching byte scores kHitGain, each other byte costs
// kMissCost. Tables of pointers that all moved a little (the high bytes
// equal, the low ones not) stay aligned this way, and their diff bytes
// compress far better than the same bytes as literals.
constexpr Pos kHitGain = 3;
constexpr Pos kMissCost = 2;

// Probing stride. A search costs a few cache misses per probe, and most of
// the new file is either explained by the current alignment or by nothing;
// a better alignment is longer than the stride, and the backward stretch
// finds its true start. Where searches keep finding less than kColdLength
// bytes the stride ramps up to kColdStride; elsewhere it is kWarmStride.
constexpr Pos kColdLength = 8;
constexpr Pos kColdRamp = 32;
constexpr Pos kColdStride = 8;
constexpr Pos kWarmStride = 4;

// Steps whose added run has fewer than this many more cheap than costly diff
// bytes become literals (FoldWeakSteps). A diff byte is cheap when it is zero
// or repeats the one four bytes back (a table of 32-bit values that all moved
// by the same amount); a run of many costly diff bytes compresses worse than
// its bytes do as literals, however long it is.
constexpr Pos kFoldBelow = 24;

// Large old files get a three-byte bucket index (64 MiB) instead of the
// two-byte one (256 KiB) when it fits the budget of about six bytes per byte
// of both files: the suffix array and the old file take five per old byte,
// the new file one per byte.
constexpr Pos kWideIndexFrom = Pos{1} << 24;
constexpr uint64_t kWideIndexBytes = uint64_t{4} << 24;
bool WantWideIndex(uint64_t n, uint64_t m) {
  return n >= static_cast<uint64_t>(kWideIndexFrom) && n + 5 * m >= kWideIndexBytes;
}

class Matcher {
 public:
  Matcher(const uint8_t* old_data, Pos old_size, const int32_t* sa, bool wide)
      : old_(old_data), n_(old_size), sa_(sa), key_bytes_(wide ? 3 : 2) {}

  // Builds the bucket index: first_[k] is the first suffix-array slot whose
  // suffix starts with the key_bytes_ bytes k (big-endian), so a search
  // starts inside its bucket instead of halving the whole array.
  bool Index() {
    const size_t buckets = size_t{1} << (8 * key_bytes_);
    try {
      first_.assign(buckets + 1, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    // Suffixes too short for a full key sort before every longer suffix that
    // starts with them: count them at their zero-padded key, the full ones one
    // slot later, and a running sum gives the bucket starts.
    for (Pos i = 0; i < n_; ++i) {
      uint32_t key = 0;
      int have = 0;
      for (; have < key_bytes_ && i + have < n_; ++have) key = key << 8 | old_[i + have];
      if (have == key_bytes_) {
        ++first_[key + 1];
      } else {
        ++first_[key << (8 * (key_bytes_ - have))];
      }
    }
    for (size_t k = 1; k <= buckets; ++k) first_[k] += first_[k - 1];
    return true;
  }

  // Longest prefix of `p` (of `avail` bytes) found in the old file; its
  // suffix-array slot goes to *slot. 0 when nothing useful matches.
  Pos Search(const uint8_t* p, Pos avail, Pos* slot) const {
    *slot = 0;
    const uint32_t limit = static_cast<uint32_t>(std::min<Pos>(avail, kMatchCap));
    if (n_ == 0 || limit == 0) return 0;
    Pos lo = 0;
    Pos hi = n_ - 1;
    if (limit >= static_cast<uint32_t>(key_bytes_)) {
      uint32_t key = 0;
      for (int i = 0; i < key_bytes_; ++i) key = key << 8 | p[i];
      if (first_[key] == first_[key + 1]) return 0;
      lo = first_[key];
      hi = first_[key + 1] - 1;
    }
    uint32_t llo = Common(sa_[lo], p, limit, 0);
    if (llo == limit) {
      *slot = lo;
      return llo;
    }
    uint32_t lhi = Common(sa_[hi], p, limit, 0);
    if (lhi == limit) {
      *slot = hi;
      return lhi;
    }
    while (hi - lo > 1) {
      const Pos mid = lo + (hi - lo) / 2;
      const Pos s = sa_[mid];
      const uint32_t l = Common(s, p, limit, std::min(llo, lhi));
      if (l == limit) {
        *slot = mid;
        return l;
      }
      if (s + static_cast<Pos>(l) == n_ || old_[s + l] < p[l]) {
        lo = mid;
        llo = l;
      } else {
        hi = mid;
        lhi = l;
      }
    }
    if (llo >= lhi) {
      *slot = lo;
      return llo;
    }
    *slot = hi;
    return lhi;
  }

  // Among the suffixes that share the match's `len` bytes (neighbours of
  // `slot` in the suffix array), the old position whose alignment explains
  // most of the next kLookahead new bytes (`next`, `next_avail` of them);
  // ties go to the one closest to `want`, since small, repeating seeks
  // compress better.
  Pos Nearest(Pos slot, Pos len, Pos want, const uint8_t* next, Pos next_avail) const {
    const uint8_t* base = old_ + sa_[slot];
    const Pos window = std::min(kLookahead, next_avail);
    auto quality = [&](Pos s) {
      Pos q = 0;
      const Pos end = std::min(window, n_ - s);
      for (Pos i = len; i < end; ++i) q += old_[s + i] == next[i];
      return q;
    };
    auto distance = [want](Pos s) { return s > want ? s - want : want - s; };
    Pos best = sa_[slot];
    Pos best_quality = quality(best);
    auto consider = [&](Pos s) {
      const Pos q = quality(s);
      if (q > best_quality || (q == best_quality && distance(s) < distance(best))) {
        best = s;
        best_quality = q;
      }
    };
    for (Pos k = slot - 1; k >= 0 && k >= slot - kNearby; --k) {
      if (n_ - sa_[k] < len || memcmp(old_ + sa_[k], base, static_cast<size_t>(len)) != 0) break;
      consider(sa_[k]);
    }
    for (Pos k = slot + 1; k < n_ && k <= slot + kNearby; ++k) {
      if (n_ - sa_[k] < len || memcmp(old_ + sa_[k], base, static_cast<size_t>(len)) != 0) break;
      consider(sa_[k]);
    }
    return best;
  }

 private:
  // Common prefix length of the old suffix at `s` and `p`, known to be at
  // least `from`, at most `limit`.
  uint32_t Common(Pos s, const uint8_t* p, uint32_t limit, uint32_t from) const {
    const uint32_t end = std::min(limit, static_cast<uint32_t>(n_ - s));
    const uint8_t* o = old_ + s;
    uint32_t i = from;
    while (i < end && o[i] == p[i]) ++i;
    return i;
  }

  const uint8_t* old_;
  Pos n_;
  const int32_t* sa_;
  int key_bytes_;
  std::vector<int32_t> first_;
};

// Whether the old byte at `at` (computed with wrap-around, so a position
// before the start comes out huge) exists and equals `b`.
inline bool Same(const uint8_t* old_data, size_t n, size_t at, uint8_t b) {
  return at < n && old_data[at] == b;
}

inline size_t At(Pos position, Pos offset) {
  return static_cast<size_t>(position) + static_cast<size_t>(offset);
}

// A step that explains few bytes costs more in the control block (a seek
// away and usually one back) and in differing diff bytes than its bytes cost
// as literals; fold it into the previous step's extra bytes.
void FoldWeakSteps(Delta* delta, const uint8_t* old_data, const uint8_t* new_data) {
  std::vector<Step>& steps = delta->steps;
  size_t out = 0;
  Pos s = 0;
  Pos t = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step step = steps[i];
    const Pos add = static_cast<Pos>(step.add_length);
    Pos score = 0;
    for (Pos k = 0; k < add; ++k) {
      const uint8_t diff = static_cast<uint8_t>(new_data[t + k] - old_data[s + k]);
      const bool repeat =
          k >= 4 && diff == static_cast<uint8_t>(new_data[t + k - 4] - old_data[s + k - 4]);
      score += diff == 0 || repeat ? 1 : -1;
    }
    s += add + step.source_seek;
    t += add + static_cast<Pos>(step.copy_length);
    if (out > 0 && score < kFoldBelow) {
      Step& prev = steps[out - 1];
      prev.copy_length += step.add_length + step.copy_length;
      prev.source_seek += static_cast<int32_t>(step.add_length) + step.source_seek;
      delta->diff_length -= step.add_length;
      delta->extra_length += step.add_length;
      continue;
    }
    steps[out++] = step;
  }
  steps.resize(out);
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
              Delta* delta, const DeltaOptions& options) {
  if (old_size > kMaxFileSize || new_size > kMaxFileSize) return kTooLarge;
  const Pos n = static_cast<Pos>(old_size);
  const Pos m = static_cast<Pos>(new_size);
  delta->source_length = static_cast<uint32_t>(n);
  delta->source_crc32 = crc32_bzip2(old_data, old_size);
  delta->target_length = static_cast<uint32_t>(m);
  delta->steps.clear();
  delta->diff_length = 0;
  delta->extra_length = 0;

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

  // Identical files, common for unchanged files of a release: one step.
  if (n == m && (n == 0 || memcmp(old_data, new_data, old_size) == 0)) {
    return push(static_cast<uint32_t>(n), 0, 0) ? kOk : kNoMemory;
  }

  int32_t* sa = nullptr;
  if (n > 0) {
    sa = new (std::nothrow) int32_t[old_size];
    if (sa == nullptr) return kNoMemory;
    if (divsufsort(old_data, sa, static_cast<saidx_t>(n)) != 0) {
      delete[] sa;
      return kSortFailed;
    }
  }
  const bool wide =
      options.index_bytes == 3 || (options.index_bytes == 0 && WantWideIndex(old_size, new_size));
  Matcher matcher(old_data, n, sa, wide);
  if (!matcher.Index()) {
    delete[] sa;
    return kNoMemory;
  }

  // scan: current position in the new file; [last_scan, ...) is not yet
  // covered by a step and is aligned with the old file at last_pos;
  // last_offset is that alignment's old-minus-new distance.
  Pos scan = 0;
  Pos len = 0;
  Pos pos = 0;
  Pos last_scan = 0;
  Pos last_pos = 0;
  Pos last_offset = 0;
  bool ok = true;
  while (ok && scan < m) {
    // old_score: bytes of [scan, counted) that the current alignment explains.
    Pos old_score = 0;
    scan += len;
    Pos counted = scan;
    Pos cold = 0;  // searches in a row that found nothing usable
    while (scan < m) {
      Pos slot = 0;
      len = matcher.Search(new_data + scan, m - scan, &slot);
      for (; counted < scan + len; ++counted) {
        if (Same(old_data, old_size, At(counted, last_offset), new_data[counted])) ++old_score;
      }
      if ((len == old_score && len != 0) || len > old_score + kSwitchMargin) {
        if (len > 0)
          pos = matcher.Nearest(slot, len, scan + last_offset, new_data + scan, m - scan);
        break;
      }
      Pos step = kWarmStride;
      if (len < kColdLength) {
        ++cold;
        step = std::min(1 + cold / kColdRamp, kColdStride);
      } else {
        cold = 0;
      }
      step = std::min(step, m - scan);
      for (Pos k = scan; k < scan + step && k < counted; ++k) {
        if (Same(old_data, old_size, At(k, last_offset), new_data[k])) --old_score;
      }
      scan += step;
      if (counted < scan) counted = scan;
    }
    // An exact continuation of the current alignment: keep going.
    if (len == old_score && scan != m) continue;

    // Stretch the previous alignment forward through the gap as far as it
    // scores best (see kHitGain). Scores can pass 2^31 on the 32-bit build.
    int64_t score = 0;
    int64_t best = 0;
    Pos len_f = 0;
    for (Pos i = 0; last_scan + i < scan && last_pos + i < n; ++i) {
      score += old_data[last_pos + i] == new_data[last_scan + i] ? kHitGain : -kMissCost;
      if (score > best) {
        best = score;
        len_f = i + 1;
      }
    }
    // And the new alignment backward, by the same rule.
    Pos len_b = 0;
    if (scan < m) {
      score = 0;
      best = 0;
      for (Pos i = 1; scan - i >= last_scan && pos - i >= 0; ++i) {
        score += old_data[pos - i] == new_data[scan - i] ? kHitGain : -kMissCost;
        if (score > best) {
          best = score;
          len_b = i;
        }
      }
    }
    // Where both stretches claim the same bytes, split at the point that
    // leaves the most matching bytes on either side.
    if (last_scan + len_f > scan - len_b) {
      const Pos overlap = (last_scan + len_f) - (scan - len_b);
      score = 0;
      best = 0;
      Pos split = 0;
      for (Pos i = 0; i < overlap; ++i) {
        if (new_data[last_scan + len_f - overlap + i] == old_data[last_pos + len_f - overlap + i])
          ++score;
        if (new_data[scan - len_b + i] == old_data[pos - len_b + i]) --score;
        if (score > best) {
          best = score;
          split = i + 1;
        }
      }
      len_f += split - overlap;
      len_b -= split;
    }

    const Pos copy = (scan - len_b) - (last_scan + len_f);
    const Pos next_pos = scan < m ? pos - len_b : last_pos + len_f;
    ok = push(static_cast<uint32_t>(len_f), static_cast<uint32_t>(copy),
              static_cast<int32_t>(next_pos - (last_pos + len_f)));
    last_scan = scan - len_b;
    last_pos = next_pos;
    last_offset = pos - scan;
  }
  delete[] sa;
  if (ok) FoldWeakSteps(delta, old_data, new_data);
  if (ok && delta->steps.empty()) ok = push(0, 0, 0);
  return ok ? kOk : kNoMemory;
}

std::vector<uint32_t> LongestMatches(const uint8_t* old_data, size_t old_size, const uint8_t* probe,
                                     size_t probe_size, int index_bytes) {
  std::vector<uint32_t> lengths;
  std::vector<int32_t> sa(old_size + 1);
  if (old_size > 0 && divsufsort(old_data, sa.data(), static_cast<saidx_t>(old_size)) != 0)
    return lengths;
  Matcher matcher(old_data, static_cast<Pos>(old_size), sa.data(), index_bytes == 3);
  if (!matcher.Index()) return lengths;
  for (size_t i = 0; i < probe_size; ++i) {
    Pos slot = 0;
    lengths.push_back(
        static_cast<uint32_t>(matcher.Search(probe + i, static_cast<Pos>(probe_size - i), &slot)));
  }
  return lengths;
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
