// The engine's view of the update archive: extracts one bzip2-compressed item
// at a time into a file or an open stream. Returns update error codes.
#ifndef UPDATER_ARCHIVE_PACKAGE_READER_H_
#define UPDATER_ARCHIVE_PACKAGE_READER_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <vector>

#include "updater/archive/archive.h"
#include "updater/archive/read_ahead.h"

// Bounds the inflated bytes of one extraction. When `head_size` is not 0,
// `from_head` sees the first `head_size` inflated bytes (a header that tells
// the item's length) before they are written and returns the new bound.
struct InflateLimit {
  uint64_t max_length = UINT64_MAX;
  size_t head_size = 0;
  uint64_t (*from_head)(const unsigned char* head, void* context) = nullptr;
  void* context = nullptr;
  // Set when the item would inflate past `max_length`; the extraction then
  // fails with UPD_ERR_UNEXPECTED, having written no more than the bound.
  bool exceeded = false;
};

// What ExtractToMemory returns for an item larger than it may hold.
constexpr int kExtractTooLarge = -4;

class PackageReader {
 public:
  PackageReader();
  ~PackageReader() { Close(); }
  PackageReader(const PackageReader&) = delete;
  PackageReader& operator=(const PackageReader&) = delete;

  int Open(const char* path);
  // Reads the archive through `fd` (from offset 0) and owns it from now on,
  // also when the open fails.
  int OpenFd(int fd);
  void Close();
  // An item holds one bzip2 stream or several back to back (as parallel
  // compressors write them); every one is decoded, and bytes after the last
  // that do not begin another stream fail the extraction.
  int ExtractToFile(const char* name, const char* dest_path, InflateLimit* limit = nullptr);
  int ExtractToStream(const char* name, FILE* fp, InflateLimit* limit = nullptr);
  // The same into a file the caller opened for writing (and chose, and
  // created, as it sees fit); the descriptor is closed before return. 0;
  // UPD_ERR_READ when there is no such item; UPD_ERR_WRITE when the
  // descriptor takes no stream or the last bytes cannot be written.
  int ExtractToDescriptor(const char* name, int fd, InflateLimit* limit = nullptr);
  // The same into one block of memory (malloc'd, *data and *size; the caller
  // frees it; 1 byte at least is allocated). An item that inflates past
  // `max_bytes` is given up (nothing kept) with kExtractTooLarge, for the
  // caller to extract elsewhere; UPD_ERR_MEMORY when the block cannot grow.
  int ExtractToMemory(const char* name, size_t max_bytes, unsigned char** data, size_t* size,
                      InflateLimit* limit = nullptr);
  // The permission bits stored for the item. 0; UPD_ERR_READ when there is
  // no such item.
  int ItemMode(const char* name, uint32_t* mode);

  // Inflates the named items (in the order the caller will extract them;
  // names not in the archive are left out) on worker threads ahead of the
  // extractions, which then write what is ready instead of inflating (and,
  // while a worker still has theirs, inflate a later item themselves). The
  // results are those of extracting without read-ahead: a damaged item fails
  // its own extraction, and no other. Replaces an earlier read-ahead.
  void StartReadAhead(const std::vector<const char*>& names, const ReadAheadConfig& config);
  // Stops the workers and drops what they inflated; also done by Close.
  void StopReadAhead();
  // The running read-ahead, if any (for tests).
  ReadAhead* read_ahead() const { return read_ahead_.get(); }
  // The work buffers' sizes: each drops to 1024 bytes for good (for this
  // reader) after a failed allocation.
  uint32_t input_buffer_size() const { return in_size_; }
  uint32_t output_buffer_size() const { return out_size_; }

 private:
  int InflateItem(ArchiveItem* item, FILE* fp, InflateLimit* limit);
  // The item through `sink` (its context first bounds the output), from the
  // read-ahead when it holds it ready, else inflated here. A ready item is
  // first offered whole to `take` (may be null), which keeps what it takes.
  int InflateInto(ArchiveItem* item, InflateSink sink, void* context,
                  bool (*take)(InflatedItem* ready, void* context) = nullptr);

  void FreeBuffers();

  Archive* archive_ = nullptr;
  // Allocated by Open, freed by Close.
  char* in_buf_ = nullptr;
  char* out_buf_ = nullptr;
  uint32_t in_size_;
  uint32_t out_size_;
  std::unique_ptr<ReadAhead> read_ahead_;
  std::unique_ptr<DecoderMemory> decoder_memory_;
};

// For tests: the allocator of the work buffers (null restores malloc).
struct PackageReaderTestHooks {
  static void SetAllocator(void* (*alloc)(size_t));
};

#endif  // UPDATER_ARCHIVE_PACKAGE_READER_H_
