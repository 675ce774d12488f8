// The registry library's process-wide file names.
#include "regpaths.h"

extern "C" {
char* verRegName = nullptr;
char* globalRegName = nullptr;
}
