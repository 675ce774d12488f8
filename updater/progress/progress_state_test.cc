// The shared progress values: what the worker's calls store and keep.
#include "updater/progress/progress_state.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ProgressState, WorkerCallsOnlyStoreValues) {
  ProgressState& state = GetProgressState();
  EXPECT_EQ(state.percent.load(), 0.0f);
  EXPECT_FALSE(state.quit.load());

  std::thread worker([] {
    for (int i = 0; i <= 100; ++i) ReportProgressUI(static_cast<float>(i) * 0.5f);
    QuitProgressUI();
  });
  worker.join();
  EXPECT_EQ(state.percent.load(), 50.0f);
  EXPECT_TRUE(state.quit.load());

  // Quit is never cleared; the percentage keeps the last report.
  ReportProgressUI(12.5f);
  EXPECT_EQ(state.percent.load(), 12.5f);
  EXPECT_TRUE(state.quit.load());
}

}  // namespace
