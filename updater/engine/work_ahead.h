// Work ahead of the Execute pass: worker threads run the read-only part of
// coming actions (a patch reads and checks its source and makes the new
// content in memory) in their order, within a byte budget, while the pass
// makes the changes of the actions before them.
#ifndef UPDATER_ENGINE_WORK_AHEAD_H_
#define UPDATER_ENGINE_WORK_AHEAD_H_

#include <stddef.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "updater/archive/read_ahead.h"

class UpdateAction;

class WorkAhead {
 public:
  // Starts the workers on the actions of the list from `head` that have
  // work ahead (UpdateAction::AheadBytes not 0), if the configuration has
  // workers and a budget. The Execute pass hands it to the actions through
  // its run (UpdateRun::work_ahead).
  WorkAhead(UpdateAction* head, const ReadAheadConfig& config);
  // Stops and joins the workers; work not taken is left to the actions,
  // which free it with themselves.
  ~WorkAhead();
  WorkAhead(const WorkAhead&) = delete;
  WorkAhead& operator=(const WorkAhead&) = delete;

  // Called by an action's Execute before it looks at its work ahead: waits
  // while a worker is at it, and keeps any worker from starting it later.
  // Returns whether the work was done (its result is the action's to judge).
  bool Claim(const UpdateAction* action);
  // Whether the action's work is done: waits while a worker is at it, and
  // leaves work not started to the workers (or to the action). The result
  // is the action's to read once this says so.
  bool Done(const UpdateAction* action);
  // The action's Execute is over: its bytes leave the budget.
  void Passed(const UpdateAction* action);

  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

 private:
  enum class State { kQueued, kWorking, kDone, kTaken };
  struct Slot {
    UpdateAction* action;
    size_t bytes;
    State state = State::kQueued;
    bool reserved = false;  // its bytes count against the budget
  };
  void Work();

  size_t budget_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;
  std::unordered_map<const UpdateAction*, size_t> where_;
  size_t next_ = 0;  // next slot a worker may start
  size_t used_ = 0;  // bytes of slots started and not passed
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

#endif  // UPDATER_ENGINE_WORK_AHEAD_H_
