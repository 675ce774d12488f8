// qxTObserverArray: an array whose elements may be added and removed while
// iterators walk it; every live iterator stays on the element it would have
// visited next.
#ifndef KILN_QXTOBSERVERARRAY_H
#define KILN_QXTOBSERVERARRAY_H

#include <stddef.h>

#include <vector>

#include "qxTObserverArray_base.h"

template <class T>
class QX_GLUE_HIDDEN qxTObserverArray : protected qxTObserverArray_base {
 public:
  typedef PRUint32 index_type;
  static const index_type NoIndex = PR_UINT32_MAX;

  qxTObserverArray() = default;
  qxTObserverArray(const qxTObserverArray&) = delete;
  qxTObserverArray& operator=(const qxTObserverArray&) = delete;

  index_type Length() const { return static_cast<index_type>(mArray.size()); }
  bool IsEmpty() const { return mArray.empty(); }
  const T& ElementAt(index_type aIndex) const { return mArray[aIndex]; }
  T& ElementAt(index_type aIndex) { return mArray[aIndex]; }

  index_type IndexOf(const T& aItem, index_type aStart = 0) const {
    for (index_type i = aStart; i < Length(); ++i)
      if (mArray[i] == aItem) return i;
    return NoIndex;
  }
  bool Contains(const T& aItem) const { return IndexOf(aItem) != NoIndex; }

  // An iterator standing on the insertion index visits the new element.
  void InsertElementAt(index_type aIndex, const T& aItem) {
    if (aIndex > Length()) aIndex = Length();
    mArray.insert(mArray.begin() + aIndex, aItem);
    AdjustIterators(aIndex, 1);
  }
  void PrependElement(const T& aItem) { InsertElementAt(0, aItem); }
  void AppendElement(const T& aItem) { mArray.push_back(aItem); }
  bool AppendElementUnlessExists(const T& aItem) {
    if (Contains(aItem)) return false;
    AppendElement(aItem);
    return true;
  }

  // Iterators past the removed element move back by one, so none skips the
  // element that followed it.
  void RemoveElementAt(index_type aIndex) {
    if (aIndex >= Length()) return;
    mArray.erase(mArray.begin() + aIndex);
    AdjustIterators(aIndex, -1);
  }
  bool RemoveElement(const T& aItem) {
    index_type index = IndexOf(aItem);
    if (index == NoIndex) return false;
    RemoveElementAt(index);
    return true;
  }
  void Clear() {
    mArray.clear();
    ClearIterators();
  }

  // Walks from the first element to the last, including elements added ahead
  // of it while it walks.
  class ForwardIterator : protected qxTObserverArray_base::Iterator_base {
   public:
    explicit ForwardIterator(qxTObserverArray& aArray, index_type aStart = 0)
        : Iterator_base(aStart, aArray.mIterators), mArray(aArray) {
      mArray.LinkIterator(this);
    }
    ~ForwardIterator() { mArray.UnlinkIterator(this); }
    ForwardIterator(const ForwardIterator&) = delete;
    ForwardIterator& operator=(const ForwardIterator&) = delete;

    bool HasMore() const { return mPosition < mArray.Length(); }
    T& GetNext() { return mArray.ElementAt(mPosition++); }
    index_type Position() const { return mPosition; }

   protected:
    qxTObserverArray& mArray;
  };

  // A forward walk that stops at the array's end as it was when the walk began:
  // the end is itself a live iterator and moves with insertions and removals
  // before it.
  class EndLimitedIterator : public ForwardIterator {
   public:
    explicit EndLimitedIterator(qxTObserverArray& aArray)
        : ForwardIterator(aArray), mEnd(aArray, aArray.Length()) {}
    bool HasMore() const { return this->mPosition < mEnd.Position(); }

   private:
    ForwardIterator mEnd;
  };

  // Walks from the last element to the first; elements added behind it are not
  // visited.
  class BackwardIterator : protected qxTObserverArray_base::Iterator_base {
   public:
    explicit BackwardIterator(qxTObserverArray& aArray)
        : Iterator_base(aArray.Length(), aArray.mIterators), mArray(aArray) {
      mArray.LinkIterator(this);
    }
    ~BackwardIterator() { mArray.UnlinkIterator(this); }
    BackwardIterator(const BackwardIterator&) = delete;
    BackwardIterator& operator=(const BackwardIterator&) = delete;

    bool HasMore() const { return mPosition > 0; }
    T& GetNext() { return mArray.ElementAt(--mPosition); }

   private:
    qxTObserverArray& mArray;
  };

 private:
  std::vector<T> mArray;
};

#endif
