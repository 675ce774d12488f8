// The standalone glue's loader: binds a program to the component runtime at
// run time instead of linking against it.
#ifndef GLUE_TANDRILGLUE_H
#define GLUE_TANDRILGLUE_H

#include "TandrilFunctions.h"

// One requested function of the runtime's main library; an entry with a null
// functionName ends the request.
struct qxDynamicFunctionLoad {
  const char* functionName;
  QXFuncPtr* function;
};

// Opens the libraries the runtime in tandrilFile's directory depends on, its
// libkiln.so and tandrilFile itself, all into the global scope, and stores the
// runtime's QX_GetFrozenFunctions in *func. On failure everything is unloaded
// again and *func keeps its value.
QX_HIDDEN qxresult TandrilGlueLoad(const char* tandrilFile, GetFrozenFunctionsFunc* func);

// Closes every library TandrilGlueLoad opened: the runtime file, the dependent
// libraries newest first, then libkiln.so.
QX_HIDDEN void TandrilGlueUnload();

// Resolves each named function in libkiln.so (the global scope when it is not
// open). Missing ones get null and make the result QX_RESULT_MISSING_FUNCTIONS.
extern "C" QX_HIDDEN qxresult TandrilGlueLoadKilnFunctions(const qxDynamicFunctionLoad* symbols);

#endif
