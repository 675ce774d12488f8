// Directory walk for mkupdate: lstat on every entry, names sorted so the
// manifest comes out the same for the same trees.
#include "tools/mkupdate/tree.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace mkupdate {
namespace {

// Builds a Tree from a directory on disk and orders directory paths for bottom-up work. ReadTree
// clears the map and checks the root, then Walk fills it recursively, passing the path relative to
// the root so that keys never contain the root itself. The root is checked with stat, so it may be
// a symbolic link, while entries below it go through lstat. After a failure the map keeps whatever
// was read before it.
const char* SpecialName(mode_t mode) {
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

bool Walk(const std::string& root, const std::string& rel, Tree* tree, std::string* error) {
  const std::string dir_path = rel.empty() ? root : root + "/" + rel;
  DIR* dir = opendir(dir_path.c_str());
  if (dir == nullptr) {
    *error = dir_path + ": " + strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared first and saved before closedir can change it.
  errno = 0;
  while (struct dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    names.push_back(d->d_name);
  }
  const int read_errno = errno;
  closedir(dir);
  if (read_errno != 0) {
    *error = dir_path + ": " + strerror(read_errno);
    return false;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string child = rel.empty() ? name : rel + "/" + name;
    const std::string full = root + "/" + child;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) {
      *error = full + ": " + strerror(errno);
      return false;
    }
    Entry entry;
    entry.mode = st.st_mode & 0777;
    if (S_ISREG(st.st_mode)) {
      entry.kind = Kind::kFile;
      entry.size = static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = Kind::kDir;
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = Kind::kLink;
      // Some file systems report a link size of 0, hence the spare 256 bytes. A 10-byte link gets
      // a 266-byte buffer; a result that fills it may be cut short and is refused.
      std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 256);
      const ssize_t n = readlink(full.c_str(), buf.data(), buf.size());
      if (n < 0 || static_cast<size_t>(n) >= buf.size()) {
        *error = full + ": " + (n < 0 ? strerror(errno) : "link changed while it was read");
        return false;
      }
      entry.target.assign(buf.data(), static_cast<size_t>(n));
    } else {
      entry.kind = Kind::kSpecial;
      entry.what = SpecialName(st.st_mode);
    }
    (*tree)[child] = entry;
    if (entry.kind == Kind::kDir && !Walk(root, child, tree, error)) return false;
  }
  return true;
}

}  // namespace

bool ReadTree(const std::string& root, Tree* tree, std::string* error) {
  tree->clear();
  struct stat st;
  if (stat(root.c_str(), &st) != 0) {
    *error = root + ": " + strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = root + ": not a directory";
    return false;
  }
  return Walk(root, "", tree, error);
}

int Depth(const std::string& path) {
  return static_cast<int>(std::count(path.begin(), path.end(), '/'));
}

std::vector<std::string> DeepestFirst(std::vector<std::string> dirs) {
  // Given "a", "a/b" and "a/c", the result is "a/c", "a/b", "a": depth 1 before depth 0.
  std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    const int da = Depth(a);
    const int db = Depth(b);
    if (da != db) return da > db;
    return a > b;
  });
  return dirs;
}

}  // namespace mkupdate
