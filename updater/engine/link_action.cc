// "add-link": makes a symbolic link in the application directory, keeping
// whatever stood at its path as a backup until Finish.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "updater/common/next_token.h"
#include "updater/common/update_errors.h"
#include "updater/engine/actions.h"
#include "updater/engine/file_ops.h"
#include "updater/engine/file_safety.h"
#include "updater/engine/update_journal.h"
#include "updater/engine/update_log.h"
#include "updater/engine/update_run.h"
#include "updater/format/link_target.h"

namespace {

// How many levels below the application directory the directory of `path`
// really lies: a directory on the way may itself be a link (inside), and a
// missing one will be created where its existing parent really is. -1 after
// logging when that cannot be told.
long RealDepth(const char* path) {
  // Without empty and "." components every cut below removes one level.
  std::string cur;
  for (const char* p = path; *p;) {
    const char* end = strchrnul(p, '/');
    std::string part(p, static_cast<size_t>(end - p));
    if (!part.empty() && part != ".") cur += (cur.empty() ? "" : "/") + part;
    p = *end ? end + 1 : end;
  }
  long missing = 0;
  int fd;
  for (;;) {
    fd = AppDir().OpenParent(cur.c_str());
    if (fd >= 0) break;
    if (errno != ENOENT && errno != ENOTDIR) {
      if (errno != EXDEV)
        write_log("AddLinkAction: unable to open directory of: %s, err: %d\n", cur.c_str(), errno);
      return -1;
    }
    // A directory still to be made: the one above holds it.
    size_t slash = cur.rfind('/');
    if (slash == std::string::npos) return -1;  // the top is always there, once bound
    ++missing;
    cur.resize(slash);
  }
  struct stat root, here;
  if (fstat(AppDir().fd(), &root) != 0) {
    write_log("AddLinkAction: failed to read directory status info: ., err: %d\n", errno);
    close(fd);
    return -1;
  }
  long depth = 0;
  for (;;) {
    if (fstat(fd, &here) != 0) break;
    if (here.st_dev == root.st_dev && here.st_ino == root.st_ino) {
      close(fd);
      return depth + missing;
    }
    int up = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = up;
    // The seam resolved the directory beneath the root, so the climb meets
    // it; the bound only guards against a tree moved away meanwhile.
    if (fd < 0 || ++depth > kMaxPath) break;
  }
  write_log("AddLinkAction: unable to place directory of %s in the application directory\n",
            cur.c_str());
  if (fd >= 0) close(fd);
  return -1;
}

// The text check of ParseLine reads the link's directory as written; where a
// directory on the way is itself a link the new link stands elsewhere, and
// its target is checked again from there. Only the link's own text counts:
// links the target passes through are there already, whatever they lead to.
int CheckTargetInPlace(const char* path, const char* target) {
  long depth = RealDepth(path);
  if (depth < 0) return fs_error_code(UPD_ERR_READ);
  if (link_target_problem_at(depth, target) == nullptr) return UPD_OK;
  write_log("AddLinkAction: link target leads out of the application directory: %s -> %s\n", path,
            target);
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

int AddLinkAction::Prepare(UpdateRun&) {
  write_log("PREPARE ADDLINK %s\n", path);
  // A file or a link at the path is replaced as itself; a directory, FIFO or
  // device is not replaced at all.
  int rv = check_file_target("AddLinkAction", path, true);
  if (rv) return rv;
  return CheckTargetInPlace(path, target);
}

int AddLinkAction::Execute(UpdateRun& run) {
  write_log("EXECUTE ADDLINK %s -> %s\n", path, target);
  // The tree may have changed since Prepare.
  int rv = CheckTargetInPlace(path, target);
  if (rv) return rv;
  return run.transaction.CreateLink(path, target);
}

// Recorded like an add. Its link may lead a later path of the group anywhere:
// the queue puts a barrier before it (KeepsToAnnouncedPaths).
int AddLinkAction::AnnounceChanges(UpdateRun& run) { return run.transaction.AnnounceCreate(path); }

void AddLinkAction::Finish(UpdateRun& run, int status) {
  write_log("FINISH ADDLINK %s\n", path);
  run.transaction.Conclude(path, status);
}
