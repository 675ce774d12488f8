// ActionQueue: order of the three passes, where they stop, and the progress
// each reports. The progress window is replaced by a recorder.
#include <string>
#include <vector>

#include "testing/files.h"
#include "updater/common/update_errors.h"
#include "updater/engine/action.h"
#include "updater/engine/engine_fixture.h"

namespace {
// Runs ActionQueue over fake actions that append every call, their deletion included, to g_calls,
// while reported percentages collect in g_progress. A fake returns the codes it was built with, so
// a test can make a pass fail at a chosen action and then compare both records. The two vectors
// outlive each test, so they are emptied in SetUp, and again between passes where a test looks at
// one pass alone.
std::vector<float> g_progress;
std::vector<std::string> g_calls;
}  // namespace

// Stand-ins for the window's two entry points: this test only records.
void ReportProgressUI(float percent) { g_progress.push_back(percent); }
void QuitProgressUI() {}

namespace {

using engine_test::EngineTest;

// Leaves the optional hooks of UpdateAction at their defaults, so the passes find no archive item
// to inflate ahead and no change to announce.
class FakeAction : public UpdateAction {
 public:
  FakeAction(std::string name, int weight_value, int prepare_rv = 0, int execute_rv = 0)
      : name_(std::move(name)), prepare_rv_(prepare_rv), execute_rv_(execute_rv) {
    weight = weight_value;
  }
  ~FakeAction() override { g_calls.push_back("delete " + name_); }
  int ParseLine(char*) override { return UPD_OK; }
  int Prepare(UpdateRun&) override {
    g_calls.push_back("prepare " + name_);
    return prepare_rv_;
  }
  int Execute(UpdateRun&) override {
    g_calls.push_back("execute " + name_);
    return execute_rv_;
  }
  void Finish(UpdateRun&, int status) override {
    g_calls.push_back("finish " + name_ + " " + std::to_string(status));
  }

 private:
  std::string name_;
  int prepare_rv_, execute_rv_;
};

// Intermediate percentages within float rounding; the ends of each range
// (20, 95, 100) come out exact and are compared exactly by the callers.
void ExpectProgress(const std::vector<float>& want) {
  // The sizes must match before the loop indexes both vectors; a failed ASSERT leaves only this
  // helper, and the calling test goes on.
  ASSERT_EQ(g_progress.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(g_progress[i], want[i]) << "step " << i;
}

class ActionQueueTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A queue local to a test body dies after that test's last check, so its "delete" entries
    // would otherwise show up in the next test.
    g_progress.clear();
    g_calls.clear();
  }
};

TEST_F(ActionQueueTest, EmptyQueueIsRefused) {
  ActionQueue queue;
  EXPECT_EQ(queue.Prepare(*run_), UPD_ERR_UNEXPECTED);
  EXPECT_EQ(Log(), "empty action list\n");
  EXPECT_TRUE(g_progress.empty());
}

TEST_F(ActionQueueTest, PassesReportTheirRanges) {
  {
    // The inner scope destroys the queue before the checks, so that the deletions are recorded
    // too.
    ActionQueue queue;
    queue.Append(new FakeAction("a", 1));
    queue.Append(new FakeAction("b", 0));
    queue.Append(new FakeAction("c", 2));
    queue.Append(new FakeAction("d", 1));
    EXPECT_EQ(queue.count, 4);
    ASSERT_EQ(queue.Prepare(*run_), UPD_OK);
    ASSERT_EQ(queue.Execute(*run_), UPD_OK);
    queue.Finish(*run_, UPD_OK);
  }
  // Prepare and Finish count actions, Execute counts weight. The weights add up to 4: after a, 20
  // + 75 * 1/4 = 38.75; b weighs 0 and repeats it; after c, 20 + 75 * 3/4 = 76.25; d ends at 95.
  ExpectProgress({5, 10, 15, 20, 38.75f, 38.75f, 76.25f, 95, 96.25f, 97.5f, 98.75f, 100});
  EXPECT_EQ(g_progress[3], 20.0f);
  EXPECT_EQ(g_progress[7], 95.0f);
  EXPECT_EQ(g_progress[11], 100.0f);
  EXPECT_EQ(g_calls,
            (std::vector<std::string>{"prepare a", "prepare b", "prepare c", "prepare d",
                                      "execute a", "execute b", "execute c", "execute d",
                                      "finish a 0", "finish b 0", "finish c 0", "finish d 0",
                                      "delete a", "delete b", "delete c", "delete d"}));
}

TEST_F(ActionQueueTest, NothingWeighedReportsTheEndOfExecute) {
  ActionQueue queue;
  queue.Append(new FakeAction("a", 0));
  queue.Append(new FakeAction("b", 0));
  queue.Append(new FakeAction("c", 0));
  ASSERT_EQ(queue.Prepare(*run_), UPD_OK);
  g_progress.clear();
  ASSERT_EQ(queue.Execute(*run_), UPD_OK);
  // A total weight of 0 would divide by zero, so each step takes the share as 1.0: 20 + 75 = 95.
  EXPECT_EQ(g_progress, (std::vector<float>{95, 95, 95}));
}

TEST_F(ActionQueueTest, PrepareStopsAtTheFirstFailure) {
  ActionQueue queue;
  queue.Append(new FakeAction("a", 1));
  queue.Append(new FakeAction("b", 1, UPD_ERR_READ));
  queue.Append(new FakeAction("c", 1));
  EXPECT_EQ(queue.Prepare(*run_), UPD_ERR_READ);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"prepare a", "prepare b"}));
  // Only a is counted, 1/3 of 20; b returns its error before its own report.
  ExpectProgress({20.0f / 3});
  EXPECT_EQ(Log(), "");
}

TEST_F(ActionQueueTest, ExecuteFailureStillFinishesEveryAction) {
  ActionQueue queue;
  queue.Append(new FakeAction("a", 1));
  queue.Append(new FakeAction("b", 1, 0, UPD_ERR_WRITE));
  queue.Append(new FakeAction("c", 1));
  ASSERT_EQ(queue.Prepare(*run_), UPD_OK);
  g_calls.clear();
  g_progress.clear();
  int rv = queue.Execute(*run_);
  EXPECT_EQ(rv, UPD_ERR_WRITE);
  queue.Finish(*run_, rv);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"execute a", "execute b", "finish a 7", "finish b 7",
                                               "finish c 7"}));
  // One of three equal weights is done when b fails: 20 + 75/3 = 45. Finish still steps through
  // all three actions, c included although it was never executed, and so reaches 100.
  ExpectProgress({45, 95 + 5.0f / 3, 95 + 10.0f / 3, 100});
  EXPECT_EQ(g_progress.back(), 100.0f);
  EXPECT_EQ(Log(), "### execution failed\n");
}

}  // namespace
