// Bounded reads of planted files (see bounded_file.h).
#include "updater/engine/bounded_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int ReadBoundedFile(int fd, size_t max, std::string* out) {
  out->clear();
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max) return EFBIG;
  // The size may change while the file is read: never more than `max` + 1
  // bytes are taken in any case.
  char buf[8192];
  for (;;) {
    ssize_t got = read(fd, buf, sizeof(buf));
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    if (static_cast<size_t>(got) > max - out->size()) {
      out->clear();
      return EFBIG;
    }
    out->append(buf, static_cast<size_t>(got));
  }
}

int ReadBoundedFileAt(int dirfd, const char* path, bool follow_link, size_t max, std::string* out) {
  out->clear();
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW);
  int fd = openat(dirfd, path, flags);
  if (fd < 0) return errno;
  int err = ReadBoundedFile(fd, max, out);
  close(fd);
  return err;
}
