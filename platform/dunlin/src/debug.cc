// The server's debug log: a header line per message (time, level, pid, where
// it comes from), then the message's text as the caller formatted it.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "dunlin/dunlin.h"
#include "dunlin/server.h"

extern "C" {
int DEBUGLEVEL_CLASS[DBGC_COUNT] = {0, 0, 0};
}

namespace {

FILE* g_log_file = nullptr;  // null: standard error

FILE* log_stream() { return g_log_file != nullptr ? g_log_file : stderr; }

}  // namespace

extern "C" {

bool dbghdrclass(int level, int cls, const char* location, const char* func) {
  if (cls < 0 || cls >= DBGC_COUNT) cls = DBGC_ALL;
  if (level > DEBUGLEVEL_CLASS[cls]) return false;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  FILE* out = log_stream();
  fprintf(out, "[%s.%06ld, %2d, pid=%ld] %s(%s)\n", stamp, static_cast<long>(tv.tv_usec), level,
          static_cast<long>(getpid()), location != nullptr ? location : "?",
          func != nullptr ? func : "?");
  return true;
}

bool dbgtext(const char* format, ...) {
  FILE* out = log_stream();
  va_list ap;
  va_start(ap, format);
  vfprintf(out, format, ap);
  va_end(ap);
  // A server that dies right after a message should still leave it behind.
  fflush(out);
  return true;
}

int dunlin_server_set_log_file(const char* path) {
  if (path == nullptr) {
    if (g_log_file != nullptr) fclose(g_log_file);
    g_log_file = nullptr;
    return 0;
  }
  FILE* f = fopen(path, "a");
  if (f == nullptr) return -1;
  if (g_log_file != nullptr) fclose(g_log_file);
  g_log_file = f;
  return 0;
}

void dunlin_server_set_debug_level(int level) {
  for (int& l : DEBUGLEVEL_CLASS) l = level;
}

}  // extern "C"
