// File layer of the patch tools: whole-file reads into memory, and the two
// tools' work from file to file (written through base/output_file.h).
#ifndef TOOLS_VBDIFF_VBDIFF_IO_H_
#define TOOLS_VBDIFF_VBDIFF_IO_H_

#include <stddef.h>
#include <stdint.h>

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

// Makes a patch from OLD to NEW and writes it to PATCH, VBDIFF10 or VBREFS10
// as `choice` (a PatchChoice of refs_diff.h) says; *refs, when not null, says
// which. Returns 0 or 1 with a message in *error.
int DiffFiles(const char* old_path, const char* new_path, const char* patch_path,
              std::string* error, int choice = 1, bool* refs = nullptr);

// Applies PATCH to OLD and writes NEW, with the updater's checks of the old
// file's length and CRC-32. Returns 0 or 1 with a message in *error.
int PatchFiles(const char* old_path, const char* patch_path, const char* new_path,
               std::string* error);

}  // namespace vbdiff

#endif  // TOOLS_VBDIFF_VBDIFF_IO_H_
