// The loader's inner steps, visible to its own tests only.
#ifndef GLUE_RTBINDER_INTERNAL_H
#define GLUE_RTBINDER_INTERNAL_H

#include <stddef.h>
#include <sys/types.h>

#include "TandrilGlue.h"

// Called by TandrilGlueLoadDependentLibs for each library the runtime needs.
QX_HIDDEN void ReadDependentCB(const char* aDependentLib, bool do_preload);
// Reads the loadable extent of an ELF file of this build's word size ahead
// into the page cache; returns the number of bytes asked for (0: none).
QX_HIDDEN size_t preload(const char* file);
// Records an open handle so that TandrilGlueUnload closes it.
QX_HIDDEN void AppendDependentLib(void* libHandle);
// How many bytes preload reads ahead for a file whose first aRead bytes are
// in aBuf (at most the 4096-byte preload buffer); 0 for none.
QX_HIDDEN size_t PreloadExtent(const unsigned char* aBuf, ssize_t aRead);
// Size of the buffer preload reads the headers into.
#define PRELOAD_BUFSIZE 4096

#endif
