// Block-parallel bzip2 inflation: a scan for the block and end-of-stream
// magics at every bit offset, a walk that checks the streams' framing and
// combined CRCs, and libbz2 decoding each block as a one-block stream.
#include "updater/archive/bzip2_blocks.h"

#include <bzlib.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

namespace {

constexpr uint64_t kBlockMagic = 0x314159265359ull;
constexpr uint64_t kEndMagic = 0x177245385090ull;
constexpr uint64_t kMask48 = (uint64_t(1) << 48) - 1;

// True when the last 48 - s bits of `a` equal the first 48 - s bits of `b`.
constexpr bool Overlaps(uint64_t a, uint64_t b, int s) {
  return (a & ((uint64_t(1) << (48 - s)) - 1)) == (b >> s);
}

// A block decoded alone reads the end-of-stream magic that is appended to it.
// If its data ended up to 7 bits before or after the boundary found by the
// scan, libbz2 could still read a magic there (one magic shifted against the
// other) and accept a block that sequential decoding rejects; the magics do
// not overlap at those shifts. Larger shifts leave whole bytes unread, which
// DecodeSegment refuses.
constexpr bool MagicsOverlapWithin7Bits() {
  for (int s = 1; s < 8; ++s) {
    for (uint64_t a : {kBlockMagic, kEndMagic}) {
      if (Overlaps(a, kEndMagic, s) || Overlaps(kEndMagic, a, s)) return true;
    }
  }
  return false;
}
static_assert(!MagicsOverlapWithin7Bits(), "block boundaries must be unambiguous");

// Output pieces are as large as those of the streaming read-ahead: memory
// freed by one item's pieces then serves the next item's, without the fresh
// pages (a fault each) that pieces of other sizes would take.
constexpr size_t kPieceSize = 262144;

// One block: its bits from its magic to the next magic, the level of its
// stream, and its stored CRC.
struct Segment {
  uint64_t begin;
  uint64_t end;
  int level;
  uint32_t crc;
};

// The 64 bits starting at byte `at`, big-endian, zeros past the end.
uint64_t Window(const unsigned char* data, size_t size, size_t at) {
  uint64_t w = 0;
  if (at + 8 <= size) {
    for (int i = 0; i < 8; ++i) w = (w << 8) | data[at + i];
    return w;
  }
  for (size_t i = 0; i < 8; ++i) w = (w << 8) | (at + i < size ? data[at + i] : 0);
  return w;
}

// `bits` bits (at most 56) starting at bit `pos`; the caller checks bounds.
uint64_t Bits(const unsigned char* data, size_t size, uint64_t pos, int bits) {
  uint64_t w = Window(data, size, size_t(pos / 8));
  return (w >> (64 - bits - int(pos % 8))) & ((uint64_t(1) << bits) - 1);
}

// Bit positions of every block magic and end-of-stream magic, ascending,
// each times 2 plus 1 for an end-of-stream magic. A magic at bit 8a + r
// fixes the whole byte a + 1, so one table lookup per byte rules out almost
// every position.
std::vector<uint64_t> FindMagics(const unsigned char* data, size_t size) {
  const uint64_t magics[2] = {kBlockMagic, kEndMagic};
  uint16_t table[256] = {};
  for (int r = 0; r < 8; ++r) {
    for (int m = 0; m < 2; ++m) table[(magics[m] >> (32 + r)) & 0xff] |= uint16_t(1 << (r * 2 + m));
  }
  std::vector<uint64_t> found;
  const uint64_t total_bits = uint64_t(size) * 8;
  for (size_t j = 1; j < size; ++j) {
    unsigned hits = table[data[j]];
    if (!hits) continue;
    size_t a = j - 1;
    uint64_t w = Window(data, size, a);
    for (int c = 0; c < 16; ++c) {
      if (!(hits & (1u << c))) continue;
      int r = c / 2, m = c % 2;
      uint64_t pos = uint64_t(a) * 8 + uint64_t(r);
      if (pos + 48 > total_bits) continue;
      if (((w >> (16 - r)) & kMask48) == magics[m]) found.push_back(pos * 2 + uint64_t(m));
    }
  }
  return found;
}

// Splits the streams into blocks, checking everything but the blocks' own
// contents: headers, that each stream's first magic follows its header, the
// combined CRC over the blocks' stored CRCs, zero padding, and that the last
// stream ends the data.
bool Walk(const unsigned char* data, size_t size, std::vector<Segment>* segments) {
  if (size == 0) return false;
  const std::vector<uint64_t> magics = FindMagics(data, size);
  const uint64_t total_bits = uint64_t(size) * 8;
  size_t next = 0;
  size_t at = 0;
  while (at < size) {
    if (size - at < 4 || memcmp(data + at, "BZh", 3) != 0 || data[at + 3] < '1' ||
        data[at + 3] > '9')
      return false;
    const int level = data[at + 3] - '0';
    uint64_t pos = uint64_t(at + 4) * 8;
    // Magics inside the previous stream's trailer or this header are no
    // boundaries.
    while (next < magics.size() && magics[next] / 2 < pos) ++next;
    uint32_t combined = 0;
    for (;;) {
      if (next >= magics.size() || magics[next] / 2 != pos) return false;
      const bool end = magics[next] % 2 == 1;
      ++next;
      if (pos + 80 > total_bits) return false;
      const uint32_t crc = uint32_t(Bits(data, size, pos + 48, 32));
      if (end) {
        if (crc != combined) return false;
        pos += 80;
        if (pos % 8 != 0) {
          if (Bits(data, size, pos, int(8 - pos % 8)) != 0) return false;
          pos += 8 - pos % 8;
        }
        at = size_t(pos / 8);
        break;
      }
      if (next >= magics.size()) return false;
      const uint64_t block_end = magics[next] / 2;
      if (block_end < pos + 80) return false;
      segments->push_back(Segment{pos, block_end, level, crc});
      combined = ((combined << 1) | (combined >> 31)) ^ crc;
      pos = block_end;
    }
  }
  return true;
}

// Appends bits MSB first.
class BitSink {
 public:
  explicit BitSink(std::vector<unsigned char>* out) : out_(out) {}
  void Put(uint64_t value, int bits) {
    while (bits-- > 0) {
      acc_ = uint8_t((acc_ << 1) | ((value >> bits) & 1));
      if (++count_ == 8) {
        out_->push_back(acc_);
        acc_ = 0;
        count_ = 0;
      }
    }
  }
  void Flush() {
    if (count_) Put(0, 8 - count_);
  }

 private:
  std::vector<unsigned char>* out_;
  uint8_t acc_ = 0;
  int count_ = 0;
};

// The one-block stream of `seg`: header of its level, the block's bits, the
// end-of-stream magic and the block's CRC as the combined CRC.
void BuildStream(const unsigned char* data, size_t size, const Segment& seg,
                 std::vector<unsigned char>* out) {
  out->clear();
  const uint64_t bits = seg.end - seg.begin;
  out->reserve(size_t(bits / 8) + 20);
  out->push_back('B');
  out->push_back('Z');
  out->push_back('h');
  out->push_back(static_cast<unsigned char>('0' + seg.level));
  const size_t first = size_t(seg.begin / 8);
  const int shift = int(seg.begin % 8);
  const size_t whole = size_t(bits / 8);
  if (shift == 0) {
    out->insert(out->end(), data + first, data + first + whole);
  } else {
    out->resize(4 + whole);
    unsigned char* dst = out->data() + 4;
    const unsigned char* src = data + first;
    for (size_t k = 0; k < whole; ++k)
      dst[k] = static_cast<unsigned char>((src[k] << shift) | (src[k + 1] >> (8 - shift)));
  }
  BitSink sink(out);
  const int rest = int(bits % 8);
  if (rest) sink.Put(Bits(data, size, seg.begin + whole * 8, rest), rest);
  sink.Put(kEndMagic, 48);
  sink.Put(seg.crc, 32);
  sink.Flush();
}

struct Job {
  const unsigned char* data;
  size_t size;
  const std::vector<Segment>* segments;
  std::vector<InflatedPieces> outputs;  // one per segment
  size_t max_output;
  std::atomic<size_t> next{0};
  std::atomic<size_t> produced{0};
  std::atomic<bool> failed{false};
};

// Decodes one block into `out`; false when libbz2 refuses it, when it does
// not end exactly where the scan said, or past the output bound.
bool DecodeSegment(Job* job, const Segment& seg, std::vector<unsigned char>* stream,
                   DecoderMemory* memory, InflatedPieces* out) {
  BuildStream(job->data, job->size, seg, stream);
  bz_stream strm;
  memset(&strm, 0, sizeof(strm));
  strm.bzalloc = DecoderMemory::Alloc;
  strm.bzfree = DecoderMemory::Free;
  strm.opaque = memory;
  if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) return false;
  strm.next_in = reinterpret_cast<char*>(stream->data());
  strm.avail_in = unsigned(stream->size());
  char* piece = nullptr;
  size_t cap = 0, used = 0;
  bool ok = false;
  for (;;) {
    if (used == cap) {
      if (piece) out->emplace_back(piece, used);
      piece = static_cast<char*>(malloc(kPieceSize));
      if (!piece) break;
      cap = kPieceSize;
      used = 0;
    }
    const unsigned avail_in = strm.avail_in;
    strm.next_out = piece + used;
    strm.avail_out = unsigned(cap - used);
    const int rc = BZ2_bzDecompress(&strm);
    const size_t got = cap - used - strm.avail_out;
    used += got;
    if (got && job->produced.fetch_add(got) + got > job->max_output) break;
    if (rc == BZ_STREAM_END) {
      ok = strm.avail_in == 0;
      break;
    }
    if (rc != BZ_OK || job->failed.load(std::memory_order_relaxed)) break;
    if (got == 0 && (strm.avail_in == 0 || strm.avail_in == avail_in)) break;
  }
  BZ2_bzDecompressEnd(&strm);
  if (piece) {
    if (used == 0) {
      free(piece);
    } else {
      char* shrunk = used < cap ? static_cast<char*>(realloc(piece, used)) : piece;
      out->emplace_back(shrunk ? shrunk : piece, used);
    }
  }
  return ok;
}

void Work(Job* job, BlockDecoder* given) {
  std::unique_ptr<BlockDecoder> own;
  if (!given) {
    own.reset(new BlockDecoder);
    given = own.get();
  }
  const std::vector<Segment>& segments = *job->segments;
  while (!job->failed.load()) {
    const size_t i = job->next.fetch_add(1);
    if (i >= segments.size()) break;
    if (!DecodeSegment(job, segments[i], &given->stream, &given->memory, &job->outputs[i]))
      job->failed = true;
  }
}

}  // namespace

void FreeInflatedPieces(InflatedPieces* pieces) {
  for (auto& piece : *pieces) free(piece.first);
  pieces->clear();
}

bool InflateBlocksParallel(const unsigned char* stored, size_t size, unsigned threads,
                           size_t max_output, InflatedPieces* out, BlockDecoder* const* decoders) {
  if (threads == 0) threads = 1;
  std::vector<Segment> segments;
  if (!Walk(stored, size, &segments)) return false;
  Job job;
  job.data = stored;
  job.size = size;
  job.segments = &segments;
  job.outputs.resize(segments.size());
  job.max_output = max_output;
  std::vector<std::thread> helpers;
  const size_t extra = std::min<size_t>(threads - 1, segments.empty() ? 0 : segments.size() - 1);
  for (size_t i = 0; i < extra; ++i) {
    try {
      helpers.emplace_back(Work, &job, decoders ? decoders[i + 1] : nullptr);
    } catch (const std::system_error&) {
      break;  // fewer threads decode the same blocks
    }
  }
  Work(&job, decoders ? decoders[0] : nullptr);
  for (std::thread& t : helpers) t.join();
  if (job.failed) {
    for (InflatedPieces& pieces : job.outputs) FreeInflatedPieces(&pieces);
    return false;
  }
  for (InflatedPieces& pieces : job.outputs) out->insert(out->end(), pieces.begin(), pieces.end());
  return true;
}

bool Bzip2BlocksTestHooks::DecodeBlock(const unsigned char* stored, size_t size, uint64_t begin,
                                       uint64_t end, int level, uint32_t crc, InflatedPieces* out) {
  Job job;
  job.data = stored;
  job.size = size;
  job.max_output = SIZE_MAX;
  BlockDecoder decoder;
  InflatedPieces pieces;
  if (!DecodeSegment(&job, Segment{begin, end, level, crc}, &decoder.stream, &decoder.memory,
                     &pieces)) {
    FreeInflatedPieces(&pieces);
    return false;
  }
  out->insert(out->end(), pieces.begin(), pieces.end());
  return true;
}
