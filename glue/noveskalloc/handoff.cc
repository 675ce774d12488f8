// Cross-thread release: a reference given up on one thread is released on the
// thread its object belongs to.
#include "qxProxyRelease.h"

qxresult qxProxyReleaseEvent::Run() {
  mDoomed->Release();
  return QX_RESULT_OK;
}

qxresult QX_ProxyRelease(qxIEventTarget* target, qxISupports* doomed, bool alwaysProxy) {
  if (!doomed) return QX_RESULT_OK;  // nothing to give up
  if (!target) {
    doomed->Release();
    return QX_RESULT_OK;
  }
  if (!alwaysProxy) {
    bool onCurrentThread = false;
    qxresult rv = target->TestOnCurrentThread(&onCurrentThread);
    if (QX_SUCCEEDED(rv) && onCurrentThread) {
      doomed->Release();
      return QX_RESULT_OK;
    }
  }

  qxProxyReleaseEvent* ev = new qxProxyReleaseEvent(doomed);
  ev->AddRef();
  qxresult rv = target->PostRunnable(ev, qxIEventTarget::DISPATCH_NORMAL);
  // After a successful post the target holds its own reference; after a failed
  // one this is the last and destroys the event with doomed unreleased.
  ev->Release();
  return rv;
}
