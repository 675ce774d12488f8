// The record of runtime functions that the runtime's entry point
// QX_GetFrozenFunctions fills for a program bound through the standalone glue.
#ifndef KILN_TANDRILFUNCTIONS_H
#define KILN_TANDRILFUNCTIONS_H

#include <stddef.h>

#include "qxStrings.h"

typedef void (*QXFuncPtr)();

typedef void* (*QXAllocFunc)(size_t aSize);
typedef void* (*QXReallocFunc)(void* aPtr, size_t aSize);
typedef void (*QXFreeFunc)(void* aPtr);

typedef PRUint32 (*QXStringGetDataFunc)(const qxAString&, const PRUnichar**, bool*);
typedef PRUint32 (*QXStringGetMutableDataFunc)(qxAString&, PRUint32, PRUnichar**);
typedef PRUnichar* (*QXStringCloneDataFunc)(const qxAString&);
typedef qxresult (*QXStringSetDataFunc)(qxAString&, const PRUnichar*, PRUint32);
typedef qxresult (*QXStringSetDataRangeFunc)(qxAString&, PRUint32, PRUint32, const PRUnichar*,
                                             PRUint32);
typedef qxresult (*QXStringCopyFunc)(qxAString&, const qxAString&);
typedef void (*QXStringSetIsVoidFunc)(qxAString&, bool);
typedef bool (*QXStringGetIsVoidFunc)(const qxAString&);

typedef PRUint32 (*QXCStringGetDataFunc)(const qxACString&, const char**, bool*);
typedef PRUint32 (*QXCStringGetMutableDataFunc)(qxACString&, PRUint32, char**);
typedef char* (*QXCStringCloneDataFunc)(const qxACString&);
typedef qxresult (*QXCStringSetDataFunc)(qxACString&, const char*, PRUint32);
typedef qxresult (*QXCStringSetDataRangeFunc)(qxACString&, PRUint32, PRUint32, const char*,
                                              PRUint32);
typedef qxresult (*QXCStringCopyFunc)(qxACString&, const qxACString&);
typedef void (*QXCStringSetIsVoidFunc)(qxACString&, bool);
typedef bool (*QXCStringGetIsVoidFunc)(const qxACString&);

// The version this runtime fills. A caller sets `size` to the size of its own
// record; the runtime fills the pointers that fit (null where it has no
// implementation) and writes back the version and the number of bytes filled.
#define TANDRIL_FUNCTIONS_VERSION 1

struct TandrilFunctions {
  PRUint32 version;
  PRUint32 size;
  // Slots without a typed signature are runtime services this stand-in does
  // not provide; they keep the record's layout.
  QXFuncPtr init;
  QXFuncPtr shutdown;
  QXFuncPtr getServiceManager;
  QXFuncPtr getComponentManager;
  QXFuncPtr getComponentRegistrar;
  QXFuncPtr getMemoryManager;
  QXFuncPtr newLocalFile;
  QXFuncPtr newNativeLocalFile;
  QXFuncPtr registerExitRoutine;
  QXFuncPtr unregisterExitRoutine;
  QXFuncPtr getDebug;
  QXFuncPtr getTraceRefcnt;
  QXFuncPtr stringContainerInit;
  QXFuncPtr stringContainerFinish;
  QXStringGetDataFunc stringGetData;
  QXStringSetDataFunc stringSetData;
  QXStringSetDataRangeFunc stringSetDataRange;
  QXStringCopyFunc stringCopy;
  QXFuncPtr cstringContainerInit;
  QXFuncPtr cstringContainerFinish;
  QXCStringGetDataFunc cstringGetData;
  QXCStringSetDataFunc cstringSetData;
  QXCStringSetDataRangeFunc cstringSetDataRange;
  QXCStringCopyFunc cstringCopy;
  QXFuncPtr cstringToUTF16;
  QXFuncPtr utf16ToCString;
  QXStringCloneDataFunc stringCloneData;
  QXCStringCloneDataFunc cstringCloneData;
  QXAllocFunc allocFunc;
  QXReallocFunc reallocFunc;
  QXFreeFunc freeFunc;
  QXFuncPtr stringContainerInit2;
  QXFuncPtr cstringContainerInit2;
  QXStringGetMutableDataFunc stringGetMutableData;
  QXCStringGetMutableDataFunc cstringGetMutableData;
  void* init3;
  QXFuncPtr debugBreakFunc;
  QXFuncPtr logInitFunc;
  QXFuncPtr logTermFunc;
  QXFuncPtr logAddRefFunc;
  QXFuncPtr logReleaseFunc;
  QXFuncPtr logCtorFunc;
  QXFuncPtr logDtorFunc;
  QXFuncPtr logCOMPtrAddRefFunc;
  QXFuncPtr logCOMPtrReleaseFunc;
  QXFuncPtr getGRBCallStubFunc;
  QXFuncPtr destroyGRBCallStubFunc;
  QXFuncPtr invokeByIndexFunc;
  QXFuncPtr cycleSuspectFunc;
  QXFuncPtr cycleForgetFunc;
  QXStringSetIsVoidFunc stringSetIsVoid;
  QXStringGetIsVoidFunc stringGetIsVoid;
  QXCStringSetIsVoidFunc cstringSetIsVoid;
  QXCStringGetIsVoidFunc cstringGetIsVoid;
  QXFuncPtr cycleSuspect2Func;
  QXFuncPtr cycleForget2Func;
};

typedef qxresult (*GetFrozenFunctionsFunc)(TandrilFunctions* aFunctions, const char* aLibraryPath);

#endif
