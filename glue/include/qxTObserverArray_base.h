// Untyped base of the observer arrays: keeps the live iterators of an array in
// step with changes made to it while they walk.
#ifndef GLUE_QXTOBSERVERARRAY_BASE_H
#define GLUE_QXTOBSERVERARRAY_BASE_H

#include <prtypes.h>

#define QX_GLUE_HIDDEN __attribute__((visibility("hidden")))

class QX_GLUE_HIDDEN qxTObserverArray_base {
 public:
  class Iterator_base {
   protected:
    friend class qxTObserverArray_base;

    Iterator_base(PRUint32 aPosition, Iterator_base* aNext) : mPosition(aPosition), mNext(aNext) {}

    // The index of the iterator into the array.
    PRUint32 mPosition;
    // The next live iterator of the same array, or null.
    Iterator_base* mNext;
  };

 protected:
  qxTObserverArray_base() : mIterators(nullptr) {}

  // After a change at index aModPos, moves every live iterator beyond it by
  // aAdjustment elements.
  void AdjustIterators(PRUint32 aModPos, PRInt32 aAdjustment);
  // Sets every live iterator back to the start.
  void ClearIterators();

  // A typed iterator links itself in at the head when it starts walking (it
  // was built with the old head as its mNext) and leaves when it ends.
  void LinkIterator(Iterator_base* aIter) { mIterators = aIter; }
  void UnlinkIterator(Iterator_base* aIter) {
    for (Iterator_base** link = &mIterators; *link; link = &(*link)->mNext) {
      if (*link == aIter) {
        *link = aIter->mNext;
        return;
      }
    }
  }

  // The newest live iterator; the rest follow through mNext.
  Iterator_base* mIterators;
};

#endif
