// The "patch" and "patch-if" manifest actions: a VBDIFF10 patch from the
// archive turns an installed file into its new version in place.
#ifndef UPDATER_ENGINE_PATCH_ACTION_H_
#define UPDATER_ENGINE_PATCH_ACTION_H_

#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "updater/common/update_errors.h"
#include "updater/engine/action.h"
#include "updater/engine/probed_action.h"
#include "updater/patch/patch.h"

// "patch": Prepare inflates the patch item into memory (within the room the
// run's budget gives patches held) or else into the work file "<n>.patch" of
// the update directory; Execute checks the old file's size and CRC-32,
// moves it to its backup and writes the new file with the old file's mode.
// The journal may move the file to its backup ahead of Execute, with the
// changes around it, but only once it passed the same checks (SourceAccepted).
class PatchAction : public UpdateAction {
 public:
  PatchAction() = default;
  // Removes the work file if it is still there.
  ~PatchAction() override;

  int ParseLine(char* line) override;
  int Prepare(UpdateRun& run) override;
  int Execute(UpdateRun& run) override;
  void Finish(UpdateRun& run, int status) override;
  const char* PrepareItem() const override { return item_name; }
  int AnnounceChanges(UpdateRun& run) override;
  bool KeepsToAnnouncedPaths() const override { return true; }
  // A patch held in memory is applied ahead: its source read and checked,
  // the new content made (never for a work file).
  size_t AheadBytes() const override;
  void DoWorkAhead() override;
  // Whether the file at the path, found with status `st`, is the one the
  // patch was made for (size and CRC-32): the work ahead's result when it was
  // made from this very file, else the file is read. Changes nothing.
  bool SourceAccepted(UpdateRun& run, const struct stat& st);
  size_t ExecuteBytes() const override;

  const char* item_name = nullptr;
  char* path = nullptr;
  int patch_number = -1;
  PatchHeader header{};
  unsigned char* source_data = nullptr;
  char patch_file_path[kMaxPath] = "";
  // The inflated patch when it is held in memory instead of a work file.
  unsigned char* staged = nullptr;
  size_t staged_size = 0;
  // The new content made ahead, and the status of the source it was made
  // from (used only if the file at the path still is that file).
  unsigned char* ahead_target = nullptr;
  struct stat ahead_source {};

 private:
  // kExtractTooLarge when the patch is to go to a work file instead.
  int StageInMemory(UpdateRun& run, const char* work_name);
};

// "patch-if": the patch takes effect only if the probe path exists when the
// action is prepared; otherwise it does nothing and takes no work file.
class PatchIfAction : public ProbedAction<PatchAction> {
 public:
  PatchIfAction() : ProbedAction("PatchIfAction") {}
};

// Reads the whole file behind `fp` into action->source_data after checking its
// size against the header, then checks its CRC-32.
int LoadSourceFile(PatchAction* action, FILE* fp);

#endif  // UPDATER_ENGINE_PATCH_ACTION_H_
