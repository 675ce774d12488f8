// libkiln.so, the stand-in component runtime's main library: its entry point
// QX_GetFrozenFunctions and the allocator and string services it hands out.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "TandrilFunctions.h"

extern "C" {
// Gives the caller a table of function pointers in place of exported string services.
// QX_GetFrozenFunctions builds a full record with FillRecord and copies as much of it as the
// caller's record has room for. The string slots come from one set of templates, instantiated for
// PRUnichar and for char, so a change to a template changes both families.
QX_EXPORT qxresult QX_GetFrozenFunctions(TandrilFunctions* aFunctions, const char* aLibraryPath);
QX_EXPORT void* QX_Alloc(size_t aSize);
QX_EXPORT void* QX_Realloc(void* aPtr, size_t aSize);
QX_EXPORT void QX_Free(void* aPtr);
QX_EXPORT const char* QX_KilnVersion();
}

// malloc(0) may return null, so a zero size becomes 1 and null then means only that memory ran
// out.
void* QX_Alloc(size_t aSize) { return malloc(aSize ? aSize : 1); }
// Here the size of 1 also keeps realloc from treating zero as a request to free the block.
void* QX_Realloc(void* aPtr, size_t aSize) { return realloc(aPtr, aSize ? aSize : 1); }
void QX_Free(void* aPtr) { free(aPtr); }
const char* QX_KilnVersion() { return "kiln 1.0"; }

namespace {

template <class CharT>
PRUint32 GetData(const qxTAString<CharT>& aStr, const CharT** aData, bool* aTerminated) {
  if (aData) *aData = aStr.get();
  if (aTerminated) *aTerminated = true;
  return aStr.Length();
}

template <class CharT>
PRUint32 GetMutableData(qxTAString<CharT>& aStr, PRUint32 aLength, CharT** aData) {
  // A null from BeginWriting is reported as length 0, so callers should check the pointer, not
  // just the count.
  CharT* data = aStr.BeginWriting(aLength);
  if (aData) *aData = data;
  return data ? aStr.Length() : 0;
}

template <class CharT>
CharT* CloneData(const qxTAString<CharT>& aStr) {
  // Length plus one covers the terminator: five characters take six units. The count is widened to
  // size_t before the addition so that it cannot wrap in 32 bits.
  size_t bytes = (size_t(aStr.Length()) + 1) * sizeof(CharT);
  // Comes from malloc so that the record's freeFunc, which ends in free, can release it.
  CharT* copy = static_cast<CharT*>(malloc(bytes));
  if (copy) memcpy(copy, aStr.get(), bytes);
  return copy;
}

template <class CharT>
qxresult SetData(qxTAString<CharT>& aStr, const CharT* aData, PRUint32 aLength) {
  return aStr.Assign(aData, aLength) ? QX_RESULT_OK : QX_RESULT_OUT_OF_MEMORY;
}

template <class CharT>
qxresult SetDataRange(qxTAString<CharT>& aStr, PRUint32 aCutStart, PRUint32 aCutLength,
                      const CharT* aData, PRUint32 aLength) {
  return aStr.Replace(aCutStart, aCutLength, aData, aLength) ? QX_RESULT_OK
                                                             : QX_RESULT_OUT_OF_MEMORY;
}

template <class CharT>
qxresult Copy(qxTAString<CharT>& aDest, const qxTAString<CharT>& aSrc) {
  return aDest.Assign(aSrc.get(), aSrc.Length()) ? QX_RESULT_OK : QX_RESULT_OUT_OF_MEMORY;
}

template <class CharT>
void SetIsVoid(qxTAString<CharT>& aStr, bool aVoid) {
  aStr.SetIsVoid(aVoid);
}

template <class CharT>
bool GetIsVoid(const qxTAString<CharT>& aStr) {
  return aStr.IsVoid();
}

void FillRecord(TandrilFunctions* f) {
  // Slots not assigned below stay null, which is how a caller learns that a service is absent.
  memset(f, 0, sizeof(*f));
  f->version = TANDRIL_FUNCTIONS_VERSION;
  f->size = sizeof(*f);
  f->allocFunc = QX_Alloc;
  f->reallocFunc = QX_Realloc;
  f->freeFunc = QX_Free;
  f->stringGetData = GetData<PRUnichar>;
  f->stringSetData = SetData<PRUnichar>;
  f->stringSetDataRange = SetDataRange<PRUnichar>;
  f->stringCopy = Copy<PRUnichar>;
  f->stringCloneData = CloneData<PRUnichar>;
  f->stringGetMutableData = GetMutableData<PRUnichar>;
  f->stringSetIsVoid = SetIsVoid<PRUnichar>;
  f->stringGetIsVoid = GetIsVoid<PRUnichar>;
  f->cstringGetData = GetData<char>;
  f->cstringSetData = SetData<char>;
  f->cstringSetDataRange = SetDataRange<char>;
  f->cstringCopy = Copy<char>;
  f->cstringCloneData = CloneData<char>;
  f->cstringGetMutableData = GetMutableData<char>;
  f->cstringSetIsVoid = SetIsVoid<char>;
  f->cstringGetIsVoid = GetIsVoid<char>;
}

}  // namespace

// The caller's `size` says how large its record is: an older, shorter record
// gets the slots that fit, a longer one the runtime's whole record with the
// bytes after it untouched. `version` and `size` are written back with what was
// filled.
qxresult QX_GetFrozenFunctions(TandrilFunctions* aFunctions, const char* /*aLibraryPath*/) {
  if (!aFunctions) return QX_RESULT_INVALID_ARG;
  // Read before anything is written, because the same field carries the filled size back.
  size_t callerSize = aFunctions->size;
  const size_t header = offsetof(TandrilFunctions, init);
  if (callerSize < header) return QX_RESULT_INVALID_ARG;
  TandrilFunctions record;
  FillRecord(&record);
  // With 8-byte pointers, a caller whose size is header + 20 gets header + 16: two whole slots,
  // and its last four bytes stay as they were.
  size_t filled = callerSize < sizeof(record) ? callerSize : sizeof(record);
  // Only whole pointer slots are handed out.
  filled = header + (filled - header) / sizeof(void*) * sizeof(void*);
  // Starts after the header because the local record holds the full size there, not the size
  // filled for this caller.
  memcpy(reinterpret_cast<char*>(aFunctions) + header, reinterpret_cast<char*>(&record) + header,
         filled - header);
  aFunctions->version = TANDRIL_FUNCTIONS_VERSION;
  aFunctions->size = static_cast<PRUint32>(filled);
  return QX_RESULT_OK;
}
