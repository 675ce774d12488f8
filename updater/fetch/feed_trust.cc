// Each refusal names what was refused and why, in the words the README uses:
// an expired feed, a rollback, a revoked or unknown key.
#include "updater/fetch/feed_trust.h"

#include <stdlib.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "updater/signature/release_stamp.h"
#include "updater/signature/strict_json.h"

namespace vfetch {
namespace {

using nlohmann::json;

// Decides whether fetched keys and a fetched feed may be used, judged by the root keys, the time
// and what was accepted before. A run reads the state, has AllowedReleaseKeys turn root keys and
// chain into the keys that may sign, gives those to AcceptFeed, and writes what StateAfter
// returns. The two checking functions fill their results only after their last check. The state
// must be written only after acceptance, since its serials and newest version are the floor for
// later runs.
constexpr size_t kMaxStateBytes = 16 * 1024;

std::string Sha256Of(const std::string& bytes) {
  return signature::Sha256Hex(bytes.data(), bytes.size());
}

}  // namespace

int64_t TrustNow() {
  if (const char* fixed = getenv("VESK_FETCH_NOW")) {
    char* end = nullptr;
    long long v = strtoll(fixed, &end, 10);
    // The variable counts only when all of it is a number: "1700000000" is used, while "" and
    // "17x" fall through to the system clock.
    if (*fixed != '\0' && *end == '\0') return int64_t(v);
  }
  return int64_t(time(nullptr));
}

std::string StateFileName(const std::string& app) { return "vesk-fetch-" + app + ".state"; }

// *state is reset first and filled only after every field has passed. On false it therefore holds
// the defaults, under which old serials would pass, so a caller must stop there and not go on with
// it.
bool ReadFetchState(const OwnDir& dir, const std::string& app, FetchState* state, bool* found,
                    std::string* error) {
  const std::string name = StateFileName(app);
  *found = false;
  *state = FetchState();
  if (!dir.Exists(name)) return true;
  *found = true;
  std::string text, why;
  const std::string where = dir.PathOf(name);
  const std::string advice =
      "; it keeps what this installation accepted before, so it is not ignored: check the folder, "
      "and remove the file to start again from the installed version";
  if (!dir.ReadSmall(name, kMaxStateBytes, &text, &why)) {
    *error = "state: cannot read " + why + advice;
    return false;
  }
  json j;
  bool ok = signature::ParseStrictJson(text, &j, &why) && j.is_object();
  // Gives null for a missing member or a text that did not parse, so the type tests below refuse
  // both without touching a member that is not there.
  auto get = [&](const char* key) { return ok && j.contains(key) ? j[key] : json(); };
  json format = get("format"), japp = get("app"), serial = get("feed_serial"),
       sha = get("feed_sha256"), newest = get("newest"), keys = get("keys_serial");
  // Each type test stands before the get() that relies on it, because get() throws on another
  // type. The app must match too, so a state file copied from another application is refused. An
  // empty newest is valid: it is what a feed without versions leaves behind.
  ok = ok && format == 1 && japp.is_string() && japp == app && serial.is_number_unsigned() &&
       sha.is_string() && newest.is_string() && keys.is_number_unsigned() &&
       (newest.get<std::string>().empty() || signature::ValidVersion(newest.get<std::string>()));
  if (!ok) {
    *error = "state: " + where + " is damaged" + (why.empty() ? "" : " (" + why + ")") + advice;
    return false;
  }
  state->feed_serial = serial.get<uint64_t>();
  state->feed_sha256 = sha.get<std::string>();
  state->newest = newest.get<std::string>();
  state->keys_serial = keys.get<uint64_t>();
  return true;
}

bool WriteFetchState(OwnDir* dir, const std::string& app, const FetchState& state,
                     std::string* error) {
  // ReadFetchState demands each of these members with its type, so a change to a name or type here
  // must be made there as well, or the next run calls its own file damaged.
  nlohmann::ordered_json j;
  j["format"] = 1;
  j["app"] = app;
  j["feed_serial"] = state.feed_serial;
  j["feed_sha256"] = state.feed_sha256;
  j["newest"] = state.newest;
  j["keys_serial"] = state.keys_serial;
  if (dir->WriteAtomically(StateFileName(app), j.dump(2) + "\n", error)) return true;
  *error = "state: " + *error;
  return false;
}

bool AllowedReleaseKeys(const signature::KeySet& root, const std::string* chain_text,
                        const FetchState& state, int64_t now, signature::KeySet* release,
                        uint64_t* keys_serial, std::string* error) {
  if (!chain_text) {
    // Once a keys document was accepted, a missing chain is refused. Otherwise, withholding
    // keys.json would be enough to bring the root keys back as direct signers.
    if (state.keys_serial > 0) {
      *error = "refused: the site publishes no key chain, but keys document " +
               std::to_string(state.keys_serial) + " was accepted before (a rollback of the keys)";
      return false;
    }
    *release = root;
    *keys_serial = 0;
    return true;
  }
  std::vector<signature::KeyChainLink> links;
  signature::KeysDocument last;
  std::string why;
  if (!signature::ParseKeyChain(*chain_text, &links, &why) ||
      !signature::WalkKeyChain(root, links, &last, &why)) {
    *error = "refused: " + why;
    return false;
  }
  // An equal serial passes, because an unchanged chain is fetched again on each run: with 4
  // remembered, 3 is refused while 4 and 5 go on.
  if (last.serial < state.keys_serial) {
    *error = "refused as a rollback: its newest keys document is " + std::to_string(last.serial) +
             ", but keys document " + std::to_string(state.keys_serial) + " was accepted before";
    return false;
  }
  // With an expiry of 1000, a time of 4600 still passes and 4601 is refused.
  if (now > last.expires + kClockSkewSeconds) {
    *error = "refused: keys document " + std::to_string(last.serial) + " expired at " +
             signature::FormatUtc(last.expires) + " (now " + signature::FormatUtc(now) +
             "); the vendor must sign a new one";
    return false;
  }
  *release = last.release;
  *keys_serial = last.serial;
  return true;
}

bool AcceptFeed(const signature::KeySet& release, const std::string& text,
                const std::string& sig_text, const std::string& app, const FetchState& state,
                int64_t now, Feed* feed, std::string* error) {
  std::vector<signature::Signature> sigs;
  std::string why, comment;
  if (!signature::ParseSignatures(sig_text, &sigs, &why)) {
    *error = "its signature: " + why;
    return false;
  }
  // Signatures are verified over the raw text before ParseFeed sees it, so the JSON is read only
  // once enough release keys have signed exactly these bytes.
  if (!signature::VerifyThreshold(release, sigs, text.data(), text.size(), &comment, &why)) {
    *error = "refused: " + why;
    return false;
  }
  signature::ReleaseStamp stamp;
  if (!signature::ParseReleaseStamp(comment, &stamp, &why)) {
    *error = "refused: " + why;
    return false;
  }
  // The release keys sign updates as well as feeds. The signature alone would let a signed update,
  // or another application's feed, stand in for this one.
  if (stamp.kind != signature::kKindFeed || stamp.app != app) {
    *error = "refused: it is signed as app " + stamp.app + ", version " + stamp.version + ", " +
             stamp.kind + (stamp.from.empty() ? "" : " from " + stamp.from) + ", file " +
             stamp.file + ", not as the feed of " + app;
    return false;
  }
  Feed f;
  if (!ParseFeed(text, &f, error)) return false;
  if (f.app != app) {
    *error = "it is the feed of " + f.app + ", not of " + app;
    return false;
  }
  // Compared as text, so a stamp saying 2.0 does not match a feed whose newest is 2. A feed
  // without versions has nothing to compare and skips this.
  if (!f.newest.empty() && f.newest != stamp.version) {
    *error = "refused: its newest version is " + f.newest + ", its signature says " + stamp.version;
    return false;
  }
  if (now > f.expires + kClockSkewSeconds) {
    *error = "refused: the feed expired at " + signature::FormatUtc(f.expires) + " (now " +
             signature::FormatUtc(now) +
             "); a server that keeps serving an old feed would hide every newer version";
    return false;
  }
  if (f.serial < state.feed_serial) {
    *error = "refused as a rollback: its serial is " + std::to_string(f.serial) +
             ", lower than serial " + std::to_string(state.feed_serial) + " accepted before";
    return false;
  }
  // An equal serial is normal when the feed has not changed since the last run, but then the bytes
  // must be the same: two different feeds under one serial could not be put in order.
  if (f.serial == state.feed_serial && Sha256Of(text) != state.feed_sha256) {
    *error = "refused: it has serial " + std::to_string(f.serial) +
             " like the feed accepted before, but other contents";
    return false;
  }
  // A higher serial does not excuse a lower newest version: with 5 remembered, a feed ending at 4
  // or listing nothing is refused. A release can thus be withdrawn only along with a new keys
  // document, on which fetch.cc forgets the remembered version.
  if (!state.newest.empty() &&
      (f.newest.empty() || signature::CompareVersions(f.newest, state.newest) < 0)) {
    *error = "refused as a rollback: it lists nothing as new as version " + state.newest +
             ", which a feed accepted before listed";
    return false;
  }
  *feed = std::move(f);
  return true;
}

FetchState StateAfter(const FetchState& before, const Feed& feed, const std::string& text,
                      uint64_t keys_serial) {
  FetchState s = before;
  // Taken over without comparing, which is right only for a feed AcceptFeed has passed against the
  // same state.
  s.feed_serial = feed.serial;
  s.feed_sha256 = Sha256Of(text);
  // The newest version only rises, and an empty list leaves it alone. The empty tests come first
  // so that CompareVersions is given two real versions.
  if (!feed.newest.empty() &&
      (s.newest.empty() || signature::CompareVersions(feed.newest, s.newest) > 0))
    s.newest = feed.newest;
  s.keys_serial = keys_serial > s.keys_serial ? keys_serial : s.keys_serial;
  return s;
}

}  // namespace vfetch
