// "remove", "rmdir" and the expansion of "rmrfdir": a removed file lives on
// as its backup until Finish; directories go only in a successful Finish.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "updater/common/update_errors.h"
#include "updater/engine/actions.h"
#include "updater/engine/file_ops.h"
#include "updater/engine/file_safety.h"
#include "updater/engine/update_journal.h"
#include "updater/engine/update_log.h"
#include "updater/engine/update_run.h"

namespace {
// An existence test with a failed test logged under the operation's name (a
// path leading outside is logged by the seam).
int Exists(const char* op, const char* path, bool follow) {
  int e = follow ? fs_exists(path) : fs_lexists(path);
  if (e < 0 && errno != EXDEV)
    write_log("%s: unable to test for path: %s, err: %d\n", op, path, errno);
  return e;
}
int TestFailure() { return fs_error_code(UPD_ERR_READ); }
}  // namespace

int RemoveAction::ParseLine(char* line) {
  path = get_valid_path(&line);
  return path ? UPD_OK : UPD_ERR_PARSE;
}

int RemoveAction::Prepare(UpdateRun&) {
  // The final component is not followed: a link is removed as itself.
  int e = Exists("RemoveAction", path, false);
  if (e < 0) return TestFailure();
  if (e == 0) {
    missing = 1;
    weight = 0;
    return UPD_OK;
  }
  write_log("PREPARE REMOVEFILE %s\n", path);

  struct stat st;
  if (fs_lstat(path, &st) != 0) {
    int err = errno;
    write_log("failed to read file status info: %s, err: %d\n", path, err);
    errno = err;
    return TestFailure();
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    write_log("path present, but not a file: %s\n", path);
    return UPD_ERR_UNEXPECTED;
  }

  // The file's directory must take the removal; cut the path there for the
  // test and put the slash back.
  char* slash = strrchr(path, '/');
  int rv;
  if (slash) {
    *slash = '\0';
    rv = fs_access(path, W_OK);
    *slash = '/';
  } else {
    rv = fs_access(".", W_OK);
  }
  if (rv != 0) {
    int err = errno;
    write_log("access failed: %d\n", err);
    errno = err;
    return fs_error_code(UPD_ERR_WRITE);
  }
  return UPD_OK;
}

int RemoveAction::Execute(UpdateRun& run) {
  if (missing) return UPD_OK;
  write_log("EXECUTE REMOVEFILE %s\n", path);
  int e = Exists("RemoveAction", path, false);
  if (e < 0) return TestFailure();
  if (e == 0) {
    write_log("file cannot be removed because it does not exist; skipping\n");
    missing = 1;
    return UPD_OK;
  }
  int rv = run.transaction.RemoveFile(path);
  if (rv) {
    write_log("backup_create failed: %d\n", rv);
    return rv;
  }
  return UPD_OK;
}

int RemoveAction::AnnounceChanges(UpdateRun& run) {
  return missing ? 0 : run.transaction.AnnounceRemove(path);
}

void RemoveAction::Finish(UpdateRun& run, int status) {
  if (missing) return;
  write_log("FINISH REMOVEFILE %s\n", path);
  run.transaction.Conclude(path, status);
}

int RmdirAction::ParseLine(char* line) {
  path = get_valid_path(&line, true);
  return path ? UPD_OK : UPD_ERR_PARSE;
}

int RmdirAction::Prepare(UpdateRun&) {
  int e = Exists("RmdirAction", path, true);
  if (e < 0) return TestFailure();
  if (e == 0) {
    missing = 1;
    weight = 0;
    return UPD_OK;
  }
  write_log("PREPARE REMOVEDIR %s/\n", path);

  struct stat st;
  if (fs_stat(path, &st) != 0) {
    int err = errno;
    write_log("failed to read directory status info: %s, err: %d\n", path, err);
    errno = err;
    return TestFailure();
  }
  if (!S_ISDIR(st.st_mode)) {
    write_log("path present, but not a directory: %s\n", path);
    return UPD_ERR_UNEXPECTED;
  }
  int rv = fs_access(path, W_OK);
  if (rv != 0) {
    int err = errno;
    write_log("access failed: %d, %d\n", rv, err);
    errno = err;
    return fs_error_code(UPD_ERR_WRITE);
  }
  return UPD_OK;
}

int RmdirAction::Execute(UpdateRun& run) {
  if (missing) return UPD_OK;
  write_log("EXECUTE REMOVEDIR %s/\n", path);
  int e = Exists("RmdirAction", path, true);
  if (e < 0) return TestFailure();
  if (e == 0) {
    write_log("directory no longer exists; skipping\n");
    missing = 1;
  } else {
    run.transaction.RemoveDirAtCommit(path);
  }
  return UPD_OK;
}

// Looks at its directory only; changes nothing before the Finish pass.
int RmdirAction::AnnounceChanges(UpdateRun& run) {
  if (!missing) run.transaction.AnnounceLookup(path);
  return 0;
}

void RmdirAction::Finish(UpdateRun& run, int status) {
  if (status != UPD_OK || missing) return;
  write_log("FINISH REMOVEDIR %s/\n", path);
  run.transaction.ConcludeDir(path, status);
}

char* quote_path(const char* text) {
  size_t len = strlen(text) + 3;
  char* quoted = static_cast<char*>(malloc(len));
  if (!quoted) return nullptr;
  snprintf(quoted, len, "\"%s\"", text);
  return quoted;
}

namespace {

// Queues the removal of one walked entry.
int QueueEntry(const char* entry_path, bool is_dir, ActionQueue* queue) {
  char buf[kMaxPath];
  int n = snprintf(buf, sizeof(buf), is_dir ? "%s/" : "%s", entry_path);
  if (n < 0 || n >= kMaxPath) {
    // A cut name would denote some other file.
    write_log("add_dir_entries: path too long: %s\n", entry_path);
    return UPD_ERR_UNEXPECTED;
  }
  char* quoted = retain_text(quote_path(buf));
  if (!quoted) return UPD_ERR_MEMORY;

  UpdateAction* action;
  if (is_dir)
    action = new (std::nothrow) RmdirAction();
  else
    action = new (std::nothrow) RemoveAction();
  if (!action) return UPD_ERR_MEMORY;
  int rv = action->ParseLine(quoted);
  if (rv) {
    delete action;
    return rv;
  }
  queue->Append(action);
  return UPD_OK;
}

int WalkError(const std::string& path, int err) {
  if (err == EXDEV) return UPD_ERR_UNEXPECTED;
  write_log("add_dir_entries: fts_read() error: %s, err: %d\n", path.c_str(), err);
  return UPD_ERR_UNEXPECTED;
}

// One entry of a directory, as the walk found it (never followed).
struct Entry {
  std::string name;
  mode_t mode;
  dev_t dev;
};

// Queues everything below the directory `dir`, contents before their
// directory, then the directory itself. Entries are read through the seam
// without following any link, so the walk never leaves the tree; directories
// on another file system are not entered. One directory is open at a time.
int WalkDir(const std::string& dir, dev_t root_dev, ActionQueue* queue) {
  DIR* d = AppDir().OpenDir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return UPD_OK;  // gone meanwhile
    return WalkError(dir, errno);
  }
  std::vector<Entry> entries;
  int rv = UPD_OK;
  for (;;) {
    errno = 0;
    struct dirent* ent = readdir(d);
    if (!ent) {
      // The end of the listing leaves errno 0; anything else cut it short,
      // and a removal cut short would leave part of the tree behind.
      if (errno != 0) rv = WalkError(dir, errno);
      break;
    }
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      rv = WalkError(dir + "/" + ent->d_name, errno);
      break;
    }
    entries.push_back({ent->d_name, st.st_mode, st.st_dev});
  }
  closedir(d);
  for (size_t i = 0; rv == UPD_OK && i < entries.size(); ++i) {
    const Entry& e = entries[i];
    std::string path = dir + "/" + e.name;
    if (S_ISDIR(e.mode)) {
      rv = e.dev == root_dev ? WalkDir(path, root_dev, queue)
                             : QueueEntry(path.c_str(), true, queue);
    } else {
      // Anything but a regular file is named in the log; a link is then
      // removed as itself, like a file.
      if (!S_ISREG(e.mode))
        write_log("add_dir_entries: found a non-standard file: %s\n", path.c_str());
      rv = QueueEntry(path.c_str(), false, queue);
    }
  }
  if (rv == UPD_OK) rv = QueueEntry(dir.c_str(), true, queue);
  return rv;
}

}  // namespace

int add_dir_entries(const char* path, ActionQueue* queue) {
  char root[kMaxPath];
  int n = snprintf(root, sizeof(root), "%s", path);
  if (n <= 0 || n >= kMaxPath) {
    write_log("add_dir_entries: path too long: %s\n", path);
    return UPD_ERR_PARSE;
  }
  root[n - 1] = '\0';  // the trailing "/"
  // The root is refused as every generated path would be; nothing outside
  // the application directory is walked.
  if (root[0] == '\0') return UPD_ERR_UNEXPECTED;
  if (root[0] == '/') {
    write_log("get_valid_path: path must be relative: %s\n", root);
    return UPD_ERR_PARSE;
  }
  if (strstr(root, "..")) {
    write_log("get_valid_path: paths must not contain '..': %s\n", root);
    return UPD_ERR_PARSE;
  }

  struct stat st;
  if (fs_lstat(root, &st) != 0) {
    if (errno == ENOENT) return UPD_OK;  // nothing to remove
    return WalkError(root, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    // A file, or a link (to a directory or not), is removed as itself; all
    // but a regular file is named in the log.
    if (!S_ISREG(st.st_mode)) write_log("add_dir_entries: found a non-standard file: %s\n", root);
    return QueueEntry(root, false, queue);
  }
  return WalkDir(root, st.st_dev, queue);
}
