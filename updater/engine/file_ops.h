// The single seam through which an update run touches the file system: every
// path is resolved beneath a directory held open for the whole run, so that no
// symbolic link can carry an operation outside it.
//
// Two such directories exist:
//  - AppDir(), the application directory. Paths are relative to it. A link
//    met while resolving a path is followed as long as it stays inside; a path
//    whose resolution would leave the directory (an absolute link, a link or
//    ".." climbing above it) fails with errno EXDEV, after a log line that
//    names the path and the link ("resolve_beneath: ..."). Operations on the
//    final component that change or describe it as such (Lstat, Open with
//    O_CREAT or O_NOFOLLOW, Unlink, Remove, Rmdir, Mkdir, Rename, Chmod,
//    Readlink, Symlink) never follow a link there: they act on the link
//    itself.
//  - UpdateDir(), the update directory. It holds the run's own files (log,
//    status, manifest copy, work files, journal); a link is never followed
//    there, not even a link inside it.
//
// Resolution uses openat2() with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS where
// the kernel has it, else a walk component by component (O_PATH | O_NOFOLLOW
// on each, links read and resolved by hand); both give the same answers.
// Changes are *at calls on the descriptor of the parent directory.
//
// Every operation behaves like the C library call of the same name: the
// call's result, errno set on failure. The C library calls used, for the
// fault-injection preload: open (Bind only), openat, syscall(SYS_openat2),
// fstat, fstatat, readlinkat, symlinkat, mkdirat, unlinkat, renameat, fchmodat,
// faccessat, fdopen, fdopendir, syncfs, close; the directory walk of
// "rmrfdir" reads the stream of OpenDir with readdir and fstatat.
#ifndef UPDATER_ENGINE_FILE_OPS_H_
#define UPDATER_ENGINE_FILE_OPS_H_

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

class BoundDir {
 public:
  enum class Links {
    kFollowInside,  // links that stay beneath the directory are followed
    kNever,         // no link is followed anywhere
  };

  explicit BoundDir(Links links) : links_(links) {}
  ~BoundDir() { Unbind(); }
  BoundDir(const BoundDir&) = delete;
  BoundDir& operator=(const BoundDir&) = delete;

  // Opens the directory `path` (relative to the working directory; links in
  // it are followed: it is the caller's choice) and binds to it. 0, or -1
  // with errno; an unbound directory fails every operation with that errno.
  int Bind(const char* path);
  void Unbind();
  bool bound() const { return fd_ >= 0; }
  // The bound directory's descriptor (opened for reading when possible).
  int fd() const { return fd_; }

  // A descriptor of `path`. The final component is followed (within the
  // directory) unless `flags` holds O_NOFOLLOW or O_CREAT. O_CLOEXEC is added.
  int Open(const char* path, int flags, mode_t mode = 0);
  // A new, empty file at `path`, never one reached through a link or shared
  // with another name: whatever stands there is unlinked first, then the file
  // is created with O_EXCL.
  int OpenNew(const char* path, int flags, mode_t mode);
  // Open, then a stream; `mode` as for fopen ("r", "rb", "w", "wb+", ...).
  // "w" modes never follow a link at the final component.
  FILE* Fopen(const char* path, const char* mode, mode_t perm = 0666);

  int Stat(const char* path, struct stat* st);   // final component followed
  int Lstat(const char* path, struct stat* st);  // final component not followed
  // 1 when the path is there, 0 when it is not (ENOENT, ENOTDIR, ELOOP:
  // nothing to resolve to), -1 with errno set when the test itself failed
  // (EXDEV among others). A failed test must never be taken for an absent
  // file: that file would be overwritten or left behind.
  int Exists(const char* path);   // follows the final component
  int Lexists(const char* path);  // does not
  // access() of a directory (the final component followed). ENOTDIR for
  // anything else.
  int AccessDir(const char* path, int mode);
  // chmod of the final component itself; a link there fails (EOPNOTSUPP).
  int Chmod(const char* path, mode_t mode);
  int Unlink(const char* path);
  int Rmdir(const char* path);
  // unlink, or rmdir for a directory, like remove().
  int Remove(const char* path);
  int Rename(const char* from, const char* to);
  int Mkdir(const char* path, mode_t mode);
  ssize_t Readlink(const char* path, char* buf, size_t size);
  // A new symbolic link at `path` holding `target` (stored as given, never
  // resolved here); EEXIST when anything stands at `path`.
  int Symlink(const char* target, const char* path);
  // An O_PATH descriptor of the directory that holds the final component of
  // `path`, the one the operations above change it in (links inside
  // followed on the way there).
  int OpenParent(const char* path);
  // A directory stream of `path`, which must be a directory itself (a link at
  // the final component is not followed).
  DIR* OpenDir(const char* path);
  // Flushes the file system holding the directory.
  int SyncFs();

  // For tests: resolve by the walk even where openat2() exists.
  static void ForceWalk(bool on);
  // Whether openat2() is in use.
  static bool UsesOpenat2();

 private:
  struct Parent;
  int ResolveParent(const char* path, Parent* out);
  // `shown` is the path named when it leads out (a parent's resolution names
  // the whole path).
  int Resolve(const char* path, int flags, mode_t mode, bool follow_last, const char* shown);
  int Walk(const char* path, int flags, mode_t mode, bool follow_last, std::string* link,
           std::string* target);
  void ReportEscape(const char* path);

  Links links_;
  int fd_ = -1;
  int bind_errno_ = EBADF;  // what an operation fails with while unbound
};

// The run's two directories; bound by main (and by tests).
BoundDir& AppDir();
BoundDir& UpdateDir();

// The application directory's operations, by their C library names.
int fs_stat(const char* path, struct stat* st);
int fs_lstat(const char* path, struct stat* st);
int fs_access(const char* path, int mode);  // directories only, see AccessDir
int fs_chmod(const char* path, mode_t mode);
int fs_remove(const char* path);
int fs_rename(const char* src, const char* dst);
int fs_mkdir(const char* path, mode_t mode);
int fs_rmdir(const char* path);
int fs_symlink(const char* target, const char* path);
int fs_exists(const char* path);
int fs_lexists(const char* path);
int fs_open(const char* path, int flags, mode_t mode = 0);

// The update error code for a failed seam call: UPD_ERR_UNEXPECTED when the
// path led out of its directory (errno EXDEV; already logged), else
// `otherwise`.
int fs_error_code(int otherwise);

#endif  // UPDATER_ENGINE_FILE_OPS_H_
