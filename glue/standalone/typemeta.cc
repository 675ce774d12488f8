// GenericClassInfo's answers: from the description record or fixed.
#include <string.h>

#include "GenericClassInfo.h"

namespace {

// The interface ids are named objects because the table below stores their addresses.
const qxIID kClassInfoIID = QX_ICLASSINFO_IID;
const qxIID kSupportsIID = QX_ISUPPORTS_IID;

// Both offsets are 0, so either interface is answered with the object's own address. The null
// entry ends the table.
const QITableEntry kGenericClassInfoTable[] = {
    {&kClassInfoIID, 0},
    {&kSupportsIID, 0},
    {nullptr, 0},
};

}  // namespace

qxresult GenericClassInfo::QueryInterface(const qxIID& aIID, void** aInstancePtr) {
  return QX_TableDrivenQI(this, kGenericClassInfoTable, aIID, aInstancePtr);
}

// The counts are fixed and nothing is stored: references do not control this object's lifetime.
// Release answers 1, never 0, and never deletes.
qxrefcnt GenericClassInfo::AddRef() { return 2; }

qxrefcnt GenericClassInfo::Release() { return 1; }

qxresult GenericClassInfo::GetInterfaces(PRUint32* countp, qxIID*** array) {
  // Called without a null test, so each description record must supply getinterfaces;
  // getlanguagehelper, in contrast, may be null.
  return mData->getinterfaces(countp, array);
}

qxresult GenericClassInfo::GetHelperForLanguage(PRUint32 language, qxISupports** helper) {
  if (mData->getlanguagehelper) return mData->getlanguagehelper(language, helper);
  return QX_RESULT_UNSUPPORTED;
}

qxresult GenericClassInfo::GetContractID(char** contractid) {
  *contractid = nullptr;
  return QX_RESULT_UNSUPPORTED;
}

qxresult GenericClassInfo::GetClassDescription(char** description) {
  *description = nullptr;
  return QX_RESULT_UNSUPPORTED;
}

qxresult GenericClassInfo::GetClassID(qxCID** classid) {
  *classid = nullptr;
  return QX_RESULT_UNSUPPORTED;
}

qxresult GenericClassInfo::GetImplementationLanguage(PRUint32* language) {
  *language = 1;
  return QX_RESULT_OK;
}

qxresult GenericClassInfo::GetFlags(PRUint32* flags) {
  *flags = mData->flags;
  return QX_RESULT_OK;
}

qxresult GenericClassInfo::GetClassIDNoAlloc(qxCID* aClassIDNoAlloc) {
  // Fills storage the caller provides, which must have room for a whole qxCID; nothing is left to
  // free.
  memcpy(aClassIDNoAlloc, &mData->cid, sizeof(qxCID));
  return QX_RESULT_OK;
}
