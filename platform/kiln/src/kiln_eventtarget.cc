// qxThreadEventTarget: one thread draining a queue of posted runnables.
#include <new>
#include <system_error>

#include "qxThreadEventTarget.h"

qxThreadEventTarget::qxThreadEventTarget() : mRefCnt(1), mShuttingDown(false) {}

qxThreadEventTarget* qxThreadEventTarget::Create() {
  qxThreadEventTarget* target = new (std::nothrow) qxThreadEventTarget();
  if (!target) return nullptr;
  // The thread holds its own reference, so the target outlives the loop; the
  // loop lets go of it as its very last step.
  target->mRefCnt.store(2, std::memory_order_relaxed);
  try {
    target->mThread = std::thread(&qxThreadEventTarget::Loop, target);
  } catch (const std::system_error&) {
    delete target;
    return nullptr;
  }
  target->mThreadId = target->mThread.get_id();
  return target;
}

qxThreadEventTarget::~qxThreadEventTarget() {
  // Destroyed on the target's own thread when the loop lets go last; that
  // thread cannot join itself and ends on its own.
  if (mThread.joinable()) {
    if (std::this_thread::get_id() == mThreadId)
      mThread.detach();
    else
      mThread.join();
  }
}

qxresult qxThreadEventTarget::QueryInterface(const qxIID& aIID, void** aResult) {
  static const QITableEntry table[] = {
      {&qxIEventTarget::IID(), 0},
      {&qxISupports::IID(), 0},
      {nullptr, 0},
  };
  return QX_TableDrivenQI(static_cast<qxIEventTarget*>(this), table, aIID, aResult);
}

qxrefcnt qxThreadEventTarget::AddRef() {
  return mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1;
}

qxrefcnt qxThreadEventTarget::Release() {
  qxrefcnt count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return count;
}

qxresult qxThreadEventTarget::PostRunnable(qxIRunnable* aRunnable, PRUint32 aFlags) {
  if (!aRunnable || aFlags != DISPATCH_NORMAL) return QX_RESULT_INVALID_ARG;
  {
    std::lock_guard<std::mutex> guard(mLock);
    if (mShuttingDown) return QX_RESULT_UNEXPECTED;
    aRunnable->AddRef();
    mQueue.push_back(aRunnable);
  }
  mWake.notify_one();
  return QX_RESULT_OK;
}

qxresult qxThreadEventTarget::TestOnCurrentThread(bool* aResult) {
  if (!aResult) return QX_RESULT_INVALID_ARG;
  *aResult = std::this_thread::get_id() == mThreadId;
  return QX_RESULT_OK;
}

void qxThreadEventTarget::Shutdown() {
  {
    std::lock_guard<std::mutex> guard(mLock);
    mShuttingDown = true;
  }
  mWake.notify_one();
  if (mThread.joinable() && std::this_thread::get_id() != mThreadId) mThread.join();
}

void qxThreadEventTarget::Loop() {
  std::unique_lock<std::mutex> lock(mLock);
  for (;;) {
    mWake.wait(lock, [this] { return mShuttingDown || !mQueue.empty(); });
    if (mQueue.empty()) break;  // shutting down with nothing left to run
    qxIRunnable* runnable = mQueue.front();
    mQueue.pop_front();
    lock.unlock();
    runnable->Run();
    runnable->Release();
    lock.lock();
  }
  lock.unlock();
  Release();
}
