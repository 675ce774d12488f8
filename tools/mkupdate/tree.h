// Directory trees as mkupdate sees them: every entry below a root, by
// relative path, with its kind and permission bits (and a link's target).
#ifndef TOOLS_MKUPDATE_TREE_H_
#define TOOLS_MKUPDATE_TREE_H_

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace mkupdate {

enum class Kind { kFile, kDir, kLink, kSpecial };

struct Entry {
  Kind kind = Kind::kFile;
  unsigned mode = 0;  // permission bits (0777)
  uint64_t size = 0;
  std::string what;    // for kSpecial: "device", "named pipe", ...
  std::string target;  // for kLink: the link's text, as stored
};

// Relative path ("a", "d/e", no trailing slash) to entry, sorted by path.
typedef std::map<std::string, Entry> Tree;

// Walks `root` without following symbolic links (a link is an entry of its
// own, never entered). Returns false with a message naming the path on a
// read error.
bool ReadTree(const std::string& root, Tree* tree, std::string* error);

// Depth of a relative path: the number of "/" in it.
int Depth(const std::string& path);

// Directory paths sorted deepest first, siblings in reverse name order, so
// every directory comes after the directories it contains.
std::vector<std::string> DeepestFirst(std::vector<std::string> dirs);

}  // namespace mkupdate

#endif  // TOOLS_MKUPDATE_TREE_H_
