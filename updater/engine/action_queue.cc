// The three passes over a run's actions, with the progress they report.
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "updater/archive/package_reader.h"
#include "updater/common/update_budget.h"
#include "updater/common/update_errors.h"
#include "updater/engine/action.h"
#include "updater/engine/patch_action.h"
#include "updater/engine/update_journal.h"
#include "updater/engine/update_log.h"
#include "updater/engine/update_run.h"
#include "updater/engine/work_ahead.h"
#include "updater/progress/progress_state.h"

namespace {
struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};

// Changing actions whose journal records are written with one sync.
constexpr int kSyncGroup = 64;

// Inflates the archive items a pass will extract ahead of it, on other
// threads; stopped (and what it holds dropped) when the pass ends, however
// it ends.
class PassReadAhead {
 public:
  PassReadAhead(PackageReader& reader, UpdateAction* head, bool prepare,
                const ReadAheadConfig& config)
      : reader_(reader) {
    std::vector<const char*> names;
    for (UpdateAction* action = head; action; action = action->next) {
      const char* name = prepare ? action->PrepareItem() : action->ExecuteItem();
      if (name) names.push_back(name);
    }
    if (!names.empty()) reader_.StartReadAhead(names, config);
  }
  ~PassReadAhead() { reader_.StopReadAhead(); }

 private:
  PackageReader& reader_;
};

// The pool is the run's while the pass runs.
class RunsWorkAhead {
 public:
  RunsWorkAhead(UpdateRun& run, WorkAhead* pool) : run_(run) { run_.work_ahead = pool; }
  ~RunsWorkAhead() { run_.work_ahead = nullptr; }

 private:
  UpdateRun& run_;
};

// The most memory one action holds itself in its Execute.
size_t LargestExecuteBytes(UpdateAction* head) {
  size_t most = 0;
  for (UpdateAction* action = head; action; action = action->next)
    most = std::max(most, action->ExecuteBytes());
  return most;
}

bool AnyWorkAhead(UpdateAction* head) {
  for (UpdateAction* action = head; action; action = action->next)
    if (action->AheadBytes() > 0) return true;
  return false;
}

}  // namespace

UpdateBudget* ActionQueue::Budget() {
  if (budget) return budget;
  if (!own_budget_) {
    std::vector<std::string> notes;
    own_budget_ = std::make_unique<UpdateBudget>(UpdateBudget::FromEnvironment(&notes));
    for (const std::string& note : notes) write_log("%s\n", note.c_str());
  }
  return own_budget_.get();
}

char* retain_text(char* text) {
  static std::vector<std::unique_ptr<char, FreeDeleter>> texts;
  if (text) texts.emplace_back(text);
  return text;
}

ActionQueue::~ActionQueue() {
  UpdateAction* action = head;
  while (action) {
    UpdateAction* next = action->next;
    delete action;
    action = next;
  }
}

void ActionQueue::Append(UpdateAction* action) {
  action->next = nullptr;
  if (tail)
    tail->next = action;
  else
    head = action;
  tail = action;
  ++count;
}

int ActionQueue::Prepare(UpdateRun& run) {
  if (count == 0 || !head) {
    write_log("empty action list\n");
    return UPD_ERR_UNEXPECTED;
  }
  UpdateBudget* run_budget = Budget();
  for (UpdateAction* action = head; action; action = action->next) action->budget = run_budget;
  PassReadAhead read_ahead(run.reader, head, true, run_budget->PrepareReadAhead());
  int i = 0;
  for (UpdateAction* action = head; action; action = action->next) {
    int rv = action->Prepare(run);
    if (rv) return rv;
    ++i;
    ReportProgressUI(static_cast<float>(static_cast<double>(i) / count * 20.0));
  }
  return UPD_OK;
}

namespace {

// Announces the next group of changing actions, from *next on, and writes
// their journal records with one sync, which also makes durable the moves to
// backups made ahead for the group announced before it (BeginAnnounce).
int AnnounceGroup(UpdateRun& run, UpdateAction** next) {
  UpdateTransaction& transaction = run.transaction;
  transaction.BeginAnnounce();
  int changing = 0;
  while (*next && changing < kSyncGroup) {
    if (!(*next)->KeepsToAnnouncedPaths()) transaction.AnnounceBarrier();
    if ((*next)->AnnounceChanges(run) > 0) ++changing;
    *next = (*next)->next;
  }
  return transaction.WriteAnnounced();
}

}  // namespace

int ActionQueue::Execute(UpdateRun& run) {
  int64_t total = 0;
  for (UpdateAction* action = head; action; action = action->next) total += action->weight;

  UpdateBudget* run_budget = Budget();
  for (UpdateAction* action = head; action; action = action->next) action->budget = run_budget;
  // The writing thread's own patch is kept free of the shares of the
  // threads ahead of it.
  const size_t own = LargestExecuteBytes(head);
  PassReadAhead read_ahead(run.reader, head, false,
                           run_budget->ExecuteReadAhead(own, AnyWorkAhead(head)));
  WorkAhead work_ahead(head, run_budget->ExecuteWorkAhead(own));
  RunsWorkAhead runs(run, &work_ahead);
  // The first group's records go to disk (with the journal's header) before
  // anything changes; from then on each group is announced while the one
  // before it is made.
  UpdateAction* unannounced = head;
  UpdateAction* next_group = head;
  int rv = AnnounceGroup(run, &unannounced);
  if (rv) {
    write_log("### execution failed\n");
    return rv;
  }
  int64_t done = 0;
  for (UpdateAction* action = head; action; action = action->next) {
    if (action == next_group) {
      next_group = unannounced;
      rv = AnnounceGroup(run, &unannounced);
      if (rv) {
        write_log("### execution failed\n");
        return rv;
      }
    }
    rv = action->Execute(run);
    work_ahead.Passed(action);
    if (rv) {
      write_log("### execution failed\n");
      return rv;
    }
    done += action->weight;
    // With nothing weighed (only removals of absent files) every step counts
    // as the whole pass.
    double share = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
    ReportProgressUI(static_cast<float>(share * 75.0 + 20.0));
  }
  return UPD_OK;
}

void ActionQueue::Finish(UpdateRun& run, int status) {
  int i = 0;
  for (UpdateAction* action = head; action; action = action->next) {
    action->Finish(run, status);
    ++i;
    ReportProgressUI(static_cast<float>(static_cast<double>(i) / count * 5.0 + 95.0));
  }
}
