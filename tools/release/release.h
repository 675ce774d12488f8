// vesk-release: publishes a version of an application into a site folder
// (complete and partial updates, each signed, and a signed feed listing
// them), and makes key pairs.
#ifndef TOOLS_RELEASE_RELEASE_H_
#define TOOLS_RELEASE_RELEASE_H_

#include <string>
#include <vector>

namespace release {

constexpr int kDefaultFeedDays = 28;
constexpr int kDefaultKeysDays = 365;

struct Options {
  std::string app;
  std::string version;
  std::string tree;
  std::string site;
  // Secret release keys; a site whose keys document asks for more than one
  // signature needs as many.
  std::vector<std::string> keys;
  // Days until the feed expires (clients refuse it after that).
  int expires_days = kDefaultFeedDays;
  // Trees of earlier versions: "DIR" (its last component is the version) or
  // "VERSION=DIR".
  std::vector<std::string> from;
  int keep = 3;  // partials from this many of the newest earlier releases
};

// Signs the feed again with a new serial and expiry, without a new version;
// with `files`, every published update too (after a release key was
// revoked).
struct ResignOptions {
  std::string app;
  std::string site;
  std::vector<std::string> keys;
  int expires_days = kDefaultFeedDays;
  bool files = false;
};

// Adds a keys document to the site's key chain (ID/keys.json), signed by the
// given root secret keys.
struct KeysOptions {
  std::string app;
  std::string site;
  std::vector<std::string> root_keys;     // secret keys that sign
  std::vector<std::string> release_pubs;  // public release keys allowed
  int threshold = 1;
  std::vector<std::string> new_root_pubs;  // empty: the root stays
  int root_threshold = 1;
  int expires_days = kDefaultKeysDays;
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
int Resign(const ResignOptions& options);
int Keys(const KeysOptions& options);

// File names inside a version's folder.
extern const char kCompleteName[];                         // "complete.var"
std::string PartialName(const std::string& from_version);  // "partial-from-V.var"
extern const char kFeedName[];                             // "feed.json"
extern const char kKeyChainName[];                         // "keys.json"

}  // namespace release

#endif  // TOOLS_RELEASE_RELEASE_H_
