// The engine's view of the update archive: extracts one bzip2-compressed item
// at a time into a file or an open stream. Returns update error codes.
#ifndef UPDATER_ARCHIVE_PACKAGE_READER_H_
#define UPDATER_ARCHIVE_PACKAGE_READER_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "updater/archive/archive.h"

class PackageReader {
 public:
  PackageReader() = default;
  ~PackageReader() { Close(); }
  PackageReader(const PackageReader&) = delete;
  PackageReader& operator=(const PackageReader&) = delete;

  int Open(const char* path);
  void Close();
  int ExtractToFile(const char* name, const char* dest_path);
  int ExtractToStream(const char* name, FILE* fp);
  // The same into a file the caller opened for writing (and chose, and
  // created, as it sees fit); the descriptor is closed before return. 0;
  // UPD_ERR_READ when there is no such item; UPD_ERR_WRITE when the
  // descriptor takes no stream or the last bytes cannot be written.
  int ExtractToDescriptor(const char* name, int fd);
  // The permission bits stored for the item. 0; UPD_ERR_READ when there is
  // no such item.
  int ItemMode(const char* name, uint32_t* mode);

 private:
  int InflateItem(ArchiveItem* item, FILE* fp);

  Archive* archive_ = nullptr;
};

// The process-wide reader the engine uses.
extern PackageReader gArchiveReader;

// For tests: the allocator of the work buffers (null restores malloc) and the
// buffer sizes, which drop to 1024 bytes for good after a failed allocation.
struct PackageReaderTestHooks {
  static void SetAllocator(void* (*alloc)(size_t));
  static uint32_t InputBufferSize();
  static uint32_t OutputBufferSize();
  // Frees the buffers and restores the full sizes.
  static void ResetBufferSizes();
};

#endif  // UPDATER_ARCHIVE_PACKAGE_READER_H_
