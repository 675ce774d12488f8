// The update log (free text for people) and the one-line status file (for the
// application that started the update), both in the update directory and
// never written through a link. What cannot be written is said on standard
// error: a run must not end in silence.
#include "updater/engine/update_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "updater/common/update_errors.h"
#include "updater/engine/file_ops.h"
#include "updater/format/update_format.h"

const char* update_dir = "";

namespace {
// Written by the main thread before the worker starts and after it is joined,
// by the worker in between; never by two threads at once.
FILE* g_log = nullptr;
bool g_log_failed = false;  // said once on standard error

std::string Shown(const char* name) { return std::string(update_dir) + "/" + name; }

// A regular file with this one name, opened without following a link: it
// may be rewritten in place. -1 otherwise (closed).
int OpenOwnFile(const char* name, int flags) {
  int fd = UpdateDir().Open(name, flags | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) return fd;
  close(fd);
  return -1;
}

// Rewrites a status file in place: every status text has the same length,
// so the file is never empty, and a full disk still has its old blocks to
// write into. 0 or the errno of the failure.
int RewriteStatusInPlace(const char* text, size_t len) {
  int fd = OpenOwnFile(kStatusFile, O_RDWR);
  if (fd < 0) return errno ? errno : EIO;
  bool ok = pwrite(fd, text, len, 0) == static_cast<ssize_t>(len) &&
            ftruncate(fd, static_cast<off_t>(len)) == 0 && fdatasync(fd) == 0;
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  return ok ? 0 : err;
}

// Writes the status text: to a new file, synced, then renamed over the name
// (which also replaces a link or a file that has other names), so that after
// a power cut the status is the old one or the new one, whole. Only a full
// disk, where no new file can be written, falls back to rewriting the old
// status in place. 0, or the errno of the failure; then no status file is
// left at all rather than an empty, partial or stale one.
int WriteStatusFile(const char* text, size_t len) {
  int err = WriteWholeFile(kStatusFile, kStatusNewFile, text, len);
  if (err == 0) return 0;
  if ((err == ENOSPC || err == EDQUOT) && RewriteStatusInPlace(text, len) == 0) return 0;
  UpdateDir().Unlink(kStatusFile);
  return err;
}

void LogFailed(int err) {
  if (g_log_failed) return;
  g_log_failed = true;
  fprintf(stderr, "updater: cannot write the log %s: %s\n", Shown(kLogFile).c_str(), strerror(err));
}

}  // namespace

int WriteWholeFile(const char* name, const char* temp, const char* data, size_t len) {
  int fd = UpdateDir().OpenNew(temp, O_WRONLY, 0644);
  if (fd < 0) return errno ? errno : EIO;
  bool ok = true;
  int err = 0;
  for (size_t done = 0; ok && done < len;) {
    ssize_t n = write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      err = n < 0 ? errno : ENOSPC;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (ok && fdatasync(fd) != 0) {
    ok = false;
    err = errno;
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && UpdateDir().Rename(temp, name) == 0) return 0;
  if (ok) err = errno;
  UpdateDir().Unlink(temp);
  return err ? err : EIO;
}

int SyncUpdateDir() { return fsync(UpdateDir().fd()); }

void open_update_log() {
  if (g_log) return;
  // Emptied in place when it is a plain file of its own, else made anew.
  int fd = OpenOwnFile(kLogFile, O_WRONLY);
  if (fd >= 0 && ftruncate(fd, 0) != 0) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) fd = UpdateDir().OpenNew(kLogFile, O_WRONLY, 0644);
  FILE* fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!fp) {
    int err = errno;
    if (fd >= 0) close(fd);
    fprintf(stderr, "updater: cannot open the log %s: %s\n", Shown(kLogFile).c_str(),
            strerror(err));
    return;
  }
  g_log = fp;
  g_log_failed = false;
}

void write_log(const char* fmt, ...) {
  if (!g_log) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vfprintf(g_log, fmt, ap);
  va_end(ap);
  // Line by line: a killed or hung run's log ends with the last step it took.
  if (n < 0 || fflush(g_log) != 0) LogFailed(errno);
}

void close_update_log() {
  if (!g_log) return;
  if (fclose(g_log) != 0) LogFailed(errno);
  g_log = nullptr;
}

void store_status(int code) {
  if (code == UPD_OK)
    write_log("succeeded\n");
  else
    write_log("failed: %d\n", code);

  char text[32];
  if (code == UPD_OK)
    snprintf(text, sizeof(text), "succeeded\n");
  else
    snprintf(text, sizeof(text), "failed: %d\n", code);
  int err = WriteStatusFile(text, strlen(text));
  if (err)
    fprintf(stderr, "updater: cannot write the status file %s: %s\n", Shown(kStatusFile).c_str(),
            strerror(err));
}
