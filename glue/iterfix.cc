// Iterator bookkeeping of the observer arrays.
#include "qxTObserverArray_base.h"

void qxTObserverArray_base::AdjustIterators(PRUint32 aModPos, PRInt32 aAdjustment) {
  for (Iterator_base* iter = mIterators; iter; iter = iter->mNext) {
    if (iter->mPosition > aModPos)
      iter->mPosition += static_cast<PRUint32>(aAdjustment);  // wraps as 32-bit
  }
}

void qxTObserverArray_base::ClearIterators() {
  for (Iterator_base* iter = mIterators; iter; iter = iter->mNext) iter->mPosition = 0;
}
