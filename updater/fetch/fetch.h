// One run of vesk-fetch: the signed feed, the choice of update, its download
// and checks, and the arguments that hand it to the updater.
#ifndef UPDATER_FETCH_FETCH_H_
#define UPDATER_FETCH_FETCH_H_

#include <string>
#include <vector>

#include "updater/fetch/http_download.h"

namespace vfetch {

// Exit statuses of vesk-fetch.
enum FetchStatus { kFetchReady = 0, kFetchError = 1, kFetchNoneNewer = 3 };

struct FetchOptions {
  std::string feed_url;
  std::string key_path;
  std::string app;
  std::string installed;
  std::string update_dir;
  NetOptions net;
  // Time allowed for the key chain, the feed and their signatures, and for
  // the update's signature and bytes, in seconds (0: no limit).
  double feed_deadline = 120;
  double update_deadline = 7200;
  // Where the state file goes; empty: the update folder.
  std::string state_dir;
  int progress_fd = -1;  // machine-readable progress lines, or -1
  bool quiet = false;    // no bar and no messages but errors
  bool keep_partial = false;

  // --apply: start the updater on the update once it is ready.
  bool apply = false;
  std::string apply_dir;
  std::string wait_pid;              // empty: none
  std::vector<std::string> restart;  // DIR PATH ARGS..., or empty
  std::string updater;               // empty: the updater beside vesk-fetch
};

// What a run found, for the caller's message and --apply.
struct FetchOutcome {
  std::string version;
  bool partial = false;
  std::string from;
  uint64_t size = 0;
  bool reused = false;  // the update was already downloaded and checked
};

// Fetches, checks and installs DIR/update.var with its .minisig. Every failure
// is reported on standard error, naming the file or URL and the cause.
FetchStatus RunFetch(const FetchOptions& options, FetchOutcome* outcome);

// The argument vector that starts the updater on DIR for --apply, with
// absolute folders (the updater enters APP_DIR before it looks at DIR).
bool UpdaterCommand(const FetchOptions& options, std::vector<std::string>* argv,
                    std::string* error);

}  // namespace vfetch

#endif  // UPDATER_FETCH_FETCH_H_
