// File layer of the patch tools: reads inputs whole, streams the patch out,
// applies patches through the updater's own header and apply code.
#include "tools/vbdiff/vbdiff_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/output_file.h"
#include "tools/vbdiff/refs_diff.h"
#include "tools/vbdiff/vbdiff_core.h"
#include "updater/common/update_errors.h"
#include "updater/patch/patch.h"

namespace vbdiff {
namespace {

// Carries file contents between disk and memory for both tools. DiffFiles loads the two inputs,
// has MakeBestPatch build the patch in memory and then writes it out. PatchFiles goes the other
// way: it reads the patch header, loads the old file and checks it against that header, then lets
// patch_apply stream its result into the output. Both reach OutputFile's Commit only after the
// earlier steps have succeeded, and each failure returns 1.
std::string Cause(const char* path, const char* what) { return std::string(path) + ": " + what; }

}  // namespace

FileData::~FileData() { free(data_); }

// size_ is set only once the last byte has arrived, so after a failed read size() is 0 even if a
// buffer was allocated. That buffer stays with the object until the next Read or the destructor
// frees it.
bool FileData::Read(const char* path, std::string* error) {
  free(data_);
  data_ = nullptr;
  size_ = 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = Cause(path, strerror(errno));
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = Cause(path, strerror(errno));
    close(fd);
    return false;
  }
  // The loop below relies on st_size as the byte count, which holds for regular files but not for
  // pipes or devices.
  if (!S_ISREG(st.st_mode)) {
    *error = Cause(path, "not a regular file");
    close(fd);
    return false;
  }
  // Tested before the narrowing to size_t and before any memory is requested.
  if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
    *error = Cause(path, "file too large (2 GiB at most)");
    close(fd);
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // malloc(0) may return null, which would look like exhausted memory, so an empty file gets one
  // byte and a non-null data().
  data_ = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
  if (data_ == nullptr) {
    *error = Cause(path, "out of memory reading the file");
    close(fd);
    return false;
  }
  size_t got = 0;
  // A read may deliver less than asked: with size 100 and a first read of 60, the next asks for 40
  // at data_ + 60. Bytes appended after the fstat are not read.
  while (got < size) {
    const ssize_t r = read(fd, data_ + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *error = Cause(path, r < 0 ? strerror(errno) : "file shrank while it was read");
      close(fd);
      return false;
    }
    got += static_cast<size_t>(r);
  }
  close(fd);
  size_ = size;
  return true;
}

int DiffFiles(const char* old_path, const char* new_path, const char* patch_path,
              std::string* error, int choice, bool* refs) {
  FileData old_file;
  FileData new_file;
  if (!old_file.Read(old_path, error) || !new_file.Read(new_path, error)) return 1;
  std::vector<uint8_t> patch;
  bool chose_refs = false;
  uint64_t compressed = 0;
  const int rc = MakeBestPatch(old_file.data(), old_file.size(), new_file.data(), new_file.size(),
                               static_cast<PatchChoice>(choice), &patch, &chose_refs, &compressed);
  if (rc != kOk) {
    *error = Cause(old_path, ResultText(rc));
    return 1;
  }
  if (refs) *refs = chose_refs;
  // The limit is 2^31 - 1 bytes, tested before the output is opened.
  if (patch.size() > 0x7fffffffu) {
    *error = Cause(patch_path, "patch would exceed 2 GiB");
    return 1;
  }
  vesk::OutputFile out;
  if (!out.Open(patch_path, error)) return 1;
  if (!out.Write(patch.data(), patch.size())) {
    *error = Cause(patch_path, errno != 0 ? strerror(errno) : "write failed");
    return 1;
  }
  return out.Commit(vesk::OutputFile::kDefaultMode, error) ? 0 : 1;
}

int PatchFiles(const char* old_path, const char* patch_path, const char* new_path,
               std::string* error) {
  FILE* patch = fopen(patch_path, "rb");
  if (patch == nullptr) {
    *error = Cause(patch_path, strerror(errno));
    return 1;
  }
  // Closes the patch on every return below. Declared before `out`, it is destroyed after it.
  struct PatchCloser {
    FILE* fp;
    ~PatchCloser() { fclose(fp); }
  } closer{patch};
  PatchHeader header;
  int rc = patch_read_header(patch, &header);
  if (rc != UPD_OK) {
    *error =
        Cause(patch_path, rc == UPD_ERR_READ
                              ? "not a VBDIFF10 or VBREFS10 patch (shorter than its 32-byte header)"
                              : "not a VBDIFF10 or VBREFS10 patch (wrong tag, or block "
                                "lengths that do not add up to the file size)");
    return 1;
  }
  FileData old_file;
  if (!old_file.Read(old_path, error)) return 1;
  char text[160];
  uint32_t crc = 0;
  // Must pass before patch_apply, which receives the old bytes without their size and has only the
  // header to tell it how many there are.
  rc = patch_check_source(&header, old_file.data(), old_file.size(), &crc);
  if (rc == UPD_ERR_UNEXPECTED) {
    snprintf(text, sizeof(text), "size %zu does not match the patch's source size %u",
             old_file.size(), header.source_length);
    *error = Cause(old_path, text);
    return 1;
  }
  if (rc != UPD_OK) {
    snprintf(text, sizeof(text), "CRC-32 %08x does not match the patch's source CRC-32 %08x", crc,
             header.source_crc32);
    *error = Cause(old_path, text);
    return 1;
  }
  struct stat st;
  unsigned mode = vesk::OutputFile::kDefaultMode;
  // Keeps the nine permission bits and drops the file type, set-ID and sticky bits: 0104755
  // becomes 0755. If stat fails, the default mode stands.
  if (stat(old_path, &st) == 0) mode = st.st_mode & 0777;
  vesk::OutputFile out;
  if (!out.Open(new_path, error)) return 1;
  rc = patch_apply(&header, patch, old_file.data(), out.stream());
  if (rc != UPD_OK) {
    switch (rc) {
      case UPD_ERR_MEMORY:
        *error = Cause(patch_path, "out of memory for the patch blocks");
        break;
      case UPD_ERR_WRITE:
        *error = Cause(new_path, "write failed");
        break;
      default:
        *error = Cause(patch_path,
                       "corrupt patch (truncated, a step outside its blocks, steps that do not "
                       "write the target length its header gives, or a result whose CRC-32 is "
                       "not the one it gives)");
        break;
    }
    // Bytes may already have gone to the stream here; leaving without Commit is what keeps them
    // from becoming NEW.
    return 1;
  }
  return out.Commit(mode, error) ? 0 : 1;
}

}  // namespace vbdiff
