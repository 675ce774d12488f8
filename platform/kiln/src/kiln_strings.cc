// The glue's accessors for the runtime's string classes.
#include "qxStrings.h"

// Both accessors hand out the pointer from get() with the length, and report the data as
// terminated; either out pointer may be null.
PRUint32 QX_CStringGetData(const qxACString& aStr, const char** aData, bool* aTerminated) {
  if (aData) *aData = aStr.get();
  if (aTerminated) *aTerminated = true;
  return aStr.Length();
}

PRUint32 QX_StringGetData(const qxAString& aStr, const PRUnichar** aData, bool* aTerminated) {
  if (aData) *aData = aStr.get();
  if (aTerminated) *aTerminated = true;
  return aStr.Length();
}
