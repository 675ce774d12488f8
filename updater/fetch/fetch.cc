// A run trusts nothing it fetched before it has checked it against the public
// key: the feed's signature and stamp before its contents are used, the
// update's stamp before its bytes are fetched, its size, SHA-256 and signature
// before it becomes update.var.
#include "updater/fetch/fetch.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/output_file.h"
#include "updater/fetch/feed_choice.h"
#include "updater/fetch/progress_meter.h"
#include "updater/fetch/url.h"
#include "updater/signature/minisign.h"
#include "updater/signature/release_stamp.h"

namespace vfetch {
namespace {

constexpr size_t kMaxFeedBytes = size_t(8) << 20;
constexpr size_t kMaxSignatureBytes = size_t(16) << 10;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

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
        meter_(!o.quiet && isatty(2) ? 2 : -1, o.progress_fd, o.quiet) {
    dir_ = o.update_dir;
    while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
    var_ = dir_ + "/update.var";
    sig_path_ = var_ + ".minisig";
    part_ = var_ + ".part";
    part_info_ = part_ + ".sha256";
  }

  ~Run() {
    if (dir_fd_ >= 0) close(dir_fd_);
  }

  FetchStatus Go() {
    std::string err, ignored;
    if (!ResolveUrl(o_.feed_url, o_.feed_url, &ignored, &err)) return Fail("feed: " + err);
    if (!signature::ReadPublicKeyFile(o_.key_path, &key_, &err)) return Fail("key: " + err);

    Feed feed;
    if (!FetchFeed(&feed)) return kFetchError;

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

    signature::Signature sig;
    if (!FetchUpdateSignature(choice, url, &sig)) return kFetchError;
    // The update folder is made and taken only for an update to fetch.
    if (!OpenUpdateDir()) return kFetchError;
    if (Reuse(choice, sig)) {
      outcome_->reused = true;
    } else {
      if (!Download(choice, url, sig)) return kFetchError;
      if (!Install(sig)) return kFetchError;
    }
    meter_.Line("ready " + choice.version);
    Say("version " + choice.version + " is ready in " + var_);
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

  bool OpenUpdateDir() {
    if (mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) {
      Fail(dir_ + ": cannot create the update folder: " + strerror(errno));
      return false;
    }
    dir_fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) {
      Fail(dir_ + ": cannot open the update folder: " + strerror(errno));
      return false;
    }
    // Two runs on one folder would write one download from two ends.
    if (flock(dir_fd_, LOCK_EX | LOCK_NB) != 0) {
      Fail(dir_ + ": another vesk-fetch is working in this folder");
      return false;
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
    signature::Signature sig;
    if (!signature::ParseSignature(sig_text, &sig, &err))
      return Error("feed signature: " + UrlForMessages(sig_url) + ": " + err);
    if (!signature::VerifyBytes(key_, sig, text.data(), text.size(), &err))
      return Error("feed: " + where + ": refused: " + err);
    signature::ReleaseStamp stamp;
    if (!signature::ParseReleaseStamp(sig.trusted_comment, &stamp, &err))
      return Error("feed: " + where + ": refused: " + err);
    if (stamp.kind != signature::kKindFeed || stamp.app != o_.app)
      return Error("feed: " + where + ": refused: it is signed as " +
                   StampText(stamp.app, stamp.version, stamp.kind, stamp.from, stamp.file) +
                   ", not as the feed of " + o_.app);
    if (!ParseFeed(text, feed, &err)) return Error("feed: " + where + ": " + err);
    if (feed->app != o_.app)
      return Error("feed: " + where + ": it is the feed of " + feed->app + ", not of " + o_.app);
    std::string newest;
    for (const FeedRelease& r : feed->releases)
      if (newest.empty() || signature::CompareVersions(r.version, newest) > 0) newest = r.version;
    if (!newest.empty() && newest != stamp.version)
      return Error("feed: " + where + ": refused: its newest version is " + newest +
                   ", its signature says " + stamp.version);
    return true;
  }

  // The update's signature comes first: a file signed for another version
  // is refused before its bytes travel.
  bool FetchUpdateSignature(const Choice& choice, const std::string& url,
                            signature::Signature* sig) {
    std::string sig_url, text, err;
    if (!SignatureUrl(url, &sig_url, &err)) return Error("download: " + err);
    const std::string where = UrlForMessages(sig_url);
    if (!http_.Get(sig_url, kMaxSignatureBytes, &text, &err, &meter_))
      return Error("download signature: " + err);
    if (!signature::ParseSignature(text, sig, &err))
      return Error("download signature: " + where + ": " + err);
    signature::ReleaseStamp stamp;
    if (!signature::ParseReleaseStamp(sig->trusted_comment, &stamp, &err))
      return Error("download signature: " + where + ": refused: " + err);
    const std::string kind = choice.partial ? signature::kKindPartial : signature::kKindComplete;
    const std::string file = UrlFileName(url);
    if (stamp.app != o_.app || stamp.version != choice.version || stamp.kind != kind ||
        stamp.from != choice.from || stamp.file != file)
      return Error("download signature: " + where + ": refused: it is signed as " +
                   StampText(stamp.app, stamp.version, stamp.kind, stamp.from, stamp.file) +
                   ", the feed offers " +
                   StampText(o_.app, choice.version, kind, choice.from, file));
    return true;
  }

  // Size, SHA-256 and signature of the open file, all read through `fd`.
  bool Check(int fd, const Choice& choice, const signature::Signature& sig, std::string* why) {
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
    std::string hex;
    uint64_t hashed = 0, verified = 0;
    if (!signature::Sha256Fd(fd, &hex, &hashed, why)) return false;
    if (hashed != choice.file.size || hex != choice.file.sha256) {
      *why = "its SHA-256 is " + hex + ", the feed says " + choice.file.sha256;
      return false;
    }
    if (!signature::VerifyFd(key_, sig, fd, why, &verified)) return false;
    if (verified != choice.file.size) {
      *why = "it changed while it was checked";
      return false;
    }
    return true;
  }

  // An update fetched by an earlier run and not applied yet is used again.
  bool Reuse(const Choice& choice, const signature::Signature& sig) {
    if (!Exists(var_) || !Exists(sig_path_)) return false;
    int fd = open(var_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string why, err;
    bool ok = Check(fd, choice, sig, &why);
    close(fd);
    if (!ok || !signature::WriteSignatureFile(sig_path_, sig, &err)) return false;
    unlink(part_.c_str());
    unlink(part_info_.c_str());
    Say(var_ + " was downloaded before and checks out");
    return true;
  }

  void DropPartial() {
    unlink(part_.c_str());
    unlink(part_info_.c_str());
  }

  bool Download(const Choice& choice, const std::string& url, const signature::Signature& sig) {
    // The bytes of an earlier run are continued only when they were meant
    // to become the same file.
    const std::string want = choice.file.sha256 + " " + std::to_string(choice.file.size) + "\n";
    std::string had, err;
    bool continued = false;
    if (Exists(part_)) {
      if (signature::ReadSmallFile(part_info_, &had, &err) && had == want) {
        struct stat st;
        continued = stat(part_.c_str(), &st) == 0 && st.st_size > 0;
      } else {
        unlink(part_.c_str());
      }
    }
    if (!vesk::WriteFileAtomically(part_info_, want.data(), want.size(), 0644, &err)) {
      Fail("download: " + err);
      return false;
    }
    if (continued) Say("going on with the download an earlier run began");
    const std::string where = UrlForMessages(url);
    for (int round = 0;; ++round) {
      bool fetched = http_.Download(url, part_, choice.file.size, &meter_, &err);
      meter_.Done();
      if (!fetched) {
        if (!o_.keep_partial) DropPartial();
        Fail("download: " + err);
        return false;
      }
      meter_.Line("verify");
      int fd = open(part_.c_str(), O_RDONLY | O_CLOEXEC);
      std::string why;
      bool ok = fd >= 0 ? Check(fd, choice, sig, &why)
                        : (why = std::string("cannot open it: ") + strerror(errno), false);
      if (fd >= 0) close(fd);
      if (ok) return true;
      if (round == 0 && continued) {
        // The earlier run's bytes may be what is wrong: once more from scratch.
        Say("the download continued from an earlier run does not check out (" + why +
            "); downloading it again");
        unlink(part_.c_str());
        continue;
      }
      DropPartial();
      Fail("download: " + where + ": refused: " + why);
      return false;
    }
  }

  // The signature first: should the rename not happen, the updater finds a
  // signature that does not match and refuses whatever update.var there is.
  bool Install(const signature::Signature& sig) {
    std::string err;
    if (!signature::WriteSignatureFile(sig_path_, sig, &err)) {
      DropPartial();
      Fail("install: " + err);
      return false;
    }
    if (rename(part_.c_str(), var_.c_str()) != 0) {
      int saved = errno;
      DropPartial();
      unlink(sig_path_.c_str());
      Fail("install: cannot rename " + part_ + " to " + var_ + ": " + strerror(saved));
      return false;
    }
    fsync(dir_fd_);
    unlink(part_info_.c_str());
    return true;
  }

  const FetchOptions& o_;
  FetchOutcome* outcome_;
  HttpClient http_;
  ProgressMeter meter_;
  signature::PublicKey key_;
  std::string dir_, var_, sig_path_, part_, part_info_;
  int dir_fd_ = -1;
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
