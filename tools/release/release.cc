// vesk-release: builds a version's updates with the mkupdate library into a
// staging folder inside the site, signs each with a release stamp, moves the
// folder into place and rewrites the signed feed from everything the site
// holds, checking every published file's signature on the way.
#include "tools/release/release.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/output_file.h"
#include "tools/mkupdate/mkupdate.h"
#include "updater/archive/archive.h"
#include "updater/archive/package_reader.h"
#include "updater/format/update_format.h"
#include "updater/signature/key_chain.h"
#include "updater/signature/key_password.h"
#include "updater/signature/minisign.h"
#include "updater/signature/release_stamp.h"
#include "updater/signature/strict_json.h"

namespace release {

// Publishes updates into a site folder and maintains its signed feed and key chain. Run and Resign
// settle which keys count with SiteKeys, then hand that set to ScanVersion, which puts update
// files through CheckSigned before their size and hash may enter the feed. The version folders are
// the record: the feed is rebuilt from them, and the old feed supplies only its serial and,
// without a key chain, a check on the signing key. Run builds inside a Staging folder, renames the
// result into place and writes the feed last. Keys extends the key chain, and Keygen makes a key
// pair.
const char kCompleteName[] = "complete.var";
const char kFeedName[] = "feed.json";
const char kKeyChainName[] = "keys.json";

std::string PartialName(const std::string& from_version) {
  return "partial-from-" + from_version + ".var";
}

namespace {

using signature::CompareVersions;
using signature::KeySet;
using signature::PublicKey;
using signature::ReleaseStamp;
using signature::SecretKey;
using json = nlohmann::ordered_json;

// These two must agree with what PartialName builds, because ScanVersion and Resign find partials
// by them and cut them off to recover the from-version.
const char kPartialPrefix[] = "partial-from-";
const char kVarSuffix[] = ".var";

// Returns 1 so that an entry point can print its message and leave with the exit status in one
// statement.
int Fail(const std::string& message) {
  fprintf(stderr, "vesk-release: %s\n", message.c_str());
  return 1;
}

void Note(const std::string& message) { fprintf(stderr, "vesk-release: %s\n", message.c_str()); }

// Follows symbolic links, so a link to a directory passes, unlike in Exists below, which looks at
// the link itself.
bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// With lstat a dangling link counts as existing, so Keygen stops at one instead of replacing it.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Only prefixes the working directory; "." and ".." parts stay in the path. If getcwd fails the
// path comes back unchanged, still relative.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof(cwd))) return path;
  return std::string(cwd) + "/" + path;
}

// "site//" becomes "site", while "/" keeps its single slash because the loop stops at one
// character. Run relies on this when it takes a folder's last part as its version.
std::string TrimSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool MakeDirs(const std::string& path, std::string* error) {
  // Creates each prefix that ends before a slash or at the end: "/a/b" gives "/a", then "/a/b".
  // Starting at 1 skips the empty prefix before a leading slash.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string part = path.substr(0, i);
      // EEXIST is accepted whatever the existing entry is, so a plain file at the end of the path
      // gets past here and is caught by the IsDir check after the loop.
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = part + ": cannot create: " + strerror(errno);
        return false;
      }
    }
  }
  if (!IsDir(path)) {
    *error = path + ": not a directory";
    return false;
  }
  return true;
}

// Returning 0 even when remove fails keeps nftw going, so one stubborn entry does not stop the
// rest from being removed.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

void RemoveTree(const std::string& path) {
  // FTW_DEPTH visits a directory after its contents, which remove needs because it deletes only
  // empty directories. FTW_PHYS keeps the walk from following links out of the tree.
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// One published file as the feed lists it.
struct Published {
  std::string from;  // partials only
  std::string url;   // relative to the feed
  uint64_t size = 0;
  std::string sha256;
};

// Filled by ScanVersion and turned into one element of the feed's "versions" array by FeedText.
struct VersionEntry {
  std::string version;
  Published complete;
  std::vector<Published> partials;  // newest from-version first
};

// Opens `path`, checks it against `path`.minisig with the allowed keys and
// requires the signatures' release stamp to be `want`. The open descriptor
// in *fd_out.
bool CheckSigned(const KeySet& keys, const std::string& path, const ReleaseStamp& want, int* fd_out,
                 std::string* error) {
  // The file is opened once, and the checked descriptor is what the caller gets, so a file later
  // renamed over the path is not read in place of the checked one. On success the caller owns the
  // descriptor.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": cannot open: " + strerror(errno);
    return false;
  }
  std::vector<signature::Signature> sigs;
  std::string text, why, comment;
  // Each step runs only while ok holds, so the first failure's message survives and the descriptor
  // is closed in one place.
  bool ok = signature::ReadSmallFile(path + ".minisig", &text, error);
  if (ok && !signature::ParseSignatures(text, &sigs, &why)) {
    *error = path + ".minisig: " + why;
    ok = false;
  }
  if (ok && !signature::VerifyThresholdFd(keys, sigs, fd, &comment, &why)) {
    *error = path + ": " + why;
    ok = false;
  }
  // A valid signature alone is not enough: the stamp ties the file to its application, version,
  // from-version, kind and name. A partial from 1.0 renamed to partial-from-1.1.var still carries
  // the stamp for 1.0 and is refused here.
  if (ok && comment != signature::FormatReleaseStamp(want)) {
    *error = path + ": its signature says \"" + comment + "\", expected \"" +
             signature::FormatReleaseStamp(want) + "\"";
    ok = false;
  }
  if (!ok) {
    close(fd);
    return false;
  }
  *fd_out = fd;
  return true;
}

// Checks a published file and measures it for the feed.
bool Measure(const KeySet& key, const std::string& path, const ReleaseStamp& want,
             const std::string& url, Published* out, std::string* error) {
  int fd;
  if (!CheckSigned(key, path, want, &fd, error)) return false;
  // Empty for a complete update, since its stamp has no from-version.
  out->from = want.from;
  out->url = url;
  // Size and hash come from the descriptor whose signature was just checked, so the feed describes
  // that same file.
  bool ok = signature::Sha256Fd(fd, &out->sha256, &out->size, error);
  close(fd);
  if (!ok) *error = path + ": " + *error;
  return ok;
}

// The version folders of the site's application folder, oldest first.
bool ListVersions(const std::string& app_dir, std::vector<std::string>* versions,
                  std::string* error) {
  versions->clear();
  DIR* dir = opendir(app_dir.c_str());
  if (!dir) {
    // A missing application folder counts as a site with no versions yet, not as an error.
    if (errno == ENOENT) return true;
    *error = app_dir + ": cannot list: " + strerror(errno);
    return false;
  }
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    // Anything whose name is not a version is passed over, such as the feed, the key chain and
    // staging folders.
    if (signature::ValidVersion(name) && IsDir(app_dir + "/" + name)) versions->push_back(name);
  }
  closedir(dir);
  std::sort(versions->begin(), versions->end(),
            [](const std::string& a, const std::string& b) { return CompareVersions(a, b) < 0; });
  // Differently spelled names can compare as equal. Sorting puts such names side by side, so
  // comparing neighbours finds them; without this the feed could list one version twice.
  for (size_t i = 1; i < versions->size(); ++i) {
    if (CompareVersions((*versions)[i - 1], (*versions)[i]) == 0) {
      *error = app_dir + ": folders " + (*versions)[i - 1] + " and " + (*versions)[i] +
               " name the same version";
      return false;
    }
  }
  return true;
}

// Reads one version's folder: its complete update and its partials, every
// one checked against its signature.
bool ScanVersion(const KeySet& key, const std::string& app, const std::string& app_dir,
                 const std::string& version, VersionEntry* entry, std::string* error) {
  const std::string dir = app_dir + "/" + version;
  entry->version = version;
  entry->partials.clear();
  ReleaseStamp complete{app, version, "", signature::kKindComplete, kCompleteName};
  // The complete update is mandatory: if it is missing or fails its check, the whole version
  // fails, and the callers stop there.
  if (!Measure(key, dir + "/" + kCompleteName, complete, version + "/" + kCompleteName,
               &entry->complete, error))
    return false;
  DIR* d = opendir(dir.c_str());
  if (!d) {
    *error = dir + ": cannot list: " + strerror(errno);
    return false;
  }
  std::vector<std::string> froms;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    const size_t pre = strlen(kPartialPrefix), suf = strlen(kVarSuffix);
    // The length test demands at least one character between prefix and suffix and keeps the
    // subtraction below from wrapping. "partial-from-1.2.var" has 20 characters, 13 of prefix and
    // 4 of suffix, which leaves the 3 of "1.2". Signature files end in ".minisig" and so drop out.
    if (name.size() <= pre + suf || name.compare(0, pre, kPartialPrefix) != 0 ||
        name.compare(name.size() - suf, suf, kVarSuffix) != 0)
      continue;
    std::string from = name.substr(pre, name.size() - pre - suf);
    if (signature::ValidVersion(from)) froms.push_back(from);
  }
  closedir(d);
  std::sort(froms.begin(), froms.end(),
            [](const std::string& a, const std::string& b) { return CompareVersions(a, b) > 0; });
  // The stamp is derived from the file's name and place, so Measure fails if the signed stamp says
  // anything else.
  for (const std::string& from : froms) {
    ReleaseStamp stamp{app, version, from, signature::kKindPartial, PartialName(from)};
    Published p;
    if (!Measure(key, dir + "/" + PartialName(from), stamp, version + "/" + PartialName(from), &p,
                 error))
      return false;
    entry->partials.push_back(p);
  }
  return true;
}

// Unpacks the tree a signed complete update installs into `dest`.
bool UnpackComplete(const KeySet& key, const std::string& path, const ReleaseStamp& want,
                    const std::string& dest, std::string* error) {
  int fd;
  if (!CheckSigned(key, path, want, &fd, error)) return false;
  // The item listing works on a duplicate descriptor, and the original goes to the PackageReader
  // that extracts the contents.
  int index_fd = dup(fd);
  Archive* archive = index_fd >= 0 ? archive_open_fd(index_fd) : nullptr;
  if (!archive) {
    close(fd);
    *error = path + ": not a readable update archive";
    return false;
  }
  std::vector<std::pair<std::string, unsigned>> items;
  archive_enum_items(
      archive,
      [](Archive*, ArchiveItem* item, void* closure) {
        // Names are copied into strings here because the list is used after the archive has been
        // closed.
        static_cast<std::vector<std::pair<std::string, unsigned>>*>(closure)->emplace_back(
            item->name, item->mode & 0777);
        return 0;
      },
      &items);
  archive_close(archive);

  PackageReader reader;
  if (reader.OpenFd(fd) != 0) {
    *error = path + ": not a readable update archive";
    return false;
  }
  for (const auto& item : items) {
    const std::string& name = item.first;
    // The manifests describe the update and are not part of the installed tree. Unpacked, they
    // would show up as files of the old version when the partial is made.
    if (name == kManifestItemV2 || name == kManifestItemV1) continue;
    // The name is tested before it is joined to dest, so a refused name stops the unpacking before
    // a folder or file is created for it.
    if (!archive_name_allowed(name.c_str())) {
      *error = path + ": refused item name " + name;
      return false;
    }
    const std::string out = dest + "/" + name;
    const size_t slash = out.rfind('/');
    // Items carry full relative paths, so parent folders are made on demand. The rfind above
    // always finds a slash, because out is built with one after dest.
    if (!MakeDirs(out.substr(0, slash), error)) return false;
    int rv = reader.ExtractToFile(name.c_str(), out.c_str());
    // The permission bits are part of what mkupdate records for a tree, so they are set from the
    // archive item. If only chmod fails, the message shows code 0.
    if (rv != 0 || chmod(out.c_str(), mode_t(item.second)) != 0) {
      *error = path + ": cannot unpack " + name + " (code " + std::to_string(rv) + ")";
      return false;
    }
  }
  return true;
}

// Signs bytes held in memory, unlike SignPublished, which signs a file. The text is set only after
// every key has signed, so a failure leaves it untouched.
bool SignAll(const std::vector<SecretKey>& keys, const std::string& data,
             const std::string& comment, std::string* text, std::string* error) {
  std::vector<signature::Signature> sigs;
  for (const SecretKey& key : keys) {
    signature::Signature sig;
    if (!signature::SignBytes(key, data.data(), data.size(), comment, "signature from vesk-release",
                              true, &sig, error))
      return false;
    sigs.push_back(sig);
  }
  *text = signature::FormatSignatures(sigs);
  return true;
}

// Signs `path` with every key into `path`.minisig.
bool SignPublished(const std::vector<SecretKey>& keys, const std::string& path,
                   const ReleaseStamp& stamp, std::string* error) {
  std::vector<signature::Signature> sigs;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": cannot open: " + strerror(errno);
    return false;
  }
  bool ok = true;
  for (const SecretKey& key : keys) {
    signature::Signature sig;
    // After one failure the remaining keys are skipped and blank entries pile up in sigs, but the
    // function returns before they could be written.
    ok = ok && signature::SignFd(key, fd, signature::FormatReleaseStamp(stamp),
                                 "signature from vesk-release", true, &sig, error);
    sigs.push_back(sig);
  }
  close(fd);
  if (!ok) return false;
  const std::string text = signature::FormatSignatures(sigs);
  // The signature file appears only once all keys have signed, and it is replaced as a whole if
  // one exists already.
  return vesk::WriteFileAtomically(path + ".minisig", text.data(), text.size(), 0644, error);
}

json FileJson(const Published& p, bool with_from) {
  json j;
  // Complete updates have no "from" member at all, rather than an empty one.
  if (with_from) j["from"] = p.from;
  j["url"] = p.url;
  j["size"] = p.size;
  j["sha256"] = p.sha256;
  return j;
}

// The json alias is ordered_json, so members come out in the order they are set here. WriteFeed
// signs and writes exactly this string, including its final newline.
std::string FeedText(const std::string& app, uint64_t serial, int64_t expires,
                     const std::vector<VersionEntry>& newest_first) {
  json feed;
  feed["format"] = 1;
  feed["app"] = app;
  feed["serial"] = serial;
  feed["expires"] = signature::FormatUtc(expires);
  feed["versions"] = json::array();
  for (const VersionEntry& v : newest_first) {
    json jv;
    jv["version"] = v.version;
    jv["complete"] = FileJson(v.complete, false);
    jv["partials"] = json::array();
    for (const Published& p : v.partials) jv["partials"].push_back(FileJson(p, true));
    feed["versions"].push_back(jv);
  }
  return feed.dump(2) + "\n";
}

// The keys that may sign the site's files now. With a key chain
// (ID/keys.json) the release keys of its newest document, and the signing
// keys must be enough of them; without one, the signing keys themselves, and
// the feed there must be signed by one of them (a site keeps its key).
bool SiteKeys(const std::string& app_dir, const std::vector<SecretKey>& signing, KeySet* allowed,
              std::string* error) {
  const std::string chain_path = app_dir + "/" + kKeyChainName;
  const std::string feed_path = app_dir + "/" + kFeedName;
  if (Exists(chain_path)) {
    std::string text, why;
    std::vector<signature::KeyChainLink> links;
    signature::KeysDocument first, last;
    if (!signature::ReadSmallFileAt(AT_FDCWD, chain_path, signature::kMaxKeyChainBytes, &text,
                                    error))
      return false;
    // The walk starts from the root keys that the first document itself names. Its result, the
    // last document, decides which release keys count now.
    if (!signature::ParseKeyChain(text, &links, &why) ||
        !signature::ParseKeysDocument(links[0].document, &first, &why) ||
        !signature::WalkKeyChain(first.root, links, &last, &why)) {
      *error = chain_path + ": " + why;
      return false;
    }
    *allowed = last.release;
    int count = 0;
    // Every signing key has to be in the release set. One unlisted key stops the run even if the
    // others would meet the threshold.
    for (const SecretKey& k : signing) {
      const PublicKey pk = signature::PublicKeyOf(k);
      bool found = false;
      for (const PublicKey& a : allowed->keys)
        found = found || memcmp(a.key, pk.key, sizeof(pk.key)) == 0;
      if (!found) {
        *error = "key " + signature::KeyIdText(pk.key_id) + " is not a release key of keys " +
                 "document " + std::to_string(last.serial) + " in " + chain_path +
                 " (allowed: " + signature::KeyIdList(allowed->keys) + ")";
        return false;
      }
      ++count;
    }
    // With a threshold of 2 and a single key given, the run ends here, before anything is signed
    // that the site's own checks would then reject.
    if (count < allowed->threshold) {
      *error = "keys document " + std::to_string(last.serial) + " asks for " +
               std::to_string(allowed->threshold) + " signatures; give as many --key";
      return false;
    }
    return true;
  }
  allowed->keys.clear();
  for (const SecretKey& k : signing) allowed->keys.push_back(signature::PublicKeyOf(k));
  // Without a chain, one valid signature from any of the given keys is enough for a file.
  allowed->threshold = 1;
  // No chain and no feed means a new site, which accepts whatever keys it is first given.
  if (!Exists(feed_path)) return true;
  std::string text, why, comment, feed;
  std::vector<signature::Signature> sigs;
  if (!signature::ReadSmallFile(feed_path + ".minisig", &text, error)) return false;
  if (!signature::ParseSignatures(text, &sigs, &why)) {
    *error = feed_path + ".minisig: " + why;
    return false;
  }
  bool ours = false;
  // Comparing key ids only separates "signed by another key" from "badly signed" and gives the
  // clearer message. The decision comes from VerifyThreshold over the feed's bytes below.
  for (const signature::Signature& sig : sigs)
    for (const PublicKey& k : allowed->keys)
      ours = ours || memcmp(sig.key_id, k.key_id, sizeof(k.key_id)) == 0;
  if (!ours) {
    *error = feed_path + " is signed with key " + signature::KeyIdText(sigs[0].key_id) +
             ", not with this key (" + signature::KeyIdList(allowed->keys) +
             "); a site keeps its key (to change keys, publish a key chain with vesk-release keys)";
    return false;
  }
  std::vector<uint8_t> bytes;
  FILE* f = fopen(feed_path.c_str(), "rb");
  if (!f) {
    *error = feed_path + ": cannot open: " + strerror(errno);
    return false;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) feed.append(buf, n);
  fclose(f);
  if (!signature::VerifyThreshold(*allowed, sigs, feed.data(), feed.size(), &comment, &why)) {
    *error = feed_path + ": " + why;
    return false;
  }
  return true;
}

// The serial of the feed the site holds (0: none, or one written before
// serials), so that the next one is higher.
uint64_t FeedSerial(const std::string& feed_path) {
  FILE* f = fopen(feed_path.c_str(), "rb");
  if (!f) return 0;
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  nlohmann::json j;
  std::string why;
  // A feed that does not parse, or whose serial is missing, negative or not an integer, also
  // counts as 0. WriteFeed adds 1, so 7 leads to 8 and no feed leads to 1.
  if (!signature::ParseStrictJson(text, &j, &why) || !j.is_object() || !j.contains("serial") ||
      !j["serial"].is_number_unsigned())
    return 0;
  return j["serial"].get<uint64_t>();
}

int64_t Now() { return int64_t(time(nullptr)); }

// Keys keep the order of the paths, and the password is looked up for each path separately. After
// a failure the vector holds the keys read before it.
bool ReadSecretKeys(const std::vector<std::string>& paths, std::vector<SecretKey>* keys,
                    std::string* error) {
  keys->clear();
  for (const std::string& path : paths) {
    SecretKey k;
    if (!signature::ReadSecretKeyFile(path, signature::KeyPassword(path), &k, error)) return false;
    keys->push_back(k);
  }
  return true;
}

// Writes the feed of `entries` (newest first) with the next serial, signed
// by every key.
bool WriteFeed(const std::string& app, const std::string& app_dir,
               const std::vector<VersionEntry>& entries, const std::vector<SecretKey>& keys,
               int expires_days, uint64_t* serial, std::string* error) {
  const std::string feed_path = app_dir + "/" + kFeedName;
  *serial = FeedSerial(feed_path) + 1;
  // The days are widened to 64 bits before the multiplication, because a 32-bit int would overflow
  // from 24856 days on. 30 days give 2592000 seconds.
  const std::string feed = FeedText(app, *serial, Now() + int64_t(expires_days) * 86400, entries);
  // The stamp names the newest version, taken from the front, so entries must already be newest
  // first. With no entries it is empty.
  const std::string newest = entries.empty() ? "" : entries.front().version;
  ReleaseStamp feed_stamp{app, newest, "", signature::kKindFeed, kFeedName};
  std::string sig_text;
  // Signing comes first and in memory, so a key that fails leaves the old feed and its signature
  // as they were.
  return SignAll(keys, feed, signature::FormatReleaseStamp(feed_stamp), &sig_text, error) &&
         vesk::WriteFileAtomically(feed_path, feed.data(), feed.size(), 0644, error) &&
         vesk::WriteFileAtomically(feed_path + ".minisig", sig_text.data(), sig_text.size(), 0644,
                                   error);
}

// Owns a temporary folder for the length of a Run. The destructor removes it on every return path,
// so the early returns there need no cleanup of their own.
class Staging {
 public:
  ~Staging() {
    if (!path_.empty()) RemoveTree(path_);
  }
  bool Make(const std::string& parent, std::string* error) {
    // The folder lies inside the parent, which keeps it on the same file system as its
    // destination; rename cannot move across file systems.
    std::string templ = parent + "/.staging-XXXXXX";
    // mkdtemp replaces the X characters in place, so templ holds the real name afterwards. path_
    // is set only on success, and an empty one tells the destructor there is nothing to remove.
    if (!mkdtemp(&templ[0])) {
      *error = parent + ": cannot create a staging folder: " + strerror(errno);
      return false;
    }
    path_ = templ;
    return true;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

int Run(const Options& o) {
  if (!signature::ValidAppId(o.app))
    return Fail("--app \"" + o.app + "\": 1 to 64 of A-Z a-z 0-9 . _ -, not starting with . or -");
  if (!signature::ValidVersion(o.version))
    return Fail("--version \"" + o.version + "\": dot-separated numbers, such as 2 or 1.10.3");
  if (o.keep < 0) return Fail("--keep wants a number of 0 or more");
  const std::string tree = Absolute(TrimSlashes(o.tree));
  if (!IsDir(tree)) return Fail(o.tree + ": not a directory (--tree)");
  if (o.site.empty()) return Fail("--site is missing");

  // Named trees of earlier versions.
  std::map<std::string, std::string> named;  // version -> tree
  for (const std::string& spec : o.from) {
    std::string version, dir;
    const size_t eq = spec.find('=');
    // "1.2=/old/app" gives version 1.2 and folder /old/app. A path that merely contains "=" falls
    // to the other branch, where "/builds/1.2/" yields version 1.2 from its last part.
    if (eq != std::string::npos && signature::ValidVersion(spec.substr(0, eq))) {
      version = spec.substr(0, eq);
      dir = spec.substr(eq + 1);
    } else {
      dir = TrimSlashes(spec);
      const size_t slash = dir.rfind('/');
      version = slash == std::string::npos ? dir : dir.substr(slash + 1);
      if (!signature::ValidVersion(version))
        return Fail("--from " + spec +
                    ": the folder's name must be its version (or write VERSION=DIR)");
    }
    if (!IsDir(dir)) return Fail("--from " + spec + ": " + dir + " is not a directory");
    if (CompareVersions(version, o.version) >= 0)
      return Fail("--from " + spec + ": version " + version + " is not older than " + o.version);
    // If two specs name the same version, the later one replaces the earlier.
    named[version] = Absolute(TrimSlashes(dir));
  }

  if (o.expires_days < 1) return Fail("--expires-days wants a number of days above 0");
  std::vector<SecretKey> secret;
  std::string error;
  if (o.keys.empty()) return Fail("--key is missing");
  if (!ReadSecretKeys(o.keys, &secret, &error)) return Fail(error);

  const std::string site = Absolute(TrimSlashes(o.site));
  const std::string app_dir = site + "/" + o.app;
  if (!MakeDirs(app_dir, &error)) return Fail(error);
  // This set is needed before the site is read, since it decides which signatures the scans below
  // accept.
  KeySet key;
  if (!SiteKeys(app_dir, secret, &key, &error)) return Fail(error);

  // What the site holds, every file checked.
  std::vector<std::string> versions;
  if (!ListVersions(app_dir, &versions, &error)) return Fail(error);
  std::vector<VersionEntry> entries;
  for (const std::string& v : versions) {
    // Compared by value, not by spelling, so a differently written folder for the same version
    // also counts as released.
    if (CompareVersions(v, o.version) == 0)
      return Fail("version " + o.version + " is already released (" + app_dir + "/" + v +
                  "); remove that folder to release it again");
    VersionEntry entry;
    if (!ScanVersion(key, o.app, app_dir, v, &entry, &error)) return Fail(error);
    entries.push_back(entry);
  }
  // versions is sorted oldest first, so comparing with its last element covers them all. Together
  // with the equality check above, the new version is then newer than everything on the site.
  if (!versions.empty() && CompareVersions(versions.back(), o.version) > 0)
    return Fail("version " + o.version + " is older than " + versions.back() +
                ", the newest release");

  // Partials from the newest earlier releases, and from every named tree.
  std::vector<std::string> froms;
  // With a keep of 2 and versions 1.0, 1.1 and 1.2 this picks 1.2, then 1.1. Counting i down to 1
  // and indexing with i - 1 avoids wrapping below zero.
  for (size_t i = versions.size(); i > 0 && froms.size() < size_t(o.keep); --i)
    froms.push_back(versions[i - 1]);
  // Named trees are added on top of the keep limit, and one already picked is not added twice.
  for (const auto& n : named)
    if (std::find(froms.begin(), froms.end(), n.first) == froms.end()) froms.push_back(n.first);

  Staging staging;
  if (!staging.Make(app_dir, &error)) return Fail(error);
  // mkdtemp makes its folder accessible to the owner only. The version folder is a child made with
  // mode 0755, and only that child moves into the site, so it does not inherit the tight mode.
  const std::string out_dir = staging.path() + "/" + o.version;
  const std::string trees = staging.path() + "/trees";
  if (!MakeDirs(out_dir, &error)) return Fail(error);

  // The same options serve every build: from stays unset for the complete update and is set in the
  // loop for each partial, while to and quiet carry over.
  mkupdate::Options mk;
  mk.to = tree;
  mk.quiet = true;
  mk.out = out_dir + "/" + kCompleteName;
  Note("making the complete update of " + o.app + " " + o.version);
  if (mkupdate::Run(mk) != 0) return Fail(o.tree + ": the complete update could not be made");
  if (!SignPublished(secret, mk.out,
                     {o.app, o.version, "", signature::kKindComplete, kCompleteName}, &error))
    return Fail(error);

  for (const std::string& from : froms) {
    std::string old_tree;
    auto it = named.find(from);
    // A tree given with --from takes precedence over unpacking the site's copy of that version.
    if (it != named.end()) {
      old_tree = it->second;
    } else {
      // The site's complete update of that version holds its whole tree.
      old_tree = trees + "/" + from;
      // The old complete update goes through the same signature and stamp check as in ScanVersion
      // before its contents are used as a base.
      ReleaseStamp stamp{o.app, from, "", signature::kKindComplete, kCompleteName};
      if (!MakeDirs(old_tree, &error) ||
          !UnpackComplete(key, app_dir + "/" + from + "/" + kCompleteName, stamp, old_tree, &error))
        return Fail(error);
    }
    Note("making the partial update from " + from);
    mk.from = old_tree;
    mk.out = out_dir + "/" + PartialName(from);
    if (mkupdate::Run(mk) != 0) return Fail("the partial update from " + from + " failed");
    if (!SignPublished(secret, mk.out,
                       {o.app, o.version, from, signature::kKindPartial, PartialName(from)},
                       &error))
      return Fail(error);
  }
  // When every base was a named tree this folder was never made; nftw then fails, and that result
  // is ignored.
  RemoveTree(trees);

  // The new version goes into place whole, then the feed that lists it.
  const std::string final_dir = app_dir + "/" + o.version;
  if (rename(out_dir.c_str(), final_dir.c_str()) != 0)
    return Fail(final_dir + ": cannot move into place: " + strerror(errno));
  VersionEntry added;
  // The new files are read back from their final place and checked like older ones, so the sizes
  // and hashes in the feed come from what was actually published.
  if (!ScanVersion(key, o.app, app_dir, o.version, &added, &error)) return Fail(error);
  entries.push_back(added);
  // entries was filled oldest first with the new version at the end; WriteFeed and FeedText want
  // newest first.
  std::reverse(entries.begin(), entries.end());

  uint64_t serial = 0;
  if (!WriteFeed(o.app, app_dir, entries, secret, o.expires_days, &serial, &error))
    return Fail(error);

  printf("%s/%s/%s %llu bytes\n", o.app.c_str(), o.version.c_str(), kCompleteName,
         static_cast<unsigned long long>(added.complete.size));
  for (const Published& p : added.partials)
    printf("%s/%s/%s %llu bytes\n", o.app.c_str(), o.version.c_str(), PartialName(p.from).c_str(),
           static_cast<unsigned long long>(p.size));
  printf("%s/%s lists %zu version%s (serial %llu)\n", o.app.c_str(), kFeedName, entries.size(),
         entries.size() == 1 ? "" : "s", static_cast<unsigned long long>(serial));
  return 0;
}

int Resign(const ResignOptions& o) {
  if (!signature::ValidAppId(o.app)) return Fail("--app \"" + o.app + "\": not an application id");
  if (o.expires_days < 1) return Fail("--expires-days wants a number of days above 0");
  std::vector<SecretKey> secret;
  std::string error;
  if (o.keys.empty()) return Fail("--key is missing");
  if (!ReadSecretKeys(o.keys, &secret, &error)) return Fail(error);
  const std::string app_dir = Absolute(TrimSlashes(o.site)) + "/" + o.app;
  if (!IsDir(app_dir)) return Fail(app_dir + ": not a directory");
  KeySet key;
  if (!SiteKeys(app_dir, secret, &key, &error)) return Fail(error);
  if (o.files) {
    // Files signed with a key since revoked are signed again; each must
    // still carry a valid signature of some key the site ever named (the
    // chain's documents, or the signing keys) and the stamp of its place.
    KeySet ever = key;
    // If there is no readable chain, ever stays at the signing keys, and files signed by other
    // keys are refused below.
    std::string text, why;
    std::vector<signature::KeyChainLink> links;
    if (signature::ReadSmallFileAt(AT_FDCWD, app_dir + "/" + kKeyChainName,
                                   signature::kMaxKeyChainBytes, &text, &why) &&
        signature::ParseKeyChain(text, &links, &why)) {
      for (const signature::KeyChainLink& l : links) {
        signature::KeysDocument d;
        if (!signature::ParseKeysDocument(l.document, &d, &why)) continue;
        // Both root and release keys of each document are added, up to kMaxKeysPerSet; further
        // keys are left out. A document that does not parse is skipped instead of ending the run.
        for (const KeySet* set : {&d.root, &d.release})
          for (const PublicKey& k : set->keys)
            if (ever.keys.size() < signature::kMaxKeysPerSet) ever.keys.push_back(k);
      }
    }
    // One old signature is enough here, whatever threshold the current release keys have.
    ever.threshold = 1;
    std::vector<std::string> versions;
    if (!ListVersions(app_dir, &versions, &error)) return Fail(error);
    for (const std::string& v : versions) {
      std::vector<std::pair<std::string, ReleaseStamp>> files = {
          {kCompleteName, {o.app, v, "", signature::kKindComplete, kCompleteName}}};
      DIR* d = opendir((app_dir + "/" + v).c_str());
      // If the folder cannot be opened the loop body does not run, and only the complete update is
      // signed again.
      while (struct dirent* e = d ? readdir(d) : nullptr) {
        std::string name = e->d_name;
        const size_t pre = strlen(kPartialPrefix), suf = strlen(kVarSuffix);
        if (name.size() <= pre + suf || name.compare(0, pre, kPartialPrefix) != 0 ||
            name.compare(name.size() - suf, suf, kVarSuffix) != 0)
          continue;
        std::string from = name.substr(pre, name.size() - pre - suf);
        if (signature::ValidVersion(from))
          files.push_back({name, {o.app, v, from, signature::kKindPartial, name}});
      }
      if (d) closedir(d);
      for (const auto& f : files) {
        const std::string path = app_dir + "/" + v + "/" + f.first;
        int fd;
        // The old signature must hold and its stamp must fit the file's place before a new one
        // replaces it; otherwise signing would vouch for a file that had been altered or moved.
        if (!CheckSigned(ever, path, f.second, &fd, &error)) return Fail(error);
        close(fd);
        if (!SignPublished(secret, path, f.second, &error)) return Fail(error);
      }
    }
  }
  // This scan uses the current keys, not ever. Without o.files, a file whose signatures no longer
  // satisfy them therefore ends the run before the feed is touched.
  std::vector<std::string> versions;
  if (!ListVersions(app_dir, &versions, &error)) return Fail(error);
  std::vector<VersionEntry> entries;
  for (const std::string& v : versions) {
    VersionEntry entry;
    if (!ScanVersion(key, o.app, app_dir, v, &entry, &error)) return Fail(error);
    entries.push_back(entry);
  }
  std::reverse(entries.begin(), entries.end());
  uint64_t serial = 0;
  if (!WriteFeed(o.app, app_dir, entries, secret, o.expires_days, &serial, &error))
    return Fail(error);
  printf("%s/%s signed again: serial %llu, expires %s\n", o.app.c_str(), kFeedName,
         static_cast<unsigned long long>(serial),
         signature::FormatUtc(Now() + int64_t(o.expires_days) * 86400).c_str());
  return 0;
}

// Appends one keys document to the site's chain, or starts the chain. Earlier links are kept,
// because a reader walks from the first root through each document to reach the newest.
int Keys(const KeysOptions& o) {
  if (!signature::ValidAppId(o.app)) return Fail("--app \"" + o.app + "\": not an application id");
  if (o.root_keys.empty()) return Fail("--root-key is missing");
  if (o.release_pubs.empty()) return Fail("--release is missing");
  if (o.expires_days < 1) return Fail("--expires-days wants a number of days above 0");
  std::vector<SecretKey> roots;
  std::string error;
  if (!ReadSecretKeys(o.root_keys, &roots, &error)) return Fail(error);
  // Replaces the set with the keys of all given files. It reports through the enclosing error
  // variable, which the callers prefix with the option's name.
  auto read_pubs = [&](const std::vector<std::string>& paths, KeySet* set, int threshold) {
    set->keys.clear();
    for (const std::string& p : paths) {
      std::vector<PublicKey> keys;
      if (!signature::ReadPublicKeysFile(p, &keys, &error)) return false;
      set->keys.insert(set->keys.end(), keys.begin(), keys.end());
    }
    // A threshold above the number of keys could never be met, such as 2 with one key, so it is
    // refused before it gets into a signed document.
    if (threshold < 1 || size_t(threshold) > set->keys.size()) {
      error = "a threshold of " + std::to_string(threshold) + " with " +
              std::to_string(set->keys.size()) + " keys";
      return false;
    }
    set->threshold = threshold;
    return true;
  };
  const std::string app_dir = Absolute(TrimSlashes(o.site)) + "/" + o.app;
  if (!MakeDirs(app_dir, &error)) return Fail(error);
  const std::string chain_path = app_dir + "/" + kKeyChainName;
  std::vector<signature::KeyChainLink> links;
  signature::KeysDocument last, doc;
  KeySet first_root;
  if (Exists(chain_path)) {
    std::string text, why;
    signature::KeysDocument first;
    if (!signature::ReadSmallFileAt(AT_FDCWD, chain_path, signature::kMaxKeyChainBytes, &text,
                                    &error))
      return Fail(error);
    if (!signature::ParseKeyChain(text, &links, &why) ||
        !signature::ParseKeysDocument(links[0].document, &first, &why) ||
        !signature::WalkKeyChain(first.root, links, &last, &why))
      return Fail(chain_path + ": " + why);
    first_root = first.root;
    // The root set carries over from the last document unless new root keys are given below.
    doc.root = last.root;
  } else {
    // For a new chain the keys that sign the first document also become its root set, and any one
    // of them suffices.
    for (const SecretKey& k : roots) doc.root.keys.push_back(signature::PublicKeyOf(k));
    doc.root.threshold = 1;
    first_root = doc.root;
  }
  if (!o.new_root_pubs.empty() && !read_pubs(o.new_root_pubs, &doc.root, o.root_threshold))
    return Fail("--new-root: " + error);
  // Release keys do not carry over: the given list replaces the previous one, so a key left out of
  // it is no longer allowed.
  if (!read_pubs(o.release_pubs, &doc.release, o.threshold)) return Fail("--release: " + error);
  doc.serial = last.serial + 1;
  doc.expires = Now() + int64_t(o.expires_days) * 86400;
  signature::KeyChainLink link;
  link.document = signature::FormatKeysDocument(doc);
  if (!SignAll(roots, link.document, "vesk keys serial=" + std::to_string(doc.serial),
               &link.signatures, &error))
    return Fail(error);
  links.push_back(link);
  // The new chain must walk from its first root, as clients will walk it.
  signature::KeysDocument check;
  std::string why;
  // The chain is tested before it is written, so a document signed with the wrong root keys leaves
  // the existing file unchanged.
  if (!signature::WalkKeyChain(first_root, links, &check, &why))
    return Fail("the new keys document would not be trusted: " + why +
                " (sign it with the root keys of the last document and with the new ones)");
  const std::string text = signature::FormatKeyChain(links);
  if (!vesk::WriteFileAtomically(chain_path, text.data(), text.size(), 0644, &error))
    return Fail(error);
  printf("%s/%s: keys document %llu allows release keys %s (%d needed), root %s, expires %s\n",
         o.app.c_str(), kKeyChainName, static_cast<unsigned long long>(doc.serial),
         signature::KeyIdList(doc.release.keys).c_str(), doc.release.threshold,
         signature::KeyIdList(doc.root.keys).c_str(), signature::FormatUtc(doc.expires).c_str());
  return 0;
}

int Keygen(const KeygenOptions& o) {
  // Both paths are checked before the password is asked for and before a key is made, so an
  // existing file costs the user no effort.
  if (!o.force) {
    for (const std::string* p : {&o.public_path, &o.secret_path})
      if (Exists(*p)) return Fail(*p + " exists (--force replaces it)");
  }
  std::string password, error;
  if (!o.unencrypted && !signature::NewKeyPassword(&password, &error)) return Fail(error);
  PublicKey pk;
  SecretKey sk;
  if (!signature::GenerateKeyPair(&pk, &sk, &error)) return Fail(error);
  std::string secret_text = signature::FormatSecretKey(sk, o.unencrypted ? nullptr : &password,
                                                       signature::SensitiveKdfLimits());
  std::fill(password.begin(), password.end(), '\0');
  // An empty text is how FormatSecretKey reports failure, so it is caught before a blank file
  // could replace a key.
  if (secret_text.empty()) return Fail("the secret key could not be encrypted (out of memory?)");
  const std::string public_text = signature::FormatPublicKey(pk);
  // The secret key goes first: if it cannot be written, the && skips the public key, and no new
  // public key is left without its secret half. Mode 0600 keeps the secret file to its owner.
  bool written = vesk::WriteFileAtomically(o.secret_path, secret_text.data(), secret_text.size(),
                                           0600, &error) &&
                 vesk::WriteFileAtomically(o.public_path, public_text.data(), public_text.size(),
                                           0644, &error);
  std::fill(secret_text.begin(), secret_text.end(), '\0');
  if (!written) return Fail(error);
  printf("key %s: public key %s, secret key %s%s\n", signature::KeyIdText(pk.key_id).c_str(),
         o.public_path.c_str(), o.secret_path.c_str(),
         o.unencrypted ? " (not encrypted)" : " (encrypted with the password)");
  return 0;
}

}  // namespace release
