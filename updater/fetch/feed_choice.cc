// The feed is read with nlohmann-json in its non-throwing mode: every field is
// checked for its type before it is taken, and a feed with one bad entry is
// refused whole rather than half used.
#include "updater/fetch/feed_choice.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "updater/signature/release_stamp.h"
#include "updater/signature/strict_json.h"

namespace vfetch {
namespace {

using nlohmann::json;

// Accepts exactly 64 hex digits in either case and writes them to lower in small letters, so
// "AB..." and "ab..." yield the same string. On a bad character it returns false with lower
// holding the digits read so far, so callers must drop the result then.
bool HexDigest(const std::string& s, std::string* lower) {
  if (s.size() != 64) return false;
  lower->clear();
  for (char c : s) {
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    lower->push_back(c);
  }
  return true;
}

// Fills f from an object's "url", "size" and "sha256", and serves complete and partial updates
// alike; where opens each message so the error names the entry. A false return may leave f->sha256
// already written, which does no harm because ParseFeed then drops the whole feed it was building.
bool ReadFile(const json& j, const std::string& where, FeedFile* f, std::string* error) {
  if (!j.is_object()) {
    *error = where + " is not an object";
    return false;
  }
  auto url = j.find("url"), size = j.find("size"), sha = j.find("sha256");
  if (url == j.end() || !url->is_string() || url->get<std::string>().empty()) {
    *error = where + " has no \"url\"";
    return false;
  }
  // The parser types a whole number without a minus sign as unsigned, so -5, 10.5 and "10" are all
  // refused here and the uint64_t read below can't wrap. Zero passes.
  if (size == j.end() || !size->is_number_unsigned()) {
    *error = where + " has no \"size\" in bytes";
    return false;
  }
  if (sha == j.end() || !sha->is_string() || !HexDigest(sha->get<std::string>(), &f->sha256)) {
    *error = where + " has no \"sha256\" of 64 hex digits";
    return false;
  }
  f->url = url->get<std::string>();
  f->size = size->get<uint64_t>();
  return true;
}

// Copies the version out as the feed spells it, without normalizing: "1.2.0" stays "1.2.0". Later
// code must therefore compare versions with CompareVersions, not as strings.
bool ReadVersion(const json& j, const char* key, const std::string& where, std::string* out,
                 std::string* error) {
  auto v = j.find(key);
  if (v == j.end() || !v->is_string() || !signature::ValidVersion(v->get<std::string>())) {
    *error = where + " has no valid \"" + key + "\"";
    return false;
  }
  *out = v->get<std::string>();
  return true;
}

// The first version listed twice (1.2 and 1.2.0 are one version), in
// n log n comparisons.
const FeedRelease* Duplicate(const std::vector<FeedRelease>& releases) {
  // Sorting pointers leaves the releases in feed order and copies none of them. The result points
  // into the caller's vector, so it holds only while that vector is unchanged.
  std::vector<const FeedRelease*> order;
  order.reserve(releases.size());
  for (const FeedRelease& r : releases) order.push_back(&r);
  std::sort(order.begin(), order.end(), [](const FeedRelease* a, const FeedRelease* b) {
    return signature::CompareVersions(a->version, b->version) < 0;
  });
  // After the sort equal versions are neighbours, so one pass finds them: 1.3, 1.2, 1.2.0 sorts to
  // the two spellings of 1.2 and then 1.3, and the pair is met at i = 1. With no releases or one,
  // the loop doesn't run.
  for (size_t i = 1; i < order.size(); ++i)
    if (signature::CompareVersions(order[i - 1]->version, order[i]->version) == 0) return order[i];
  return nullptr;
}

}  // namespace

// Builds the feed in a local and moves it to *feed only after the last check, so on false *feed is
// untouched and *error says why.
bool ParseFeed(const std::string& text, Feed* feed, std::string* error) {
  json j;
  std::string why;
  if (!signature::ParseStrictJson(text, &j, &why)) {
    *error = j.is_discarded() || why == "it is not valid JSON" ? "the feed is not a JSON object"
                                                               : "the feed is refused: " + why;
    return false;
  }
  if (!j.is_object()) {
    *error = "the feed is not a JSON object";
    return false;
  }
  Feed out;
  auto format = j.find("format");
  if (format == j.end() || !format->is_number_unsigned()) {
    *error = "the feed has no \"format\" number";
    return false;
  }
  // Checked before the other fields, so a feed of another format is reported as such and not as
  // one lacking some field.
  if (format->get<uint64_t>() != 1) {
    *error = "the feed is of format " + std::to_string(format->get<uint64_t>()) +
             "; this vesk-fetch reads format 1";
    return false;
  }
  auto app = j.find("app");
  if (app == j.end() || !app->is_string() || !signature::ValidAppId(app->get<std::string>())) {
    *error = "the feed names no valid \"app\"";
    return false;
  }
  out.app = app->get<std::string>();
  auto serial = j.find("serial");
  // Zero is refused like a missing serial, so a parsed feed always has a serial of 1 or more.
  if (serial == j.end() || !serial->is_number_unsigned() || serial->get<uint64_t>() == 0) {
    *error =
        "the feed has no \"serial\" number (a feed signed before serials; sign it again "
        "with vesk-release resign)";
    return false;
  }
  out.serial = serial->get<uint64_t>();
  auto expires = j.find("expires");
  if (expires == j.end() || !expires->is_string() ||
      !signature::ParseUtc(expires->get<std::string>(), &out.expires)) {
    *error = "the feed has no \"expires\" time (YYYY-MM-DDTHH:MM:SSZ)";
    return false;
  }
  auto versions = j.find("versions");
  if (versions == j.end() || !versions->is_array()) {
    *error = "the feed has no \"versions\" list";
    return false;
  }
  out.releases.reserve(versions->size());
  for (json& entry : *versions) {
    // Each entry's memory goes as soon as it is read, for the next ones: a
    // long feed is never held twice.
    const json r = std::move(entry);
    entry = nullptr;
    FeedRelease rel;
    if (!r.is_object()) {
      *error = "a version of the feed is not an object";
      return false;
    }
    if (!ReadVersion(r, "version", "a version of the feed", &rel.version, error)) return false;
    const std::string where = "version " + rel.version;
    auto complete = r.find("complete");
    // A null "complete" counts as absent, as does a null "partials" below. An entry with neither
    // still parses; ChooseUpdate reports it if it is the one needed.
    if (complete != r.end() && !complete->is_null()) {
      if (!ReadFile(*complete, where + "'s complete update", &rel.complete, error)) return false;
      rel.has_complete = true;
    }
    auto partials = r.find("partials");
    if (partials != r.end() && !partials->is_null()) {
      if (!partials->is_array()) {
        *error = where + "'s \"partials\" is not a list";
        return false;
      }
      for (const json& p : *partials) {
        FeedPartial part;
        if (!p.is_object() || !ReadVersion(p, "from", where + "'s partial", &part.from, error) ||
            !ReadFile(p, where + "'s partial from " + part.from, &part.file, error))
          return false;
        rel.partials.push_back(part);
      }
    }
    // The empty test takes the first entry without comparing it to an empty string. From 1.9,
    // 1.10, 1.2 this keeps the highest version, wherever it stands in the list.
    if (out.newest.empty() || signature::CompareVersions(rel.version, out.newest) > 0)
      out.newest = rel.version;
    out.releases.push_back(std::move(rel));
  }
  if (const FeedRelease* twice = Duplicate(out.releases)) {
    *error = "the feed lists version " + twice->version + " twice";
    return false;
  }
  *feed = std::move(out);
  return true;
}

// Picks the file that brings installed to the newest release, preferring a partial update. *choice
// is written only with kChosen; the other two results set *error instead, kNoneNewer included.
ChoiceResult ChooseUpdate(const Feed& feed, const std::string& installed, Choice* choice,
                          std::string* error) {
  if (!signature::ValidVersion(installed)) {
    *error = "\"" + installed + "\" is not a version (digits and dots)";
    return ChoiceResult::kError;
  }
  // Repeats ParseFeed's check because a Feed can also be filled by other means, and with two equal
  // newest releases the pick would depend on their order.
  if (const FeedRelease* twice = Duplicate(feed.releases)) {
    *error = "the feed lists version " + twice->version + " twice";
    return ChoiceResult::kError;
  }
  const FeedRelease* newest = nullptr;
  for (const FeedRelease& r : feed.releases)
    if (!newest || signature::CompareVersions(r.version, newest->version) > 0) newest = &r;
  // An installed version equal to or above the newest gives kNoneNewer, so this never chooses a
  // downgrade: with 2.0 installed and 1.9 newest, nothing is chosen.
  if (!newest || signature::CompareVersions(newest->version, installed) <= 0) {
    *error = newest ? "the newest version in the feed is " + newest->version
                    : "the feed lists no version";
    return ChoiceResult::kNoneNewer;
  }
  Choice c;
  c.version = newest->version;
  // Only the newest release's partials are tried, and steps are never chained. With 1.0 installed
  // and 1.2 newest, a partial from 1.1 doesn't match and the complete file is used. Installed
  // "1.2" does match a partial from "1.2.0", and c.from then keeps the feed's spelling.
  for (const FeedPartial& p : newest->partials) {
    if (signature::CompareVersions(p.from, installed) == 0) {
      c.partial = true;
      c.from = p.from;
      c.file = p.file;
      *choice = c;
      return ChoiceResult::kChosen;
    }
  }
  if (!newest->has_complete) {
    *error = "version " + newest->version + " has no complete update and no partial one from " +
             installed;
    return ChoiceResult::kError;
  }
  c.file = newest->complete;
  *choice = c;
  return ChoiceResult::kChosen;
}

}  // namespace vfetch
