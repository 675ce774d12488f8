// An event target that owns one thread and runs the runnables posted to it on
// that thread, one after another in the order they were posted.
#ifndef KILN_QXTHREADEVENTTARGET_H
#define KILN_QXTHREADEVENTTARGET_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "qxCore.h"

class QX_HIDDEN qxThreadEventTarget final : public qxIEventTarget {
 public:
  // Starts the thread; the caller holds the one reference (count 1). Null when
  // the thread cannot be started.
  static qxThreadEventTarget* Create();

  qxresult QueryInterface(const qxIID& aIID, void** aResult) override;
  qxrefcnt AddRef() override;
  qxrefcnt Release() override;
  // Refuses (QX_RESULT_UNEXPECTED) once Shutdown has begun; a null runnable or
  // flags other than DISPATCH_NORMAL give QX_RESULT_INVALID_ARG.
  qxresult PostRunnable(qxIRunnable* aRunnable, PRUint32 aFlags) override;
  qxresult TestOnCurrentThread(bool* aResult) override;

  // Stops taking new runnables, runs those already queued and, when called
  // from another thread, waits for the thread to end. The thread keeps the
  // target alive until then, so every owner calls Shutdown before its last
  // Release.
  void Shutdown();
  std::thread::id ThreadId() const { return mThreadId; }

 private:
  qxThreadEventTarget();
  ~qxThreadEventTarget();
  void Loop();

  std::atomic<qxrefcnt> mRefCnt;
  std::mutex mLock;
  std::condition_variable mWake;
  std::deque<qxIRunnable*> mQueue;
  bool mShuttingDown;
  std::thread mThread;
  std::thread::id mThreadId;
};

#endif
