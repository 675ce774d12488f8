// The runtime's class-info interface: what a component tells about itself.
#ifndef KILN_QXICLASSINFO_H
#define KILN_QXICLASSINFO_H

#include "qxCore.h"

// Abstract interface through which a component describes itself, each getter answering through an
// out parameter and reporting success or failure as a qxresult. Callers and implementers share the
// virtual method order, so reordering methods breaks binaries already built against it.
class qxIClassInfo : public qxISupports {
 public:
  static const qxIID& IID() {
    static const qxIID iid = QX_ICLASSINFO_IID;
    return iid;
  }
  virtual qxresult GetInterfaces(PRUint32* aCount, qxIID*** aArray) = 0;
  virtual qxresult GetHelperForLanguage(PRUint32 aLanguage, qxISupports** aHelper) = 0;
  virtual qxresult GetContractID(char** aContractID) = 0;
  virtual qxresult GetClassDescription(char** aDescription) = 0;
  virtual qxresult GetClassID(qxCID** aClassID) = 0;
  virtual qxresult GetImplementationLanguage(PRUint32* aLanguage) = 0;
  virtual qxresult GetFlags(PRUint32* aFlags) = 0;
  virtual qxresult GetClassIDNoAlloc(qxCID* aClassIDNoAlloc) = 0;
};

#endif
