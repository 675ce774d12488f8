// The server's allocator, with a switch that makes chosen allocations fail so
// that plug-ins' handling of an exhausted allocator can be exercised.
#include <stdlib.h>

#include "dunlin/dunlin.h"
#include "dunlin/server.h"

namespace {
int g_successes_first = 0;
int g_failures_left = 0;
}  // namespace

extern "C" {

void* malloc_(size_t size) {
  if (g_failures_left > 0) {
    if (g_successes_first > 0) {
      --g_successes_first;
    } else {
      --g_failures_left;
      return nullptr;
    }
  }
  return malloc(size);
}

void dunlin_server_fail_allocs(int skip, int n) {
  g_failures_left = n > 0 ? n : 0;
  g_successes_first = g_failures_left > 0 && skip > 0 ? skip : 0;
}

}  // extern "C"
