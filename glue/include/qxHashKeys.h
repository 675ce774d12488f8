// Hash functions for the keys of the glue's hash tables: strings of both
// widths and IDs.
#ifndef GLUE_QXHASHKEYS_H
#define GLUE_QXHASHKEYS_H

#include "pldhash.h"
#include "qxStrings.h"

QX_HIDDEN PRUint32 HashString(const char* str);
QX_HIDDEN PRUint32 HashString(const PRUnichar* str);
QX_HIDDEN PRUint32 HashString(const qxACString& aStr);
QX_HIDDEN PRUint32 HashString(const qxAString& aStr);

// Hash-table entry keyed by a qxID.
class QX_HIDDEN qxIDHashKey : public PLDHashEntryHdr {
 public:
  typedef const qxID& KeyType;
  typedef const qxID* KeyTypePointer;

  explicit qxIDHashKey(const qxID* aKey) : mID(*aKey) {}
  const qxID& GetKey() const { return mID; }
  bool KeyEquals(KeyTypePointer aKey) const { return aKey->Equals(mID); }
  static KeyTypePointer KeyToPointer(KeyType aKey) { return &aKey; }
  static PLDHashNumber HashKey(KeyTypePointer aKey);

 private:
  const qxID mID;
};

// Enumeration callback that asks the table to remove every entry it visits.
QX_HIDDEN PLDHashOperator PL_DHashStubEnumRemove(PLDHashTable* table, PLDHashEntryHdr* entry,
                                                 PRUint32 ordinal, void* userarg);

#endif
