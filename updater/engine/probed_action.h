// "add-if" and "patch-if": an action that takes effect only when a probe path
// exists at the time it is prepared. The probe is the line's first argument;
// the wrapped action reads the rest.
#ifndef UPDATER_ENGINE_PROBED_ACTION_H_
#define UPDATER_ENGINE_PROBED_ACTION_H_

#include <stddef.h>

#include "updater/common/next_token.h"
#include "updater/common/update_errors.h"
#include "updater/engine/file_safety.h"

struct UpdateRun;

// Tests for the probe of the action named `op` (for the log). UPD_OK, with
// *probe_path set to null when the probe is absent; otherwise the code of a
// test that could not be made (logged).
int PrepareProbe(const char* op, char** probe_path);

template <class Action>
class ProbedAction : public Action {
 public:
  explicit ProbedAction(const char* op) : op_(op) {}

  int ParseLine(char* line) override {
    probe_path = get_valid_path(&line);
    if (!probe_path) return UPD_ERR_PARSE;
    if (!next_token("\"", &line)) return UPD_ERR_PARSE;
    return Action::ParseLine(line);
  }
  // A switched-off action takes nothing: no work file, no backup.
  int Prepare(UpdateRun& run) override {
    int rv = PrepareProbe(op_, &probe_path);
    if (rv || !probe_path) return rv;
    return Action::Prepare(run);
  }
  int Execute(UpdateRun& run) override { return probe_path ? Action::Execute(run) : UPD_OK; }
  void Finish(UpdateRun& run, int status) override {
    if (probe_path) Action::Finish(run, status);
  }
  const char* ExecuteItem() const override { return probe_path ? Action::ExecuteItem() : nullptr; }
  int AnnounceChanges(UpdateRun& run) override {
    return probe_path ? Action::AnnounceChanges(run) : 0;
  }
  size_t AheadBytes() const override { return probe_path ? Action::AheadBytes() : 0; }

  // Null once Prepare found the probe absent.
  char* probe_path = nullptr;

 private:
  const char* op_;
};

#endif  // UPDATER_ENGINE_PROBED_ACTION_H_
