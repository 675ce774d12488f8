// File layer of the patch tools: whole-file reads into memory and writes that
// replace their destination only once every byte is on disk.
#ifndef TOOLS_VBDIFF_VBDIFF_IO_H_
#define TOOLS_VBDIFF_VBDIFF_IO_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

namespace vbdiff {

// A whole file in memory; owns its bytes.
class FileData {
 public:
  FileData() = default;
  FileData(const FileData&) = delete;
  FileData& operator=(const FileData&) = delete;
  ~FileData();
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Reads `path` whole. On failure returns false with a message naming the
  // path and the cause in *error.
  bool Read(const char* path, std::string* error);

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Output written to a temporary file beside `path` and renamed over it by
// Commit, so a failed run leaves any earlier file at `path` untouched.
class AtomicOutput {
 public:
  AtomicOutput() = default;
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;
  ~AtomicOutput();  // discards the temporary file unless committed
  bool Open(const char* path, std::string* error);
  FILE* stream() { return fp_; }
  bool Write(const uint8_t* data, size_t size);
  // Flushes, syncs, applies `mode` (permission bits) and renames into place.
  bool Commit(unsigned mode, std::string* error);

 private:
  std::string path_;
  std::string temp_;
  FILE* fp_ = nullptr;
  bool failed_ = false;
};

// Makes a patch from OLD to NEW and writes it to PATCH. Returns 0 or 1 with a
// message in *error.
int DiffFiles(const char* old_path, const char* new_path, const char* patch_path,
              std::string* error);

// Applies PATCH to OLD and writes NEW, with the updater's checks of the old
// file's length and CRC-32. Returns 0 or 1 with a message in *error.
int PatchFiles(const char* old_path, const char* patch_path, const char* new_path,
               std::string* error);

}  // namespace vbdiff

#endif  // TOOLS_VBDIFF_VBDIFF_IO_H_
