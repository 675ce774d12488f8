// "add" and "add-if": install a file from the update archive under its
// relative path, keeping the file it replaces as a backup until Finish.
#include <errno.h>
#include <stdint.h>

#include "updater/archive/package_reader.h"
#include "updater/common/next_token.h"
#include "updater/common/update_errors.h"
#include "updater/engine/actions.h"
#include "updater/engine/file_ops.h"
#include "updater/engine/file_safety.h"
#include "updater/engine/update_journal.h"
#include "updater/engine/update_log.h"
#include "updater/engine/update_run.h"

int AddAction::ParseLine(char* line) {
  path = get_valid_path(&line);
  return path ? UPD_OK : UPD_ERR_PARSE;
}

int AddAction::Prepare(UpdateRun&) {
  write_log("PREPARE ADD %s\n", path);
  // A link at the path is replaced as itself; a directory, FIFO or device
  // is not replaced at all, and a path leading outside is refused.
  return check_file_target("AddAction", path, true);
}

int AddAction::Execute(UpdateRun& run) {
  write_log("EXECUTE ADD %s\n", path);
  // The item is looked up first: a missing one fails before anything moved.
  uint32_t mode = 0;
  int rv = run.reader.ItemMode(path, &mode);
  if (rv) return rv;
  int fd = -1;
  rv = run.transaction.CreateFile(path, static_cast<mode_t>(mode & 0777), &fd);
  if (rv) return rv;
  rv = run.reader.ExtractToDescriptor(path, fd);
  if (rv == UPD_OK) extracted = true;
  return rv;
}

int AddAction::AnnounceChanges(UpdateRun& run) { return run.transaction.AnnounceCreate(path); }

void AddAction::Finish(UpdateRun& run, int status) {
  write_log("FINISH ADD %s\n", path);
  run.transaction.Conclude(path, status);
}
