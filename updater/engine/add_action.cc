// "add" and "add-if": install a file from the update archive under its
// relative path, keeping the file it replaces as a backup until Finish.
#include <sys/stat.h>
#include <unistd.h>

#include "updater/archive/package_reader.h"
#include "updater/engine/actions.h"
#include "updater/engine/file_ops.h"
#include "updater/engine/file_safety.h"
#include "updater/engine/next_token.h"
#include "updater/engine/update_errors.h"
#include "updater/engine/update_log.h"

int AddAction::ParseLine(char* line) {
  path = get_valid_path(&line);
  return path ? UPD_OK : UPD_ERR_PARSE;
}

int AddAction::Prepare() {
  write_log("PREPARE ADD %s\n", path);
  return UPD_OK;
}

int AddAction::Execute() {
  write_log("EXECUTE ADD %s\n", path);
  int rv;
  if (fs_access(path, F_OK) == 0) {
    rv = backup_create(path);
  } else {
    rv = ensure_parent_dir(path);
    // Absent before the update: a later action of this update replacing
    // this file must not take it for an original worth keeping.
    if (rv == UPD_OK) run_journal_note_path(path);
  }
  if (rv) return rv;

  rv = gArchiveReader.ExtractToFile(path, path);
  struct stat st;
  if (fs_lstat(path, &st) == 0) {
    written_ = true;
    written_dev_ = st.st_dev;
    written_ino_ = st.st_ino;
  }
  if (rv == UPD_OK) extracted = true;
  return rv;
}

void AddAction::Finish(int status) {
  write_log("FINISH ADD %s\n", path);
  if (status != UPD_OK && written_) {
    // Also a partly written file goes; but whatever stands at the path now is
    // left alone unless it is the very file this action wrote (an earlier
    // removal of the same path may already have put the original back).
    struct stat st;
    if (fs_lstat(path, &st) == 0 && st.st_dev == written_dev_ && st.st_ino == written_ino_)
      fs_remove(path);
  }
  backup_conclude(path, status);
}

int AddIfAction::ParseLine(char* line) {
  probe_path = get_valid_path(&line);
  if (!probe_path) return UPD_ERR_PARSE;
  if (!next_token("\"", &line)) return UPD_ERR_PARSE;
  return AddAction::ParseLine(line);
}

int AddIfAction::Prepare() {
  if (fs_access(probe_path, F_OK) != 0) {
    probe_path = nullptr;
    return UPD_OK;
  }
  return AddAction::Prepare();
}

int AddIfAction::Execute() {
  if (!probe_path) return UPD_OK;
  return AddAction::Execute();
}

void AddIfAction::Finish(int status) {
  if (!probe_path) return;
  AddAction::Finish(status);
}
