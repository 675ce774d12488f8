// The shared values of the progress window, and RunProgressUI without a
// toolkit: no display work is done in this process.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "updater/progress/progress_ui.h"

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

TEST(ProgressState, RunWithoutToolkitReturnsAtOnce) {
  // PrepareProgressUI was never called: no toolkit, so no 500 ms wait.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunProgressUI(), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

}  // namespace
