// The VAR update archive: "VAR1", index offset, item bytes back to back, and
// an index naming each item. Plain functions; they report by result and never log.
#ifndef UPDATER_ARCHIVE_ARCHIVE_H_
#define UPDATER_ARCHIVE_ARCHIVE_H_

#include <stdint.h>
#include <stdio.h>

struct ArchiveItem {
  ArchiveItem* next;  // next item of the same bucket, in index order
  uint32_t offset;
  uint32_t length;
  uint32_t mode;
  uint32_t index;  // position of the entry in the archive's index, from 0
  char name[1];    // NUL-terminated, allocated with the item
};

constexpr int kArchiveBuckets = 256;

// Offsets, lengths and the index position must stay below this bound: they
// are handled as signed 32-bit values.
constexpr uint32_t kArchiveMaxPosition = 0x7fffffffu;

struct Archive {
  FILE* fp;
  ArchiveItem* buckets[kArchiveBuckets];
};

typedef int (*ArchiveItemCallback)(Archive* archive, ArchiveItem* item, void* closure);

// Opens and indexes the archive; null when it cannot be opened or its header
// or index is damaged.
Archive* archive_open(const char* path);
// The same over an open descriptor, read from offset 0. The archive owns the
// descriptor from then on (closed by archive_close, or here on failure).
Archive* archive_open_fd(int fd);
void archive_close(Archive* archive);
// The earliest index entry named exactly `name`, or null.
ArchiveItem* archive_find_item(Archive* archive, const char* name);
// Reads stored bytes of `item` from `offset` into it: the count read (one
// read of at most `size` bytes), 0 at the item's end, -1 past its end or when
// the position cannot be reached.
int archive_read(Archive* archive, ArchiveItem* item, uint32_t offset, char* buf, uint32_t size);
// Calls `callback` for every item, bucket 0 to 255, each bucket in index
// order; stops at and returns the first non-zero result, else 0.
int archive_enum_items(Archive* archive, ArchiveItemCallback callback, void* closure);

// Writer and bulk extractor: move stored bytes unchanged. 0 or -1.
// archive_create prints its diagnostics on standard error; it writes beside
// `path` and moves the archive there only when it is complete, so a failure
// leaves whatever was at `path` before.
int archive_create(const char* path, int count, const char* const* files);
int archive_extract(const char* path);
// archive_create's work on a stream the caller owns: a new, empty, seekable
// file open for writing at position 0. Prints the same diagnostics about the
// listed files; 0 or -1 (the stream then holds no usable archive).
int archive_write(FILE* out, int count, const char* const* files);

// One step of archive_extract: writes `item` to the path its name gives,
// relative to the working directory, creating missing parent directories.
// No symbolic link is followed, and the file appears only once complete,
// replacing what was there. 0 or -1 with errno set (EINVAL for a refused
// name, ELOOP for a symbolic link in the way, EISDIR for a directory in the
// way, EIO when the archive holds fewer bytes than the item claims).
int archive_extract_item(Archive* archive, ArchiveItem* item);
// False for names that could leave the working directory: a leading "/" or
// any "..".
bool archive_name_allowed(const char* name);

#endif  // UPDATER_ARCHIVE_ARCHIVE_H_
