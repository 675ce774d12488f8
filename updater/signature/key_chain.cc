// Threshold signatures and the walk of the key chain. Every document is read
// strictly (no duplicate keys, every field checked) before it counts.
#include "updater/signature/key_chain.h"

#include <string.h>

#include <nlohmann/json.hpp>

#include "updater/signature/strict_json.h"

namespace signature {
namespace {

using nlohmann::json;

// Sets the message and returns false, so a check can end with "return Fail(...)". `error` must not
// be null.
bool Fail(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

// A final newline adds no empty line: "a\r\nb\n" gives "a" and "b". Empty lines in between are
// kept, because ParseSignatures counts lines to find its blocks.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Compares the key bytes as well as the id, so two keys that merely share an id stay distinct.
bool SameKey(const PublicKey& a, const PublicKey& b) {
  return memcmp(a.key_id, b.key_id, kKeyIdBytes) == 0 && memcmp(a.key, b.key, kPublicKeyBytes) == 0;
}

// Fills `set` as it goes, so a failed read leaves it half written; ParseKeysDocument therefore
// passes in members of a local document.
bool ReadKeySet(const json& j, const std::string& where, KeySet* set, std::string* error) {
  if (!j.is_object()) return Fail(error, where + " is not an object");
  auto threshold = j.find("threshold"), keys = j.find("keys");
  if (keys == j.end() || !keys->is_array() || keys->empty() || keys->size() > kMaxKeysPerSet)
    return Fail(
        error, where + " has no \"keys\" list of 1 to " + std::to_string(kMaxKeysPerSet) + " keys");
  set->keys.clear();
  for (const json& k : *keys) {
    PublicKey key;
    std::string why;
    if (!k.is_string() || !ParsePublicKey(k.get<std::string>(), &key, &why))
      return Fail(error, where + " lists something that is not a public key");
    // A repeat would inflate the size that the threshold is checked against. One key listed twice
    // would admit threshold 2, yet CountSigners stops at the first counted entry with that id and
    // could not get past 1.
    for (const PublicKey& other : set->keys)
      if (SameKey(other, key))
        return Fail(error, where + " lists key " + KeyIdText(key.key_id) + " twice");
    set->keys.push_back(key);
  }
  // Checked after the keys, since their number is the upper bound: with 3 keys, 1 to 3 pass and 0
  // or 4 fail. Negative and fractional numbers are not unsigned and fail too.
  if (threshold == j.end() || !threshold->is_number_unsigned() || threshold->get<uint64_t>() < 1 ||
      threshold->get<uint64_t>() > set->keys.size())
    return Fail(error, where + " has no \"threshold\" from 1 to the number of its keys");
  // The cast cannot overflow: the value is at most the number of keys, itself limited to
  // kMaxKeysPerSet.
  set->threshold = int(threshold->get<uint64_t>());
  return true;
}

json KeySetJson(const KeySet& set) {
  json j = json::object();
  j["threshold"] = set.threshold;
  j["keys"] = json::array();
  for (const PublicKey& k : set.keys) j["keys"].push_back(PublicKeyBase64(k));
  return j;
}

}  // namespace

// Expects one key per line, between optional comment lines. Unlike ReadKeySet it drops a repeated
// key quietly. On failure `keys` may hold the keys read so far.
bool ParsePublicKeys(const std::string& text, std::vector<PublicKey>* keys, std::string* error) {
  keys->clear();
  for (const std::string& line : SplitLines(text)) {
    // 18 is the length of "untrusted comment:"; a shorter line simply compares unequal.
    if (line.empty() || line.compare(0, 18, "untrusted comment:") == 0) continue;
    PublicKey key;
    if (!ParsePublicKey(line, &key, error)) return false;
    bool seen = false;
    for (const PublicKey& other : *keys) seen = seen || SameKey(other, key);
    if (!seen) keys->push_back(key);
    // Tested after repeats are dropped, so only distinct keys count towards the limit.
    if (keys->size() > kMaxKeysPerSet)
      return Fail(error, "more than " + std::to_string(kMaxKeysPerSet) + " public keys");
  }
  if (keys->empty()) return Fail(error, "no public key in it");
  return true;
}

bool ReadPublicKeysFile(const std::string& path, std::vector<PublicKey>* keys, std::string* error) {
  std::string text;
  if (!ReadSmallFile(path, &text, error)) return false;
  if (ParsePublicKeys(text, keys, error)) return true;
  *error = path + ": " + *error;
  return false;
}

std::string KeyIdList(const std::vector<PublicKey>& keys) {
  std::string s;
  for (const PublicKey& k : keys) s += (s.empty() ? "" : ", ") + KeyIdText(k.key_id);
  return s;
}

// Reads signature blocks of four lines set directly one after another: 8 lines give two
// signatures. A blank line between two blocks makes 9 and is refused, while blank lines at the end
// are ignored.
bool ParseSignatures(const std::string& text, std::vector<Signature>* sigs, std::string* error) {
  sigs->clear();
  std::vector<std::string> lines = SplitLines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // The empty case needs its own test, as 0 is also a multiple of 4.
  if (lines.empty() || lines.size() % 4 != 0)
    return Fail(error, "not a minisign signature (expected blocks of four lines, found " +
                           std::to_string(lines.size()) + " lines)");
  if (lines.size() / 4 > kMaxSignaturesPerFile)
    return Fail(error, "more than " + std::to_string(kMaxSignaturesPerFile) + " signatures");
  for (size_t i = 0; i < lines.size(); i += 4) {
    std::string block;
    // Joined again with plain newlines, so ParseSignature sees the same block whether the text had
    // "\n" or "\r\n" endings.
    for (size_t k = i; k < i + 4; ++k) block += lines[k] + "\n";
    Signature sig;
    if (!ParseSignature(block, &sig, error)) return false;
    sigs->push_back(sig);
  }
  return true;
}

std::string FormatSignatures(const std::vector<Signature>& sigs) {
  std::string s;
  for (const Signature& sig : sigs) s += FormatSignature(sig);
  return s;
}

namespace {

// One threshold check; `verify` checks one signature with one key.
template <typename VerifyOne>
bool CountSigners(const KeySet& set, const std::vector<Signature>& sigs, VerifyOne verify,
                  std::string* trusted_comment, std::string* error) {
  // Runs parallel to `set.keys`; what is counted is keys, not signatures, so the threshold means
  // that many different signers.
  std::vector<bool> counted(set.keys.size(), false);
  int count = 0;
  bool have_comment = false;
  std::string comment, first_error;
  for (const Signature& sig : sigs) {
    bool known = false;
    for (size_t i = 0; i < set.keys.size(); ++i) {
      // The id only selects which keys to try; `verify` decides whether the signature counts.
      if (memcmp(set.keys[i].key_id, sig.key_id, kKeyIdBytes) != 0) continue;
      known = true;
      // Ends the search before `verify` is called, so a second signature by the same key adds
      // nothing.
      if (counted[i]) break;
      std::string why;
      if (!verify(set.keys[i], sig, &why)) {
        if (first_error.empty()) first_error = why;
        // Goes on to the next key, because another one in the set may carry the same id.
        continue;
      }
      // The caller receives a single trusted comment, so every counted signature must carry it.
      // The first one that verifies sets it: with threshold 2 and comments "a" and "b", the count
      // stays at 1 and the check fails.
      if (have_comment && sig.trusted_comment != comment) {
        if (first_error.empty()) first_error = "its signatures carry different trusted comments";
        break;
      }
      comment = sig.trusted_comment;
      have_comment = true;
      counted[i] = true;
      ++count;
      break;
    }
    if (!known && first_error.empty()) {
      first_error = "signed with key " + KeyIdText(sig.key_id) +
                    (set.keys.size() == 1 ? ", but the public key is "
                                          : ", which is not one of the allowed keys ") +
                    KeyIdList(set.keys);
    }
  }
  // Bad or unknown signatures do no harm once enough others count. The threshold must be at least
  // 1, as ReadKeySet ensures, since 0 would be met without any signature. `trusted_comment` is
  // written only here, on success.
  if (count >= set.threshold) {
    *trusted_comment = comment;
    return true;
  }
  if (first_error.empty()) first_error = "it carries no signature";
  if (set.threshold == 1) return Fail(error, first_error);
  return Fail(error, std::to_string(count) + " of the " + std::to_string(set.threshold) +
                         " signatures needed verify with the allowed keys (" + first_error + ")");
}

}  // namespace

bool VerifyThreshold(const KeySet& set, const std::vector<Signature>& sigs, const void* data,
                     size_t size, std::string* trusted_comment, std::string* error) {
  return CountSigners(
      set, sigs,
      [&](const PublicKey& key, const Signature& sig, std::string* why) {
        return VerifyBytes(key, sig, data, size, why);
      },
      trusted_comment, error);
}

bool VerifyThresholdFd(const KeySet& set, const std::vector<Signature>& sigs, int fd,
                       std::string* trusted_comment, std::string* error, uint64_t* size) {
  // Stays 0 when no signature has an id from the set, as VerifyFd is then not called. `size` is
  // written on failure too, so use it only when the result is true.
  uint64_t checked = 0;
  bool ok = CountSigners(
      set, sigs,
      [&](const PublicKey& key, const Signature& sig, std::string* why) {
        // Runs once for each signature tried, on the same `fd`, so VerifyFd must not depend on
        // where the previous call left the file offset.
        return VerifyFd(key, sig, fd, why, &checked);
      },
      trusted_comment, error);
  if (size) *size = checked;
  return ok;
}

// Checks form only; WalkKeyChain checks the signatures. Fields go into a local copy, so `doc` is
// unchanged on failure.
bool ParseKeysDocument(const std::string& text, KeysDocument* doc, std::string* error) {
  json j;
  std::string why;
  if (!ParseStrictJson(text, &j, &why)) return Fail(error, "the keys document: " + why);
  if (!j.is_object()) return Fail(error, "the keys document is not a JSON object");
  auto format = j.find("format"), kind = j.find("kind"), serial = j.find("serial"),
       expires = j.find("expires"), root = j.find("root"), release = j.find("release");
  if (format == j.end() || !format->is_number_unsigned() || format->get<uint64_t>() != 1 ||
      kind == j.end() || *kind != "vesk-keys")
    return Fail(error, "not a keys document of format 1");
  KeysDocument out;
  if (serial == j.end() || !serial->is_number_unsigned() || serial->get<uint64_t>() == 0)
    return Fail(error, "the keys document has no \"serial\" above 0");
  out.serial = serial->get<uint64_t>();
  if (expires == j.end() || !expires->is_string() ||
      !ParseUtc(expires->get<std::string>(), &out.expires))
    return Fail(error, "the keys document has no \"expires\" time (YYYY-MM-DDTHH:MM:SSZ)");
  // An empty `why` tells a missing member from a set that ReadKeySet refused.
  if (root == j.end() || !ReadKeySet(*root, "its \"root\"", &out.root, &why) ||
      release == j.end() || !ReadKeySet(*release, "its \"release\"", &out.release, &why))
    return Fail(error, "the keys document " + std::to_string(out.serial) + ": " +
                           (why.empty() ? std::string("lacks \"root\" or \"release\"") : why));
  *doc = out;
  return true;
}

// The ordered type keeps members in the order written here. Signatures cover the exact text, so
// pass on the signed text itself instead of formatting a parsed document again.
std::string FormatKeysDocument(const KeysDocument& doc) {
  nlohmann::ordered_json j;
  j["format"] = 1;
  j["kind"] = "vesk-keys";
  j["serial"] = doc.serial;
  j["expires"] = FormatUtc(doc.expires);
  j["root"] = KeySetJson(doc.root);
  j["release"] = KeySetJson(doc.release);
  return j.dump(2) + "\n";
}

bool ParseKeyChain(const std::string& text, std::vector<KeyChainLink>* links, std::string* error) {
  // Comes before parsing, so an oversized text costs no parse.
  if (text.size() > kMaxKeyChainBytes)
    return Fail(error,
                "the key chain is larger than " + std::to_string(kMaxKeyChainBytes) + " bytes");
  json j;
  std::string why;
  if (!ParseStrictJson(text, &j, &why)) return Fail(error, "the key chain: " + why);
  auto format = j.is_object() ? j.find("format") : j.end();
  // `contains` must come before `j["kind"]`, which would insert a null member if there were none.
  if (!j.is_object() || format == j.end() || !format->is_number_unsigned() ||
      format->get<uint64_t>() != 1 || !j.contains("kind") || j["kind"] != "vesk-key-chain")
    return Fail(error, "not a key chain of format 1");
  auto list = j.find("links");
  if (list == j.end() || !list->is_array() || list->empty() || list->size() > kMaxKeyChainLinks)
    return Fail(error, "the key chain has no \"links\" list of 1 to " +
                           std::to_string(kMaxKeyChainLinks) + " documents");
  links->clear();
  for (const json& l : *list) {
    auto d = l.is_object() ? l.find("document") : l.end();
    auto s = l.is_object() ? l.find("signatures") : l.end();
    if (d == l.end() || s == l.end() || !d->is_string() || !s->is_string())
      return Fail(error, "a link of the key chain lacks its \"document\" or \"signatures\"");
    // Documents stay as raw strings, because their signatures are verified over exactly these
    // bytes.
    links->push_back({d->get<std::string>(), s->get<std::string>()});
  }
  return true;
}

std::string FormatKeyChain(const std::vector<KeyChainLink>& links) {
  nlohmann::ordered_json j;
  j["format"] = 1;
  j["kind"] = "vesk-key-chain";
  // Set explicitly so that an empty list is written as [] and not as null.
  j["links"] = nlohmann::ordered_json::array();
  for (const KeyChainLink& l : links)
    j["links"].push_back({{"document", l.document}, {"signatures", l.signatures}});
  return j.dump(2) + "\n";
}

bool WalkKeyChain(const KeySet& root, const std::vector<KeyChainLink>& links, KeysDocument* last,
                  std::string* error) {
  std::vector<KeysDocument> docs(links.size());
  std::vector<std::vector<Signature>> sigs(links.size());
  // Every link is parsed before any signature is checked, so one malformed link fails the whole
  // chain, even one ahead of the starting point.
  for (size_t i = 0; i < links.size(); ++i) {
    std::string why;
    if (!ParseKeysDocument(links[i].document, &docs[i], &why) ||
        !ParseSignatures(links[i].signatures, &sigs[i], &why))
      return Fail(error, "link " + std::to_string(i + 1) + " of the key chain: " + why);
  }
  auto signs = [&](const KeySet& set, size_t i, std::string* why) {
    std::string comment;
    return VerifyThreshold(set, sigs[i], links[i].document.data(), links[i].document.size(),
                           &comment, why);
  };
  // `links.size()` stands for "none found".
  size_t start = links.size();
  std::string why;
  // Finds the first link the given root set has signed and skips those before it. If the root
  // trusted here is that of the second document, and only older keys signed the first, the walk
  // starts at index 1.
  for (size_t i = 0; i < links.size() && start == links.size(); ++i)
    if (signs(root, i, &why)) start = i;
  // An empty chain also ends here, so `docs.back()` below has an element.
  if (start == links.size())
    return Fail(error, "no keys document of the chain is signed by the root key(s) trusted here (" +
                           KeyIdList(root.keys) + ")");
  for (size_t i = start; i < links.size(); ++i) {
    const std::string serial = std::to_string(docs[i].serial);
    if (i > start) {
      // Serials must rise but may skip: 3 then 5 passes, 5 then 5 fails.
      if (docs[i].serial <= docs[i - 1].serial)
        return Fail(error, "keys document " + serial + " follows keys document " +
                               std::to_string(docs[i - 1].serial) + " in the chain");
      // Carries trust from link to link: the root keys of the previous document must approve this
      // one. For the starting link, the search above has done this with `root`.
      if (!signs(docs[i - 1].root, i, &why))
        return Fail(error, "keys document " + serial +
                               " is not signed by the root keys of keys "
                               "document " +
                               std::to_string(docs[i - 1].serial) + ": " + why);
    }
    // The new root keys must sign as well, which shows that enough of them are in use before later
    // links depend on them. A change from root A to root B thus needs the thresholds of both.
    if (!signs(docs[i].root, i, &why))
      return Fail(error, "keys document " + serial + " is not signed by its own root keys: " + why);
  }
  *last = docs.back();
  // Expiry times are parsed but not compared with the clock here; the caller finds the final one
  // in `last->expires`.
  return true;
}

}  // namespace signature
