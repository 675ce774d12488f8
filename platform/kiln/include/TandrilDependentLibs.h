// Where the runtime lists the libraries it needs before its main library.
#ifndef KILN_TANDRILDEPENDENTLIBS_H
#define KILN_TANDRILDEPENDENTLIBS_H

#include "qxCore.h"

// Name of the list file in the runtime's directory.
#define TANDRIL_DEPENDENT_LIBS_FILE "dependentlibs.list"

typedef void (*DependentLibsCallback)(const char* aPath, bool aPreload);

// Reads "<aDir>/dependentlibs.list" and calls aCallback once per listed
// library, in file order, with its full path and its preload mark. One line per
// library: a mark, blanks, the file name:
//   preload libfoo.so      read the file ahead before it is mapped
//   load    libbar.so      map it without read-ahead
// A name that does not begin with "/" is taken relative to aDir. Blank lines
// and lines beginning with "#" are ignored; trailing blanks and "\r" are cut.
// A line with another mark, without a name or with a zero byte is skipped with
// a message on standard error. A missing list means the runtime needs nothing.
QX_HIDDEN void TandrilGlueLoadDependentLibs(const char* aDir, DependentLibsCallback aCallback);

#endif
