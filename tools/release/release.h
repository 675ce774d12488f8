// vesk-release: publishes a version of an application into a site folder
// (complete and partial updates, each signed, and a signed feed listing
// them), and makes key pairs.
#ifndef TOOLS_RELEASE_RELEASE_H_
#define TOOLS_RELEASE_RELEASE_H_

#include <string>
#include <vector>

namespace release {

struct Options {
  std::string app;
  std::string version;
  std::string tree;
  std::string site;
  std::string key;
  // Trees of earlier versions: "DIR" (its last component is the version) or
  // "VERSION=DIR".
  std::vector<std::string> from;
  int keep = 3;  // partials from this many of the newest earlier releases
};

struct KeygenOptions {
  std::string public_path = "updater.pub";
  std::string secret_path = "release.key";
  bool unencrypted = false;
  bool force = false;
};

// Each returns the exit status: 0, or 1 after saying what went wrong on
// standard error.
int Run(const Options& options);
int Keygen(const KeygenOptions& options);

// File names inside a version's folder.
extern const char kCompleteName[];                         // "complete.var"
std::string PartialName(const std::string& from_version);  // "partial-from-V.var"
extern const char kFeedName[];                             // "feed.json"

}  // namespace release

#endif  // TOOLS_RELEASE_RELEASE_H_
