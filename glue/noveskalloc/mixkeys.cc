// The hash functions of the glue's tables, all built on one mixing step.
#include "qxHashKeys.h"

namespace {

// Rotating instead of shifting keeps every unit's bits in long keys.
inline PRUint32 Mix(PRUint32 h, PRUint32 v) { return ((h << 4) | (h >> 28)) ^ v; }

// Narrow units enter sign-extended.
inline PRUint32 Widen(char c) {
  return static_cast<PRUint32>(static_cast<PRInt32>(static_cast<signed char>(c)));
}

}  // namespace

PRUint32 HashString(const char* str) {
  PRUint32 h = 0;
  for (; *str; ++str) h = Mix(h, Widen(*str));
  return h;
}

PRUint32 HashString(const PRUnichar* str) {
  PRUint32 h = 0;
  for (; *str; ++str) h = Mix(h, *str);
  return h;
}

PRUint32 HashString(const qxACString& aStr) {
  const char* data;
  PRUint32 length = QX_CStringGetData(aStr, &data, nullptr);
  PRUint32 h = 0;
  for (PRUint32 i = 0; i < length; ++i) h = Mix(h, Widen(data[i]));
  return h;
}

PRUint32 HashString(const qxAString& aStr) {
  const PRUnichar* data;
  PRUint32 length = QX_StringGetData(aStr, &data, nullptr);
  PRUint32 h = 0;
  for (PRUint32 i = 0; i < length; ++i) h = Mix(h, data[i]);
  return h;
}

PLDHashNumber qxIDHashKey::HashKey(KeyTypePointer aKey) {
  PLDHashNumber h = aKey->m0;
  h = Mix(h, aKey->m1);
  h = Mix(h, aKey->m2);
  for (int i = 0; i < 8; ++i) h = Mix(h, aKey->m3[i]);
  return h;
}

PLDHashOperator PL_DHashStubEnumRemove(PLDHashTable*, PLDHashEntryHdr*, PRUint32, void*) {
  return PL_DHASH_REMOVE;
}
