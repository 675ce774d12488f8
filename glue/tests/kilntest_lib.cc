// A library for the loader tests that notes in the trace when it is mapped and
// unmapped. KILNTEST_NAME names it; KILNTEST_LONG_SYMBOL adds a function whose
// name is exactly 511 characters long; KILNTEST_NEEDS_KILN makes it call into
// libkiln.so, so that the library needs it even when linked --as-needed.
#include "kilntest_trace.h"

namespace {
__attribute__((constructor)) void Mapped() { kilntest_trace("open " KILNTEST_NAME); }
__attribute__((destructor)) void Unmapped() { kilntest_trace("close " KILNTEST_NAME); }
}  // namespace

extern "C" __attribute__((visibility("default"))) const char* kilntest_name() {
  return KILNTEST_NAME;
}

#ifdef KILNTEST_LONG_SYMBOL
#define A8 "aaaaaaaa"
#define A64 A8 A8 A8 A8 A8 A8 A8 A8
#define A511 A64 A64 A64 A64 A64 A64 A64 A8 A8 A8 A8 A8 A8 A8 "aaaaaaa"
extern "C" __attribute__((visibility("default"))) int kilntest_long_symbol() __asm__(A511);
int kilntest_long_symbol() { return 511; }
#endif

#ifdef KILNTEST_NEEDS_KILN
extern "C" const char* QX_KilnVersion();
extern "C" __attribute__((visibility("default"))) const char* kilntest_kiln_version() {
  return QX_KilnVersion();
}
#endif
