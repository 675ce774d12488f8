// UpdateAction, the base of every manifest action, and ActionQueue, the
// ordered list of a run's actions with its Prepare, Execute and Finish passes.
#ifndef UPDATER_ENGINE_ACTION_H_
#define UPDATER_ENGINE_ACTION_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "updater/common/update_budget.h"

struct UpdateRun;

class UpdateAction {
 public:
  UpdateAction() = default;
  virtual ~UpdateAction() = default;
  UpdateAction(const UpdateAction&) = delete;
  UpdateAction& operator=(const UpdateAction&) = delete;

  // Reads the action's arguments from the rest of its manifest line (or
  // precomplete line). Paths stay pointers into that text.
  virtual int ParseLine(char* line) = 0;
  // The passes, each with the run they belong to (update_run.h).
  // Checks and stages; changes nothing in the application directory.
  virtual int Prepare(UpdateRun& run) = 0;
  // Makes the change, keeping a backup of whatever it replaces or removes.
  virtual int Execute(UpdateRun& run) = 0;
  // status 0 makes the change final, anything else undoes it.
  virtual void Finish(UpdateRun& run, int status) = 0;

  // The archive item this action inflates in its Prepare, or in its
  // Execute (as known after Prepare); null for none. The passes inflate them
  // ahead, on other threads, in this order.
  virtual const char* PrepareItem() const { return nullptr; }
  virtual const char* ExecuteItem() const { return nullptr; }
  // Announces to the run's transaction the changes Execute is about to make,
  // so that their journal records are written with those of the actions
  // around it (one sync for the group). Returns the number of records
  // announced. Optional: an unannounced change records itself.
  virtual int AnnounceChanges(UpdateRun&) { return 0; }
  // Whether Execute looks at and changes nothing but the paths it announced
  // (add, patch, remove, rmdir): the originals that later actions of its
  // group replace may then be moved to their backups before its turn.
  virtual bool KeepsToAnnouncedPaths() const { return false; }
  // Work this action can do before its Execute, on another thread, reading
  // the application directory but changing nothing and logging nothing
  // (work_ahead.h): the bytes it will hold, 0 for none. Execute judges what
  // it finds and does the work itself whenever in doubt.
  virtual size_t AheadBytes() const { return 0; }
  virtual void DoWorkAhead() {}
  // The memory Execute holds itself when nothing was done ahead (a patch's
  // source and new content): the Execute pass keeps the largest free of the
  // other shares of the budget.
  virtual size_t ExecuteBytes() const { return 0; }

  // The run's memory budget, given by the queue before each pass.
  UpdateBudget* budget = nullptr;

  // Share of the Execute pass's progress.
  int32_t weight = 1;
  UpdateAction* next = nullptr;
};

class ActionQueue {
 public:
  ActionQueue() = default;
  // Deletes every action, in list order.
  ~ActionQueue();
  ActionQueue(const ActionQueue&) = delete;
  ActionQueue& operator=(const ActionQueue&) = delete;

  // Takes ownership of `action`.
  void Append(UpdateAction* action);

  // Progress 0-20; stops at the first failure. An empty queue fails with
  // UPD_ERR_UNEXPECTED.
  int Prepare(UpdateRun& run);
  // Progress 20-95; stops at the first failure.
  int Execute(UpdateRun& run);
  // Progress 95-100; every action gets its Finish, executed or not.
  void Finish(UpdateRun& run, int status);

  UpdateAction* head = nullptr;
  UpdateAction* tail = nullptr;
  int32_t count = 0;
  // The run's memory budget; when none is given, the passes read one from
  // the environment.
  UpdateBudget* budget = nullptr;

 private:
  UpdateBudget* Budget();
  std::unique_ptr<UpdateBudget> own_budget_;
};

// Keeps a malloc'ed text that actions point into (a manifest, a generated
// path) alive for the rest of the process. Returns `text`.
char* retain_text(char* text);

#endif  // UPDATER_ENGINE_ACTION_H_
