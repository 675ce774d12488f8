// Reading a small file that others may have planted: opened without blocking
// (a FIFO would wait for a writer), refused unless it is a regular file, and
// read only up to the size its contents can have (a huge or sparse file is
// never read whole). Uses nothing of the engine.
#ifndef UPDATER_ENGINE_BOUNDED_FILE_H_
#define UPDATER_ENGINE_BOUNDED_FILE_H_

#include <stddef.h>

#include <string>

// Reads the whole of the open file `fd` into *out when it is a regular file
// of at most `max` bytes. 0, or an errno value: EINVAL (not a regular file),
// EFBIG (more than `max` bytes, found before they are read), or that of the
// failing call. Does not close `fd`.
int ReadBoundedFile(int fd, size_t max, std::string* out);

// Opens `path` relative to `dirfd` (AT_FDCWD: the working directory) to read,
// without blocking, following a link only when `follow_link`, and reads it as
// ReadBoundedFile does. ENOENT when absent.
int ReadBoundedFileAt(int dirfd, const char* path, bool follow_link, size_t max, std::string* out);

#endif  // UPDATER_ENGINE_BOUNDED_FILE_H_
