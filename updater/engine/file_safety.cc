// Path validation, parent directories, moves and backups for the actions.
// Every failure is logged here, naming the operation, the path and errno.
#include "updater/engine/file_safety.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "updater/engine/file_ops.h"
#include "updater/engine/next_token.h"
#include "updater/engine/update_errors.h"
#include "updater/engine/update_log.h"

namespace {

// Worker thread only, like everything else here.
std::set<std::string>& JournalPaths() {
  static std::set<std::string> paths;
  return paths;
}

std::vector<std::string>& JournalDirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

bool Exists(const char* path) { return fs_access(path, F_OK) == 0; }

}  // namespace

char* get_valid_path(char** line, bool is_dir) {
  char* path = next_token("\"", line);
  if (!path) {
    write_log("get_valid_path: unable to determine path: %s\n", *line ? *line : "");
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
  return path;
}

void make_owner_writable(const char* path) {
  struct stat st;
  if (fs_stat(path, &st) != 0) return;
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
  if (rv == UPD_OK) {
    if (fs_mkdir(path, 0755) == 0) {
      JournalDirs().push_back(path);
    } else if (errno != EEXIST) {
      write_log("ensure_parent_dir: failed to create directory: %s, err: %d\n", path, errno);
      rv = UPD_ERR_WRITE;
    }
  }
  *slash = '/';
  return rv;
}

int rename_file(const char* src, char* dst) {
  int rv = ensure_parent_dir(dst);
  if (rv) return rv;

  struct stat st;
  if (fs_stat(src, &st) != 0) {
    write_log("rename_file: failed to read file status info: %s, err: %d\n", src, errno);
    return UPD_ERR_READ;
  }
  if (!S_ISREG(st.st_mode)) {
    write_log("rename_file: path present, but not a file: %s, err: %d\n", src, errno);
    return UPD_ERR_UNEXPECTED;
  }
  if (Exists(dst) && ensure_remove(dst) != 0) {
    write_log("rename_file: destination file exists and could not be removed: %s\n", dst);
    return UPD_ERR_WRITE;
  }
  if (fs_rename(src, dst) != 0) {
    write_log("rename_file: failed to rename file - src: %s, dst:%s, err: %d\n", src, dst, errno);
    return UPD_ERR_WRITE;
  }
  return UPD_OK;
}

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
  int rv = rename_file(path, backup);
  if (rv == UPD_OK) run_journal_note_path(path);
  return rv;
}

int backup_restore(char* path) {
  char backup[kMaxPath];
  // A name that does not fit was never created (backup_create refuses it).
  if (!backup_name(path, backup) || !Exists(backup)) {
    write_log("backup_restore: backup file doesn't exist: %s\n", backup);
    return UPD_OK;
  }
  return rename_file(backup, path);
}

int backup_delete(const char* path) {
  char backup[kMaxPath];
  if (!backup_name(path, backup)) return UPD_OK;
  if (Exists(backup) && ensure_remove(backup) != 0) return UPD_ERR_WRITE;
  return UPD_OK;
}

void backup_conclude(char* path, int status) {
  if (status == UPD_OK)
    backup_delete(path);
  else
    backup_restore(path);
}

void run_journal_reset() {
  JournalPaths().clear();
  JournalDirs().clear();
}

void run_journal_note_path(const char* path) { JournalPaths().insert(path); }

bool run_journal_has_path(const char* path) { return JournalPaths().count(path) != 0; }

void run_journal_remove_created_dirs() {
  std::vector<std::string>& dirs = JournalDirs();
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    // Only empty directories go; one that still holds anything stays.
    if (fs_rmdir(it->c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
      write_log("rollback: failed to remove created directory: %s, err: %d\n", it->c_str(), errno);
  }
  dirs.clear();
}
