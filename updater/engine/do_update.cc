// DoUpdate: the whole update on the worker thread, from opening the archive to
// the status file and the request that closes the progress window.
#include "updater/engine/do_update.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "updater/archive/package_reader.h"
#include "updater/engine/action.h"
#include "updater/engine/file_ops.h"
#include "updater/engine/manifest.h"
#include "updater/engine/update_errors.h"
#include "updater/engine/update_journal.h"
#include "updater/engine/update_log.h"
#include "updater/progress/progress_state.h"

namespace {

// Formats "<update_dir>/<name>"; false when the name does not fit, since a cut
// name would denote some other file.
bool UpdateDirPath(char* buf, const char* name) {
  int n = snprintf(buf, kMaxPath, "%s/%s", update_dir, name);
  return n >= 0 && n < kMaxPath;
}

// Everything between the open and the close of the archive; returns the
// update's status.
int RunUpdate() {
  char path[kMaxPath];
  bool channel_change = false;
  if (UpdateDirPath(path, "channelchange")) {
    int e = fs_exists(path);
    if (e < 0) {
      // Guessing would apply the update to the wrong channel.
      write_log("DoUpdate: unable to test for channelchange: %s, err: %d\n", path, errno);
      return UPD_ERR_READ;
    }
    if (e > 0) {
      write_log("DoUpdate: changing update channel\n");
      channel_change = true;
    }
  }

  char manifest_path[kMaxPath];
  if (!UpdateDirPath(manifest_path, "update.manifest")) {
    write_log("DoUpdate: error extracting manifest file\n");
    return UPD_ERR_WRITE;
  }
  int rv = gArchiveReader.ExtractToFile("updatev2.manifest", manifest_path);
  if (rv) {
    // Only the v2 manifest may change the channel.
    channel_change = false;
    rv = gArchiveReader.ExtractToFile("update.manifest", manifest_path);
    if (rv) {
      write_log("DoUpdate: error extracting manifest file\n");
      return rv;
    }
  }

  char* text = retain_text(GetManifestContents(manifest_path));
  if (!text) {
    write_log("DoUpdate: error opening manifest file: %s\n", manifest_path);
    return UPD_ERR_READ;
  }

  ActionQueue queue;
  rv = ParseManifest(text, &queue, channel_change);
  if (rv) return rv;
  rv = queue.Prepare();
  if (rv) return rv;
  // From here on the application directory changes: every change is
  // journalled first, and the seal is the point after which the update is
  // final even if the process dies.
  rv = update_journal_begin();
  if (rv) return rv;
  rv = queue.Execute();
  rv = update_journal_seal(rv);
  queue.Finish(rv);
  update_journal_end(rv);
  return rv;
}

}  // namespace

void DoUpdate() {
  // A run that was killed is undone, or finished, before anything else.
  bool already_applied = false;
  int rv = RecoverInterruptedUpdate(&already_applied);
  if (rv == UPD_OK && !already_applied) {
    char path[kMaxPath];
    rv = UpdateDirPath(path, "update.var") ? gArchiveReader.Open(path) : UPD_ERR_READ;
    if (rv == UPD_OK) {
      rv = RunUpdate();
      gArchiveReader.Close();
    }
  }
  store_status(rv);
  update_journal_remove();
  write_log("calling QuitProgressUI\n");
  QuitProgressUI();
}
