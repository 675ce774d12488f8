// GenericClassInfo: a class-info object that answers from a component's
// constant description record.
#ifndef GLUE_GENERICCLASSINFO_H
#define GLUE_GENERICCLASSINFO_H

#include "qxIClassInfo.h"

class QX_HIDDEN GenericClassInfo : public qxIClassInfo {
 public:
  struct ClassInfoData {
    typedef qxresult (*GetInterfacesProc)(PRUint32* countp, qxIID*** array);
    typedef qxresult (*GetLanguageHelperProc)(PRUint32 language, qxISupports** helper);

    GetInterfacesProc getinterfaces;          // required
    GetLanguageHelperProc getlanguagehelper;  // may be null
    PRUint32 flags;
    qxCID cid;
  };

  // aData is not owned and must outlive the object.
  explicit GenericClassInfo(const ClassInfoData* aData) : mData(aData) {}

  // Not reference counted: AddRef and Release answer constants, so handing out
  // references neither keeps the object alive nor frees it.
  qxresult QueryInterface(const qxIID& aIID, void** aInstancePtr) override;
  qxrefcnt AddRef() override;
  qxrefcnt Release() override;

  qxresult GetInterfaces(PRUint32* countp, qxIID*** array) override;
  qxresult GetHelperForLanguage(PRUint32 language, qxISupports** helper) override;
  qxresult GetContractID(char** contractid) override;
  qxresult GetClassDescription(char** description) override;
  qxresult GetClassID(qxCID** classid) override;
  qxresult GetImplementationLanguage(PRUint32* language) override;
  qxresult GetFlags(PRUint32* flags) override;
  qxresult GetClassIDNoAlloc(qxCID* aClassIDNoAlloc) override;

 private:
  const ClassInfoData* mData;
};

#endif
