// The update folder as vesk-fetch owns it: every file in it is opened
// relative to the folder's descriptor, never through a symbolic link, and
// written whole (temporary file, sync, rename) or through a descriptor that
// was checked to be a regular file. Something planted under one of our names
// (a link, a FIFO, a folder) is removed, never followed.
#ifndef UPDATER_FETCH_OWN_DIR_H_
#define UPDATER_FETCH_OWN_DIR_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace vfetch {

class OwnDir {
 public:
  OwnDir() = default;
  OwnDir(const OwnDir&) = delete;
  OwnDir& operator=(const OwnDir&) = delete;
  ~OwnDir();

  // Creates the folder when missing and opens it; with `lock`, takes the
  // folder for this process (false when another holds it).
  bool Open(const std::string& path, bool lock, std::string* error);
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  std::string PathOf(const std::string& name) const { return path_ + "/" + name; }

  // Anything at all stands at `name` (a dangling link too).
  bool Exists(const std::string& name) const;
  // Opens the regular file `name` for reading; -1 with errno for a link
  // (ELOOP), anything else that is not a regular file (EINVAL) or none.
  int OpenRegular(const std::string& name) const;
  // Opens `name` for reading and writing, created when missing; whatever is
  // not a regular file there is removed first and *removed says so.
  int OpenForWriting(const std::string& name, bool* removed, std::string* error);
  // Removes what stands at `name` unless it is a regular file; *removed says
  // whether anything went. False when it cannot be removed.
  bool ClearNonRegular(const std::string& name, bool* removed, std::string* error);
  // The whole of `data` as the new `name`: a temporary file in the folder,
  // synced, renamed over it, the folder synced.
  bool WriteAtomically(const std::string& name, const std::string& data, std::string* error);
  bool ReadSmall(const std::string& name, size_t max, std::string* text, std::string* error) const;
  // Renames within the folder and syncs it.
  bool Rename(const std::string& from, const std::string& to, std::string* error);
  void Unlink(const std::string& name);
  // Bytes a non-privileged writer may still put on the folder's file system.
  bool FreeBytes(uint64_t* bytes, std::string* error) const;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace vfetch

#endif  // UPDATER_FETCH_OWN_DIR_H_
