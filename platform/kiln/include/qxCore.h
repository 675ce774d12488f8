// Core types of the kiln component runtime: result codes, IDs and the base
// interfaces every component and the glue library build on.
#ifndef KILN_QXCORE_H
#define KILN_QXCORE_H

#include <prtypes.h>
#include <stdint.h>

// Symbols of the glue library link into the program that uses them and are
// never exported from it.
#define QX_HIDDEN __attribute__((visibility("hidden")))
// Entry points a shared runtime library offers to dlsym.
#define QX_EXPORT __attribute__((visibility("default")))

typedef uint32_t qxresult;
typedef uint32_t qxrefcnt;

#define QX_FAILED(rv) (((rv)&0x80000000u) != 0)
#define QX_SUCCEEDED(rv) (((rv)&0x80000000u) == 0)

#define QX_RESULT_OK 0x00000000u
#define QX_RESULT_FAILURE 0x80004005u
#define QX_RESULT_UNSUPPORTED 0x80004001u
#define QX_RESULT_NO_INTERFACE 0x80004002u
#define QX_RESULT_OUT_OF_MEMORY 0x8007000Eu
#define QX_RESULT_INVALID_ARG 0x80070057u
#define QX_RESULT_UNEXPECTED 0x8000FFFFu
#define QX_RESULT_UNAVAILABLE 0x80040111u
#define QX_RESULT_MISSING_FUNCTIONS 0x80460003u

struct qxID {
  PRUint32 m0;
  PRUint16 m1;
  PRUint16 m2;
  PRUint8 m3[8];

  bool Equals(const qxID& other) const {
    if (m0 != other.m0 || m1 != other.m1 || m2 != other.m2) return false;
    for (int i = 0; i < 8; ++i)
      if (m3[i] != other.m3[i]) return false;
    return true;
  }
};
typedef qxID qxIID;
typedef qxID qxCID;

// IIDs of the base interfaces.
#define QX_ISUPPORTS_IID                                                           \
  {                                                                                \
    0x00000000, 0x0000, 0x0000, { 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46 } \
  }
#define QX_IRUNNABLE_IID                                                           \
  {                                                                                \
    0x4a2abaf0, 0x6886, 0x11d3, { 0x93, 0x82, 0x00, 0x10, 0x4b, 0xa0, 0xfd, 0x40 } \
  }
#define QX_IEVENTTARGET_IID                                                        \
  {                                                                                \
    0x4e8febe4, 0x6631, 0x49dc, { 0x8a, 0xc9, 0x30, 0x8c, 0x1c, 0xb9, 0xb0, 0x9c } \
  }
#define QX_ICLASSINFO_IID                                                          \
  {                                                                                \
    0x986c11d0, 0xf340, 0x11d4, { 0x90, 0x75, 0x00, 0x10, 0xa4, 0xe7, 0x3d, 0x9a } \
  }

// Interfaces have no virtual destructor: objects are destroyed by their own
// Release, never through an interface pointer.
class qxISupports {
 public:
  static const qxIID& IID() {
    static const qxIID iid = QX_ISUPPORTS_IID;
    return iid;
  }
  virtual qxresult QueryInterface(const qxIID& aIID, void** aResult) = 0;
  virtual qxrefcnt AddRef() = 0;
  virtual qxrefcnt Release() = 0;
};

class qxIRunnable : public qxISupports {
 public:
  static const qxIID& IID() {
    static const qxIID iid = QX_IRUNNABLE_IID;
    return iid;
  }
  virtual qxresult Run() = 0;
};

class qxIEventTarget : public qxISupports {
 public:
  enum : PRUint32 { DISPATCH_NORMAL = 0 };
  static const qxIID& IID() {
    static const qxIID iid = QX_IEVENTTARGET_IID;
    return iid;
  }
  // Queues aRunnable to run later on the target's thread; the target holds its
  // own reference until the runnable has run.
  virtual qxresult PostRunnable(qxIRunnable* aRunnable, PRUint32 aFlags) = 0;
  virtual qxresult TestOnCurrentThread(bool* aResult) = 0;
};

// One entry of a table-driven QueryInterface; a null iid ends the table.
struct QITableEntry {
  const qxIID* iid;
  PROffset32 offset;
};

// Stores aSelf + the matching entry's offset into aResult with a reference
// added, or null and QX_RESULT_NO_INTERFACE when no entry matches.
QX_HIDDEN qxresult QX_TableDrivenQI(void* aSelf, const QITableEntry* aTable, const qxIID& aIID,
                                    void** aResult);

#endif
