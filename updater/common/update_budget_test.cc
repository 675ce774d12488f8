// UpdateBudget: the settings it takes and refuses, the threads a budget pays
// for, and shares that never add up to more than the budget.
#include "updater/common/update_budget.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

constexpr size_t kMiB = size_t(1) << 20;

TEST(UpdateBudgetTest, SettingsOutsideTheirRangeAreRefusedWithANote) {
  const std::string max_mib = std::to_string(kReadAheadMaxMiB);
  struct Case {
    std::string mb;
    const char* threads;
    size_t want_mib;
    int want_threads;  // -1: the default
    std::vector<std::string> notes;
  };
  const std::string def = std::to_string(kReadAheadDefaultMiB);
  const Case cases[] = {
      {"64", "3", 64, 3, {}},
      {"0", "0", 0, 0, {}},
      {"", "", kReadAheadDefaultMiB, -1, {}},
      {max_mib, "8", kReadAheadMaxMiB, 8, {}},
      {"-1",
       nullptr,
       kReadAheadDefaultMiB,
       -1,
       {"UpdateBudget: VESK_READAHEAD_MB=-1 is not a whole number from 0 to " + max_mib +
        "; using " + def}},
      {"99999999999999999999999",
       nullptr,
       kReadAheadDefaultMiB,
       -1,
       {"UpdateBudget: VESK_READAHEAD_MB=99999999999999999999999 is not a whole number from 0 "
        "to " +
        max_mib + "; using " + def}},
      {std::to_string(kReadAheadMaxMiB + 1), nullptr, kReadAheadDefaultMiB, -1, {"x"}},
      {"12abc", "4", kReadAheadDefaultMiB, 4, {"x"}},
      {" 16", nullptr, kReadAheadDefaultMiB, -1, {"x"}},
      {"+16", nullptr, kReadAheadDefaultMiB, -1, {"x"}},
      {"0x10", nullptr, kReadAheadDefaultMiB, -1, {"x"}},
      {"32", "100000", 32, -1, {"x"}},
      {"32", "-1", 32, -1, {"x"}},
      {"32", "9", 32, -1, {"x"}},
      {"32", "two", 32, -1, {"x"}},
      {"-5", "-5", kReadAheadDefaultMiB, -1, {"x", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mb + " / " + (c.threads ? c.threads : "<unset>"));
    setenv("VESK_READAHEAD_MB", c.mb.c_str(), 1);
    if (c.threads)
      setenv("VESK_READAHEAD_THREADS", c.threads, 1);
    else
      unsetenv("VESK_READAHEAD_THREADS");
    std::vector<std::string> notes;
    UpdateBudget budget = UpdateBudget::FromEnvironment(&notes);
    EXPECT_EQ(budget.bytes(), c.want_mib * kMiB);
    ASSERT_EQ(notes.size(), c.notes.size());
    for (size_t i = 0; i < notes.size(); ++i) {
      if (c.notes[i] != "x") {
        EXPECT_EQ(notes[i], c.notes[i]);
      }
      // Every note names a variable, the value refused and the value used.
      EXPECT_EQ(notes[i].rfind("UpdateBudget: VESK_READAHEAD_", 0), 0u) << notes[i];
      EXPECT_NE(notes[i].find("; using "), std::string::npos) << notes[i];
    }
    // Each budget here pays for the threads asked.
    if (c.want_threads >= 0) {
      EXPECT_EQ(budget.workers(), unsigned(c.want_threads));
    }
    EXPECT_LE(budget.workers(), kReadAheadMaxWorkers);
  }
  unsetenv("VESK_READAHEAD_MB");
  unsetenv("VESK_READAHEAD_THREADS");
}

// The threads' fixed memory takes at most half the budget, and the shares of
// each pass together stay within what is left.
TEST(UpdateBudgetTest, ThreadsAndSharesFitTheBudget) {
  for (size_t mib : {0, 1, 8, 16, 24, 48, 96, 256, 1024}) {
    for (unsigned asked : {0u, 1u, 2u, 7u, 8u, 100u}) {
      SCOPED_TRACE(std::to_string(mib) + " MiB, " + std::to_string(asked) + " threads");
      UpdateBudget budget(mib * kMiB, asked);
      EXPECT_LE(budget.workers(), std::min(asked, kReadAheadMaxWorkers));
      const size_t fixed = ReadAheadFixedBytes(budget.workers(), budget.blocks());
      EXPECT_LE(fixed, budget.bytes() / 2);
      EXPECT_EQ(budget.data_bytes() + fixed, budget.bytes());
      if (budget.blocks()) {
        EXPECT_GE(budget.workers(), 2u);
      }
      // Prepare: the patches held and the read-ahead.
      EXPECT_LE(budget.StagingRoom() + budget.PrepareReadAhead().budget, budget.data_bytes());
      // Execute: the patches held, one action's own memory, the read-ahead
      // and the work ahead.
      budget.AddStaged(budget.StagingRoom());
      for (size_t own : {size_t(0), 3 * kMiB, budget.data_bytes()}) {
        EXPECT_LE(budget.staged() + own + budget.ExecuteReadAhead(own).budget +
                      budget.ExecuteWorkAhead(own).budget,
                  std::max(budget.data_bytes(), budget.staged() + own));
        EXPECT_LE(budget.staged() + own + budget.ExecuteReadAhead(own, false).budget,
                  std::max(budget.data_bytes(), budget.staged() + own));
      }
      EXPECT_EQ(budget.StagingRoom(), 0u);
    }
  }
  // The default budget pays for eight threads and their block decoders.
  UpdateBudget fat(kReadAheadDefaultMiB * kMiB, 8);
  EXPECT_EQ(fat.workers(), 8u);
#if UINTPTR_MAX > 0xffffffffu
  EXPECT_TRUE(fat.blocks());
#endif
}

}  // namespace
