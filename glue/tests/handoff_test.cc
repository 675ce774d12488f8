// Tests of the cross-thread release with a real event target thread, targets
// whose thread test fails and targets that refuse the post.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "qxProxyRelease.h"
#include "qxThreadEventTarget.h"

// Set by this program's operator delete (freed_tracker.cc).
bool WasFreed(void* p);

namespace {

// What happened to one doomed object, kept outside it so that it can be read
// after the object is gone.
struct Fate {
  std::atomic<int> releases{0};
  std::atomic<int> destroyed{0};
  std::thread::id destroyedOn;
};

class Doomed : public qxISupports {
 public:
  explicit Doomed(Fate* fate) : fate_(fate) {}
  qxresult QueryInterface(const qxIID& aIID, void** aResult) override {
    static const QITableEntry table[] = {{&qxISupports::IID(), 0}, {nullptr, 0}};
    return QX_TableDrivenQI(this, table, aIID, aResult);
  }
  qxrefcnt AddRef() override { return ++count_; }
  qxrefcnt Release() override {
    ++fate_->releases;
    qxrefcnt left = --count_;
    if (left == 0) {
      fate_->destroyedOn = std::this_thread::get_id();
      ++fate_->destroyed;
      delete this;
    }
    return left;
  }

 private:
  virtual ~Doomed() {}
  std::atomic<qxrefcnt> count_{1};
  Fate* fate_;
};

class Lambda : public qxRunnable {
 public:
  explicit Lambda(std::function<void()> f) : f_(std::move(f)) {}
  qxresult Run() override {
    f_();
    return QX_RESULT_OK;
  }

 private:
  std::function<void()> f_;
};

void Post(qxIEventTarget* target, std::function<void()> f) {
  Lambda* r = new Lambda(std::move(f));
  r->AddRef();
  ASSERT_EQ(target->PostRunnable(r, qxIEventTarget::DISPATCH_NORMAL), QX_RESULT_OK);
  r->Release();
}

// Runs f on the target's thread and waits for it.
void RunOn(qxIEventTarget* target, std::function<void()> f) {
  std::promise<void> done;
  Post(target, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

class HandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = qxThreadEventTarget::Create();
    ASSERT_NE(target_, nullptr);
  }
  void TearDown() override {
    target_->Shutdown();
    target_->Release();
  }
  qxThreadEventTarget* target_ = nullptr;
};

TEST_F(HandoffTest, NullTargetReleasesAtOnceOnTheCallingThread) {
  for (bool alwaysProxy : {false, true}) {
    Fate fate;
    EXPECT_EQ(QX_ProxyRelease(nullptr, new Doomed(&fate), alwaysProxy), QX_RESULT_OK);
    EXPECT_EQ(fate.destroyed.load(), 1);
    EXPECT_EQ(fate.destroyedOn, std::this_thread::get_id());
  }
}

TEST_F(HandoffTest, ForeignThreadPostsAndTheTargetThreadReleases) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  Post(target_, [opened] { opened.wait(); });  // keep the target busy

  Fate fate;
  EXPECT_EQ(QX_ProxyRelease(target_, new Doomed(&fate), false), QX_RESULT_OK);
  EXPECT_EQ(fate.releases.load(), 0);  // waiting in the target's queue
  gate.set_value();
  RunOn(target_, [] {});
  EXPECT_EQ(fate.releases.load(), 1);
  EXPECT_EQ(fate.destroyed.load(), 1);
  EXPECT_EQ(fate.destroyedOn, target_->ThreadId());
}

TEST_F(HandoffTest, OnTheTargetThreadReleasesAtOnceUnlessAlwaysProxy) {
  Fate now, later;
  RunOn(target_, [&] {
    EXPECT_EQ(QX_ProxyRelease(target_, new Doomed(&now), false), QX_RESULT_OK);
    EXPECT_EQ(now.destroyed.load(), 1);  // before the call returned

    EXPECT_EQ(QX_ProxyRelease(target_, new Doomed(&later), true), QX_RESULT_OK);
    EXPECT_EQ(later.releases.load(), 0);  // only when the thread next runs its events
  });
  EXPECT_EQ(now.destroyedOn, target_->ThreadId());
  RunOn(target_, [] {});
  EXPECT_EQ(later.destroyed.load(), 1);
  EXPECT_EQ(later.destroyedOn, target_->ThreadId());
}

// Forwards posts to a real target; its thread test answers as configured.
class Wrapper : public qxIEventTarget {
 public:
  Wrapper(qxIEventTarget* inner, qxresult testResult, qxresult postResult)
      : inner_(inner), testResult_(testResult), postResult_(postResult) {}
  qxresult QueryInterface(const qxIID&, void** aResult) override {
    *aResult = nullptr;
    return QX_RESULT_NO_INTERFACE;
  }
  qxrefcnt AddRef() override { return 2; }
  qxrefcnt Release() override { return 1; }
  qxresult PostRunnable(qxIRunnable* aRunnable, PRUint32 aFlags) override {
    ++posts;
    EXPECT_EQ(aFlags, qxIEventTarget::DISPATCH_NORMAL);
    if (QX_FAILED(postResult_)) {
      // The poster holds exactly one reference while it posts.
      posted = aRunnable;
      countWhilePosting = aRunnable->AddRef();
      aRunnable->Release();
      return postResult_;
    }
    return inner_->PostRunnable(aRunnable, aFlags);
  }
  qxresult TestOnCurrentThread(bool* aResult) override {
    ++tests;
    if (QX_FAILED(testResult_)) {
      *aResult = true;  // a failed test's answer must not count
      return testResult_;
    }
    return inner_->TestOnCurrentThread(aResult);
  }
  std::atomic<int> posts{0}, tests{0};
  qxIRunnable* posted = nullptr;
  qxrefcnt countWhilePosting = 0;

 private:
  qxIEventTarget* inner_;
  qxresult testResult_, postResult_;
};

TEST_F(HandoffTest, NullDoomedIsNothingToRelease) {
  EXPECT_EQ(QX_ProxyRelease(nullptr, nullptr, false), QX_RESULT_OK);
  Wrapper counting(target_, QX_RESULT_OK, QX_RESULT_OK);
  for (bool alwaysProxy : {false, true})
    EXPECT_EQ(QX_ProxyRelease(&counting, nullptr, alwaysProxy), QX_RESULT_OK);
  EXPECT_EQ(counting.posts.load(), 0);  // no event whose Run would release null
}

TEST_F(HandoffTest, FailedThreadTestPostsAsFromAnotherThread) {
  Wrapper failing(target_, QX_RESULT_FAILURE, QX_RESULT_OK);
  Fate fate;
  RunOn(target_, [&] {
    EXPECT_EQ(QX_ProxyRelease(&failing, new Doomed(&fate), false), QX_RESULT_OK);
    EXPECT_EQ(fate.releases.load(), 0);
  });
  RunOn(target_, [] {});
  EXPECT_EQ(failing.tests.load(), 1);
  EXPECT_EQ(failing.posts.load(), 1);
  EXPECT_EQ(fate.destroyed.load(), 1);
  EXPECT_EQ(fate.destroyedOn, target_->ThreadId());

  Wrapper passing(target_, QX_RESULT_OK, QX_RESULT_OK);
  Fate direct;
  EXPECT_EQ(QX_ProxyRelease(&passing, new Doomed(&direct), true), QX_RESULT_OK);
  RunOn(target_, [] {});
  EXPECT_EQ(passing.tests.load(), 0);  // alwaysProxy asks no question
  EXPECT_EQ(direct.destroyedOn, target_->ThreadId());
}

TEST_F(HandoffTest, RefusedPostLeavesTheObjectUnreleasedAndDestroysTheEvent) {
  const qxresult refusals[] = {QX_RESULT_UNEXPECTED, 0x80AB0001u};
  for (qxresult refusal : refusals) {
    SCOPED_TRACE(refusal);
    Wrapper refusing(target_, QX_RESULT_OK, refusal);
    Fate fate;
    Doomed* doomed = new Doomed(&fate);
    EXPECT_EQ(QX_ProxyRelease(&refusing, doomed, false), refusal);
    EXPECT_EQ(refusing.posts.load(), 1);
    EXPECT_EQ(refusing.countWhilePosting, 2u);
    ASSERT_NE(refusing.posted, nullptr);
    EXPECT_TRUE(WasFreed(refusing.posted));
    EXPECT_EQ(fate.releases.load(), 0);
    doomed->Release();  // the test's own cleanup, not the glue's
  }

  // A real target that has shut down refuses the same way.
  target_->Shutdown();
  Fate fate;
  Doomed* doomed = new Doomed(&fate);
  EXPECT_EQ(QX_ProxyRelease(target_, doomed, true), QX_RESULT_UNEXPECTED);
  EXPECT_EQ(fate.releases.load(), 0);
  doomed->Release();
}

TEST_F(HandoffTest, ManyThreadsReleaseOnTheTargetThreadExactlyOnce) {
  const int kThreads = 4, kEach = 500;
  std::vector<Fate> fates(kThreads * kEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_EQ(QX_ProxyRelease(target_, new Doomed(&fates[t * kEach + i]), i % 2 == 0),
                  QX_RESULT_OK);
    });
  }
  for (auto& th : threads) th.join();
  target_->Shutdown();  // runs everything still queued
  for (const Fate& f : fates) {
    ASSERT_EQ(f.releases.load(), 1);
    ASSERT_EQ(f.destroyed.load(), 1);
    ASSERT_EQ(f.destroyedOn, target_->ThreadId());
  }
}

}  // namespace
