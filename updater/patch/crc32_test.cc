// Every CRC-32 path against bzip2's own table, byte by byte.
#include "updater/patch/crc32.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <vector>

#include "updater/patch/crc32_internal.h"

// Runs each CRC-32 implementation and a plain table loop from the same starting register and
// expects equal results. Paths() supplies the implementations as name and function pairs, so a
// failure names the one at fault. The paths take and return the raw register, so the tests apply
// the initial all ones and the final complement themselves, except where they call crc32_bzip2 or
// the init and final functions.
extern "C" unsigned int BZ2_crc32Table[256];

namespace {

// The loop bzip2 itself runs, over the library's table.
uint32_t ReferenceUpdate(uint32_t reg, const unsigned char* p, size_t n) {
  // The shift leaves the register's top byte, so the index stays within 0 to 255.
  for (size_t i = 0; i < n; ++i) reg = (reg << 8) ^ BZ2_crc32Table[(reg >> 24) ^ p[i]];
  return reg;
}

using UpdateFn = uint32_t (*)(uint32_t, const unsigned char*, size_t);

struct Path {
  const char* name;
  UpdateFn fn;
};

std::vector<Path> Paths() {
  std::vector<Path> paths = {{"bytewise", crc32_bzip2_update_bytewise},
                             {"slice16", crc32_bzip2_update_slice16},
                             {"dispatched", crc32_bzip2_update}};
  // Without the processor check, the carry-less path could hit an instruction the machine lacks.
  if (crc32_bzip2_have_clmul()) paths.push_back({"clmul", crc32_bzip2_update_clmul});
  return paths;
}

TEST(Crc32Test, TableIsBzip2Table) {
  for (int i = 0; i < 256; ++i) EXPECT_EQ(kCrc32BzipTables.t[0][i], BZ2_crc32Table[i]) << i;
}

TEST(Crc32Test, CheckValues) {
  const unsigned char check[] = "123456789";
  // Length 9 leaves out the string's terminating zero.
  EXPECT_EQ(crc32_bzip2(check, 9), 0xFC891918u);
  EXPECT_EQ(crc32_bzip2(nullptr, 0), 0u);
  for (const Path& path : Paths()) {
    EXPECT_EQ(~path.fn(0xFFFFFFFFu, check, 9), 0xFC891918u) << path.name;
    // An empty input must hand back the register untouched, not complemented.
    EXPECT_EQ(path.fn(0x12345678u, check, 0), 0x12345678u) << path.name;
  }
}

TEST(Crc32Test, PathsMatchReferenceOnRandomLengthsAndAlignments) {
  std::mt19937 rng(20261217);
  // Large enough for the worst case: offset 63 plus length 65535 ends at 65598.
  std::vector<unsigned char> buf(70000);
  for (auto& b : buf) b = (unsigned char)rng();
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (int i = 0; i < 300; ++i) lengths.push_back(rng() % 65536);
  const std::vector<Path> paths = Paths();
  for (size_t len : lengths) {
    size_t offset = rng() % 64;
    // Random registers catch a path that works only from the initial all ones, as resumed streams
    // do not start there.
    uint32_t reg = (len % 3 == 0) ? 0xFFFFFFFFu : (uint32_t)rng();
    const unsigned char* p = buf.data() + offset;
    uint32_t want = ReferenceUpdate(reg, p, len);
    for (const Path& path : paths)
      ASSERT_EQ(path.fn(reg, p, len), want) << path.name << " len " << len << " offset " << offset;
  }
}

TEST(Crc32Test, UniformBytesAndLargeBuffer) {
  // All-zero and all-one data, and a buffer well past every folding loop.
  for (unsigned char fill : {0x00, 0xFF}) {
    // 4173 bytes is 260 blocks of 16 and a tail of 13.
    std::vector<unsigned char> buf(4096 + 77, fill);
    for (const Path& path : Paths())
      EXPECT_EQ(path.fn(0xFFFFFFFFu, buf.data(), buf.size()),
                ReferenceUpdate(0xFFFFFFFFu, buf.data(), buf.size()))
          << path.name << " fill " << int(fill);
  }
  std::mt19937 rng(7);
  std::vector<unsigned char> big((1 << 20) + 13);
  for (auto& b : big) b = (unsigned char)rng();
  uint32_t want = ~ReferenceUpdate(0xFFFFFFFFu, big.data(), big.size());
  EXPECT_EQ(crc32_bzip2(big.data(), big.size()), want);
}

TEST(Crc32Test, StreamingInPiecesEqualsWhole) {
  std::mt19937 rng(99);
  std::vector<unsigned char> buf(20000);
  for (auto& b : buf) b = (unsigned char)rng();
  uint32_t whole = crc32_bzip2(buf.data(), buf.size());
  for (int round = 0; round < 50; ++round) {
    uint32_t reg = crc32_bzip2_init();
    size_t at = 0;
    while (at < buf.size()) {
      // A piece may be empty, which must leave the register as it was; the minimum stops the last
      // piece at the buffer's end.
      size_t n = std::min<size_t>(buf.size() - at, rng() % 700);
      reg = crc32_bzip2_update(reg, buf.data() + at, n);
      at += n;
    }
    ASSERT_EQ(crc32_bzip2_final(reg), whole) << round;
  }
}

}  // namespace
