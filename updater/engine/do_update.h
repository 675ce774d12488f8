// The whole update, run on the worker thread; its outcome goes to update.status.
#ifndef UPDATER_ENGINE_DO_UPDATE_H_
#define UPDATER_ENGINE_DO_UPDATE_H_

#include "updater/engine/update_outcome.h"

class ActionQueue;
struct UpdateRun;

void DoUpdate();

// The actions' passes and the transaction around them, as DoUpdate runs
// them once the manifest is read: Prepare, Begin, Execute, Commit, Finish,
// End. The update's status.
int RunActions(UpdateRun& run, ActionQueue& queue, const ArchiveIdentity* archive);

#endif  // UPDATER_ENGINE_DO_UPDATE_H_
