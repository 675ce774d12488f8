// Releasing a reference on the thread that owns the object.
#ifndef GLUE_QXPROXYRELEASE_H
#define GLUE_QXPROXYRELEASE_H

#include "qxRunnable.h"

// Releases doomed at once when target is null or (unless alwaysProxy) the
// caller runs on target's thread; otherwise posts the release to target. When
// the post fails its result is returned and doomed is never released.
QX_HIDDEN qxresult QX_ProxyRelease(qxIEventTarget* target, qxISupports* doomed,
                                   bool alwaysProxy = false);

// The event that carries one reference to the target's thread. It owns the
// reference from construction on and gives it up only in Run; destroyed
// without running, it leaves the reference unreleased.
class QX_HIDDEN qxProxyReleaseEvent : public qxRunnable {
 public:
  explicit qxProxyReleaseEvent(qxISupports* doomed) : mDoomed(doomed) {}
  qxresult Run() override;

 protected:
  ~qxProxyReleaseEvent() override {}

 private:
  qxISupports* mDoomed;
};

#endif
