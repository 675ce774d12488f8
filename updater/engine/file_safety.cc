// Path validation, parent directories, moves and backups for the actions.
// Every failure is logged here, naming the operation, the path and errno.
#include "updater/engine/file_safety.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/common/next_token.h"
#include "updater/common/update_errors.h"
#include "updater/engine/file_ops.h"
#include "updater/engine/update_log.h"
#include "updater/format/update_format.h"

namespace {

enum class Move {
  kReplace,  // rename_file: a regular file goes over whatever file is there
  kBackup,   // backup_create: a file or link; the destination must not exist
  kRestore,  // a backup goes back: a file, or a link an action moved
};

// Creates one directory of ensure_parent_dir unless something is there. The
// test comes first so that only a directory this update creates is reported
// to the hook (and later removed when the update is undone).
int MakeDir(const char* dir, DirHook before_mkdir) {
  struct stat st;
  if (fs_stat(dir, &st) == 0) return UPD_OK;  // a non-directory fails the next level
  if (errno == EXDEV) return UPD_ERR_UNEXPECTED;
  if (errno != ENOENT && errno != ENOTDIR) {
    write_log("ensure_parent_dir: failed to read directory status info: %s, err: %d\n", dir, errno);
    return UPD_ERR_READ;
  }
  if (before_mkdir) {
    int rv = before_mkdir(dir);
    if (rv) return rv;
  }
  if (fs_mkdir(dir, 0755) != 0 && errno != EEXIST) {
    int err = errno;
    write_log("ensure_parent_dir: failed to create directory: %s, err: %d\n", dir, err);
    errno = err;
    return fs_error_code(UPD_ERR_WRITE);
  }
  return UPD_OK;
}

int MoveFile(const char* src, char* dst, Move how, DirHook before_mkdir) {
  // A backup is made beside its file: that directory is there.
  int rv = how == Move::kBackup ? UPD_OK : ensure_parent_dir(dst, before_mkdir);
  if (rv) return rv;

  // A backup, and the file an action backs up, are taken as they stand: a
  // link there is moved as the link, never followed.
  struct stat st;
  int srv = how == Move::kReplace ? fs_stat(src, &st) : fs_lstat(src, &st);
  if (srv != 0) {
    int err = errno;
    write_log("rename_file: failed to read file status info: %s, err: %d\n", src, err);
    errno = err;
    return fs_error_code(UPD_ERR_READ);
  }
  if (!S_ISREG(st.st_mode) && !(how != Move::kReplace && S_ISLNK(st.st_mode))) {
    write_log("rename_file: path present, but not a file: %s, err: %d\n", src, errno);
    return UPD_ERR_UNEXPECTED;
  }
  int e = fs_lexists(dst);
  if (e < 0) {
    int err = errno;
    write_log("%s: unable to test for file: %s, err: %d\n",
              how == Move::kBackup ? "backup_create" : "rename_file", dst, err);
    errno = err;
    return fs_error_code(UPD_ERR_READ);
  }
  if (how == Move::kBackup) {
    if (e > 0) {
      write_log("backup_create: backup file already exists: %s\n", dst);
      return UPD_ERR_WRITE;
    }
  } else if (e > 0 && ensure_remove(dst) != 0) {
    write_log("rename_file: destination file exists and could not be removed: %s\n", dst);
    return fs_error_code(UPD_ERR_WRITE);
  }
  if (fs_rename(src, dst) != 0) {
    int err = errno;
    write_log("rename_file: failed to rename file - src: %s, dst:%s, err: %d\n", src, dst, err);
    errno = err;
    return fs_error_code(UPD_ERR_WRITE);
  }
  return UPD_OK;
}

}  // namespace

char* get_valid_path(char** line, bool is_dir) {
  char* path = next_token("\"", line);
  if (!path) {
    write_log("get_valid_path: unable to determine path: %s\n", *line ? *line : "");
    return nullptr;
  }
  // The token ran into the end of the line: its closing quote is missing.
  if (!*line) {
    write_log("get_valid_path: unterminated quote in path: %s\n", path);
    return nullptr;
  }
  const PathFault fault = ManifestPathFault(path, is_dir);
  // A directory is stored, and named in the log, without its trailing slash
  // once it has one.
  const size_t len = strlen(path);
  if (is_dir && fault != PathFault::kAbsolute && path[len - 1] == '/') path[len - 1] = '\0';
  if (fault != PathFault::kNone) {
    write_log("get_valid_path: %s: %s\n", PathFaultText(fault), path);
    return nullptr;
  }
  return path;
}

int check_file_target(const char* op, const char* path, bool link_ok) {
  struct stat st;
  if (fs_lstat(path, &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return UPD_OK;
    if (err == EXDEV) return UPD_ERR_UNEXPECTED;
    write_log("%s: unable to test for file: %s, err: %d\n", op, path, err);
    return UPD_ERR_READ;
  }
  if (S_ISREG(st.st_mode) || (link_ok && S_ISLNK(st.st_mode))) return UPD_OK;
  write_log("%s: path present, but not a file: %s\n", op, path);
  return UPD_ERR_UNEXPECTED;
}

void make_owner_writable(const char* path) {
  struct stat st;
  if (fs_lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) return;
  if (!(st.st_mode & S_IWUSR)) fs_chmod(path, (st.st_mode & 07777) | S_IWUSR);
}

int ensure_remove(const char* path) {
  make_owner_writable(path);
  int rv = fs_remove(path);
  if (rv) {
    int err = errno;
    write_log("ensure_remove: failed to remove file: %s, rv: %d, err: %d\n", path, rv, err);
    errno = err;
  }
  return rv;
}

int ensure_parent_dir(char* path, DirHook before_mkdir) {
  char* slash = strrchr(path, '/');
  if (!slash) return UPD_OK;
  *slash = '\0';
  // Mostly the parent is there already: one test of it spares the walk from
  // the top. Anything else takes the walk, which reports what it finds.
  struct stat st;
  int found;
  {
    QuietEscapes quiet;
    found = fs_stat(path, &st) == 0 && S_ISDIR(st.st_mode);
  }
  int rv = UPD_OK;
  if (!found) {
    rv = ensure_parent_dir(path, before_mkdir);
    if (rv == UPD_OK) rv = MakeDir(path, before_mkdir);
  }
  *slash = '/';
  return rv;
}

int rename_file(const char* src, char* dst) { return MoveFile(src, dst, Move::kReplace, nullptr); }

bool backup_name(const char* path, char* buf) {
  int n = snprintf(buf, kMaxPath, "%s%s", path, kBackupSuffix);
  return n >= 0 && n < kMaxPath;
}

int backup_create(char* path) {
  char backup[kMaxPath];
  if (!backup_name(path, backup)) {
    write_log("backup_create: backup name too long: %s\n", path);
    return UPD_ERR_WRITE;
  }
  return MoveFile(path, backup, Move::kBackup, nullptr);
}

namespace {

// 1: restored, 0: no backup, otherwise an update error code (logged).
int RestoreBackup(char* path, char* backup, DirHook before_mkdir) {
  int e = fs_lexists(backup);
  if (e == 0) return 0;
  if (e < 0) {
    int err = errno;
    write_log("backup_restore: unable to test for backup file: %s, err: %d\n", backup, err);
    errno = err;
    return fs_error_code(UPD_ERR_READ);
  }
  int rv = MoveFile(backup, path, Move::kRestore, before_mkdir);
  return rv == UPD_OK ? 1 : rv;
}

}  // namespace

int backup_restore(char* path, DirHook before_mkdir) {
  char backup[kMaxPath];
  // A name that does not fit was never created (backup_create refuses it).
  int rv = backup_name(path, backup) ? RestoreBackup(path, backup, before_mkdir) : 0;
  if (rv == 0) {
    write_log("backup_restore: backup file doesn't exist: %s\n", backup);
    return UPD_OK;
  }
  return rv == 1 ? UPD_OK : rv;
}

int backup_restore_if_present(char* path, DirHook before_mkdir) {
  char backup[kMaxPath];
  if (!backup_name(path, backup)) return UPD_OK;
  int rv = RestoreBackup(path, backup, before_mkdir);
  return rv == 0 || rv == 1 ? UPD_OK : rv;
}

int backup_delete(const char* path) {
  char backup[kMaxPath];
  if (!backup_name(path, backup)) return UPD_OK;
  int e = fs_lexists(backup);
  if (e == 0) return UPD_OK;
  if (e < 0) {
    int err = errno;
    write_log("backup_delete: unable to test for backup file: %s, err: %d\n", backup, err);
    errno = err;
    return fs_error_code(UPD_ERR_READ);
  }
  return ensure_remove(backup) == 0 ? UPD_OK : fs_error_code(UPD_ERR_WRITE);
}
