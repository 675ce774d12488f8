// The whole update, run on the worker thread; its outcome goes to update.status.
#ifndef UPDATER_ENGINE_DO_UPDATE_H_
#define UPDATER_ENGINE_DO_UPDATE_H_

void DoUpdate();

#endif  // UPDATER_ENGINE_DO_UPDATE_H_
