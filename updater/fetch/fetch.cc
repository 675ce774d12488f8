// A run trusts nothing it fetched before it has checked it against the keys
// the root key(s) allow: the key chain before the feed, the feed's signature,
// stamp, expiry and serial before its contents are used, the update's stamp
// before its bytes are fetched, its size, SHA-256 and signatures before it
// becomes update.var. Every file of the update folder is handled through
// OwnDir: nothing there is written through a link.
#include "updater/fetch/fetch.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/fetch/feed_choice.h"
#include "updater/fetch/feed_trust.h"
#include "updater/fetch/own_dir.h"
#include "updater/fetch/progress_meter.h"
#include "updater/fetch/url.h"
#include "updater/signature/key_chain.h"
#include "updater/signature/minisign.h"
#include "updater/signature/release_stamp.h"

namespace vfetch {
namespace {

constexpr size_t kMaxFeedBytes = size_t(8) << 20;
constexpr size_t kMaxSignatureBytes = size_t(16) << 10;

const char kVarName[] = "update.var";
const char kSigName[] = "update.var.minisig";
const char kPartName[] = "update.var.part";
const char kPartInfoName[] = "update.var.part.sha256";
// The key chain the update's signatures were checked under, for the updater.
const char kKeysName[] = "update.keys";
// The site's key chain, beside the feed.
const char kKeyChainUrl[] = "keys.json";

std::string StampText(const std::string& app, const std::string& version, const std::string& kind,
                      const std::string& from, const std::string& file) {
  std::string s = "app " + app + ", version " + version + ", " + kind;
  if (!from.empty()) s += " from " + from;
  return s + ", file " + file;
}

class Run {
 public:
  Run(const FetchOptions& o, FetchOutcome* outcome)
      : o_(o),
        outcome_(outcome),
        http_(o.net),
        meter_(!o.quiet && isatty(2) ? 2 : -1, o.progress_fd, o.quiet) {}

  FetchStatus Go() {
    std::string err, ignored;
    if (!ResolveUrl(o_.feed_url, o_.feed_url, &ignored, &err)) return Fail("feed: " + err);
    if (!signature::ReadPublicKeysFile(o_.key_path, &root_.keys, &err)) return Fail("key: " + err);
    root_.threshold = 1;
    if (!LoadState()) return kFetchError;

    http_.SetDeadline(o_.feed_deadline, "the feed (--feed-deadline)");
    Feed feed;
    if (!FetchKeyChain() || !FetchFeed(&feed)) return kFetchError;

    Choice choice;
    switch (ChooseUpdate(feed, o_.installed, &choice, &err)) {
      case ChoiceResult::kError:
        return Fail("feed: " + err);
      case ChoiceResult::kNoneNewer:
        meter_.Line("none");
        Say("no update: nothing newer than " + o_.installed + " (" + err + ")");
        return kFetchNoneNewer;
      case ChoiceResult::kChosen:
        break;
    }
    std::string url;
    if (!ResolveUrl(o_.feed_url, choice.file.url, &url, &err)) return Fail("feed: " + err);
    outcome_->version = choice.version;
    outcome_->partial = choice.partial;
    outcome_->from = choice.from;
    outcome_->size = choice.file.size;
    meter_.Line("found " + choice.version + (choice.partial ? " partial " : " complete ") +
                std::to_string(choice.file.size));
    Say("version " + choice.version + ": " +
        (choice.partial ? "partial update from " + choice.from : std::string("complete update")) +
        ", " + HumanBytes(choice.file.size) + " (" + UrlForMessages(url) + ")");

    http_.SetDeadline(o_.update_deadline, "the update (--update-deadline)");
    if (!FetchUpdateSignature(choice, url)) return kFetchError;
    // The update folder is taken only for an update to fetch (or the state).
    if (!OpenUpdateDir()) return kFetchError;
    if (Reuse(choice)) {
      outcome_->reused = true;
    } else {
      if (!EnoughSpace(choice)) return kFetchError;
      if (!Download(choice, url)) return kFetchError;
      if (!Install()) return kFetchError;
    }
    meter_.Line("ready " + choice.version);
    Say("version " + choice.version + " is ready in " + dir_.PathOf(kVarName));
    return kFetchReady;
  }

 private:
  FetchStatus Fail(const std::string& what) {
    meter_.Say("vesk-fetch: " + what);
    meter_.Line("error " + what);
    return kFetchError;
  }

  bool Error(const std::string& what) {
    Fail(what);
    return false;
  }

  void Say(const std::string& what) {
    if (!o_.quiet) meter_.Say("vesk-fetch: " + what);
  }

  OwnDir& StateDir() { return o_.state_dir.empty() ? dir_ : state_dir_; }

  bool OpenUpdateDir() {
    if (dir_.is_open()) return true;
    std::string err;
    if (!dir_.Open(o_.update_dir, true, &err)) return Error(err);
    return true;
  }

  // What this installation accepted before; the state folder is opened only
  // when a state file may be there, so that a first run that finds nothing
  // newer leaves no folder behind it.
  bool LoadState() {
    std::string err;
    struct stat st;
    const std::string dir = o_.state_dir.empty() ? o_.update_dir : o_.state_dir;
    if (stat(dir.c_str(), &st) != 0 && errno == ENOENT) return true;
    if (o_.state_dir.empty() ? !OpenUpdateDir() : !state_dir_.Open(o_.state_dir, false, &err))
      return err.empty() ? false : Error(err);
    bool found = false;
    if (!ReadFetchState(StateDir(), o_.app, &state_, &found, &err)) return Error(err);
    return true;
  }

  bool SaveState(const FetchState& next) {
    std::string err;
    if (!StateDir().is_open() &&
        (o_.state_dir.empty() ? !OpenUpdateDir() : !state_dir_.Open(o_.state_dir, false, &err)))
      return err.empty() ? false : Error(err);
    if (!WriteFetchState(&StateDir(), o_.app, next, &err)) return Error(err);
    state_ = next;
    return true;
  }

  // The key chain beside the feed names the release keys of today; a site
  // without one is signed with the root key itself.
  bool FetchKeyChain() {
    std::string url, err;
    if (!ResolveUrl(o_.feed_url, kKeyChainUrl, &url, &err)) return Error("keys: " + err);
    std::string text;
    const std::string* chain = nullptr;
    if (http_.Get(url, signature::kMaxKeyChainBytes, &text, &err, &meter_)) {
      chain = &text;
    } else if (http_.status() != 404 && http_.status() != 410) {
      return Error("keys: " + err);
    }
    if (!AllowedReleaseKeys(root_, chain, state_, TrustNow(), &release_, &keys_serial_, &err))
      return Error("keys: " + UrlForMessages(url) + ": " + err);
    has_chain_ = chain != nullptr;
    if (has_chain_) chain_text_ = text;
    if (keys_serial_ > state_.keys_serial && state_.feed_serial > 0) {
      // New keys: whatever the old ones signed, a serial or a version pushed
      // up by a leaked key among them, no longer binds this installation.
      state_.feed_serial = 0;
      state_.feed_sha256.clear();
      state_.newest.clear();
      Say("keys document " + std::to_string(keys_serial_) +
          " is new here: the feed serial and versions seen under older keys are forgotten");
    }
    return true;
  }

  bool FetchFeed(Feed* feed) {
    std::string text, sig_url, sig_text, err;
    const std::string where = UrlForMessages(o_.feed_url);
    if (!http_.Get(o_.feed_url, kMaxFeedBytes, &text, &err, &meter_)) return Error("feed: " + err);
    if (!SignatureUrl(o_.feed_url, &sig_url, &err)) return Error("feed: " + err);
    if (!http_.Get(sig_url, kMaxSignatureBytes, &sig_text, &err, &meter_))
      return Error("feed signature: " + err);
    if (!AcceptFeed(release_, text, sig_text, o_.app, state_, TrustNow(), feed, &err))
      return Error("feed: " + where + ": " + err);
    return SaveState(StateAfter(state_, *feed, text, keys_serial_));
  }

  // The update's signatures come first: a file signed for another version
  // is refused before its bytes travel.
  bool FetchUpdateSignature(const Choice& choice, const std::string& url) {
    std::string sig_url, text, err;
    if (!SignatureUrl(url, &sig_url, &err)) return Error("download: " + err);
    const std::string where = UrlForMessages(sig_url);
    if (!http_.Get(sig_url, kMaxSignatureBytes, &text, &err, &meter_))
      return Error("download signature: " + err);
    if (!signature::ParseSignatures(text, &sigs_, &err))
      return Error("download signature: " + where + ": " + err);
    const std::string kind = choice.partial ? signature::kKindPartial : signature::kKindComplete;
    const std::string file = UrlFileName(url);
    want_stamp_ = signature::FormatReleaseStamp({o_.app, choice.version, choice.from, kind, file});
    for (const signature::Signature& sig : sigs_) {
      signature::ReleaseStamp stamp;
      if (!signature::ParseReleaseStamp(sig.trusted_comment, &stamp, &err))
        return Error("download signature: " + where + ": refused: " + err);
      if (sig.trusted_comment != want_stamp_)
        return Error("download signature: " + where + ": refused: it is signed as " +
                     StampText(stamp.app, stamp.version, stamp.kind, stamp.from, stamp.file) +
                     ", the feed offers " +
                     StampText(o_.app, choice.version, kind, choice.from, file));
    }
    return true;
  }

  // Size, SHA-256 and signatures of the open file, all read through `fd`.
  bool Check(int fd, const Choice& choice, std::string* why) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      *why = std::string("cannot read it: ") + strerror(errno);
      return false;
    }
    if (uint64_t(st.st_size) != choice.file.size) {
      *why = "it has " + std::to_string(st.st_size) + " bytes, the feed says " +
             std::to_string(choice.file.size);
      return false;
    }
    std::string hex, comment;
    uint64_t hashed = 0, verified = 0;
    if (!signature::Sha256Fd(fd, &hex, &hashed, why)) return false;
    if (hashed != choice.file.size || hex != choice.file.sha256) {
      *why = "its SHA-256 is " + hex + ", the feed says " + choice.file.sha256;
      return false;
    }
    if (!signature::VerifyThresholdFd(release_, sigs_, fd, &comment, why, &verified)) return false;
    if (comment != want_stamp_) {
      *why = "its signature's stamp is not the one fetched before";
      return false;
    }
    if (verified != choice.file.size) {
      *why = "it changed while it was checked";
      return false;
    }
    return true;
  }

  // The signatures and the key chain they were checked under go beside
  // update.var, for the updater's own check.
  bool WriteSignatures(std::string* err) {
    if (has_chain_) {
      if (!dir_.WriteAtomically(kKeysName, chain_text_, err)) return false;
    } else {
      bool removed = false;
      if (!dir_.ClearNonRegular(kKeysName, &removed, err)) return false;
      dir_.Unlink(kKeysName);
    }
    return dir_.WriteAtomically(kSigName, signature::FormatSignatures(sigs_), err);
  }

  // An update fetched by an earlier run and not applied yet is used again.
  bool Reuse(const Choice& choice) {
    if (!dir_.Exists(kVarName) || !dir_.Exists(kSigName)) return false;
    int fd = dir_.OpenRegular(kVarName);
    if (fd < 0) return false;
    std::string why, err;
    bool ok = Check(fd, choice, &why);
    close(fd);
    if (!ok || !WriteSignatures(&err)) return false;
    DropPartial();
    Say(dir_.PathOf(kVarName) + " was downloaded before and checks out");
    return true;
  }

  void DropPartial() {
    dir_.Unlink(kPartName);
    dir_.Unlink(kPartInfoName);
  }

  // The signed size must fit on the update folder's file system before a
  // byte is fetched: a feed may not make a client fill its disk.
  bool EnoughSpace(const Choice& choice) {
    uint64_t free_bytes = 0, have = 0;
    std::string err;
    if (!dir_.FreeBytes(&free_bytes, &err)) return Error("download: " + err);
    struct stat st;
    if (fstatat(dir_.fd(), kPartName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        uint64_t(st.st_size) <= choice.file.size)
      have = uint64_t(st.st_size);
    if (choice.file.size - have > free_bytes)
      return Error("download: refused: the update is " + std::to_string(choice.file.size) +
                   " bytes (" + HumanBytes(choice.file.size) + "), but " + dir_.path() +
                   " has only " + std::to_string(free_bytes) + " bytes (" + HumanBytes(free_bytes) +
                   ") free");
    return true;
  }

  bool Download(const Choice& choice, const std::string& url) {
    // The bytes of an earlier run are continued only when they were meant
    // to become the same file.
    const std::string want = choice.file.sha256 + " " + std::to_string(choice.file.size) + "\n";
    std::string had, err;
    bool continued = false;
    if (dir_.Exists(kPartName)) {
      struct stat st;
      if (dir_.ReadSmall(kPartInfoName, 4096, &had, &err) && had == want &&
          fstatat(dir_.fd(), kPartName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        continued = st.st_size > 0;
      } else {
        dir_.Unlink(kPartName);
      }
    }
    if (!dir_.WriteAtomically(kPartInfoName, want, &err)) return Error("download: " + err);
    if (continued) Say("going on with the download an earlier run began");
    const std::string where = UrlForMessages(url);
    for (int round = 0;; ++round) {
      bool removed = false;
      int fd = dir_.OpenForWriting(kPartName, &removed, &err);
      if (removed) Say("removed " + dir_.PathOf(kPartName) + ", which was not a regular file");
      if (fd < 0) {
        DropPartial();
        return Error("download: " + err);
      }
      bool fetched =
          http_.DownloadFd(url, fd, dir_.PathOf(kPartName), choice.file.size, &meter_, &err);
      meter_.Done();
      if (!fetched) {
        close(fd);
        if (!o_.keep_partial) DropPartial();
        return Error("download: " + err);
      }
      meter_.Line("verify");
      std::string why;
      bool ok = Check(fd, choice, &why);
      close(fd);
      if (ok) return true;
      if (round == 0 && continued) {
        // The earlier run's bytes may be what is wrong: once more from scratch.
        Say("the download continued from an earlier run does not check out (" + why +
            "); downloading it again");
        dir_.Unlink(kPartName);
        continue;
      }
      DropPartial();
      return Error("download: " + where + ": refused: " + why);
    }
  }

  // The signatures first: should the rename not happen, the updater finds a
  // signature that does not match and refuses whatever update.var there is.
  // The rename replaces whatever stands at update.var (a link itself, never
  // its target), so update.var is always the regular file checked here.
  bool Install() {
    std::string err;
    bool removed = false;
    if (!WriteSignatures(&err) || !dir_.ClearNonRegular(kVarName, &removed, &err) ||
        !dir_.Rename(kPartName, kVarName, &err)) {
      DropPartial();
      dir_.Unlink(kSigName);
      return Error("install: " + err);
    }
    if (removed) Say("removed " + dir_.PathOf(kVarName) + ", which was not a regular file");
    dir_.Unlink(kPartInfoName);
    return true;
  }

  const FetchOptions& o_;
  FetchOutcome* outcome_;
  HttpClient http_;
  ProgressMeter meter_;
  signature::KeySet root_, release_;
  uint64_t keys_serial_ = 0;
  bool has_chain_ = false;
  std::string chain_text_;
  FetchState state_;
  std::vector<signature::Signature> sigs_;
  std::string want_stamp_;
  OwnDir dir_, state_dir_;
};

std::string Absolute(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  if (!path.empty() && path[0] == '/') return path;
  if (!getcwd(buf, sizeof buf)) return path;
  return std::string(buf) + "/" + path;
}

}  // namespace

FetchStatus RunFetch(const FetchOptions& options, FetchOutcome* outcome) {
  Run run(options, outcome);
  return run.Go();
}

bool UpdaterCommand(const FetchOptions& o, std::vector<std::string>* argv, std::string* error) {
  std::string updater = o.updater;
  if (updater.empty()) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
      *error = std::string("cannot find the updater: /proc/self/exe: ") + strerror(errno);
      return false;
    }
    self[n] = '\0';
    updater = self;
    updater = updater.substr(0, updater.rfind('/') + 1) + "updater";
  }
  if (access(updater.c_str(), X_OK) != 0) {
    *error = "cannot start the updater " + updater + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  if (stat(o.apply_dir.c_str(), &st) != 0) {
    *error = o.apply_dir + ": cannot enter the application folder: " + strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = o.apply_dir + ": not a folder";
    return false;
  }
  argv->clear();
  argv->push_back(updater);
  argv->push_back(Absolute(o.update_dir));
  argv->push_back(Absolute(o.apply_dir));
  if (!o.wait_pid.empty() || !o.restart.empty())
    argv->push_back(o.wait_pid.empty() ? "0" : o.wait_pid);
  if (!o.restart.empty()) {
    argv->push_back(Absolute(o.restart[0]));
    argv->insert(argv->end(), o.restart.begin() + 1, o.restart.end());
  }
  return true;
}

}  // namespace vfetch
