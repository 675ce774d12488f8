// The server's version text, set by the build (DUNLIN_VERSION_TEXT).
#include "dunlin/dunlin.h"

extern "C" const char* dunlin_version_string(void) { return DUNLIN_VERSION_TEXT; }
