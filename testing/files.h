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

// A tree as text, to compare whole: every entry below `root` (keyed "" for the
// root itself, "/a", "/a/b" ...) described as its bits in octal and "<dir>",
// or its bits and content, or "-> target" for a symbolic link.
std::map<std::string, std::string> Snapshot(const std::string& root);

}  // namespace vtest

#endif  // TESTING_FILES_H_
