// Path resolution beneath a bound directory (openat2, or a walk by hand) and
// the *at operations on top of it; see file_ops.h for the rules.
#include "updater/engine/file_ops.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <vector>

#include "updater/common/update_errors.h"
#include "updater/engine/update_log.h"

namespace {

// Links followed in one resolution before it fails with ELOOP, as the kernel.
constexpr int kMaxLinks = 40;

// -1 not yet probed, 0 absent (or forced off), 1 in use.
std::atomic<int> g_openat2{-1};
std::atomic<bool> g_force_walk{false};

bool Openat2Available(int dirfd) {
  if (g_force_walk.load()) return false;
  int state = g_openat2.load();
  if (state >= 0) return state == 1;
  struct open_how how;
  memset(&how, 0, sizeof(how));
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, dirfd, ".", &how, sizeof(how));
  if (fd >= 0) close(static_cast<int>(fd));
  // Kernels before 5.6 answer ENOSYS; some sandboxes EPERM.
  state = fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG);
  g_openat2.store(state);
  return state == 1;
}

// Closes the directories a walk opened, on every way out.
struct DirStack {
  std::vector<int> fds;
  std::vector<std::string> names;
  ~DirStack() {
    for (int fd : fds) close(fd);
  }
  int top(int root) const { return fds.empty() ? root : fds.back(); }
  std::string Shown(const std::string& name) const {
    std::string s;
    for (const std::string& n : names) s += n + "/";
    return s + name;
  }
};

struct Component {
  std::string name;
  int origin;  // index of the link whose target it comes from; -1: the path
};

// Appends (or, for a link's target, puts in front) the components of `text`;
// empty components and "." are dropped. True when `text` ends in "/".
bool Split(const std::string& text, int origin, std::deque<Component>* out, bool front) {
  std::vector<Component> parts;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t slash = text.find('/', pos);
    if (slash == std::string::npos) slash = text.size();
    std::string part = text.substr(pos, slash - pos);
    if (!part.empty() && part != ".") parts.push_back({part, origin});
    pos = slash + 1;
  }
  if (front)
    out->insert(out->begin(), parts.begin(), parts.end());
  else
    out->insert(out->end(), parts.begin(), parts.end());
  return !text.empty() && text.back() == '/';
}

// The directory `dir` itself as the result of a resolution.
int OpenHere(int dir, int flags) {
  if (flags & O_CREAT) {
    errno = EISDIR;
    return -1;
  }
  return openat(dir, ".", (flags & ~O_NOFOLLOW) | O_CLOEXEC);
}

}  // namespace

struct BoundDir::Parent {
  int fd = -1;
  bool owned = false;
  std::string name;
  bool trailing_slash = false;
  ~Parent() {
    if (owned) close(fd);
  }
};

int BoundDir::Bind(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be listed can still be resolved beneath.
  if (fd < 0 && errno == EACCES) fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    Unbind();
    bind_errno_ = err;
    errno = err;
    return -1;
  }
  Unbind();
  fd_ = fd;
  return 0;
}

void BoundDir::Unbind() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  bind_errno_ = EBADF;
}

void BoundDir::ForceWalk(bool on) { g_force_walk.store(on); }

bool BoundDir::UsesOpenat2() {
  if (g_force_walk.load()) return false;
  return Openat2Available(AT_FDCWD);
}

int BoundDir::Walk(const char* path, int flags, mode_t mode, bool follow_last, std::string* link,
                   std::string* target) {
  link->clear();
  target->clear();
  if (path[0] == '/') {
    errno = EXDEV;
    return -1;
  }
  std::deque<Component> todo;
  bool must_be_dir = Split(path, -1, &todo, false);
  if (must_be_dir) {
    if (flags & O_CREAT) {
      errno = EISDIR;
      return -1;
    }
    follow_last = true;
  }
  std::vector<std::pair<std::string, std::string>> links;
  DirStack dirs;
  int followed = 0;
  auto escape = [&](int origin) {
    if (origin >= 0) {
      *link = links[static_cast<size_t>(origin)].first;
      *target = links[static_cast<size_t>(origin)].second;
    }
    errno = EXDEV;
    return -1;
  };

  if (todo.empty()) return OpenHere(fd_, flags);
  while (!todo.empty()) {
    Component c = todo.front();
    todo.pop_front();
    bool last = todo.empty();
    int cur = dirs.top(fd_);
    if (c.name == "..") {
      if (dirs.fds.empty()) return escape(c.origin);
      close(dirs.fds.back());
      dirs.fds.pop_back();
      dirs.names.pop_back();
      if (last) return OpenHere(dirs.top(fd_), flags);
      continue;
    }
    if (last && !follow_last) {
      if (must_be_dir) flags |= O_DIRECTORY;
      return openat(cur, c.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    int fd = openat(cur, c.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
      int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
    if (S_ISLNK(st.st_mode)) {
      char buf[kMaxPath];
      ssize_t n = readlinkat(fd, "", buf, sizeof(buf));
      int err = errno;
      close(fd);
      if (n < 0) {
        errno = err;
        return -1;
      }
      if (links_ == Links::kNever || ++followed > kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      if (static_cast<size_t>(n) >= sizeof(buf)) {
        errno = ENAMETOOLONG;
        return -1;
      }
      links.emplace_back(dirs.Shown(c.name), std::string(buf, static_cast<size_t>(n)));
      int origin = static_cast<int>(links.size()) - 1;
      const std::string& to = links.back().second;
      if (to.empty()) {
        errno = ENOENT;
        return -1;
      }
      if (to[0] == '/') return escape(origin);
      size_t before = todo.size();
      bool dir_only = Split(to, origin, &todo, true);
      if (last && dir_only) must_be_dir = true;
      // A link to "." (or "./") stands for the directory it is in.
      if (todo.size() == before && last) return OpenHere(cur, flags);
      continue;
    }
    if (last) {
      if (must_be_dir && !S_ISDIR(st.st_mode)) {
        close(fd);
        errno = ENOTDIR;
        return -1;
      }
      if ((flags & O_PATH) && (!(flags & O_DIRECTORY) || S_ISDIR(st.st_mode))) return fd;
      close(fd);
      // Reopened by name without following: a link put there meanwhile fails.
      return openat(cur, c.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    if (!S_ISDIR(st.st_mode)) {
      close(fd);
      errno = ENOTDIR;
      return -1;
    }
    dirs.fds.push_back(fd);
    dirs.names.push_back(c.name);
  }
  errno = ENOENT;  // not reached: the last component always returns
  return -1;
}

namespace {
thread_local bool t_quiet_escapes = false;
}  // namespace

QuietEscapes::QuietEscapes() : was_(t_quiet_escapes) { t_quiet_escapes = true; }
QuietEscapes::~QuietEscapes() { t_quiet_escapes = was_; }

void BoundDir::ReportEscape(const char* path) {
  if (t_quiet_escapes) {
    errno = EXDEV;
    return;
  }
  // Walk again to name the link: openat2 only says that the path escapes.
  std::string link, target;
  int fd = Walk(path, O_PATH, 0, true, &link, &target);
  if (fd >= 0) close(fd);
  const char* where =
      links_ == Links::kNever ? "the update directory" : "the application directory";
  if (link.empty())
    write_log("resolve_beneath: path leads out of %s: %s\n", where, path);
  else
    write_log("resolve_beneath: path leads out of %s: %s, link: %s -> %s\n", where, path,
              link.c_str(), target.c_str());
  errno = EXDEV;
}

int BoundDir::Resolve(const char* path, int flags, mode_t mode, bool follow_last,
                      const char* shown) {
  if (fd_ < 0) {
    errno = bind_errno_;
    return -1;
  }
  if (!path || !*path) {
    errno = ENOENT;
    return -1;
  }
  if (!follow_last) flags |= O_NOFOLLOW;
  if (!shown) shown = path;
  if (Openat2Available(fd_)) {
    struct open_how how;
    memset(&how, 0, sizeof(how));
    // The C library adds O_LARGEFILE to its own opens on 32-bit systems; a
    // raw openat2 must do so itself, except with O_PATH, beside which openat2
    // refuses every flag but O_DIRECTORY and O_NOFOLLOW (EINVAL).
    int large = (flags & O_PATH) ? 0 : __O_LARGEFILE;
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | large);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    if (links_ == Links::kNever) how.resolve |= RESOLVE_NO_SYMLINKS;
    // EAGAIN: a rename elsewhere raced a ".." step; the walk has no such limit.
    for (int attempt = 0; attempt < 8; ++attempt) {
      long fd = syscall(SYS_openat2, fd_, path, &how, sizeof(how));
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EAGAIN) continue;
      if (errno == EXDEV) ReportEscape(shown);
      return -1;
    }
  }
  std::string link, target;
  int fd = Walk(path, flags, mode, follow_last, &link, &target);
  if (fd < 0 && errno == EXDEV) ReportEscape(shown);
  return fd;
}

int BoundDir::ResolveParent(const char* path, Parent* out) {
  if (fd_ < 0) {
    errno = bind_errno_;
    return -1;
  }
  if (!path || !*path) {
    errno = ENOENT;
    return -1;
  }
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') {
    p.pop_back();
    out->trailing_slash = true;
  }
  if (p[0] == '/') {
    ReportEscape(path);
    return -1;
  }
  size_t slash = p.rfind('/');
  out->name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (out->name == "." || out->name == "..") {
    errno = EINVAL;
    return -1;
  }
  if (slash == std::string::npos) {
    out->fd = fd_;
    return 0;
  }
  std::string dir = p.substr(0, slash);
  int fd = Resolve(dir.c_str(), O_PATH | O_DIRECTORY, 0, true, path);
  if (fd < 0) return -1;
  out->fd = fd;
  out->owned = true;
  return 0;
}

int BoundDir::Open(const char* path, int flags, mode_t mode) {
  bool follow = !(flags & (O_NOFOLLOW | O_CREAT));
  return Resolve(path, flags, mode, follow, nullptr);
}

int BoundDir::OpenNew(const char* path, int flags, mode_t mode) {
  if (Unlink(path) != 0 && errno != ENOENT) return -1;
  return Open(path, flags | O_CREAT | O_EXCL, mode);
}

FILE* BoundDir::Fopen(const char* path, const char* mode, mode_t perm) {
  int flags = 0;
  switch (mode[0]) {
    case 'r':
      flags = O_RDONLY;
      break;
    case 'w':
      flags = O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = O_WRONLY | O_CREAT | O_APPEND;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  if (strchr(mode, '+')) flags = (flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
  // Opening a FIFO to read would block until a writer comes; the caller
  // learns what it opened from fstat instead.
  if (flags == O_RDONLY) flags |= O_NONBLOCK;
  int fd = Open(path, flags, perm);
  if (fd < 0) return nullptr;
  FILE* fp = fdopen(fd, mode);
  if (!fp) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return fp;
}

int BoundDir::Stat(const char* path, struct stat* st) {
  int fd = Resolve(path, O_PATH, 0, true, nullptr);
  if (fd < 0) return -1;
  int rv = fstat(fd, st);
  int err = errno;
  close(fd);
  errno = err;
  return rv;
}

int BoundDir::Lstat(const char* path, struct stat* st) {
  Parent p;
  if (ResolveParent(path, &p) != 0) {
    // "." and ".." are never links; a trailing slash follows, as lstat does.
    return errno == EINVAL ? Stat(path, st) : -1;
  }
  if (p.trailing_slash) return Stat(path, st);
  return fstatat(p.fd, p.name.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

namespace {
int ExistsResult(int rv) {
  if (rv == 0) return 1;
  return (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) ? 0 : -1;
}
}  // namespace

int BoundDir::Exists(const char* path) {
  struct stat st;
  return ExistsResult(Stat(path, &st));
}

int BoundDir::Lexists(const char* path) {
  struct stat st;
  return ExistsResult(Lstat(path, &st));
}

int BoundDir::AccessDir(const char* path, int mode) {
  int fd = Resolve(path, O_PATH | O_DIRECTORY, 0, true, nullptr);
  if (fd < 0) return -1;
  int rv = faccessat(fd, ".", mode, 0);
  int err = errno;
  close(fd);
  errno = err;
  return rv;
}

int BoundDir::Chmod(const char* path, mode_t mode) {
  Parent p;
  if (ResolveParent(path, &p) != 0) return -1;
  return fchmodat(p.fd, p.name.c_str(), mode, AT_SYMLINK_NOFOLLOW);
}

int BoundDir::Unlink(const char* path) {
  Parent p;
  if (ResolveParent(path, &p) != 0) return -1;
  if (p.trailing_slash) {
    errno = ENOTDIR;
    return -1;
  }
  return unlinkat(p.fd, p.name.c_str(), 0);
}

int BoundDir::Rmdir(const char* path) {
  Parent p;
  if (ResolveParent(path, &p) != 0) return -1;
  return unlinkat(p.fd, p.name.c_str(), AT_REMOVEDIR);
}

int BoundDir::Remove(const char* path) {
  Parent p;
  if (ResolveParent(path, &p) != 0) return -1;
  if (!p.trailing_slash && unlinkat(p.fd, p.name.c_str(), 0) == 0) return 0;
  if (!p.trailing_slash && errno != EISDIR) return -1;
  return unlinkat(p.fd, p.name.c_str(), AT_REMOVEDIR);
}

int BoundDir::Rename(const char* from, const char* to) {
  Parent src, dst;
  if (ResolveParent(from, &src) != 0 || ResolveParent(to, &dst) != 0) return -1;
  return renameat(src.fd, src.name.c_str(), dst.fd, dst.name.c_str());
}

int BoundDir::Mkdir(const char* path, mode_t mode) {
  Parent p;
  if (ResolveParent(path, &p) != 0) return -1;
  return mkdirat(p.fd, p.name.c_str(), mode);
}

ssize_t BoundDir::Readlink(const char* path, char* buf, size_t size) {
  Parent p;
  if (ResolveParent(path, &p) != 0) return -1;
  return readlinkat(p.fd, p.name.c_str(), buf, size);
}

int BoundDir::Symlink(const char* target, const char* path) {
  Parent p;
  if (ResolveParent(path, &p) != 0) return -1;
  if (p.trailing_slash) {
    errno = ENOTDIR;
    return -1;
  }
  return symlinkat(target, p.fd, p.name.c_str());
}

int BoundDir::OpenParent(const char* path) {
  Parent p;
  if (ResolveParent(path, &p) != 0) return -1;
  if (!p.owned) return fcntl(p.fd, F_DUPFD_CLOEXEC, 0);
  p.owned = false;
  return p.fd;
}

DIR* BoundDir::OpenDir(const char* path) {
  int fd = Open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return dir;
}

int BoundDir::SyncFs() {
  if (fd_ < 0) {
    errno = bind_errno_;
    return -1;
  }
  return syncfs(fd_);
}

BoundDir& AppDir() {
  static BoundDir dir(BoundDir::Links::kFollowInside);
  return dir;
}

BoundDir& UpdateDir() {
  static BoundDir dir(BoundDir::Links::kNever);
  return dir;
}

int fs_stat(const char* path, struct stat* st) { return AppDir().Stat(path, st); }
int fs_lstat(const char* path, struct stat* st) { return AppDir().Lstat(path, st); }
int fs_access(const char* path, int mode) { return AppDir().AccessDir(path, mode); }
int fs_chmod(const char* path, mode_t mode) { return AppDir().Chmod(path, mode); }
int fs_remove(const char* path) { return AppDir().Remove(path); }
int fs_rename(const char* src, const char* dst) { return AppDir().Rename(src, dst); }
int fs_mkdir(const char* path, mode_t mode) { return AppDir().Mkdir(path, mode); }
int fs_rmdir(const char* path) { return AppDir().Rmdir(path); }
int fs_symlink(const char* target, const char* path) { return AppDir().Symlink(target, path); }
int fs_exists(const char* path) { return AppDir().Exists(path); }
int fs_lexists(const char* path) { return AppDir().Lexists(path); }
int fs_open(const char* path, int flags, mode_t mode) { return AppDir().Open(path, flags, mode); }

int fs_error_code(int otherwise) { return errno == EXDEV ? UPD_ERR_UNEXPECTED : otherwise; }
