// One way for every program of the tree to write a file: under a temporary
// name beside the target, moved over it only once every byte is on disk.
#ifndef BASE_OUTPUT_FILE_H_
#define BASE_OUTPUT_FILE_H_

#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>

#include <string>

namespace vesk {

// The owner of one file being written. Open creates a hidden temporary file in
// the target's folder (so that the final rename stays on one file system);
// Commit flushes, sets the permission bits, syncs and renames it over the
// target. Until then the target keeps what it held, and an OutputFile that is
// destroyed or discarded without a commit removes its temporary file: a
// failed or interrupted writer leaves either the old file or the new one,
// never half of one.
class OutputFile {
 public:
  // For Commit: the bits a newly created file would get (0666 less the umask).
  static constexpr unsigned kDefaultMode = ~0u;

  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { Discard(); }

  // False with "PATH: cause" in *error when the temporary file cannot be
  // created or `path` names a directory.
  bool Open(const std::string& path, std::string* error);
  // The same for `path` relative to the open directory `dir_fd` (AT_FDCWD:
  // the working directory), which must stay open until the commit or the
  // discard. `create_mode`: the bits the file is created with, less the
  // umask, which kDefaultMode then commits.
  bool OpenAt(int dir_fd, const std::string& path, std::string* error, unsigned create_mode = 0666);
  // The open stream, for writers that take a FILE*; null when not open.
  FILE* stream() const { return fp_; }
  const std::string& path() const { return path_; }
  // Appends bytes; false once any write has failed (Commit then fails too).
  bool Write(const void* data, size_t size);
  // Permission bits `mode` (07777 at most), or kDefaultMode. False with
  // "PATH: cause" in *error, the temporary file removed and the target as it
  // was, when anything written was lost or the rename failed.
  bool Commit(unsigned mode, std::string* error);
  // Removes the temporary file; the target stays as it was.
  void Discard();

 private:
  int dir_fd_ = AT_FDCWD;
  std::string path_;
  std::string temp_;
  FILE* fp_ = nullptr;
  unsigned default_mode_ = 0644;
  int write_errno_ = 0;
};

// The whole of `data` as the new content of `path`, through an OutputFile.
bool WriteFileAtomically(const std::string& path, const void* data, size_t size, unsigned mode,
                         std::string* error);

}  // namespace vesk

#endif  // BASE_OUTPUT_FILE_H_
