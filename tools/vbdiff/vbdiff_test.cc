// Round trips of the patch generator through the updater's own apply code,
// and the vbdiff / vbpatch programs run as a user would.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/program.h"
#include "tools/vbdiff/vbdiff_core.h"
#include "updater/common/update_errors.h"
#include "updater/patch/patch.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Bitwise CRC-32/BZIP2, independent of the library's table-driven one.
uint32_t ReferenceCrc(const Bytes& data) {
  uint32_t reg = 0xffffffffu;
  for (uint8_t b : data) {
    reg ^= static_cast<uint32_t>(b) << 24;
    for (int i = 0; i < 8; ++i) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
  }
  return ~reg;
}

uint32_t BE32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Text-like data with repeats, closer to real files than pure noise.
Bytes Words(size_t n, uint32_t seed) {
  static const char* kWords[] = {"update ", "archive ", "patch ", "\n", "file ", "0x1f ",
                                 "mov ",    "call ",    "ret\n",  "{",  "}"};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    const char* w = kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
    b.insert(b.end(), w, w + strlen(w));
  }
  b.resize(n);
  return b;
}

// Applies `patch` to `old_data` with patch_read_header / patch_apply.
int Apply(const Bytes& patch, const Bytes& old_data, Bytes* out) {
  FILE* pf = tmpfile();
  FILE* tf = tmpfile();
  if (pf == nullptr || tf == nullptr) return -1;
  fwrite(patch.data(), 1, patch.size(), pf);
  fflush(pf);
  rewind(pf);
  PatchHeader header;
  int rc = patch_read_header(pf, &header);
  if (rc == UPD_OK) rc = patch_apply(&header, pf, old_data.data(), tf);
  fflush(tf);
  out->assign(static_cast<size_t>(ftell(tf)), 0);
  rewind(tf);
  if (!out->empty() && fread(out->data(), 1, out->size(), tf) != out->size()) rc = -1;
  fclose(pf);
  fclose(tf);
  return rc;
}

struct Pair {
  const char* name;
  Bytes old_data;
  Bytes new_data;
};

std::vector<Pair> Pairs() {
  std::vector<Pair> pairs;
  const Bytes r = Random(50000, 1);
  const Bytes w = Words(80000, 2);
  pairs.push_back({"both_empty", {}, {}});
  pairs.push_back({"old_empty", {}, r});
  pairs.push_back({"new_empty", r, {}});
  pairs.push_back({"one_byte_each", {0x41}, {0x42}});
  pairs.push_back({"identical", w, w});
  Bytes appended = w;
  const Bytes tail = Random(3000, 3);
  appended.insert(appended.end(), tail.begin(), tail.end());
  pairs.push_back({"appended", w, appended});
  pairs.push_back({"truncated", w, Bytes(w.begin(), w.begin() + 30000)});
  Bytes prepended = Random(777, 4);
  prepended.insert(prepended.end(), w.begin(), w.end());
  pairs.push_back({"prepended", w, prepended});
  // Blocks of the old file in another order, one of them dropped.
  Bytes shuffled;
  for (int block : {3, 0, 4, 1, 7, 6, 2}) {
    shuffled.insert(shuffled.end(), r.begin() + block * 6000, r.begin() + block * 6000 + 6000);
  }
  pairs.push_back({"shifted_blocks", r, shuffled});
  pairs.push_back({"unrelated_random", r, Random(40000, 5)});
  // Sparse small changes, as a recompiled program shows them.
  Bytes tweaked = r;
  std::mt19937 rng(6);
  for (int i = 0; i < 300; ++i)
    tweaked[rng() % tweaked.size()] += static_cast<uint8_t>(1 + rng() % 3);
  pairs.push_back({"sparse_changes", r, tweaked});
  pairs.push_back({"zeros_to_zeros", Bytes(70000, 0), Bytes(90000, 0)});
  Bytes runs(60000, 0);
  for (size_t i = 0; i < runs.size(); i += 97) runs[i] = 0xff;
  pairs.push_back({"periodic", Bytes(60000, 0), runs});
  return pairs;
}

// Both bucket indexes (two and three bytes) must find the same kind of
// matches; the three-byte one is otherwise used only for files of 16 MiB on.
TEST(VbdiffCore, RoundTripsThroughTheUpdatersApplyCode) {
  for (int index_bytes : {2, 3})
    for (const Pair& pair : Pairs()) {
      SCOPED_TRACE(std::string(pair.name) + " index " + std::to_string(index_bytes));
      vbdiff::Delta delta;
      vbdiff::DeltaOptions options;
      options.index_bytes = index_bytes;
      ASSERT_EQ(vbdiff::kOk,
                vbdiff::MakeDelta(pair.old_data.data(), pair.old_data.size(), pair.new_data.data(),
                                  pair.new_data.size(), &delta, options));
      const Bytes patch = vbdiff::SerializePatch(delta, pair.old_data.data(), pair.new_data.data());
      ASSERT_EQ(vbdiff::PatchSize(delta), patch.size());
      ASSERT_GE(patch.size(), 32u + 12u);
      EXPECT_EQ(0, memcmp(patch.data(), "VBDIFF10", 8));
      EXPECT_EQ(pair.old_data.size(), BE32(patch, 8));
      EXPECT_EQ(ReferenceCrc(pair.old_data), BE32(patch, 12));
      EXPECT_EQ(pair.new_data.size(), BE32(patch, 16));
      EXPECT_EQ(0u, BE32(patch, 20) % 12);
      Bytes out;
      ASSERT_EQ(UPD_OK, Apply(patch, pair.old_data, &out));
      EXPECT_TRUE(out == pair.new_data) << "patched output differs";
    }
}

// The matcher must turn near-copies into diff bytes rather than literals;
// otherwise the compressed patch is no better than the file itself.
TEST(VbdiffCore, ExplainsSimilarFilesFromTheOldOne) {
  for (int index_bytes : {2, 3})
    for (const Pair& pair : Pairs()) {
      const std::string name = pair.name;
      if (name != "sparse_changes" && name != "identical" && name != "appended" &&
          name != "shifted_blocks" && name != "prepended")
        continue;
      SCOPED_TRACE(name + " index " + std::to_string(index_bytes));
      vbdiff::Delta delta;
      vbdiff::DeltaOptions options;
      options.index_bytes = index_bytes;
      ASSERT_EQ(vbdiff::kOk,
                vbdiff::MakeDelta(pair.old_data.data(), pair.old_data.size(), pair.new_data.data(),
                                  pair.new_data.size(), &delta, options));
      // Literal bytes: at most what is genuinely new plus a little slack.
      size_t genuinely_new = 0;
      if (name == "appended") genuinely_new = 3000;
      if (name == "prepended") genuinely_new = 777;
      EXPECT_LE(delta.extra_length, genuinely_new + 64);
      EXPECT_LE(delta.steps.size(), 16u);
    }
  // Unrelated data cannot be explained: almost everything is literal.
  const Bytes a = Random(20000, 7);
  const Bytes b = Random(20000, 8);
  vbdiff::Delta delta;
  ASSERT_EQ(vbdiff::kOk, vbdiff::MakeDelta(a.data(), a.size(), b.data(), b.size(), &delta));
  EXPECT_GE(delta.extra_length, 19000u);
}

// The suffix-array search, with either bucket index, finds the longest match
// a brute-force scan finds (matches under the index width count as none).
TEST(VbdiffCore, SearchFindsTheLongestMatch) {
  std::mt19937 rng(11);
  for (int index_bytes : {2, 3}) {
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE("index " + std::to_string(index_bytes) + " round " + std::to_string(round));
      // Small alphabets make short suffixes and shared prefixes common.
      const int alphabet = round % 2 == 0 ? 2 : 5;
      Bytes old_data(300 + rng() % 200);
      for (auto& b : old_data) b = static_cast<uint8_t>(rng() % alphabet);
      Bytes probe(200);
      for (auto& b : probe) b = static_cast<uint8_t>(rng() % alphabet);
      const std::vector<uint32_t> got = vbdiff::LongestMatches(
          old_data.data(), old_data.size(), probe.data(), probe.size(), index_bytes);
      ASSERT_EQ(probe.size(), got.size());
      for (size_t p = 0; p < probe.size(); ++p) {
        uint32_t best = 0;
        for (size_t s = 0; s < old_data.size(); ++s) {
          uint32_t l = 0;
          while (s + l < old_data.size() && p + l < probe.size() && old_data[s + l] == probe[p + l])
            ++l;
          best = std::max(best, l);
        }
        if (best < static_cast<uint32_t>(index_bytes) && probe.size() - p >= 3) best = 0;
        if (best < static_cast<uint32_t>(index_bytes)) {
          EXPECT_LE(got[p], best) << "at " << p;
        } else {
          EXPECT_EQ(best, got[p]) << "at " << p;
        }
      }
    }
  }
}

// --- whole programs ---------------------------------------------------------

class VbdiffProgram : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ / name; }
  void Write(const std::string& name, const Bytes& data, mode_t mode = 0644) const {
    vtest::WriteFile(Path(name), std::string(data.begin(), data.end()), mode);
  }
  Bytes Read(const std::string& name) const {
    const std::string text = vtest::ReadFile(Path(name));
    return Bytes(text.begin(), text.end());
  }
  bool Exists(const std::string& name) const { return vtest::Exists(Path(name)); }
  // Runs a program of the build with arguments (split at blanks) in the test
  // directory; returns its exit status and its standard error in *err.
  int Run(const std::string& tool, const std::string& args, std::string* err = nullptr) const {
    std::vector<std::string> argv = {vtest::Program(tool)};
    std::istringstream words(args);
    for (std::string word; words >> word;) argv.push_back(word);
    vtest::RunOptions options;
    options.cwd = dir_.path();
    const vtest::RunResult r = vtest::Run(argv, options);
    if (err != nullptr) *err = r.err;
    return r.exit_code;
  }

  vtest::TempDir dir_;
};

TEST_F(VbdiffProgram, RoundTripKeepsModeAndBytes) {
  const Bytes old_data = Words(40000, 9);
  Bytes new_data = old_data;
  new_data.insert(new_data.begin() + 1000, {'n', 'e', 'w'});
  new_data.resize(39000);
  Write("old", old_data, 0755);
  Write("new", new_data);
  ASSERT_EQ(0, Run("vbdiff", "old new p"));
  ASSERT_EQ(0, Run("vbpatch", "old p out"));
  EXPECT_TRUE(Read("out") == new_data);
  struct stat st;
  ASSERT_EQ(0, stat(Path("out").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777);
}

TEST_F(VbdiffProgram, VbpatchRefusesBadInputAndLeavesNoOutput) {
  const Bytes old_data = Words(20000, 10);
  Bytes new_data = old_data;
  new_data[500] ^= 1;
  Write("old", old_data);
  Write("new", new_data);
  ASSERT_EQ(0, Run("vbdiff", "old new p"));
  const Bytes patch = Read("p");

  struct Case {
    const char* name;
    Bytes old_data;
    Bytes patch;
    const char* message;
  };
  Bytes changed_old = old_data;
  changed_old[7] ^= 0x80;
  Bytes short_old(old_data.begin(), old_data.end() - 1);
  Bytes cut_patch(patch.begin(), patch.end() - 1);
  Bytes bad_tag = patch;
  bad_tag[7] = '1';
  Bytes bad_step = patch;  // first add_length far beyond the source
  bad_step[32] = 0x7f;
  // A header promising one byte less than the steps write (the low byte of
  // target_length is not 0 for this pair of files).
  Bytes short_target = patch;
  ASSERT_NE(0, short_target[19]);
  --short_target[19];
  const Case cases[] = {
      {"crc", changed_old, patch, "old: CRC-32"},
      {"size", short_old, patch, "old: size 19999 does not match the patch's source size 20000"},
      {"truncated_patch", old_data, cut_patch, "p: not a VBDIFF10 or VBREFS10 patch"},
      {"tiny_patch", old_data, Bytes(patch.begin(), patch.begin() + 20),
       "p: not a VBDIFF10 or VBREFS10 patch"},
      {"tag", old_data, bad_tag, "p: not a VBDIFF10 or VBREFS10 patch"},
      {"step", old_data, bad_step, "p: corrupt patch"},
      {"target_length", old_data, short_target, "p: corrupt patch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("old", c.old_data);
    Write("p", c.patch);
    std::string err;
    EXPECT_EQ(1, Run("vbpatch", "old p out", &err));
    EXPECT_NE(std::string::npos, err.find(std::string("vbpatch: ") + c.message)) << err;
    EXPECT_FALSE(Exists("out"));
  }
  // A missing input is named.
  std::string err;
  EXPECT_EQ(1, Run("vbdiff", "nosuch new p2", &err));
  EXPECT_NE(std::string::npos, err.find("vbdiff: nosuch: No such file or directory")) << err;
  EXPECT_FALSE(Exists("p2"));
  EXPECT_EQ(2, Run("vbdiff", "old new", &err));
  EXPECT_NE(std::string::npos,
            err.find("Usage: vbdiff [--vbdiff10 | --vbrefs10] [-v] OLD NEW PATCH"))
      << err;
  EXPECT_EQ(2, Run("vbpatch", "", &err));
  EXPECT_EQ(0, Run("vbpatch", "--help"));
  EXPECT_EQ(0, Run("vbdiff", "--help"));
  // Nor is anything half-written left beside the outputs.
  EXPECT_EQ(vtest::Names(dir_.path()), (std::set<std::string>{"new", "old", "p"}));
}

}  // namespace
