// The Execute pass's work-ahead pool: actions' work runs in their order
// within the budget, a claimed action is never started afterwards, and a
// claim waits for work under way.
#include "updater/engine/work_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "updater/engine/action.h"

namespace {

std::atomic<size_t> g_held{0};
std::atomic<size_t> g_max_held{0};

class FakeAction : public UpdateAction {
 public:
  explicit FakeAction(size_t bytes) : bytes_(bytes) {}
  int ParseLine(char*) override { return 0; }
  int Prepare(UpdateRun&) override { return 0; }
  int Execute(UpdateRun&) override { return 0; }
  void Finish(UpdateRun&, int) override {}
  size_t AheadBytes() const override { return bytes_; }
  void DoWorkAhead() override {
    size_t now = g_held += bytes_;
    size_t seen = g_max_held.load();
    while (now > seen && !g_max_held.compare_exchange_weak(seen, now)) {
    }
    done = true;
  }
  bool done = false;

 private:
  size_t bytes_;
};

TEST(WorkAheadTest, InOrderWithinTheBudgetAndClaimsStopWork) {
  struct Case {
    size_t budget;
    unsigned workers;
  } cases[] = {{100, 1}, {100, 4}, {250, 3}, {1000, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.budget) + " bytes, " + std::to_string(c.workers) + " workers");
    g_held = 0;
    g_max_held = 0;
    // Sizes up to the budget, one past it (never worked ahead) and none.
    std::vector<std::unique_ptr<FakeAction>> actions;
    for (int i = 0; i < 40; ++i) {
      size_t bytes = i % 10 == 7 ? c.budget + 1 : i % 10 == 3 ? 0 : 10 + 9 * (i % 10);
      actions.push_back(std::make_unique<FakeAction>(bytes));
      if (i) actions[i - 1]->next = actions[i].get();
    }
    std::vector<FakeAction*> taken_over;
    {
      WorkAhead pool(actions[0].get(), ReadAheadConfig{c.budget, c.workers});
      for (size_t i = 0; i < actions.size(); ++i) {
        FakeAction* a = actions[i].get();
        // Done, or taken over: then no worker starts it any more.
        bool done = pool.Claim(a);
        EXPECT_EQ(done, a->done) << i;
        if (!done) taken_over.push_back(a);
        if (a->AheadBytes() == 0 || a->AheadBytes() > c.budget) {
          EXPECT_FALSE(done) << i;
        }
        if (done) g_held -= a->AheadBytes();
        pool.Passed(a);
      }
    }
    for (FakeAction* a : taken_over) EXPECT_FALSE(a->done);
    EXPECT_LE(g_max_held.load(), c.budget);
    EXPECT_EQ(g_held.load(), 0u);
  }
}

TEST(WorkAheadTest, NoWorkersOrNoBudgetMeansNoPool) {
  FakeAction a(10);
  for (ReadAheadConfig config : {ReadAheadConfig{0, 4}, ReadAheadConfig{100, 0}}) {
    WorkAhead pool(&a, config);
    EXPECT_EQ(pool.workers(), 0u);
    EXPECT_FALSE(pool.Claim(&a));
    EXPECT_FALSE(a.done);
  }
}

}  // namespace
