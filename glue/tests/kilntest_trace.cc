// Holds the loader tests' event record in one shared library, so that the test
// program and every library it loads append to the same record.
#include "kilntest_trace.h"

#include <string.h>

namespace {
char gText[8192];
}

void kilntest_trace(const char* event) {
  size_t used = strlen(gText);
  size_t need = strlen(event) + 1;
  if (used + need >= sizeof(gText)) return;
  memcpy(gText + used, event, need - 1);
  gText[used + need - 1] = ';';
  gText[used + need] = '\0';
}

const char* kilntest_trace_text() { return gText; }

void kilntest_trace_clear() { gText[0] = '\0'; }
