// "remove", "rmdir" and the expansion of "rmrfdir": a removed file lives on
// as its backup until Finish; directories go only in a successful Finish.
#include <errno.h>
#include <fts.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "updater/engine/actions.h"
#include "updater/engine/file_ops.h"
#include "updater/engine/file_safety.h"
#include "updater/engine/update_errors.h"
#include "updater/engine/update_log.h"

namespace {
// fs_exists, with a failed test logged under the operation's name.
int Exists(const char* op, const char* path) {
  int e = fs_exists(path);
  if (e < 0) write_log("%s: unable to test for path: %s, err: %d\n", op, path, errno);
  return e;
}
}  // namespace

int RemoveAction::ParseLine(char* line) {
  path = get_valid_path(&line);
  return path ? UPD_OK : UPD_ERR_PARSE;
}

int RemoveAction::Prepare() {
  int e = Exists("RemoveAction", path);
  if (e < 0) return UPD_ERR_READ;
  if (e == 0) {
    missing = 1;
    weight = 0;
    return UPD_OK;
  }
  write_log("PREPARE REMOVEFILE %s\n", path);

  struct stat st;
  if (fs_stat(path, &st) != 0) {
    write_log("failed to read file status info: %s, err: %d\n", path, errno);
    return UPD_ERR_READ;
  }
  if (!S_ISREG(st.st_mode)) {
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
    write_log("access failed: %d\n", errno);
    return UPD_ERR_WRITE;
  }
  return UPD_OK;
}

int RemoveAction::Execute() {
  if (missing) return UPD_OK;
  write_log("EXECUTE REMOVEFILE %s\n", path);
  int e = Exists("RemoveAction", path);
  if (e < 0) return UPD_ERR_READ;
  if (e == 0) {
    write_log("file cannot be removed because it does not exist; skipping\n");
    missing = 1;
    return UPD_OK;
  }
  int rv = backup_create(path);
  if (rv) {
    write_log("backup_create failed: %d\n", rv);
    return rv;
  }
  return UPD_OK;
}

void RemoveAction::Finish(int status) {
  if (missing) return;
  write_log("FINISH REMOVEFILE %s\n", path);
  backup_conclude(path, status);
}

int RmdirAction::ParseLine(char* line) {
  path = get_valid_path(&line, true);
  return path ? UPD_OK : UPD_ERR_PARSE;
}

int RmdirAction::Prepare() {
  int e = Exists("RmdirAction", path);
  if (e < 0) return UPD_ERR_READ;
  if (e == 0) {
    missing = 1;
    weight = 0;
    return UPD_OK;
  }
  write_log("PREPARE REMOVEDIR %s/\n", path);

  struct stat st;
  if (fs_stat(path, &st) != 0) {
    write_log("failed to read directory status info: %s, err: %d\n", path, errno);
    return UPD_ERR_READ;
  }
  if (!S_ISDIR(st.st_mode)) {
    write_log("path present, but not a directory: %s\n", path);
    return UPD_ERR_UNEXPECTED;
  }
  int rv = fs_access(path, W_OK);
  if (rv != 0) {
    write_log("access failed: %d, %d\n", rv, errno);
    return UPD_ERR_WRITE;
  }
  return UPD_OK;
}

int RmdirAction::Execute() {
  if (missing) return UPD_OK;
  write_log("EXECUTE REMOVEDIR %s/\n", path);
  int e = Exists("RmdirAction", path);
  if (e < 0) return UPD_ERR_READ;
  if (e == 0) {
    write_log("directory no longer exists; skipping\n");
    missing = 1;
  } else {
    // Kept with the commit, so that a run killed after it still removes it.
    run_journal_note_rmdir(path);
  }
  return UPD_OK;
}

void RmdirAction::Finish(int status) {
  if (status != UPD_OK || missing) return;
  write_log("FINISH REMOVEDIR %s/\n", path);
  // A failed test goes on to rmdir, whose own result tells.
  if (fs_exists(path) == 0) {
    write_log("directory no longer exists; skipping\n");
    return;
  }
  int rv = fs_rmdir(path);
  if (rv != 0) {
    int err = errno;
    write_log("non-fatal error removing directory: %s/, rv: %d, err: %d\n", path, rv, err);
    // A directory that still holds something stays; any other failure is
    // tried once more from the journal.
    if (err != ENOTEMPTY && err != EEXIST && err != ENOENT) run_journal_note_problem();
  }
}

char* quote_path(const char* text) {
  size_t len = strlen(text) + 3;
  char* quoted = static_cast<char*>(malloc(len));
  if (!quoted) return nullptr;
  snprintf(quoted, len, "\"%s\"", text);
  return quoted;
}

namespace {

// glibc's walk reports symbolic links and other special files as entries
// whose status was not read; look at the entry itself to tell them apart.
bool IsPlainFile(const FTSENT* ent) {
  struct stat st;
  if (fs_lstat(ent->fts_path, &st) != 0) return true;
  return S_ISREG(st.st_mode);
}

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

}  // namespace

int add_dir_entries(const char* path, ActionQueue* queue) {
  char root[kMaxPath];
  int n = snprintf(root, sizeof(root), "%s", path);
  if (n <= 0 || n >= kMaxPath) {
    write_log("add_dir_entries: path too long: %s\n", path);
    return UPD_ERR_PARSE;
  }
  root[n - 1] = '\0';  // the trailing "/"

  char* roots[] = {root, nullptr};
  FTS* fts = fts_open(roots, FTS_NOCHDIR | FTS_NOSTAT | FTS_PHYSICAL | FTS_XDEV, nullptr);
  if (!fts) return UPD_ERR_UNEXPECTED;

  int rv = UPD_OK;
  while (rv == UPD_OK) {
    errno = 0;
    FTSENT* ent = fts_read(fts);
    if (!ent) {
      // The end of the walk leaves errno 0; anything else cut the walk short,
      // and a removal cut short would leave part of the tree behind.
      if (errno != 0) {
        write_log("add_dir_entries: fts_read() error: %s, err: %d\n", root, errno);
        rv = UPD_ERR_UNEXPECTED;
      }
      break;
    }
    switch (ent->fts_info) {
      case FTS_NSOK:
        if (IsPlainFile(ent)) {
          rv = QueueEntry(ent->fts_path, false, queue);
          break;
        }
        [[fallthrough]];
      case FTS_DEFAULT:
      case FTS_SL:
      case FTS_SLNONE:
        write_log("add_dir_entries: found a non-standard file: %s\n", ent->fts_path);
        rv = QueueEntry(ent->fts_path, false, queue);
        break;
      case FTS_F:
        rv = QueueEntry(ent->fts_path, false, queue);
        break;
      case FTS_DP:
        rv = QueueEntry(ent->fts_path, true, queue);
        break;
      case FTS_DNR:
      case FTS_NS:
        if (ent->fts_errno == ENOENT) break;
        write_log("add_dir_entries: fts_read() error: %s, err: %d\n", ent->fts_path,
                  ent->fts_errno);
        rv = UPD_ERR_UNEXPECTED;
        break;
      case FTS_ERR:
        write_log("add_dir_entries: fts_read() error: %s, err: %d\n", ent->fts_path,
                  ent->fts_errno);
        rv = UPD_ERR_UNEXPECTED;
        break;
      case FTS_DC:
        write_log("add_dir_entries: fts_read() returned FT_DC: %s\n", ent->fts_path);
        rv = UPD_ERR_UNEXPECTED;
        break;
      default:
        break;
    }
  }
  fts_close(fts);
  return rv;
}
