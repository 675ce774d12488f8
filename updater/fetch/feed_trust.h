// What makes a fetched feed trustworthy beyond its signature: the keys that
// may sign it today (walked from the root keys of updater.pub through the
// site's key chain), its expiry, and what this installation accepted before
// (the state file), so that a mirror can neither freeze a client on an old
// feed nor roll it back to an older one, nor use a revoked key.
#ifndef UPDATER_FETCH_FEED_TRUST_H_
#define UPDATER_FETCH_FEED_TRUST_H_

#include <stdint.h>

#include <string>

#include "updater/fetch/feed_choice.h"
#include "updater/fetch/own_dir.h"
#include "updater/signature/key_chain.h"

namespace vfetch {

// A signed feed or keys document is taken as still fresh up to this long
// after its expiry: clocks of installations are not all right.
constexpr int64_t kClockSkewSeconds = 3600;

// The time feeds and keys are judged by. The environment variable
// VESK_FETCH_NOW (seconds since 1970, UTC) sets it, for tests only.
int64_t TrustNow();

// What an installation accepted before, per application.
struct FetchState {
  uint64_t feed_serial = 0;  // 0: no feed accepted yet
  std::string feed_sha256;   // of that feed's bytes
  std::string newest;        // the newest version that feed listed
  uint64_t keys_serial = 0;  // 0: no key chain seen
};

// "vesk-fetch-APP.state".
std::string StateFileName(const std::string& app);
// *found false when there is no state file; false with *error for a state
// file that cannot be read or is damaged (never taken as empty).
bool ReadFetchState(const OwnDir& dir, const std::string& app, FetchState* state, bool* found,
                    std::string* error);
bool WriteFetchState(OwnDir* dir, const std::string& app, const FetchState& state,
                     std::string* error);

// The keys allowed to sign the feed and the updates. `chain_text` null: the
// site publishes no key chain, and the root keys sign directly (as before key
// chains). *keys_serial: the newest keys document's serial, or 0.
bool AllowedReleaseKeys(const signature::KeySet& root, const std::string* chain_text,
                        const FetchState& state, int64_t now, signature::KeySet* release,
                        uint64_t* keys_serial, std::string* error);

// The feed's signatures (threshold of `release`), its stamp (the feed of
// `app`, naming its newest version), its contents, its expiry against `now`
// and its serial and versions against `state`. *feed on success.
bool AcceptFeed(const signature::KeySet& release, const std::string& text,
                const std::string& sig_text, const std::string& app, const FetchState& state,
                int64_t now, Feed* feed, std::string* error);

// The state after accepting `feed` (its bytes `text`).
FetchState StateAfter(const FetchState& before, const Feed& feed, const std::string& text,
                      uint64_t keys_serial);

}  // namespace vfetch

#endif  // UPDATER_FETCH_FEED_TRUST_H_
