// DoUpdate: the whole update on the worker thread, from opening the archive to
// the status file and the request that closes the progress window.
#include "updater/engine/do_update.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "updater/archive/package_reader.h"
#include "updater/common/update_budget.h"
#include "updater/common/update_errors.h"
#include "updater/common/update_limits.h"
#include "updater/engine/action.h"
#include "updater/engine/file_ops.h"
#include "updater/engine/manifest.h"
#include "updater/engine/update_journal.h"
#include "updater/engine/update_log.h"
#include "updater/engine/update_outcome.h"
#include "updater/engine/update_run.h"
#include "updater/engine/update_signature.h"
#include "updater/format/update_format.h"
#include "updater/progress/progress_state.h"

namespace {

// Formats "<update directory as shown>/<name>"; false when the name does not
// fit, since a cut name would denote some other file.
bool UpdateDirPath(const UpdateRun& run, char* buf, const char* name) {
  int n = snprintf(buf, kMaxPath, "%s/%s", run.update_shown.c_str(), name);
  return n >= 0 && n < kMaxPath;
}

// Extracts the manifest item `item` into a new "update.manifest" of the
// update directory (never through a link put there).
int ExtractManifest(UpdateRun& run, const char* item, InflateLimit* limit) {
  uint32_t mode = 0;
  int rv = run.reader.ItemMode(item, &mode);
  if (rv) return rv;
  int fd = run.update_dir.OpenNew(kManifestCopyFile, O_WRONLY, static_cast<mode_t>(mode & 0777));
  if (fd < 0) return UPD_ERR_WRITE;
  return run.reader.ExtractToDescriptor(item, fd, limit);
}

// Everything between the open and the close of the archive; returns the
// update's status.
int RunUpdate(UpdateRun& run, const ArchiveIdentity& archive) {
  bool channel_change = false;
  int e = run.update_dir.Lexists(kChannelChangeFile);
  if (e < 0) {
    // Guessing would apply the update to the wrong channel.
    write_log("DoUpdate: unable to test for channelchange: %s, err: %d\n",
              run.Shown(kChannelChangeFile).c_str(), errno);
    return UPD_ERR_READ;
  }
  if (e > 0) {
    write_log("DoUpdate: changing update channel\n");
    channel_change = true;
  }

  char manifest_path[kMaxPath];
  if (!UpdateDirPath(run, manifest_path, kManifestCopyFile)) {
    write_log("DoUpdate: error extracting manifest file\n");
    return UPD_ERR_WRITE;
  }
  // The copy and the text read from it stay within the manifest limit; a
  // manifest item past it is refused, never replaced by the other one.
  const char* item = kManifestItemV2;
  InflateLimit limit;
  limit.max_length = kMaxManifestSize;
  int rv = ExtractManifest(run, item, &limit);
  if (rv && !limit.exceeded) {
    // Only the v2 manifest may change the channel.
    channel_change = false;
    item = kManifestItemV1;
    rv = ExtractManifest(run, item, &limit);
  }
  if (limit.exceeded) {
    write_log("DoUpdate: manifest %s inflates past %llu bytes\n", item,
              static_cast<unsigned long long>(kMaxManifestSize));
    return UPD_ERR_PARSE;
  }
  if (rv) {
    write_log("DoUpdate: error extracting manifest file\n");
    return rv;
  }

  char* text = retain_text(GetManifestContentsIn(run.update_dir, kManifestCopyFile, manifest_path));
  if (!text) {
    int err = errno;
    write_log("DoUpdate: error opening manifest file: %s\n", manifest_path);
    return ManifestReadFailure(err);
  }

  ActionQueue queue;
  queue.budget = run.budget;
  rv = ParseManifest(text, &queue, channel_change);
  if (rv) return rv;
  return RunActions(run, queue, &archive);
}

}  // namespace

int RunActions(UpdateRun& run, ActionQueue& queue, const ArchiveIdentity* archive) {
  int rv = queue.Prepare(run);
  if (rv) return rv;
  // From here on the application directory changes, only through the
  // transaction: every change is journalled first, and the commit is the
  // point after which the update is final even if the process dies.
  UpdateTransaction& transaction = run.transaction;
  rv = transaction.Begin(archive);
  if (rv) return rv;
  rv = queue.Execute(run);
  rv = transaction.Commit(rv);
  queue.Finish(run, rv);
  transaction.End(rv);
  return rv;
}

void DoUpdate() {
  UpdateRun run(AppDir(), UpdateDir(), update_dir, Transaction());
  // The signature comes first: an update that is not the vendor's changes
  // nothing at all. The archive is then read through the descriptor whose
  // bytes were checked.
  int var_fd = -1;
  int rv = OpenSignedUpdate(&var_fd);
  // The memory budget, read once for the whole run; settings it does not take
  // are logged with the value used instead.
  std::vector<std::string> notes;
  UpdateBudget budget = UpdateBudget::FromEnvironment(&notes);
  run.budget = &budget;
  for (const std::string& note : notes) write_log("%s\n", note.c_str());
  // The archive's identity, of the bytes this run applies: it names the
  // update in the journal and in the outcome record.
  ArchiveIdentity archive;
  bool have_archive = false;
  if (rv == UPD_OK && var_fd >= 0) {
    have_archive = ReadArchiveIdentity(var_fd, &archive);
    if (!have_archive) {
      write_log("DoUpdate: failed to read the update archive: %s, err: %d\n",
                run.Shown(kUpdateArchiveFile).c_str(), errno);
      rv = UPD_ERR_READ;
    }
  }
  // A run that was killed is undone, or finished, before anything else.
  bool already_applied = false;
  if (rv == UPD_OK)
    rv = run.transaction.Recover(&already_applied, have_archive ? &archive : nullptr);
  AppIdentity app;
  bool have_app = ReadAppIdentity(&app);
  if (rv == UPD_OK && !already_applied && have_archive && have_app) {
    // A run that ended earlier may have applied this very update already;
    // applying it again over its own result would only fail.
    UpdateOutcome recorded;
    if (LoadOutcome(&recorded) && OutcomeIsOf(recorded, archive, app)) {
      if (recorded.status == UPD_OK) {
        write_log(
            "DoUpdate: this update was already applied to this application directory; "
            "nothing to do\n");
        already_applied = true;
      } else {
        // It was rolled back: the application is as it was before, and the
        // update may well succeed now.
        write_log("DoUpdate: this update failed before (failed: %d); trying again\n",
                  recorded.status);
      }
    }
  }
  if (rv == UPD_OK && !already_applied) {
    rv = var_fd >= 0 ? run.reader.OpenFd(var_fd) : UPD_ERR_READ;
    var_fd = -1;
    if (rv == UPD_OK) {
      rv = RunUpdate(run, archive);
      run.reader.Close();
    }
  }
  if (var_fd >= 0) close(var_fd);
  store_status(rv);
  if (have_archive && have_app) {
    UpdateOutcome outcome;
    outcome.app = app;
    outcome.archive = archive;
    outcome.status = rv;
    StoreOutcome(outcome);
  }
  run.transaction.Close();
  write_log("calling QuitProgressUI\n");
  QuitProgressUI();
}
