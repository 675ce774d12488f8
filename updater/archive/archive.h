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
  char name[1];  // NUL-terminated, allocated with the item
};

constexpr int kArchiveBuckets = 256;

struct Archive {
  FILE* fp;
  ArchiveItem* buckets[kArchiveBuckets];
};

typedef int (*ArchiveItemCallback)(Archive* archive, ArchiveItem* item, void* closure);

Archive* archive_open(const char* path);
void archive_close(Archive* archive);
ArchiveItem* archive_find_item(Archive* archive, const char* name);
int archive_read(Archive* archive, ArchiveItem* item, uint32_t offset, char* buf, uint32_t size);
int archive_enum_items(Archive* archive, ArchiveItemCallback callback, void* closure);

// Writer and bulk extractor: move stored bytes unchanged. 0 or -1.
int archive_create(const char* path, int count, char** files);
int archive_extract(const char* path);

#endif  // UPDATER_ARCHIVE_ARCHIVE_H_
