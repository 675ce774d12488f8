// The updater's peak memory stays within its budget plus a fixed margin,
// whatever the archive holds: large incompressible items, many large patches,
// a bzip2 bomb. The peak is the updater's own (wait4 in peak_rss).
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/formats.h"
#include "testing/program.h"
#include "updater/common/update_budget.h"

namespace {

using vtest::Bz2;
using vtest::NoisyBytes;
using vtest::ReadFile;
using vtest::WriteFile;

// The margin above the budget the README promises: code, libraries, the
// reader's own buffers and decoder, the log, a short manifest and the index.
constexpr long kMarginMiB = 16;

// A sanitized build's memory is mostly the sanitizer's: there the runs only
// have to succeed.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakMeasured = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPeakMeasured = false;
#else
constexpr bool kPeakMeasured = true;
#endif
#else
constexpr bool kPeakMeasured = true;
#endif

// Small budgets keep the fixtures to tens of MiB while every share of them
// is still overrun several times by an archive that is not held to it: one
// read-ahead worker, and two with an item's blocks on both.
struct Setting {
  long budget_mib;
  const char* threads;
};
constexpr Setting kSettings[] = {{24, "8"}, {48, "2"}};

class MemoryBoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = dir_.path() + "/app";
    upd_ = dir_.path() + "/upd";
    vtest::MakeDirs(app_);
    vtest::MakeDirs(upd_);
  }

  void Update(const std::string& manifest, std::vector<vtest::Item> items) {
    items.push_back({"updatev2.manifest", Bz2(manifest)});
    WriteFile(upd_ + "/update.var", vtest::BuildVar(items));
  }

  // Runs the updater on a fresh application directory (`install` fills it)
  // in each setting; checks that it succeeds (then `check`) within the
  // budget and the margin.
  template <typename Install, typename Check>
  void RunEach(Install install, Check check) {
    for (const Setting& s : kSettings) {
      SCOPED_TRACE(std::to_string(s.budget_mib) + " MiB, " + s.threads + " threads");
      vtest::RemoveTree(app_);
      vtest::MakeDirs(app_);
      for (const char* name : {"update.status", "update.outcome", "update.log"})
        unlink((upd_ + "/" + name).c_str());
      install();
      long peak = RunPeakKiB(s);
      ASSERT_EQ(Status(), "succeeded\n") << Log();
      check();
      printf("peak %ld MiB with a budget of %ld MiB and %s threads\n", peak / 1024, s.budget_mib,
             s.threads);
      if (kPeakMeasured) {
        EXPECT_LE(peak, (s.budget_mib + kMarginMiB) * 1024) << "peak " << peak / 1024 << " MiB";
      }
    }
  }

  // The updater's peak in KiB, measured by peak_rss (beside this test), with
  // the environment `env` ("NAME=value").
  long RunPeakKiB(const Setting& s) {
    return RunPeakKiB({"VESK_READAHEAD_MB=" + std::to_string(s.budget_mib),
                       std::string("VESK_READAHEAD_THREADS=") + s.threads});
  }
  long RunPeakKiB(const std::vector<std::string>& env, int timeout_seconds = 240) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    EXPECT_GT(n, 0);
    std::string dir(self, n > 0 ? size_t(n) : 0);
    dir.resize(dir.rfind('/') + 1);
    const std::string peak_file = dir_.path() + "/peak";
    vtest::RunOptions options;
    options.set_env = env;
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "VESK_READAHEAD_MB",
                         "VESK_READAHEAD_THREADS"};
    options.timeout_seconds = timeout_seconds;
    vtest::RunResult r =
        vtest::Run({dir + "peak_rss", peak_file, vtest::Program("updater"), upd_, app_}, options);
    EXPECT_EQ(r.status(), 0) << r.err;
    return atol(vtest::ReadFileOr(peak_file, "0").c_str());
  }

  std::string Status() { return vtest::ReadFileOr(upd_ + "/update.status"); }
  std::string Log() { return vtest::ReadFileOr(upd_ + "/update.log"); }

  vtest::TempDir dir_;
  std::string app_, upd_;
};

constexpr size_t kMiB = size_t(1) << 20;

// Incompressible items, each a quarter of the budget and more than half of
// it: the read-ahead, the block-parallel inflation and the writer all hold
// pieces at once.
TEST_F(MemoryBoundTest, CompleteUpdateOfLargeIncompressibleItems) {
  std::string manifest = "type \"complete\"\n";
  std::vector<vtest::Item> items;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "data/item" + std::to_string(i) + ".bin";
    const size_t size = (i % 2 ? 9 : 4) * kMiB + size_t(i) * 4099;
    manifest += "add \"" + name + "\"\n";
    items.push_back({name, Bz2(NoisyBytes(size, uint32_t(i + 1)), 1)});
  }
  Update(manifest, items);
  const std::string item3 = NoisyBytes(9 * kMiB + 3 * 4099, 4);
  RunEach([] {}, [&] { EXPECT_EQ(ReadFile(app_ + "/data/item3.bin"), item3); });
}

// Patches of files of 3 MiB each, their patch items incompressible: held in
// memory between the passes, applied ahead, and each one's source and new
// content held by the action that writes it.
TEST_F(MemoryBoundTest, PartialUpdateOfManyLargePatches) {
  std::string manifest = "type \"partial\"\n";
  std::vector<vtest::Item> items;
  std::vector<std::string> sources, targets;
  for (int i = 0; i < 10; ++i) {
    const std::string path = "lib/part" + std::to_string(i) + ".so";
    sources.push_back(NoisyBytes(3 * kMiB + size_t(i) * 511, uint32_t(100 + i)));
    targets.push_back(NoisyBytes(sources.back().size(), uint32_t(200 + i)));
    manifest += "patch \"" + path + ".patch\" \"" + path + "\"\n";
    items.push_back({path + ".patch", Bz2(vtest::Vbdiff10Simple(sources[i], targets[i]), 1)});
  }
  Update(manifest, items);
  RunEach(
      [&] {
        vtest::MakeDirs(app_ + "/lib");
        for (int i = 0; i < 10; ++i)
          WriteFile(app_ + "/lib/part" + std::to_string(i) + ".so", sources[i]);
      },
      [&] { EXPECT_EQ(ReadFile(app_ + "/lib/part7.so"), targets[7]); });
}

// An item that inflates to a few budgets from a few hundred KiB (a long run
// of zeros, then enough noise to be inflated block by block), beside items
// to read ahead.
TEST_F(MemoryBoundTest, BzipBombIsNeverHeldWhole) {
  std::string bomb = Bz2(std::string(48 * kMiB, '\0')) + Bz2(NoisyBytes(400 * 1024, 9), 1);
  std::string manifest = "type \"complete\"\nadd \"bomb\"\n";
  std::vector<vtest::Item> items = {{"bomb", bomb}};
  for (int i = 0; i < 4; ++i) {
    const std::string name = "after" + std::to_string(i);
    manifest += "add \"" + name + "\"\n";
    items.push_back({name, Bz2(NoisyBytes(3 * kMiB, uint32_t(50 + i)), 1)});
  }
  Update(manifest, items);
  RunEach([] {},
          [&] {
            struct stat st;
            ASSERT_EQ(stat((app_ + "/bomb").c_str(), &st), 0);
            EXPECT_EQ(st.st_size, off_t(48 * kMiB + 400 * 1024));
          });
}

// Settings the budget does not take are refused with a log line naming the
// variable, the value and the value used instead; the run goes on with the
// default (a budget of "-1" or past any integer is not an unbounded one).
TEST_F(MemoryBoundTest, SettingsOutOfRangeAreRefusedWithALogLine) {
  const std::string content = NoisyBytes(3 * kMiB, 7);
  Update("type \"complete\"\nadd \"a\"\n", {{"a", Bz2(content, 1)}});
  const std::string max = std::to_string(kReadAheadMaxMiB);
  const std::string def = std::to_string(kReadAheadDefaultMiB);
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> lines;  // each begins a line of the log
  };
  const std::string mb_refused = "UpdateBudget: VESK_READAHEAD_MB=";
  const std::string threads_refused = "UpdateBudget: VESK_READAHEAD_THREADS=";
  const Case cases[] = {
      {{"VESK_READAHEAD_MB=-1"},
       {mb_refused + "-1 is not a whole number from 0 to " + max + "; using " + def + "\n"}},
      {{"VESK_READAHEAD_MB=18446744073709551617"},
       {mb_refused + "18446744073709551617 is not a whole number from 0 to " + max + "; using " +
        def + "\n"}},
      {{"VESK_READAHEAD_MB=" + std::to_string(kReadAheadMaxMiB + 1)},
       {mb_refused + std::to_string(kReadAheadMaxMiB + 1) + " is not"}},
      {{"VESK_READAHEAD_MB=lots"}, {mb_refused + "lots is not"}},
      {{"VESK_READAHEAD_MB=16M"}, {mb_refused + "16M is not"}},
      {{"VESK_READAHEAD_THREADS=100000"},
       {threads_refused + "100000 is not a whole number from 0 to 8; using "}},
      {{"VESK_READAHEAD_THREADS=-1"}, {threads_refused + "-1 is not"}},
      {{"VESK_READAHEAD_THREADS=four"}, {threads_refused + "four is not"}},
      {{"VESK_READAHEAD_MB=-7", "VESK_READAHEAD_THREADS=1e3"},
       {mb_refused + "-7 is not", threads_refused + "1e3 is not"}},
      {{"VESK_READAHEAD_MB=32", "VESK_READAHEAD_THREADS=3"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.back());
    vtest::RemoveTree(app_);
    vtest::MakeDirs(app_);
    for (const char* name : {"update.status", "update.outcome", "update.log"})
      unlink((upd_ + "/" + name).c_str());
    long peak = RunPeakKiB(c.env);
    ASSERT_EQ(Status(), "succeeded\n") << Log();
    EXPECT_EQ(ReadFile(app_ + "/a"), content);
    const std::string log = Log();
    for (const std::string& line : c.lines)
      EXPECT_NE(log.find("\n" + line), std::string::npos) << line << "\n" << log;
    if (c.lines.empty()) {
      EXPECT_EQ(log.find("UpdateBudget:"), std::string::npos) << log;
    }
    if (kPeakMeasured) {
      EXPECT_LE(peak, long(kReadAheadDefaultMiB + kMarginMiB) * 1024);
    }
  }
}

// Files planted in the update directory in place of the journal or the
// outcome record: nothing hangs the run, nothing is read past what such a
// file can hold, and a journal that cannot be one stops the run before
// anything changes.
TEST_F(MemoryBoundTest, PlantedFilesNeitherHangNorSwellARun) {
  Update("type \"complete\"\nadd \"a\"\n", {{"a", Bz2("new a\n")}});
  enum Kind { kFifo, kDanglingLink, kDirectory, kSparse };
  struct Case {
    const char* name;
    Kind kind;
    const char* status;
    const char* log;
  };
  const Case cases[] = {
      {"update.journal", kFifo, "failed: 6\n",
       "RecoverInterruptedUpdate: failed to read journal: "},
      {"update.journal", kDanglingLink, "failed: 6\n",
       "RecoverInterruptedUpdate: failed to open journal: "},
      {"update.journal", kDirectory, "failed: 6\n",
       "RecoverInterruptedUpdate: failed to read journal: "},
      {"update.journal", kSparse, "failed: 8\n",
       "RecoverInterruptedUpdate: journal larger than 67108864 bytes, nothing done: "},
      {"update.outcome", kFifo, "succeeded\n", "is not a whole outcome record; taken as no record"},
      {"update.outcome", kDirectory, "succeeded\n",
       "is not a whole outcome record; taken as no record"},
      {"update.outcome", kSparse, "succeeded\n",
       "is not a whole outcome record; taken as no record"},
  };
  const char* kinds[] = {"FIFO", "dangling link", "directory", "sparse file of 1 GiB"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " as " + kinds[c.kind]);
    vtest::RemoveTree(app_);
    vtest::MakeDirs(app_);
    WriteFile(app_ + "/a", "old a\n");
    for (const char* name : {"update.status", "update.log"}) unlink((upd_ + "/" + name).c_str());
    const std::string planted = upd_ + "/" + c.name;
    vtest::RemoveTree(planted);
    unlink(planted.c_str());
    switch (c.kind) {
      case kFifo:
        ASSERT_EQ(mkfifo(planted.c_str(), 0644), 0);
        break;
      case kDanglingLink:
        ASSERT_EQ(symlink("nowhere", planted.c_str()), 0);
        break;
      case kDirectory:
        vtest::MakeDirs(planted);
        break;
      case kSparse:
        WriteFile(planted, "vesk update journal 1\n");
        ASSERT_EQ(truncate(planted.c_str(), off_t(1) << 30), 0);
        break;
    }
    long peak = RunPeakKiB({"VESK_READAHEAD_MB=16"}, 30);
    EXPECT_EQ(Status(), c.status) << Log();
    EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
    EXPECT_EQ(ReadFile(app_ + "/a"), std::string(c.status[0] == 's' ? "new a\n" : "old a\n"));
    if (kPeakMeasured) {
      EXPECT_LE(peak, (16 + kMarginMiB) * 1024);
    }
    vtest::RemoveTree(planted);
    unlink(planted.c_str());
  }
}

}  // namespace
