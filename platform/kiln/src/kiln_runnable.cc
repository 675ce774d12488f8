// qxRunnable's reference counting and interface lookup.
#include "qxRunnable.h"

qxresult qxRunnable::QueryInterface(const qxIID& aIID, void** aResult) {
  static const QITableEntry table[] = {
      {&qxIRunnable::IID(), 0},
      {&qxISupports::IID(), 0},
      {nullptr, 0},
  };
  return QX_TableDrivenQI(static_cast<qxIRunnable*>(this), table, aIID, aResult);
}

qxrefcnt qxRunnable::AddRef() { return mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1; }

qxrefcnt qxRunnable::Release() {
  // acq_rel: the destroying thread must see every write made by earlier holders.
  qxrefcnt count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return count;
}

qxresult qxRunnable::Run() { return QX_RESULT_OK; }
