// Files for tests: a fresh temporary directory, whole-file reads and writes,
// and a description of a file tree to compare before and after.
#ifndef TESTING_FILES_H_
#define TESTING_FILES_H_

#include <sys/types.h>

#include <map>
#include <set>
#include <string>

namespace vtest {

// A fresh directory under TMPDIR (else /tmp), named by its real path, removed
// with everything in it (read-only parts too) when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// The whole file into *out; false when it cannot be read.
bool ReadFile(const std::string& path, std::string* out);
// The whole file, or `missing` when it cannot be read.
std::string ReadFileOr(const std::string& path, const std::string& missing = "<missing>");
// Creates or replaces the file with exactly `mode` (not masked by the umask).
// Throws std::runtime_error naming the path when it cannot.
void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644);
// Creates the directory and its missing parents; throws when it cannot.
void MakeDirs(const std::string& path, mode_t mode = 0755);

bool Exists(const std::string& path);  // the entry itself, a link not followed
mode_t Mode(const std::string& path);  // permission bits of the entry; 0 when missing
// Removes a tree, making its directories writable first; a missing one is no error.
void RemoveTree(const std::string& path);
// Names of a directory's entries, without "." and "..".
std::set<std::string> Names(const std::string& dir);

// How a snapshot shows folders: with their permission bits, without them (an
// update does not carry a folder's mode), or not at all.
enum class Folders { kWithModes, kWithoutModes, kLeftOut };

// A tree as text, to compare whole: every entry below `root` by its path
// relative to it ("a", "a/b"; the root itself as "" unless folders are left
// out), described as its bits in octal and its content for a file, "<dir>"
// (after the bits when they are kept) for a folder, "-> target" for a
// symbolic link, its bits and "<special>" for anything else (never opened).
std::map<std::string, std::string> Snapshot(const std::string& root,
                                            Folders folders = Folders::kWithModes);

// "" when two snapshots agree, else the first path where they differ and how
// ("bin/app: got file 0755 of 812 bytes, want absent").
std::string FirstDifference(const std::map<std::string, std::string>& got,
                            const std::map<std::string, std::string>& want);

}  // namespace vtest

#endif  // TESTING_FILES_H_
