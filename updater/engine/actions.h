// The add, link and remove actions of a manifest, and the expansion of a recursive
// directory removal into single removals.
#ifndef UPDATER_ENGINE_ACTIONS_H_
#define UPDATER_ENGINE_ACTIONS_H_

#include "updater/engine/action.h"
#include "updater/engine/probed_action.h"

// "add": installs a file from the archive, keeping the old one as backup.
class AddAction : public UpdateAction {
 public:
  int ParseLine(char* line) override;
  int Prepare(UpdateRun& run) override;
  int Execute(UpdateRun& run) override;
  void Finish(UpdateRun& run, int status) override;
  const char* ExecuteItem() const override { return path; }
  int AnnounceChanges(UpdateRun& run) override;
  bool KeepsToAnnouncedPaths() const override { return true; }

  char* path = nullptr;
  // The file was written whole from the archive.
  bool extracted = false;
};

// "add-if": the add takes effect only when the probe path exists at Prepare.
class AddIfAction : public ProbedAction<AddAction> {
 public:
  AddIfAction() : ProbedAction("AddIfAction") {}
};

// "remove": the file lives on as its backup until Finish.
class RemoveAction : public UpdateAction {
 public:
  int ParseLine(char* line) override;
  int Prepare(UpdateRun& run) override;
  int Execute(UpdateRun& run) override;
  void Finish(UpdateRun& run, int status) override;
  int AnnounceChanges(UpdateRun& run) override;
  bool KeepsToAnnouncedPaths() const override { return true; }

  char* path = nullptr;
  int missing = 0;
};

// "add-link": a symbolic link at `path` holding `target`, which must stay
// inside the application directory; whatever stood at the path (a file or a
// link) is kept as backup until Finish.
class AddLinkAction : public UpdateAction {
 public:
  int ParseLine(char* line) override;
  int Prepare(UpdateRun& run) override;
  int Execute(UpdateRun& run) override;
  void Finish(UpdateRun& run, int status) override;
  int AnnounceChanges(UpdateRun& run) override;

  char* target = nullptr;
  char* path = nullptr;
};

// "rmdir": the directory is removed in Finish, only on success and only if
// empty by then.
class RmdirAction : public UpdateAction {
 public:
  int ParseLine(char* line) override;
  int Prepare(UpdateRun& run) override;
  int Execute(UpdateRun& run) override;
  void Finish(UpdateRun& run, int status) override;
  int AnnounceChanges(UpdateRun& run) override;
  bool KeepsToAnnouncedPaths() const override { return true; }

  // Without its trailing slash.
  char* path = nullptr;
  int missing = 0;
};

// Appends a removal for everything below `path` (which ends in "/") and for
// the directory itself, contents before their directory.
int add_dir_entries(const char* path, ActionQueue* queue);

// `text` in double quotes, newly allocated; null when out of memory.
char* quote_path(const char* text);

#endif  // UPDATER_ENGINE_ACTIONS_H_
