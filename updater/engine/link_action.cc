// "add-link": makes a symbolic link in the application directory, keeping
// whatever stood at its path as a backup until Finish.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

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

// Where the directory of `path` really lies: *fd (O_PATH) is the deepest
// existing directory on its way, *depth levels below the application
// directory (a directory on the way may itself be a link, inside), and the
// link's own directory *missing levels below that, still to be made. -1
// after logging when that cannot be told.
int PlaceDirectory(const char* path, int* fd_out, long* depth_out, long* missing_out) {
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
  int walk = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  long depth = 0;
  for (;;) {
    if (walk < 0 || fstat(walk, &here) != 0) break;
    if (here.st_dev == root.st_dev && here.st_ino == root.st_ino) {
      close(walk);
      *fd_out = fd;
      *depth_out = depth;
      *missing_out = missing;
      return 0;
    }
    int up = openat(walk, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(walk);
    walk = up;
    // The seam resolved the directory beneath the root, so the climb meets
    // it; the bound only guards against a tree moved away meanwhile.
    if (walk < 0 || ++depth > kMaxPath) break;
  }
  write_log("AddLinkAction: unable to place directory of %s in the application directory\n",
            cur.c_str());
  if (walk >= 0) close(walk);
  close(fd);
  return -1;
}

// Links followed at most while a target is walked, as the kernel allows.
constexpr int kMaxLinkSteps = 40;

// Walks `target` from the link's real directory as the kernel would resolve
// it, following every link of the tree it passes through, and tells whether
// it stays inside: null, or why not. Where a component does not exist (or is
// no directory) the rest is judged by its text from there. A directory of
// the link still to be made stands below the deepest existing one.
const char* WalkTarget(int start_fd, long depth, long missing, const char* target) {
  std::vector<std::string> todo;  // components still to walk, the next last
  auto push_front = [&todo](const char* text) {
    std::vector<std::string> parts;
    for (const char* p = text;;) {
      const char* end = strchrnul(p, '/');
      parts.emplace_back(p, static_cast<size_t>(end - p));
      if (!*end) break;
      p = end + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push_front(target);
  int fd = fcntl(start_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return "link target cannot be followed";
  int steps = 0;
  const char* problem = nullptr;
  while (!todo.empty() && !problem) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (missing > 0) {
        --missing;
      } else if (depth == 0) {
        problem = "link target leads out of the application directory";
      } else {
        int up = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = up;
        --depth;
        if (fd < 0) problem = "link target cannot be followed";
      }
      continue;
    }
    struct stat st;
    if (missing > 0 || fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) {
      // Nothing to follow from here on: the rest by its text.
      std::string rest = part;
      for (auto it = todo.rbegin(); it != todo.rend(); ++it) rest += "/" + *it;
      if (link_target_problem_at(depth + missing, rest.c_str()))
        problem = "link target leads out of the application directory";
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      char buf[kMaxPath];
      ssize_t n = readlinkat(fd, part.c_str(), buf, sizeof(buf) - 1);
      if (++steps > kMaxLinkSteps || n <= 0) {
        problem = "link target passes through too many links";
        break;
      }
      buf[n] = '\0';
      if (buf[0] == '/') {
        problem = "link target leads out of the application directory";
        break;
      }
      push_front(buf);
      continue;
    }
    int down = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = down;
    ++depth;
    if (fd < 0) problem = "link target cannot be followed";
  }
  if (fd >= 0) close(fd);
  return problem;
}

// The text check of ParseLine reads the link's directory as written and the
// target as text. Here the link is placed where it really stands (a directory
// on the way may be a link) and its target is walked as the kernel would,
// through the links of the tree it meets, before it is judged.
int CheckTargetInPlace(const char* path, const char* target) {
  int fd = -1;
  long depth = 0, missing = 0;
  if (PlaceDirectory(path, &fd, &depth, &missing) != 0) return fs_error_code(UPD_ERR_READ);
  const char* problem = WalkTarget(fd, depth, missing, target);
  close(fd);
  if (!problem) return UPD_OK;
  write_log("AddLinkAction: %s: %s -> %s\n", problem, path, target);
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
