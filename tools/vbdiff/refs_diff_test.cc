// VBREFS10 made and applied: round trips over program pairs built here for
// both architectures and over real programs of this host, the choice of the
// smaller format, and files the maker does not understand (foreign files,
// damaged ELF headers), which must still round-trip or keep VBDIFF10.
#include "tools/vbdiff/refs_diff.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/program.h"
#include "tools/vbdiff/elf_fixture.h"
#include "updater/common/update_errors.h"
#include "updater/patch/elf_refs.h"
#include "updater/patch/patch.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Load(const std::string& path) {
  std::string s = vtest::ReadFile(path);
  return Bytes(s.begin(), s.end());
}

// Applies `patch` to `old` as the updater does, all three ways (into
// memory, through a sink, from a stream); every way must agree.
::testing::AssertionResult AppliesTo(const Bytes& patch, const Bytes& old, const Bytes& want) {
  PatchHeader header;
  if (int rv = patch_read_header_buffer(patch.data(), patch.size(), &header))
    return ::testing::AssertionFailure() << "header refused: " << rv;
  if (int rv = patch_check_steps_buffer(patch.data() + kPatchHeaderSize, &header))
    return ::testing::AssertionFailure() << "steps refused: " << rv;
  if (int rv = patch_check_source(&header, old.data(), old.size(), nullptr))
    return ::testing::AssertionFailure() << "source refused: " << rv;
  Bytes target(header.target_length + 1);
  if (int rv = patch_apply_to_memory(&header, patch.data() + kPatchHeaderSize, old.data(),
                                     target.data()))
    return ::testing::AssertionFailure() << "apply to memory: " << rv;
  target.resize(header.target_length);
  if (target != want) return ::testing::AssertionFailure() << "memory: another target";

  Bytes blocks(patch.begin() + kPatchHeaderSize, patch.end());
  Bytes sunk;
  int rv = patch_apply_buffer(
      &header, blocks.data(), old.data(),
      [](const unsigned char* data, size_t size, void* out) {
        static_cast<Bytes*>(out)->insert(static_cast<Bytes*>(out)->end(), data, data + size);
        return true;
      },
      &sunk);
  if (rv || sunk != want) return ::testing::AssertionFailure() << "sink: " << rv;

  FILE* in = tmpfile();
  FILE* out = tmpfile();
  fwrite(patch.data(), 1, patch.size(), in);
  rewind(in);
  PatchHeader again;
  rv = patch_read_header(in, &again);
  if (rv == UPD_OK) rv = patch_apply(&again, in, old.data(), out);
  Bytes streamed(want.size() + 1);
  rewind(out);
  streamed.resize(fread(streamed.data(), 1, streamed.size(), out));
  fclose(in);
  fclose(out);
  if (rv || streamed != want) return ::testing::AssertionFailure() << "stream: " << rv;
  return ::testing::AssertionSuccess();
}

struct Made {
  Bytes best;
  bool refs = false;
  uint64_t best_compressed = 0;
  Bytes plain;
  uint64_t plain_compressed = 0;
  Bytes forced;  // VBREFS10 whether smaller or not; empty when not understood
  int forced_rc = 0;
};

Made MakeAll(const Bytes& old_file, const Bytes& new_file) {
  Made m;
  EXPECT_EQ(vbdiff::kOk, vbdiff::MakeBestPatch(old_file.data(), old_file.size(), new_file.data(),
                                               new_file.size(), vbdiff::kSmaller, &m.best, &m.refs,
                                               &m.best_compressed));
  bool refs = true;
  EXPECT_EQ(vbdiff::kOk, vbdiff::MakeBestPatch(old_file.data(), old_file.size(), new_file.data(),
                                               new_file.size(), vbdiff::kVbdiff10Only, &m.plain,
                                               &refs, &m.plain_compressed));
  EXPECT_FALSE(refs);
  vbdiff::Delta plain;
  EXPECT_EQ(vbdiff::kOk, vbdiff::MakeDelta(old_file.data(), old_file.size(), new_file.data(),
                                           new_file.size(), &plain));
  vbdiff::RefsDelta refs_delta;
  m.forced_rc = vbdiff::MakeRefsDelta(old_file.data(), old_file.size(), new_file.data(),
                                      new_file.size(), plain, &refs_delta);
  if (m.forced_rc == vbdiff::kOk)
    m.forced = vbdiff::SerializeRefsPatch(refs_delta, new_file.data());
  return m;
}

class RefsDiff : public ::testing::Test {
 protected:
  // The program of `variant` for the architecture, built once per test.
  Bytes Built(const elf_fixture::Variant& variant, bool m32, const std::string& name) {
    const std::string path = dir_ / (name + (m32 ? "-32" : "-64"));
    if (!elf_fixture::Build(elf_fixture::Source(variant), path, m32)) {
      ADD_FAILURE() << "cc could not build " << path;
      return Bytes();
    }
    return Load(path);
  }
  vtest::TempDir dir_;
};

TEST_F(RefsDiff, ReleasesOfAProgramRoundTripAndShrink) {
  // Each change with the most its VBREFS10 patch may weigh against the
  // VBDIFF10 one (bzip2-compressed): code that moves everything after it
  // costs little once references are moved; a small change leaves less to
  // gain.
  struct Case {
    const char* name;
    elf_fixture::Variant variant;
    double most;
  };
  std::vector<Case> cases(5);
  cases[0] = {"insert-first", {}, 0.6};
  cases[0].variant.insert_first = true;
  cases[1] = {"move-function", {}, 0.95};
  cases[1].variant.move_function = true;
  cases[2] = {"grow-data", {}, 0.95};
  cases[2].variant.grow_data = true;
  cases[3] = {"more-pointers", {}, 0.95};
  cases[3].variant.more_pointers = true;
  cases[4] = {"new-import", {}, 0.6};
  cases[4].variant.new_import = true;
  for (bool m32 : {false, true}) {
    const Bytes old_file = Built(elf_fixture::Variant(), m32, "base");
    ASSERT_FALSE(old_file.empty());
    size_t counts[elf_refs::kRefKinds];
    ASSERT_TRUE(elf_refs::CountRefs(old_file.data(), old_file.size(), counts));
    EXPECT_GT(counts[elf_refs::kRel32], 300u) << m32;
    EXPECT_GT(counts[elf_refs::kBased32], 10u) << m32;
    EXPECT_GT(counts[elf_refs::kBack32], 10u) << m32;
    EXPECT_GT(counts[m32 ? elf_refs::kAbs32 : elf_refs::kAbs64], 50u) << m32;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (m32 ? " i386" : " x86-64"));
      const Bytes new_file = Built(c.variant, m32, c.name);
      ASSERT_FALSE(new_file.empty());
      const Made m = MakeAll(old_file, new_file);
      ASSERT_EQ(vbdiff::kOk, m.forced_rc);
      EXPECT_TRUE(AppliesTo(m.forced, old_file, new_file));
      EXPECT_TRUE(AppliesTo(m.best, old_file, new_file));
      EXPECT_TRUE(AppliesTo(m.plain, old_file, new_file));
      EXPECT_EQ(0, memcmp(m.plain.data(), "VBDIFF10", 8));
      EXPECT_TRUE(m.refs);
      EXPECT_EQ(0, memcmp(m.best.data(), "VBREFS10", 8));
      EXPECT_LT(static_cast<double>(m.best_compressed), c.most * m.plain_compressed)
          << m.best_compressed << " against " << m.plain_compressed;
    }
  }
}

TEST_F(RefsDiff, RealProgramsOfThisHostRoundTrip) {
  // Programs built from much the same code (ls and dir; two tools of this
  // tree that share their core), and unrelated 32-bit libraries.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"/usr/bin/dir", "/usr/bin/ls"},
      {vtest::Program("vbpatch"), vtest::Program("vbdiff")},
      {"/usr/lib32/libm.so.6", "/usr/lib32/libc.so.6"},
      {"/usr/lib32/ld-linux.so.2", "/usr/lib32/libm.so.6"},
  };
  int ran = 0;
  for (const auto& [a, b] : pairs) {
    if (!vtest::Exists(a) || !vtest::Exists(b)) continue;
    SCOPED_TRACE(a + " -> " + b);
    const Bytes old_file = Load(a);
    const Bytes new_file = Load(b);
    const Made m = MakeAll(old_file, new_file);
    ASSERT_EQ(vbdiff::kOk, m.forced_rc);
    EXPECT_TRUE(AppliesTo(m.forced, old_file, new_file));
    EXPECT_TRUE(AppliesTo(m.best, old_file, new_file));
    EXPECT_LE(m.best_compressed, m.plain_compressed);
    ++ran;
  }
  EXPECT_GE(ran, 2);
}

TEST_F(RefsDiff, FilesNotUnderstoodKeepVbdiff10) {
  const Bytes elf = Built(elf_fixture::Variant(), false, "base");
  ASSERT_FALSE(elf.empty());
  std::mt19937 rng(7);
  Bytes noise(20000);
  for (auto& b : noise) b = static_cast<uint8_t>(rng() % 5);
  Bytes noise2 = noise;
  noise2.insert(noise2.begin() + 100, 64, 0x33);
  Bytes short_elf(elf.begin(), elf.begin() + 60);
  Bytes other_machine = elf;
  other_machine[18] = 40;  // ARM
  const std::vector<std::pair<Bytes, Bytes>> pairs = {
      {noise, noise2}, {elf, noise}, {noise, elf}, {short_elf, elf}, {other_machine, elf}};
  for (size_t k = 0; k < pairs.size(); ++k) {
    SCOPED_TRACE(k);
    const Made m = MakeAll(pairs[k].first, pairs[k].second);
    EXPECT_EQ(vbdiff::kNotExecutable, m.forced_rc);
    EXPECT_FALSE(m.refs);
    EXPECT_EQ(m.best, m.plain);
    EXPECT_TRUE(AppliesTo(m.best, pairs[k].first, pairs[k].second));
  }
}

// Headers damaged at random: the maker and the applier read the same damaged
// file, so whatever the finder makes of it, the patch still gives the new
// file exactly (or the file is not understood and VBDIFF10 serves).
TEST_F(RefsDiff, DamagedHeadersStillRoundTrip) {
  for (bool m32 : {false, true}) {
    const Bytes base = Built(elf_fixture::Variant(), m32, "base");
    elf_fixture::Variant v;
    v.insert_first = true;
    const Bytes new_file = Built(v, m32, "insert-first");
    ASSERT_FALSE(base.empty());
    ASSERT_FALSE(new_file.empty());
    // Where the section table lies: damage there counts most.
    const size_t shoff = m32 ? base[32] | base[33] << 8 | base[34] << 16 | base[35] << 24
                             : base[40] | base[41] << 8 | base[42] << 16 | base[43] << 24;
    std::mt19937 rng(m32 ? 11 : 12);
    int understood = 0;
    for (int round = 0; round < 24; ++round) {
      Bytes old_file = base;
      for (int hits = 0; hits < 6; ++hits) {
        size_t at = rng() % 2 ? rng() % 64 : shoff + rng() % (old_file.size() - shoff);
        old_file[at] = static_cast<uint8_t>(rng());
      }
      SCOPED_TRACE(round);
      const Made m = MakeAll(old_file, new_file);
      if (m.forced_rc == vbdiff::kOk) {
        ++understood;
        EXPECT_TRUE(AppliesTo(m.forced, old_file, new_file));
      }
      EXPECT_TRUE(AppliesTo(m.best, old_file, new_file));
    }
    EXPECT_GT(understood, 0);
  }
}

}  // namespace
