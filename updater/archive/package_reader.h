// The engine's view of the update archive: extracts one bzip2-compressed item
// at a time into a file or an open stream. Returns update error codes.
#ifndef UPDATER_ARCHIVE_PACKAGE_READER_H_
#define UPDATER_ARCHIVE_PACKAGE_READER_H_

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

 private:
  int InflateItem(ArchiveItem* item, FILE* fp);

  Archive* archive_ = nullptr;
};

// The process-wide reader the engine uses.
extern PackageReader gArchiveReader;

#endif  // UPDATER_ARCHIVE_PACKAGE_READER_H_
