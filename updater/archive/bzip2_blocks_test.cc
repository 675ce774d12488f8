// Block-parallel inflation against libbz2's own decoding: whatever it accepts
// comes out exactly as compressed, and damaged, cut, padded-out or oversized
// input is refused, on any number of threads.
#include "updater/archive/bzip2_blocks.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace {

std::string Compress(const std::string& data, int level) {
  unsigned int size = unsigned(data.size() + data.size() / 100 + 600);
  std::string out(size, '\0');
  int rc = BZ2_bzBuffToBuffCompress(&out[0], &size, const_cast<char*>(data.data()),
                                    unsigned(data.size()), level, 0, 0);
  EXPECT_EQ(rc, BZ_OK);
  out.resize(size);
  return out;
}

// libbz2 decoding the streams one after the other; false when any fails or
// bytes are left that start no stream.
bool Sequential(const std::string& stored, std::string* out) {
  size_t at = 0;
  do {
    bz_stream strm = {};
    if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) return false;
    strm.next_in = const_cast<char*>(stored.data() + at);
    strm.avail_in = unsigned(stored.size() - at);
    int rc;
    char buf[65536];
    do {
      strm.next_out = buf;
      strm.avail_out = sizeof(buf);
      rc = BZ2_bzDecompress(&strm);
      out->append(buf, sizeof(buf) - strm.avail_out);
    } while (rc == BZ_OK && (strm.avail_in > 0 || strm.avail_out == 0));
    at = stored.size() - strm.avail_in;
    BZ2_bzDecompressEnd(&strm);
    if (rc != BZ_STREAM_END) return false;
  } while (at < stored.size());
  return true;
}

// Deterministic data bzip2 treats in different ways: text-like words, noise,
// and long runs of one byte.
std::string Varied(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"update ", "archive ", "block ", "stream ",
                                       "magic\n", "0x3141 ",  "bits ",  "crc "};
  std::string out;
  uint32_t x = seed;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    switch ((x >> 16) % 3) {
      case 0:
        for (int i = 0; i < 200; ++i) {
          x = x * 1103515245u + 12345u;
          out += kWords[(x >> 16) % 8];
        }
        break;
      case 1:
        for (int i = 0; i < 3000; ++i) {
          x = x * 1103515245u + 12345u;
          out += char(x >> 24);
        }
        break;
      default:
        out.append(1000 + (x >> 20) % 5000, char(x >> 8));
    }
  }
  out.resize(size);
  return out;
}

// Bit positions of `magic` (the block magic unless said), found the slow way.
std::vector<size_t> BlockMagics(const std::string& stored, uint64_t magic = 0x314159265359ull) {
  std::vector<size_t> found;
  uint64_t window = 0;
  for (size_t bit = 0; bit < stored.size() * 8; ++bit) {
    window = (window << 1) | ((uint8_t(stored[bit / 8]) >> (7 - bit % 8)) & 1);
    if (bit >= 47 && (window & 0xffffffffffffull) == magic) found.push_back(bit - 47);
  }
  return found;
}

// `bits` bits of `stored` from bit `pos`, MSB first.
uint32_t BitsAt(const std::string& stored, size_t pos, int bits) {
  uint32_t v = 0;
  for (int i = 0; i < bits; ++i, ++pos)
    v = (v << 1) | ((uint8_t(stored[pos / 8]) >> (7 - pos % 8)) & 1);
  return v;
}

// Writes the 48-bit `magic` over `stored` from bit `pos`.
void Plant(std::string* stored, size_t pos, uint64_t magic) {
  for (int i = 0; i < 48; ++i) {
    size_t bit = pos + size_t(i);
    uint8_t mask = uint8_t(0x80 >> (bit % 8));
    if ((magic >> (47 - i)) & 1)
      (*stored)[bit / 8] = char((*stored)[bit / 8] | mask);
    else
      (*stored)[bit / 8] = char((*stored)[bit / 8] & ~mask);
  }
}

struct Outcome {
  bool ok;
  std::string bytes;
};

Outcome Inflate(const std::string& stored, unsigned threads, size_t max_output) {
  InflatedPieces pieces;
  Outcome got;
  got.ok = InflateBlocksParallel(reinterpret_cast<const unsigned char*>(stored.data()),
                                 stored.size(), threads, max_output, &pieces);
  for (const auto& piece : pieces) got.bytes.append(piece.first, piece.second);
  if (!got.ok) {
    EXPECT_TRUE(pieces.empty()) << "output left behind on failure";
  }
  FreeInflatedPieces(&pieces);
  return got;
}

TEST(Bzip2BlocksTest, WellFormedStreamsComeOutAsSequentialDecodingGivesThem) {
  const std::string big = Varied(3 << 20, 1);
  const std::string a = Varied(150000, 2), b = Varied(1200000, 3), c = Varied(7, 4);
  struct Case {
    const char* name;
    std::string stored;
    std::string data;
  } cases[] = {
      {"100k blocks", Compress(big, 1), big},
      {"900k blocks", Compress(big, 9), big},
      {"one block", Compress(a, 9), a},
      {"streams of levels 1, 9, 5", Compress(a, 1) + Compress(b, 9) + Compress(c, 5), a + b + c},
      {"empty stream", Compress("", 9), ""},
      {"empty streams around one", Compress("", 1) + Compress(a, 2) + Compress("", 9), a},
  };
  for (const Case& k : cases) {
    std::string reference;
    ASSERT_TRUE(Sequential(k.stored, &reference)) << k.name;
    ASSERT_TRUE(reference == k.data) << k.name;
    for (unsigned threads : {1u, 3u, 8u}) {
      SCOPED_TRACE(std::string(k.name) + ", threads " + std::to_string(threads));
      Outcome got = Inflate(k.stored, threads, k.data.size());
      EXPECT_TRUE(got.ok);
      EXPECT_EQ(got.bytes.size(), k.data.size());
      EXPECT_TRUE(got.bytes == k.data);
    }
  }
  // One byte fewer than the output is refused.
  EXPECT_FALSE(Inflate(Compress(big, 1), 4, big.size() - 1).ok);
}

TEST(Bzip2BlocksTest, DamagedOrMisframedInputIsRefused) {
  const std::string data = Varied(1 << 20, 5);
  const std::string good = Compress(data, 1);
  const std::vector<size_t> blocks = BlockMagics(good);
  ASSERT_GE(blocks.size(), 5u);

  std::string corrupt = good;
  corrupt[(blocks[2] + blocks[3]) / 16] ^= 0x21;
  std::string junk = good + "junk";
  std::string zero = good + std::string(1, '\0');
  std::string half = good.substr(0, good.size() / 2);
  std::string no_crc = good.substr(0, good.size() - 1);
  // A level-9 stream that claims 100k blocks: libbz2 refuses its blocks.
  std::string level = Compress(Varied(800000, 6), 9);
  level[3] = '1';
  // False magics written into the middle of the second block, on and off
  // byte boundaries.
  std::string block_magic = good, end_magic = good, shifted = good;
  const size_t mid = (blocks[1] + blocks[2]) / 2;
  Plant(&block_magic, mid / 8 * 8, 0x314159265359ull);
  Plant(&end_magic, mid / 8 * 8, 0x177245385090ull);
  Plant(&shifted, mid / 8 * 8 + 3, 0x314159265359ull);
  // The combined CRC of a two-stream item changed in its first stream.
  std::string two = Compress(data.substr(0, 300000), 1) + Compress("x", 1);
  std::string combined = two;
  combined[Compress(data.substr(0, 300000), 1).size() - 2] ^= 0x01;

  struct Case {
    const char* name;
    std::string stored;
  } cases[] = {
      {"byte changed in the 3rd block", corrupt},
      {"junk after the last stream", junk},
      {"a zero byte after the last stream", zero},
      {"cut in the middle", half},
      {"cut in the combined CRC", no_crc},
      {"block larger than the level allows", level},
      {"block magic planted", block_magic},
      {"end-of-stream magic planted", end_magic},
      {"block magic planted off a byte boundary", shifted},
      {"combined CRC changed", combined},
      {"nothing", ""},
      {"header only", "BZh9"},
  };
  for (const Case& k : cases) {
    std::string reference;
    ASSERT_FALSE(Sequential(k.stored, &reference)) << k.name;
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(k.name) + ", threads " + std::to_string(threads));
      EXPECT_FALSE(Inflate(k.stored, threads, size_t(1) << 30).ok);
    }
  }
}

// A block is decoded only up to the boundary found for it: one whose data
// ends before it, leaving whole bytes unread (here: the stream's own
// end-of-stream magic and CRC, which the decoder reads as the block's), is
// refused, since sequential decoding would read those bytes as something
// else.
TEST(Bzip2BlocksTest, BlockEndingBeforeItsBoundaryIsRefused) {
  const std::string data = Varied(60000, 7);
  const std::string stored = Compress(data, 1);
  const std::vector<size_t> blocks = BlockMagics(stored);
  const std::vector<size_t> ends = BlockMagics(stored, 0x177245385090ull);
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  const uint32_t crc = BitsAt(stored, blocks[0] + 48, 32);
  const auto* bytes = reinterpret_cast<const unsigned char*>(stored.data());
  struct Case {
    const char* what;
    uint64_t end;
    bool ok;
  } cases[] = {
      {"at its boundary", ends[0], true},
      {"the stream's trailer within it", ends[0] + 80, false},
      {"up to the last byte", stored.size() * 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InflatedPieces pieces;
    EXPECT_EQ(
        Bzip2BlocksTestHooks::DecodeBlock(bytes, stored.size(), blocks[0], c.end, 1, crc, &pieces),
        c.ok);
    std::string got;
    for (const auto& piece : pieces) got.append(piece.first, piece.second);
    FreeInflatedPieces(&pieces);
    EXPECT_TRUE(c.ok ? got == data : got.empty());
  }
}

}  // namespace
