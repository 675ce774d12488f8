// "add" and "add-if": install a file from the update archive under its
// relative path, keeping the file it replaces as a backup until Finish.
#include <errno.h>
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
  int e = fs_exists(path);
  if (e < 0) {
    write_log("AddAction: unable to test for file: %s, err: %d\n", path, errno);
    return UPD_ERR_READ;
  }
  if (e > 0) {
    rv = backup_create(path);
  } else {
    rv = ensure_parent_dir(path);
    // Absent before the update: whatever comes to stand here is this
    // update's, removed when it is undone and never taken by a later action
    // for an original worth keeping.
    if (rv == UPD_OK) rv = run_journal_record(kJournalCreated, path);
  }
  if (rv) return rv;

  rv = gArchiveReader.ExtractToFile(path, path);
  if (rv == UPD_OK) extracted = true;
  return rv;
}

void AddAction::Finish(int status) {
  write_log("FINISH ADD %s\n", path);
  undo_created_file(path, status);
  backup_conclude(path, status);
}

int AddIfAction::ParseLine(char* line) {
  probe_path = get_valid_path(&line);
  if (!probe_path) return UPD_ERR_PARSE;
  if (!next_token("\"", &line)) return UPD_ERR_PARSE;
  return AddAction::ParseLine(line);
}

int AddIfAction::Prepare() {
  int e = fs_exists(probe_path);
  if (e < 0) {
    write_log("AddIfAction: unable to test for probe: %s, err: %d\n", probe_path, errno);
    return UPD_ERR_READ;
  }
  if (e == 0) {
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
