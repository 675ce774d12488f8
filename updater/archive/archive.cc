// Reading VAR archives: the header and index are read once at open and hashed
// into 256 buckets; item bytes are read on demand with positioned reads.
#include "updater/archive/archive.h"

#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr size_t kEntryFixed = 12;  // offset, length, mode

uint32_t ReadBE32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

bool ReadBE32(FILE* fp, uint32_t* value) {
  unsigned char buf[4];
  if (fread(buf, 1, 4, fp) != 4) return false;
  *value = ReadBE32(buf);
  return true;
}

unsigned Bucket(const char* name) {
  unsigned h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
    h = (h * 37 + *p) & 0xff;
  return h;
}

void FreeItems(Archive* archive) {
  for (ArchiveItem*& head : archive->buckets) {
    while (head) {
      ArchiveItem* next = head->next;
      free(head);
      head = next;
    }
  }
}

// Parses the index into the buckets. False when an item cannot be allocated
// or bytes are left over after the last whole entry.
bool ParseIndex(Archive* archive, const unsigned char* index, size_t size) {
  ArchiveItem* tails[kArchiveBuckets] = {};
  const unsigned char* cur = index;
  const unsigned char* end = index + size;
  uint32_t seq = 0;
  while (cur < end && size_t(end - cur) > kEntryFixed + 1) {
    const char* name = reinterpret_cast<const char*>(cur + kEntryFixed);
    const void* nul = memchr(name, '\0', size_t(end - cur) - kEntryFixed);
    if (!nul) {
      // A last name without its NUL: the entry is dropped, the rest stands.
      cur = end;
      break;
    }
    size_t name_len = size_t(static_cast<const char*>(nul) - name);
    // Never smaller than the struct itself, even for a short name.
    size_t bytes = offsetof(ArchiveItem, name) + name_len + 1;
    if (bytes < sizeof(ArchiveItem)) bytes = sizeof(ArchiveItem);
    ArchiveItem* item = static_cast<ArchiveItem*>(malloc(bytes));
    if (!item) return false;
    item->next = nullptr;
    item->offset = ReadBE32(cur);
    item->length = ReadBE32(cur + 4);
    item->mode = ReadBE32(cur + 8);
    item->index = seq++;
    memcpy(item->name, name, name_len + 1);

    unsigned b = Bucket(item->name);
    if (tails[b])
      tails[b]->next = item;
    else
      archive->buckets[b] = item;
    tails[b] = item;
    cur += kEntryFixed + name_len + 1;
  }
  return cur == end;
}

// Takes the stream over; null when it is null or not a readable archive.
Archive* OpenStream(FILE* fp) {
  if (!fp) return nullptr;
  Archive* archive = static_cast<Archive*>(calloc(1, sizeof(Archive)));
  if (!archive) {
    fclose(fp);
    return nullptr;
  }
  archive->fp = fp;

  bool ok = false;
  unsigned char* index = nullptr;
  do {
    char magic[4];
    if (fread(magic, 1, 4, fp) != 4 || memcmp(magic, "VAR1", 4) != 0) break;
    uint32_t index_offset, index_size;
    if (!ReadBE32(fp, &index_offset) || index_offset > kArchiveMaxPosition) break;
    if (fseeko(fp, off_t(index_offset), SEEK_SET) != 0) break;
    if (!ReadBE32(fp, &index_size) || index_size == 0) break;
    // An index larger than what is left of the file cannot be read whole;
    // refuse it before allocating for it.
    struct stat st;
    if (fstat(fileno(fp), &st) != 0) break;
    off_t index_start = off_t(index_offset) + 4;
    if (st.st_size < index_start || off_t(index_size) > st.st_size - index_start) break;
    index = static_cast<unsigned char*>(malloc(index_size));
    if (!index) break;
    if (fread(index, 1, index_size, fp) != index_size) break;
    ok = ParseIndex(archive, index, index_size);
  } while (false);
  free(index);

  if (!ok) {
    archive_close(archive);
    return nullptr;
  }
  return archive;
}

}  // namespace

Archive* archive_open(const char* path) { return OpenStream(fopen(path, "rb")); }

Archive* archive_open_fd(int fd) {
  FILE* fp = fdopen(fd, "rb");
  if (!fp) {
    close(fd);
    return nullptr;
  }
  if (fseeko(fp, 0, SEEK_SET) != 0) {
    fclose(fp);
    return nullptr;
  }
  return OpenStream(fp);
}

void archive_close(Archive* archive) {
  if (!archive) return;
  if (archive->fp) fclose(archive->fp);
  FreeItems(archive);
  free(archive);
}

ArchiveItem* archive_find_item(Archive* archive, const char* name) {
  for (ArchiveItem* item = archive->buckets[Bucket(name)]; item; item = item->next)
    if (strcmp(item->name, name) == 0) return item;
  return nullptr;
}

int archive_read(Archive* archive, ArchiveItem* item, uint32_t offset, char* buf, uint32_t size) {
  if (offset == item->length) return 0;
  if (offset > item->length) return -1;
  // Positions and lengths from 2^31 on are outside what the format supports.
  if (item->offset > kArchiveMaxPosition || item->length > kArchiveMaxPosition) return -1;
  uint32_t want = item->length - offset;
  if (want > size) want = size;
  if (want > uint32_t(INT_MAX)) want = uint32_t(INT_MAX);
  // Positioned reads on the one descriptor: no shared file position, so
  // several threads may read items of one archive at once.
  const off_t at = off_t(item->offset) + off_t(offset);
  for (;;) {
    ssize_t got = pread(fileno(archive->fp), buf, want, at);
    if (got >= 0) return int(got);
    if (errno != EINTR) return -1;
  }
}

int archive_enum_items(Archive* archive, ArchiveItemCallback callback, void* closure) {
  for (ArchiveItem* head : archive->buckets) {
    for (ArchiveItem* item = head; item; item = item->next) {
      int rv = callback(archive, item, closure);
      if (rv != 0) return rv;
    }
  }
  return 0;
}
