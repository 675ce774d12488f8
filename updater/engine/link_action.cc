// "add-link": makes a symbolic link in the application directory, keeping
// whatever stood at its path as a backup until Finish.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "updater/common/link_target.h"
#include "updater/common/next_token.h"
#include "updater/common/update_errors.h"
#include "updater/engine/actions.h"
#include "updater/engine/file_ops.h"
#include "updater/engine/file_safety.h"
#include "updater/engine/update_journal.h"
#include "updater/engine/update_log.h"

namespace {

// The text check of ParseLine reads the link's directory as written; a
// directory on the way that is itself a link puts the new link elsewhere, so
// the target is also resolved from where the link will really stand. Only a
// resolution that leads out counts: a target that is not there (yet) is
// fine, links may dangle.
int CheckTargetInPlace(const char* op, const char* path, const char* target) {
  std::string through = target;
  if (const char* slash = strrchr(path, '/'))
    through = std::string(path, static_cast<size_t>(slash - path)) + "/" + target;
  struct stat st;
  if (fs_stat(through.c_str(), &st) == 0 || errno != EXDEV) return UPD_OK;
  write_log("%s: link target leads out of the application directory: %s -> %s\n", op, path, target);
  return UPD_ERR_UNEXPECTED;
}

}  // namespace

int AddLinkAction::ParseLine(char* line) {
  target = next_token("\"", &line);
  if (!target) {
    write_log("AddLinkAction: unable to determine link target\n");
    return UPD_ERR_PARSE;
  }
  if (!line) {
    write_log("AddLinkAction: unterminated quote in link target: %s\n", target);
    return UPD_ERR_PARSE;
  }
  // The characters between the two quoted arguments.
  if (!next_token("\"", &line)) {
    write_log("AddLinkAction: no path after link target: %s\n", target);
    return UPD_ERR_PARSE;
  }
  path = get_valid_path(&line);
  if (!path) return UPD_ERR_PARSE;
  if (const char* problem = link_target_problem(path, target)) {
    write_log("AddLinkAction: %s: %s -> %s\n", problem, path, target);
    return UPD_ERR_PARSE;
  }
  return UPD_OK;
}

int AddLinkAction::Prepare() {
  write_log("PREPARE ADDLINK %s\n", path);
  // A file or a link at the path is replaced as itself; a directory, FIFO or
  // device is not replaced at all.
  int rv = check_file_target("AddLinkAction", path, true);
  if (rv) return rv;
  return CheckTargetInPlace("AddLinkAction", path, target);
}

int AddLinkAction::Execute() {
  write_log("EXECUTE ADDLINK %s -> %s\n", path, target);
  // The tree may have changed since Prepare.
  int rv = CheckTargetInPlace("AddLinkAction", path, target);
  if (rv) return rv;
  rv = Transaction().CreateLink(path, target);
  if (rv == UPD_OK) created = true;
  return rv;
}

void AddLinkAction::Finish(int status) {
  write_log("FINISH ADDLINK %s\n", path);
  Transaction().Conclude(path, status);
}
