// The update log (free text for people) and the one-line status file (for the
// application that started the update).
#include "updater/engine/update_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "updater/engine/update_errors.h"

const char* update_dir = "";

namespace {
// Written by the main thread before the worker starts and after it is joined,
// by the worker in between; never by two threads at once.
FILE* g_log = nullptr;
}  // namespace

void open_update_log() {
  if (g_log) return;
  char path[kMaxPath];
  snprintf(path, sizeof(path), "%s/update.log", update_dir);
  g_log = fopen(path, "w");
}

void write_log(const char* fmt, ...) {
  if (!g_log) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(g_log, fmt, ap);
  va_end(ap);
}

void close_update_log() {
  if (!g_log) return;
  fclose(g_log);
  g_log = nullptr;
}

void store_status(int code) {
  if (code == UPD_OK)
    write_log("succeeded\n");
  else
    write_log("failed: %d\n", code);

  char path[kMaxPath];
  snprintf(path, sizeof(path), "%s/update.status", update_dir);
  FILE* f = fopen(path, "wb+");
  if (!f) return;
  char text[32];
  if (code == UPD_OK)
    snprintf(text, sizeof(text), "succeeded\n");
  else
    snprintf(text, sizeof(text), "failed: %d\n", code);
  fwrite(text, strlen(text), 1, f);
  fclose(f);
}
