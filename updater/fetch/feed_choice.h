// The release feed as the client sees it, and the choice of the update to
// fetch: the newest version above the installed one, as a partial update from
// the installed version when the feed offers one, else as a complete update.
#ifndef UPDATER_FETCH_FEED_CHOICE_H_
#define UPDATER_FETCH_FEED_CHOICE_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace vfetch {

struct FeedFile {
  std::string url;  // as the feed writes it: relative to the feed, or absolute
  uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
};

struct FeedPartial {
  std::string from;
  FeedFile file;
};

struct FeedRelease {
  std::string version;
  bool has_complete = false;
  FeedFile complete;
  std::vector<FeedPartial> partials;
};

struct Feed {
  std::string app;
  // Grows with every feed the vendor signs; a client never goes back to a
  // lower one.
  uint64_t serial = 0;
  // Seconds since 1970 (UTC) after which the feed is stale.
  int64_t expires = 0;
  std::vector<FeedRelease> releases;
  // The newest version listed, or empty.
  std::string newest;
};

// Reads feed.json in time linear in its size; false with *error naming what
// is wrong. Duplicate JSON keys, a version listed twice and a missing serial
// or expiry refuse the whole feed.
bool ParseFeed(const std::string& json, Feed* feed, std::string* error);

struct Choice {
  std::string version;
  bool partial = false;
  std::string from;  // set for a partial update
  FeedFile file;
};

enum class ChoiceResult { kChosen, kNoneNewer, kError };

// Picks what to fetch for an installation of `installed`. kNoneNewer: no
// version in the feed is above it (*error says which is newest).
ChoiceResult ChooseUpdate(const Feed& feed, const std::string& installed, Choice* choice,
                          std::string* error);

}  // namespace vfetch

#endif  // UPDATER_FETCH_FEED_CHOICE_H_
