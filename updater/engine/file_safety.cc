// Path validation, parent directories, moves and backups for the actions.
// Every failure is logged here, naming the operation, the path and errno.
#include "updater/engine/file_safety.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/engine/file_ops.h"
#include "updater/engine/next_token.h"
#include "updater/engine/update_errors.h"
#include "updater/engine/update_log.h"

namespace {

enum class Move {
  kReplace,  // rename_file: whatever file is at the destination goes
  kBackup,   // backup_create: the destination must not exist
  kRestore,  // a backup goes back: it may be a symbolic link an rmrfdir moved
};

// Creates one directory of ensure_parent_dir unless something is there. The
// test comes first so that only a directory this update creates is recorded
// (and later removed when the update is undone).
int MakeDir(const char* dir) {
  struct stat st;
  if (fs_stat(dir, &st) == 0) return UPD_OK;  // a non-directory fails the next level
  if (errno != ENOENT && errno != ENOTDIR) {
    write_log("ensure_parent_dir: failed to read directory status info: %s, err: %d\n", dir, errno);
    return UPD_ERR_READ;
  }
  if (run_journal_record(kJournalDir, dir) != UPD_OK) return UPD_ERR_WRITE;
  if (fs_mkdir(dir, 0755) != 0 && errno != EEXIST) {
    write_log("ensure_parent_dir: failed to create directory: %s, err: %d\n", dir, errno);
    return UPD_ERR_WRITE;
  }
  return UPD_OK;
}

int MoveFile(const char* src, char* dst, Move how) {
  int rv = ensure_parent_dir(dst);
  if (rv) return rv;

  // A backup is what an action moved there: a file, or a link to one whose
  // target may itself be parked at its backup name right now.
  struct stat st;
  int srv = how == Move::kRestore ? fs_lstat(src, &st) : fs_stat(src, &st);
  if (srv != 0) {
    write_log("rename_file: failed to read file status info: %s, err: %d\n", src, errno);
    return UPD_ERR_READ;
  }
  if (!S_ISREG(st.st_mode) && !(how == Move::kRestore && S_ISLNK(st.st_mode))) {
    write_log("rename_file: path present, but not a file: %s, err: %d\n", src, errno);
    return UPD_ERR_UNEXPECTED;
  }
  if (how == Move::kBackup) {
    int e = fs_lexists(dst);
    if (e > 0) {
      write_log("backup_create: backup file already exists: %s\n", dst);
      return UPD_ERR_WRITE;
    }
    if (e < 0) {
      write_log("backup_create: unable to test for backup file: %s, err: %d\n", dst, errno);
      return UPD_ERR_READ;
    }
    if (run_journal_record(kJournalBackup, src) != UPD_OK) return UPD_ERR_WRITE;
  } else if (fs_exists(dst) > 0 && ensure_remove(dst) != 0) {
    // A failed test goes on to the rename, which replaces a file anyway.
    write_log("rename_file: destination file exists and could not be removed: %s\n", dst);
    return UPD_ERR_WRITE;
  }
  if (fs_rename(src, dst) != 0) {
    write_log("rename_file: failed to rename file - src: %s, dst:%s, err: %d\n", src, dst, errno);
    return UPD_ERR_WRITE;
  }
  return UPD_OK;
}

}  // namespace

namespace {

// Whether a component of `path` ends in the backup suffix: such a file is the
// updater's own, and an action on it would collide with the backup of
// another path.
bool NamesABackup(const char* path) {
  const size_t ext = strlen(BACKUP_EXT);
  for (const char* start = path; *start;) {
    const char* end = strchrnul(start, '/');
    if (size_t(end - start) >= ext && memcmp(end - ext, BACKUP_EXT, ext) == 0) return true;
    start = *end ? end + 1 : end;
  }
  return false;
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
  if (path[0] == '/') {
    write_log("get_valid_path: path must be relative: %s\n", path);
    return nullptr;
  }
  if (is_dir) {
    size_t len = strlen(path);
    if (path[len - 1] != '/') {
      write_log("get_valid_path: directory paths must have a trailing forward slash: %s\n", path);
      return nullptr;
    }
    path[len - 1] = '\0';
  }
  if (strstr(path, "..")) {
    write_log("get_valid_path: paths must not contain '..': %s\n", path);
    return nullptr;
  }
  if (NamesABackup(path)) {
    write_log("get_valid_path: paths must not end in " BACKUP_EXT ": %s\n", path);
    return nullptr;
  }
  return path;
}

void make_owner_writable(const char* path) {
  // lstat: a link is removed as itself; its target's mode is not ours to change.
  struct stat st;
  if (fs_lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) return;
  if (!(st.st_mode & S_IWUSR)) fs_chmod(path, st.st_mode | S_IWUSR);
}

int ensure_remove(const char* path) {
  make_owner_writable(path);
  int rv = fs_remove(path);
  if (rv) write_log("ensure_remove: failed to remove file: %s, rv: %d, err: %d\n", path, rv, errno);
  return rv;
}

int ensure_parent_dir(char* path) {
  char* slash = strrchr(path, '/');
  if (!slash) return UPD_OK;
  *slash = '\0';
  int rv = ensure_parent_dir(path);
  if (rv == UPD_OK) rv = MakeDir(path);
  *slash = '/';
  return rv;
}

int rename_file(const char* src, char* dst) { return MoveFile(src, dst, Move::kReplace); }

bool backup_name(const char* path, char* buf) {
  int n = snprintf(buf, kMaxPath, "%s" BACKUP_EXT, path);
  return n >= 0 && n < kMaxPath;
}

int backup_create(char* path) {
  char backup[kMaxPath];
  if (!backup_name(path, backup)) {
    write_log("backup_create: backup name too long: %s\n", path);
    return UPD_ERR_WRITE;
  }
  if (run_journal_has_path(path)) {
    // An earlier action of this update already keeps the original state;
    // what stands here now is this update's own work and needs no backup.
    // Moving it would overwrite the backup of the original.
    struct stat st;
    if (fs_stat(path, &st) != 0) {
      write_log("backup_create: failed to read file status info: %s, err: %d\n", path, errno);
      return UPD_ERR_READ;
    }
    if (!S_ISREG(st.st_mode)) {
      write_log("backup_create: path present, but not a file: %s\n", path);
      return UPD_ERR_UNEXPECTED;
    }
    return ensure_remove(path) == 0 ? UPD_OK : UPD_ERR_WRITE;
  }
  return MoveFile(path, backup, Move::kBackup);
}

namespace {

// 1: restored, 0: no backup, otherwise an update error code (logged).
int RestoreBackup(char* path, char* backup) {
  int e = fs_lexists(backup);
  if (e == 0) return 0;
  if (e < 0) {
    write_log("backup_restore: unable to test for backup file: %s, err: %d\n", backup, errno);
    return UPD_ERR_READ;
  }
  int rv = MoveFile(backup, path, Move::kRestore);
  return rv == UPD_OK ? 1 : rv;
}

}  // namespace

int backup_restore(char* path) {
  char backup[kMaxPath];
  // A name that does not fit was never created (backup_create refuses it).
  int rv = backup_name(path, backup) ? RestoreBackup(path, backup) : 0;
  if (rv == 0) {
    write_log("backup_restore: backup file doesn't exist: %s\n", backup);
    return UPD_OK;
  }
  return rv == 1 ? UPD_OK : rv;
}

int backup_restore_if_present(char* path) {
  char backup[kMaxPath];
  if (!backup_name(path, backup)) return UPD_OK;
  int rv = RestoreBackup(path, backup);
  return rv == 0 || rv == 1 ? UPD_OK : rv;
}

int backup_delete(const char* path) {
  char backup[kMaxPath];
  if (!backup_name(path, backup)) return UPD_OK;
  int e = fs_lexists(backup);
  if (e == 0) return UPD_OK;
  if (e < 0) {
    write_log("backup_delete: unable to test for backup file: %s, err: %d\n", backup, errno);
    return UPD_ERR_READ;
  }
  return ensure_remove(backup) == 0 ? UPD_OK : UPD_ERR_WRITE;
}

void backup_conclude(char* path, int status) {
  if (!run_journal_backed_up_path(path)) {
    // No backup of this run: one found at the backup name belongs to
    // someone else (backup_create refused to overwrite it) and is neither
    // moved over the path nor deleted.
    if (status != UPD_OK) {
      char backup[kMaxPath];
      backup_name(path, backup);
      write_log("backup_restore: backup file doesn't exist: %s\n", backup);
    }
    return;
  }
  int rv = status == UPD_OK ? backup_delete(path) : backup_restore(path);
  if (rv != UPD_OK) run_journal_note_problem();
}

void undo_created_file(const char* path, int status) {
  if (status == UPD_OK || !run_journal_created_path(path)) return;
  int e = fs_lexists(path);
  if (e == 0) return;
  if (e > 0 && fs_remove(path) == 0) return;
  write_log("undo_created_file: failed to remove file: %s, err: %d\n", path, errno);
  run_journal_note_problem();
}
