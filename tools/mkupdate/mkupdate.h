// mkupdate: packs a complete or partial update of an application tree into a
// VAR archive that the updater applies, and optionally checks it by applying
// it with the built updater.
#ifndef TOOLS_MKUPDATE_MKUPDATE_H_
#define TOOLS_MKUPDATE_MKUPDATE_H_

#include <string>
#include <vector>

#include "tools/mkupdate/tree.h"

namespace mkupdate {

struct Options {
  std::string from;  // empty: complete update
  std::string to;
  std::string out;
  bool check = false;
  std::string updater;  // --check runs this one; empty: see ChooseUpdater
  bool quiet = false;
  bool skip_special = false;
  bool vbdiff10_only = false;  // no VBREFS10 patches (and no "patch-refs" lines)
  int jobs = 0;                // 0: by processor count
};

// The precomplete text of a complete update to `new_tree`: every file, then
// every directory deepest first (also used by the check).
std::string PrecompleteText(const Tree& new_tree);

// Why `path` (a directory's without its trailing "/") cannot travel in a
// manifest the updater accepts, as words that follow "the path ", or "".
std::string PathProblem(const std::string& path, bool is_dir);

// Runs the whole job; returns the exit status (0, or 1 after printing what
// went wrong on standard error).
int Run(const Options& options);

}  // namespace mkupdate

#endif  // TOOLS_MKUPDATE_MKUPDATE_H_
