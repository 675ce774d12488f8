// A shared object that links every module of the glue library, for the check
// that none of the glue's functions is exported from what links it.
#include "GenericClassInfo.h"
#include "TandrilGlue.h"
#include "qxHashKeys.h"
#include "qxProxyRelease.h"
#include "qxTObserverArray.h"

namespace {
qxresult NoInterfaces(PRUint32* countp, qxIID*** array) {
  *countp = 0;
  *array = nullptr;
  return QX_RESULT_OK;
}
const GenericClassInfo::ClassInfoData kData = {NoInterfaces, nullptr, 0, QX_ISUPPORTS_IID};
}  // namespace

extern "C" __attribute__((visibility("default"))) unsigned glue_export_probe_touch() {
  GetFrozenFunctionsFunc entry = nullptr;
  unsigned sum = TandrilGlueLoad("/nonexistent/libkiln.so", &entry);
  const qxDynamicFunctionLoad none[] = {{nullptr, nullptr}};
  sum += TandrilGlueLoadKilnFunctions(none);
  TandrilGlueUnload();
  sum += QX_ProxyRelease(nullptr, nullptr, false);
  sum += HashString("probe") + PL_DHashStubEnumRemove(nullptr, nullptr, 0, nullptr);
  GenericClassInfo info(&kData);
  PRUint32 flags = 0;
  sum += info.GetFlags(&flags);
  qxTObserverArray<int> array;
  array.AppendElement(1);
  qxTObserverArray<int>::ForwardIterator it(array);
  array.RemoveElementAt(0);
  return sum + (it.HasMore() ? 1 : 0);
}
