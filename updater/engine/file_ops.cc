// Plain pass-through to the C library; see file_ops.h for why this exists.
#include "updater/engine/file_ops.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

int fs_stat(const char* path, struct stat* st) { return stat(path, st); }
int fs_lstat(const char* path, struct stat* st) { return lstat(path, st); }
int fs_access(const char* path, int mode) { return access(path, mode); }
int fs_chmod(const char* path, mode_t mode) { return chmod(path, mode); }
int fs_remove(const char* path) { return remove(path); }
int fs_rename(const char* src, const char* dst) { return rename(src, dst); }
int fs_mkdir(const char* path, mode_t mode) { return mkdir(path, mode); }
int fs_rmdir(const char* path) { return rmdir(path); }

namespace {
int ExistsResult(int rv) {
  if (rv == 0) return 1;
  return (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) ? 0 : -1;
}
}  // namespace

int fs_exists(const char* path) { return ExistsResult(fs_access(path, F_OK)); }
int fs_lexists(const char* path) {
  struct stat st;
  return ExistsResult(fs_lstat(path, &st));
}
