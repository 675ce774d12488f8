// qxRunnable: the glue library's reference-counted base for runnable events.
#ifndef KILN_QXRUNNABLE_H
#define KILN_QXRUNNABLE_H

#include <atomic>

#include "qxCore.h"

// The count may be changed by the posting thread and the target's thread at
// the same moment, so it is atomic. A new runnable has count 0; the last
// Release destroys it through the virtual destructor.
class QX_HIDDEN qxRunnable : public qxIRunnable {
 public:
  qxRunnable() : mRefCnt(0) {}
  qxRunnable(const qxRunnable&) = delete;
  qxRunnable& operator=(const qxRunnable&) = delete;

  qxresult QueryInterface(const qxIID& aIID, void** aResult) override;
  qxrefcnt AddRef() override;
  qxrefcnt Release() override;
  qxresult Run() override;

 protected:
  virtual ~qxRunnable() {}

 private:
  std::atomic<qxrefcnt> mRefCnt;
};

#endif
