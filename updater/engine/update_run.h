// One update run's state, made once by DoUpdate (and by the engine's tests,
// which then call the same run functions) and passed to the passes and to
// every action's Prepare, Execute and Finish: the two directories and the
// update directory as it is shown, the package reader, the transaction, the
// memory budget, the numbering of patch work files and the Execute pass's
// work-ahead pool.
#ifndef UPDATER_ENGINE_UPDATE_RUN_H_
#define UPDATER_ENGINE_UPDATE_RUN_H_

#include <string>

#include "updater/archive/package_reader.h"

class BoundDir;
class UpdateBudget;
class UpdateTransaction;
class WorkAhead;

struct UpdateRun {
  // `app` and `upd` are bound by the caller and outlive the run;
  // `upd_shown` is the update directory as the user gave it (log lines and
  // messages name its files by it).
  UpdateRun(BoundDir& app, BoundDir& upd, const char* upd_shown, UpdateTransaction& tx)
      : app_dir(app), update_dir(upd), update_shown(upd_shown), transaction(tx) {}
  UpdateRun(const UpdateRun&) = delete;
  UpdateRun& operator=(const UpdateRun&) = delete;

  // "<update directory as shown>/<name>".
  std::string Shown(const char* name) const { return update_shown + "/" + name; }

  BoundDir& app_dir;
  BoundDir& update_dir;
  const std::string update_shown;
  // The update archive, read through the descriptor whose signature was
  // checked; its work buffers are its own.
  PackageReader reader;
  UpdateTransaction& transaction;
  // The run's memory budget, read once from the environment (null: the
  // action queue reads its own).
  UpdateBudget* budget = nullptr;
  // Number of the next patch work file; every Prepare that extracts a patch
  // takes one.
  int next_patch_number = 0;
  // The Execute pass's pool while it runs, else null.
  WorkAhead* work_ahead = nullptr;
};

#endif  // UPDATER_ENGINE_UPDATE_RUN_H_
