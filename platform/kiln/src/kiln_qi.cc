// Table-driven QueryInterface shared by the glue's components.
#include "qxCore.h"

// Walks the table up to its null iid and returns the object's address plus the matching entry's
// offset, with a reference already added for the caller.
qxresult QX_TableDrivenQI(void* aSelf, const QITableEntry* aTable, const qxIID& aIID,
                          void** aResult) {
  if (!aResult) return QX_RESULT_INVALID_ARG;
  if (aSelf && aTable) {
    for (const QITableEntry* entry = aTable; entry->iid; ++entry) {
      if (!entry->iid->Equals(aIID)) continue;
      qxISupports* found =
          reinterpret_cast<qxISupports*>(static_cast<char*>(aSelf) + entry->offset);
      found->AddRef();
      *aResult = found;
      return QX_RESULT_OK;
    }
  }
  *aResult = nullptr;
  return QX_RESULT_NO_INTERFACE;
}
