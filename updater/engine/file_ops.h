// The file-system calls through which the engine changes or inspects the
// application directory. Keeping them in one place gives fault injection and
// crash-recovery tests a single seam.
#ifndef UPDATER_ENGINE_FILE_OPS_H_
#define UPDATER_ENGINE_FILE_OPS_H_

#include <sys/stat.h>
#include <sys/types.h>

// Each behaves exactly like the C library call of the same name without the
// prefix: the call's result, errno set on failure.
int fs_stat(const char* path, struct stat* st);
int fs_lstat(const char* path, struct stat* st);
int fs_access(const char* path, int mode);
int fs_chmod(const char* path, mode_t mode);
int fs_remove(const char* path);
int fs_rename(const char* src, const char* dst);
int fs_mkdir(const char* path, mode_t mode);
int fs_rmdir(const char* path);

// Existence tests that tell "absent" from "cannot tell": 1 when the path is
// there, 0 when it is not (ENOENT, ENOTDIR, ELOOP: nothing to resolve to),
// -1 with errno set when the test itself failed. A failed test must never be
// taken for an absent file: that file would be overwritten or left behind.
// fs_exists follows symbolic links (access), fs_lexists does not (lstat).
int fs_exists(const char* path);
int fs_lexists(const char* path);

#endif  // UPDATER_ENGINE_FILE_OPS_H_
