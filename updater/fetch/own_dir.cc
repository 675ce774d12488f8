// Every call works on names inside the folder's descriptor with O_NOFOLLOW;
// nothing takes a path that a planted link could turn elsewhere.
#include "updater/fetch/own_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "updater/signature/minisign.h"

namespace vfetch {

// Closing the descriptor also gives up the flock taken in Open, since the lock belongs to the open
// folder and not to the process.
OwnDir::~OwnDir() {
  if (fd_ >= 0) close(fd_);
}

bool OwnDir::Open(const std::string& path, bool lock, std::string* error) {
  path_ = path;
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  // EEXIST also comes back when a plain file has this name; the O_DIRECTORY open below then fails
  // and reports it. Missing parent folders are not created.
  if (mkdir(path_.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = path_ + ": cannot create the folder: " + strerror(errno);
    return false;
  }
  fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    *error = path_ + ": cannot open the folder: " + strerror(errno);
    return false;
  }
  // Two runs on one folder would write one download from two ends.
  if (lock && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    *error = path_ + ": another vesk-fetch is working in this folder";
    return false;
  }
  return true;
}

bool OwnDir::Exists(const std::string& name) const {
  struct stat st;
  return fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int OwnDir::OpenRegular(const std::string& name) const {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. The type is then checked on the
  // descriptor, so the file checked is the file read even if the name changes hands in between.
  int fd = openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    // Set after close, which may change errno itself.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

bool OwnDir::ClearNonRegular(const std::string& name, bool* removed, std::string* error) {
  *removed = false;
  struct stat st;
  // A failed fstatat counts as nothing there; other causes are left to the open or rename that the
  // caller does next.
  if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (S_ISREG(st.st_mode)) return true;
  // AT_REMOVEDIR takes only an empty folder, so a planted folder with contents ends in the error
  // below.
  if (unlinkat(fd_, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    *error = PathOf(name) + ": is not a regular file and cannot be removed: " + strerror(errno);
    return false;
  }
  *removed = true;
  return true;
}

int OwnDir::OpenForWriting(const std::string& name, bool* removed, std::string* error) {
  if (!ClearNonRegular(name, removed, error)) return -1;
  // There is no O_TRUNC: bytes from an earlier run stay, as a resumed download needs. O_NOFOLLOW
  // still refuses a link put there after ClearNonRegular looked.
  int fd = openat(fd_, name.c_str(),
                  O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
    errno = EINVAL;
  }
  if (fd < 0) *error = PathOf(name) + ": cannot open for writing: " + strerror(errno);
  return fd;
}

bool OwnDir::WriteAtomically(const std::string& name, const std::string& data, std::string* error) {
  std::string temp;
  int fd = -1;
  // O_EXCL makes the temporary file new for certain. In process 42 "update.keys" becomes
  // ".update.keys.tmp-42-0", then "-1" if that name is taken; an error other than EEXIST would
  // meet the next name too, so it ends the search.
  for (int i = 0; i < 100 && fd < 0; ++i) {
    char suffix[48];
    snprintf(suffix, sizeof suffix, ".tmp-%d-%d", int(getpid()), i);
    temp = "." + name + suffix;
    fd = openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *error = PathOf(name) + ": cannot create a temporary file: " + strerror(errno);
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (ok && done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += size_t(n);
  }
  // The bytes must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && fsync(fd) == 0;
  // Kept for the message, because close and unlinkat may overwrite errno.
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  bool removed = false;
  std::string why;
  // A rename cannot put a file over a folder, so whatever is not a regular file goes first.
  if (ok && !ClearNonRegular(name, &removed, &why)) {
    unlinkat(fd_, temp.c_str(), 0);
    *error = why;
    return false;
  }
  if (ok && renameat(fd_, temp.c_str(), fd_, name.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlinkat(fd_, temp.c_str(), 0);
    *error = PathOf(name) + ": cannot write: " + strerror(saved);
    return false;
  }
  // The new name is an entry of the folder, which needs a sync of its own.
  fsync(fd_);
  return true;
}

bool OwnDir::ReadSmall(const std::string& name, size_t max, std::string* text,
                       std::string* error) const {
  if (signature::ReadSmallFileAt(fd_, name, max, text, error)) return true;
  *error = path_ + "/" + *error;
  return false;
}

bool OwnDir::Rename(const std::string& from, const std::string& to, std::string* error) {
  if (renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) {
    *error = "cannot rename " + PathOf(from) + " to " + PathOf(to) + ": " + strerror(errno);
    return false;
  }
  fsync(fd_);
  return true;
}

void OwnDir::Unlink(const std::string& name) { unlinkat(fd_, name.c_str(), 0); }

bool OwnDir::FreeBytes(uint64_t* bytes, std::string* error) const {
  struct statvfs vfs;
  if (fstatvfs(fd_, &vfs) != 0) {
    *error = path_ + ": cannot tell the free space: " + strerror(errno);
    return false;
  }
  *bytes = uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
  return true;
}

}  // namespace vfetch
