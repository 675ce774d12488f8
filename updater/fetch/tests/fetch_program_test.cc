// vesk-fetch run as an application runs it, against a real nginx on
// 127.0.0.1 serving a release site of a sample application: the right update
// chosen, downloaded, resumed after a cut, checked and applied; every kind of
// tampering and server failure refused with nothing applied and nothing left.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/formats.h"
#include "testing/program.h"
#include "updater/fetch/feed_choice.h"
#include "updater/fetch/tests/attack_server.h"
#include "updater/fetch/tests/nginx_server.h"
#include "updater/signature/minisign.h"

namespace {

using vtest::Exists;
using vtest::NoisyBytes;
using vtest::ReadFileOr;
using vtest::RunOptions;
using vtest::RunResult;
using vtest::TempDir;
using vtest::WriteFile;

// The application id, which is also the site's folder and a part of every stamp. Left and many
// expected messages spell "demo" out, so a change here has to be made there too.
const char kApp[] = "demo";

// The site is served at "/", rate-limited under /slow/; /broken/ answers 500
// and /moved/ sends every request to another host name of this machine.
const char kLocations[] = R"(
    location /slow/ { alias @ROOT@/; limit_rate 64k; }
    location /broken/ { return 500; }
    location /moved/ { return 302 http://localhost:@PORT@/; }
)";

// --- the sample application ------------------------------------------------

void MakeDirs(const std::string& path) {
  // Makes each prefix in turn: "/x/y" gives "/x" at i = 2 and "/x/y" at i = 4. Results are ignored
  // because most prefixes exist already.
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

void Put(const std::string& root, const std::string& rel, const std::string& bytes,
         mode_t mode = 0644) {
  std::string path = root + "/" + rel;
  MakeDirs(path.substr(0, path.rfind('/')));
  WriteFile(path, bytes, mode);
}

// Version N of the sample application. Its program keeps most bytes from one
// version to the next, as a rebuilt program does; a data file never changes;
// files come and go between versions.
void WriteVersion(const std::string& root, int v) {
  std::string program = NoisyBytes(128 * 1024, 1);
  for (int i = 0; i < v; ++i) {
    std::string change = NoisyBytes(2000, uint32_t(100 + i));
    // Version v carries the changes of all versions below it plus one of its own. They lie 30000
    // bytes apart, so version 3 differs from version 0 at 20000, 50000 and 80000. A version 5
    // would start a change at 140000, past the 131072 bytes of the program, where replace throws.
    program.replace(size_t(20000 + 30000 * i), change.size(), change);
  }
  Put(root, "bin/app", program, 0755);
  Put(root, "lib/data.bin", NoisyBytes(64 * 1024, 2));
  Put(root, "README", "Sample application, version " + std::to_string(v) + "\n");
  // The mode differs from the other files on purpose: Tree compares modes, so an update that loses
  // 0600 is noticed.
  Put(root, "share/settings.conf", "level=" + std::to_string(v) + "\n", 0600);
  if (v >= 2) Put(root, "share/doc/CHANGES", "version 2 brought this file\n");
  if (v < 3) Put(root, "share/old/legacy.txt", "gone in version 3\n");
  if (v >= 3) Put(root, "bin/tool", NoisyBytes(20000, 3), 0755);
  // An installed version lists its files for the complete update that
  // replaces it, as every update leaves it.
  std::string pre;
  std::vector<std::string> dirs;
  // Walks the tree without recursion. Each entry on the stack is "" or ends in "/", so a name can
  // be appended to it directly. The list is written after the walk and so does not name itself.
  std::vector<std::string> stack = {""};
  while (!stack.empty()) {
    std::string rel = stack.back();
    stack.pop_back();
    DIR* d = opendir((root + "/" + rel).c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr) {
      std::string name = e->d_name, r = rel + name;
      if (name == "." || name == "..") continue;
      if (e->d_type == DT_DIR) {
        dirs.push_back(r + "/");
        stack.push_back(r + "/");
      } else {
        pre += "remove \"" + r + "\"\n";
      }
    }
    if (d) closedir(d);
  }
  // The longest path comes first. A folder's path is longer than its parent's, so "share/doc/" is
  // removed before "share/", which has to be empty by then.
  std::sort(dirs.begin(), dirs.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& d : dirs) pre += "rmdir \"" + d + "\"\n";
  Put(root, "precomplete", pre);
}

// path -> mode and bytes, for comparing trees; precomplete comes with every
// update and is left out.
std::map<std::string, std::string> Tree(const std::string& root) {
  // A folder is stored as "bin/" with its mode, a file as its mode followed by its bytes, such as
  // "600 level=3\n" for share/settings.conf. One map comparison therefore finds missing, extra and
  // changed files as well as wrong permissions. Folders that cannot be opened add no entries.
  std::map<std::string, std::string> out;
  std::vector<std::string> stack = {""};
  while (!stack.empty()) {
    std::string rel = stack.back();
    stack.pop_back();
    std::string dir = root + (rel.empty() ? "" : "/" + rel);
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string r = rel.empty() ? name : rel + "/" + name;
      if (r == "precomplete") continue;
      struct stat st;
      lstat((root + "/" + r).c_str(), &st);
      char mode[16];
      snprintf(mode, sizeof mode, "%o ", unsigned(st.st_mode & 07777));
      if (S_ISDIR(st.st_mode)) {
        out[r + "/"] = mode;
        stack.push_back(r);
      } else {
        out[r] = mode + ReadFileOr(root + "/" + r);
      }
    }
    closedir(d);
  }
  return out;
}

// Sorted, because readdir promises no order and the tests compare the joined names with fixed
// text. A folder that does not exist gives an empty list, so ExpectNothingLeft also holds when a
// run never created it.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What a run left in the update folder, less the state file it keeps there.
std::vector<std::string> Left(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& n : Names(dir))
    if (n != std::string("vesk-fetch-") + "demo" + ".state") names.push_back(n);
  return names;
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

RunResult Must(const std::vector<std::string>& argv) {
  // Throws instead of using a gtest assertion, so it also works while Release is being built,
  // where the constructor turns the exception into error(). In a test body gtest reports the
  // exception as a failure.
  RunResult r = vtest::Run(argv, RunOptions{"", {}, {}, 120, 0});
  if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r.err + r.out);
  return r;
}

std::string FindMinisign() {
  // An empty result makes Build throw, and the text then reaches every test through
  // Release::error().
  for (const char* p : {"/usr/bin/minisign", "/usr/local/bin/minisign"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

using Request = nginxtest::NginxServer::Request;

std::vector<Request> Requests(nginxtest::NginxServer& server) { return server.Requests(); }

// --- the release site --------------------------------------------------------

// The site that vesk-release makes of three released versions (1, 2, 3): each
// with its complete update and the partial updates from the earlier releases,
// signed, and the signed feed. Beside it the trees of versions 0 to 3, the key
// pair and a second key made by the minisign program.
//
// Making it takes seconds, and every test runs in a process of its own: the
// first process keeps it under the build's tests folder, keyed by the test
// program and vesk-release it was made with, and later ones use it as it is
// (tests change only their own copies).
class Release {
 public:
  static Release& Get() {
    // Built once per process. The constructor catches its own failure and keeps the text, because
    // a static whose constructor throws would be constructed again on the next call.
    static Release r;
    return r;
  }
  std::string Tree(int v) const { return dir_ + "/v" + std::to_string(v); }
  std::string site() const { return dir_ + "/site"; }
  std::string pub() const { return dir_ + "/key.pub"; }
  std::string sec() const { return dir_ + "/key.sec"; }
  std::string other_sec() const { return dir_ + "/other.sec"; }
  const std::string& error() const { return error_; }

  // Signs `file` with the minisign program, with `comment` as its trusted
  // comment.
  static void Sign(const std::string& sec, const std::string& file, const std::string& comment) {
    // Replaces FILE.minisig if there is one. The signature also covers the trusted comment, so the
    // app, version and file named in it cannot be altered without the secret key.
    Must({FindMinisign(), "-S", "-s", sec, "-m", file, "-t", comment, "-x", file + ".minisig"});
  }

 private:
  Release() {
    try {
      Prepare();
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }

  // Size and modification time stand for the contents of a program: a rebuild changes the time and
  // so leads to a new cache folder. stat follows links, which makes "/proc/self/exe" mean the test
  // program itself.
  static std::string Stat(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot find " + path);
    return std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
  }

  void Prepare() {
    const std::string release = vtest::Program("vesk-release");
    const std::string cache = vtest::BinDir() + "/../tests/fetch-site-cache";
    const std::string key = Stat("/proc/self/exe") + "-" + Stat(release);
    const std::string final_dir = cache + "/" + key;
    dir_ = final_dir;
    // The marker is written last and arrives with the rename, so a folder that has it holds a
    // whole site.
    if (Exists(final_dir + "/complete")) return;
    MakeDirs(cache);
    // Sites of earlier builds go, and what killed makers left.
    for (const std::string& name : Names(cache)) {
      if (name == key) continue;
      // The number after the 8 characters of ".making-" is the process id of the maker. Signal 0
      // delivers nothing and only tells whether that process exists, so the folder of a maker
      // still at work is spared.
      if (name.rfind(".making-", 0) == 0 && kill(atoi(name.c_str() + 8), 0) == 0) continue;
      Must({"/bin/rm", "-rf", cache + "/" + name});
    }
    // Made aside and renamed into place whole; a process that loses the race
    // drops its own.
    const std::string scratch = cache + "/.making-" + std::to_string(getpid());
    MakeDirs(scratch);
    Build(scratch, release);
    WriteFile(scratch + "/complete", "");
    // Build pointed dir_ at the scratch folder so that the accessors named paths inside it. From
    // here on they must name the place the folder is renamed to.
    dir_ = final_dir;
    // rename fails when another process has already put its filled folder there; that one is then
    // used and this one removed. The check for the marker afterwards catches a rename that failed
    // for some other reason.
    if (rename(scratch.c_str(), final_dir.c_str()) != 0) Must({"/bin/rm", "-rf", scratch});
    if (!Exists(final_dir + "/complete"))
      throw std::runtime_error("cannot keep the site in " + final_dir);
  }

  void Build(const std::string& dir, const std::string& release) {
    const std::string minisign = FindMinisign();
    if (minisign.empty()) throw std::runtime_error("minisign is not installed");
    // Must come first: Tree, pub, sec, other_sec and site all build their paths from dir_.
    dir_ = dir;
    // Version 0 gets a tree but is never released, so the site has no partial update from it.
    // Tests that need the complete update install version 0.
    for (int v = 0; v <= 3; ++v) WriteVersion(Tree(v), v);
    Must({release, "keygen", "--public", pub(), "--secret", sec(), "--unencrypted"});
    // Both key pairs are made without a password, so signing never stops at a prompt.
    Must({minisign, "-G", "-W", "-p", dir + "/other.pub", "-s", other_sec()});
    for (int v = 1; v <= 3; ++v)
      Must({release, "--app", kApp, "--version", std::to_string(v), "--tree", Tree(v), "--site",
            site(), "--key", sec()});
  }

  std::string dir_;
  std::string error_;
};

std::string Stamp(int v, const std::string& kind, const std::string& from,
                  const std::string& file) {
  // Stamp(3, "partial", "1", "partial-from-1.var") gives "vesk app=demo version=3 from=1
  // kind=partial file=partial-from-1.var". A feed has no earlier version, which leaves "from="
  // empty. The text has to match the stamps of vesk-release exactly, as tests sign with it and
  // expect the result to be accepted.
  return std::string("vesk app=") + kApp + " version=" + std::to_string(v) + " from=" + from +
         " kind=" + kind + " file=" + file;
}

// --- running vesk-fetch ----------------------------------------------------

class FetchProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (nginxtest::FindNginx().empty()) {
      fprintf(stderr,
              "\n*** nginx is not installed: SKIPPING the vesk-fetch tests "
              "(scripts/install-deps installs it) ***\n\n");
      GTEST_SKIP() << "nginx is not installed";
    }
    Release& rel = Release::Get();
    // A fatal failure in SetUp keeps the test body from running, so a missing site is reported by
    // its cause and not by whatever would fail later.
    ASSERT_EQ(rel.error(), "") << "cannot build the release site";
    // Every test may change its own copy of the site.
    site_ = root_ / "site";
    Must({"/bin/cp", "-a", rel.site(), site_});
    std::string error;
    ASSERT_TRUE(server_.Start(root_ / "nginx", site_, kLocations, &error)) << error;
    // Only named here: Install creates app_ and vesk-fetch creates upd_. A test that plants
    // something in upd_ first has to make the folder itself.
    upd_ = root_ / "upd";
    app_ = root_ / "app";
    // The updater checks signatures when its public key stands beside it.
    bindir_ = root_ / "bin";
    mkdir(bindir_.c_str(), 0755);
    Must({"/bin/cp", vtest::Program("updater"), bindir_ + "/updater"});
    Must({"/bin/cp", rel.pub(), bindir_ + "/updater.pub"});
  }

  // app_ must not exist yet. With an existing target cp would put the tree inside it, as app/v1,
  // so tests that install a second time remove app_ first.
  void Install(int v) { Must({"/bin/cp", "-a", Release::Get().Tree(v), app_}); }

  std::string FeedUrl(const std::string& prefix = "") const {
    // The prefix picks one of the nginx locations: "/slow" gives /slow/demo/feed.json. File names
    // in the feed are relative to its URL, so the update is then fetched through /slow/ as well.
    return server_.Url(prefix + "/" + kApp + "/feed.json");
  }

  std::vector<std::string> Args(const std::string& installed, const std::string& feed_url) {
    // Short limits keep the failure tests quick: two retries wait 0.1 s and 0.2 s. Expected
    // messages quote these values, so they change together. Each option is followed by its value,
    // which SetOption and the usage test rely on.
    return {vtest::Program("vesk-fetch"),
            "--feed",
            feed_url,
            "--key",
            Release::Get().pub(),
            "--app",
            kApp,
            "--installed",
            installed,
            "--update-dir",
            upd_,
            "--timeout",
            "2",
            "--retries",
            "2",
            "--retry-wait",
            "0.1"};
  }

  static RunOptions Options() {
    RunOptions opt;
    opt.timeout_seconds = 90;
    opt.unset_env = {"DISPLAY",     "http_proxy", "https_proxy", "HTTP_PROXY",
                     "HTTPS_PROXY", "ALL_PROXY",  "all_proxy"};
    return opt;
  }

  RunResult Fetch(std::vector<std::string> args) { return vtest::Run(args, Options()); }

  std::vector<std::string> ApplyArgs(const std::string& installed) {
    std::vector<std::string> a = Args(installed, FeedUrl());
    a.insert(a.end(), {"--apply", app_, "--updater", bindir_ + "/updater"});
    return a;
  }

  static void SetOption(std::vector<std::string>* args, const std::string& name,
                        const std::string& value) {
    // Changes the value behind the first match. An unknown name throws, since a misspelt option
    // would otherwise leave the test running with the default.
    auto it = std::find(args->begin(), args->end(), name);
    if (it == args->end()) throw std::runtime_error("no option " + name);
    *(it + 1) = value;
  }

  std::string SiteFile(const std::string& rel) const { return site_ + "/" + kApp + "/" + rel; }

  // Nothing of the run is left: no update, no download in progress.
  void ExpectNothingLeft() { EXPECT_EQ(Join(Left(upd_)), "") << "left in the update folder"; }

  // Declared before server_ and therefore destroyed after it, so the folder nginx works in
  // outlives the server.
  TempDir root_;
  nginxtest::NginxServer server_;
  std::string site_, upd_, app_, bindir_;
};

TEST_F(FetchProgramTest, InstalledV1GetsV3ThroughThePartialUpdateAndApplyBringsIt) {
  Install(1);
  std::vector<std::string> args = ApplyArgs("1");
  // Sends the machine lines to standard output, where r.out collects them apart from the messages
  // on standard error.
  args.insert(args.end(), {"--progress-fd", "1"});
  RunResult r = Fetch(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFileOr(upd_ + "/update.status"), "succeeded\n") << ReadFileOr(upd_ + "/update.log");
  // Compared as a plain truth value; EXPECT_EQ would print both trees with all their binary
  // contents on a failure.
  EXPECT_TRUE(Tree(app_) == Tree(Release::Get().Tree(3))) << "the tree is not version 3";
  EXPECT_NE(ReadFileOr(upd_ + "/update.log").find("verified with key"), std::string::npos)
      << "the updater checked the signature vesk-fetch put beside the update";

  // The whole list is compared, so an extra, missing or reordered request fails. The key chain and
  // the signed feed come before anything of the update, and the update's signature before the
  // update itself.
  std::vector<std::string> got;
  for (const Request& q : Requests(server_)) got.push_back(q.uri);
  EXPECT_EQ(Join(got), std::string("/") + kApp + "/keys.json /" + kApp + "/feed.json /" + kApp +
                           "/feed.json.minisig /" + kApp + "/3/partial-from-1.var.minisig /" +
                           kApp + "/3/partial-from-1.var");

  // found, download lines that only grow and end at the size, verify, ready.
  const uint64_t size = uint64_t(vtest::ReadFileOr(SiteFile("3/partial-from-1.var")).size());
  // rfind with position 0 asks whether the text starts with this line.
  EXPECT_EQ(r.out.rfind("found 3 partial " + std::to_string(size) + "\n", 0), 0u) << r.out;
  uint64_t last = 0;
  size_t pos = 0;
  while ((pos = r.out.find("download ", pos)) != std::string::npos) {
    unsigned long long have, total;
    ASSERT_EQ(sscanf(r.out.c_str() + pos, "download %llu %llu", &have, &total), 2);
    EXPECT_EQ(total, size);
    EXPECT_GE(have, last);
    last = have;
    // Steps off the match just read so that find goes on to the next one.
    ++pos;
  }
  // The size is not zero, so this also proves that at least one download line was found.
  EXPECT_EQ(last, size);
  EXPECT_NE(r.out.find("verify\nready 3\n"), std::string::npos) << r.out;
}

TEST_F(FetchProgramTest, AnInstallWithoutAPartialGetsTheCompleteUpdate) {
  Install(0);
  RunResult r = Fetch(Args("0", FeedUrl()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Join(Left(upd_)), "update.var update.var.minisig");
  EXPECT_EQ(ReadFileOr(upd_ + "/update.var"), ReadFileOr(SiteFile("3/complete.var")));
  EXPECT_EQ(ReadFileOr(upd_ + "/update.var.minisig"),
            ReadFileOr(SiteFile("3/complete.var.minisig")));
  EXPECT_NE(r.err.find("complete update"), std::string::npos) << r.err;
  EXPECT_TRUE(Tree(app_) == Tree(Release::Get().Tree(0))) << "without --apply nothing is applied";

  // A later run with --apply uses the checked download instead of fetching
  // it again, and the updater (which checks its signature) applies it.
  size_t before = Requests(server_).size();
  std::vector<std::string> args = ApplyArgs("0");
  r = Fetch(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<Request> req = Requests(server_);
  // A fifth request would be the update itself, fetched again although the checked copy was in the
  // folder.
  ASSERT_EQ(req.size(), before + 4) << "key chain, feed, its signature, the update's signature";
  EXPECT_EQ(req.back().uri, std::string("/") + kApp + "/3/complete.var.minisig");
  EXPECT_EQ(ReadFileOr(upd_ + "/update.status"), "succeeded\n") << ReadFileOr(upd_ + "/update.log");
  EXPECT_TRUE(Tree(app_) == Tree(Release::Get().Tree(3)));
}

TEST_F(FetchProgramTest, NothingAtOrBelowTheInstalledVersionIsTaken) {
  // "3.0" must count as equal to 3, and "10.1" as newer, which holds only when the parts are
  // compared as numbers: as text "10.1" sorts before "3". Exit code 3 tells "nothing newer" from a
  // failure, which gives 1.
  for (const char* installed : {"3", "3.0", "4", "10.1"}) {
    RunResult r = Fetch(Args(installed, FeedUrl()));
    EXPECT_EQ(r.exit_code, 3) << installed << ": " << r.err;
    EXPECT_NE(r.err.find("newest version in the feed is 3"), std::string::npos) << r.err;
    ExpectNothingLeft();
  }
}

TEST_F(FetchProgramTest, TamperedAndSubstitutedFilesAreRefusedAndNothingIsApplied) {
  Release& rel = Release::Get();
  const std::string stamp3 = Stamp(3, "feed", "", "feed.json");
  struct Case {
    const char* name;
    std::function<void()> tamper;
    const char* message;
  } cases[] = {
      {"a byte of the update changed",
       [&] {
         std::string b = ReadFileOr(SiteFile("3/partial-from-1.var"));
         // Flips one bit and keeps the length, so a check of the size alone would not notice.
         b[b.size() / 2] ^= 0x20;
         WriteFile(SiteFile("3/partial-from-1.var"), b);
       },
       "refused: its SHA-256 is"},
      {"a byte of the feed changed",
       [&] {
         std::string f = ReadFileOr(SiteFile("feed.json"));
         // The text searched for is 8 characters long, so this is the first digit of the first
         // size. 9 becomes 8 and any other digit goes up by one: the feed stays valid JSON of the
         // same length, and only the signature can tell.
         char& digit = f[f.find("\"size\": ") + 8];
         digit = digit == '9' ? '8' : char(digit + 1);
         WriteFile(SiteFile("feed.json"), f);
       },
       "refused: the signature does not match"},
      {"the feed's trusted comment changed",
       [&] {
         std::string s = ReadFileOr(SiteFile("feed.json.minisig"));
         size_t at = s.find("version=3");
         ASSERT_NE(at, std::string::npos) << s;
         // "version=" has 8 characters, so this is the digit behind it. The signature of the
         // feed's bytes still fits; only the one over the trusted comment is broken.
         s[at + 8] = '4';
         WriteFile(SiteFile("feed.json.minisig"), s);
       },
       "refused: the trusted comment does not match its signature"},
      {"the feed signed by another key",
       [&] { Release::Sign(rel.other_sec(), SiteFile("feed.json"), stamp3); },
       "refused: signed with key"},
      {"the update signed by another key",
       [&] {
         // The stamp is the correct one, which leaves the key as the sole reason to refuse.
         Release::Sign(rel.other_sec(), SiteFile("3/partial-from-1.var"),
                       Stamp(3, "partial", "1", "partial-from-1.var"));
       },
       "refused: signed with key"},
      {"an old signed update served as the new one",
       [&] {
         // The file and its signature are moved together, so the signature is genuine and fits.
         // Only the version in its stamp shows that this is not the update the feed offers.
         Must({"/bin/cp", SiteFile("2/partial-from-1.var"), SiteFile("3/partial-from-1.var")});
         Must({"/bin/cp", SiteFile("2/partial-from-1.var.minisig"),
               SiteFile("3/partial-from-1.var.minisig")});
       },
       "refused: it is signed as app demo, version 2, partial from 1, file partial-from-1.var, the "
       "feed offers app demo, version 3"},
      {"a feed signed for another application",
       [&] {
         // Signed with the right key over an unchanged feed; the application named in the stamp is
         // all that differs.
         Release::Sign(rel.sec(), SiteFile("feed.json"),
                       "vesk app=other version=3 from= kind=feed file=feed.json");
       },
       "not as the feed of demo"},
      {"the update's signature passed off as the feed's",
       [&] {
         Must({"/bin/cp", SiteFile("3/complete.var.minisig"), SiteFile("feed.json.minisig")});
       },
       "refused: the signature does not match"},
  };
  const std::string pristine = root_ / "pristine";
  Must({"/bin/cp", "-a", site_, pristine});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an untouched site, a fresh install and no update folder. The last
    // matters because the state file kept there would carry what one case has seen into the next.
    Must({"/bin/rm", "-rf", site_, app_, upd_});
    Must({"/bin/cp", "-a", pristine, site_});
    Install(1);
    c.tamper();
    // Run with --apply, so that a file wrongly accepted would change the installed tree, which is
    // compared below.
    RunResult r = Fetch(ApplyArgs("1"));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(Tree(app_) == Tree(rel.Tree(1))) << "the installed tree changed";
    ExpectNothingLeft();
  }
}

TEST_F(FetchProgramTest, ServerFailuresAreNamedAndLeaveNothing) {
  Install(1);
  struct Case {
    const char* name;
    std::function<std::string()> setup;  // returns the feed URL
    // All of these must occur in the error output. With the two retries of Args a status 500 is
    // met three times, hence "after 3 attempts", with pauses of 0.1 s and then 0.2 s.
    std::vector<std::string> said;
  } cases[] = {
      {"no feed",
       [&] { return server_.Url("/nothing/feed.json"); },
       {"feed: HTTP status 404 (Not Found)", server_.Url("/nothing/feed.json")}},
      {"no update file",
       [&] {
         // The file stays away for the cases that follow. They do not miss it, because they
         // already fail on their first request.
         unlink(SiteFile("3/partial-from-1.var").c_str());
         return FeedUrl();
       },
       {"HTTP status 404", "/demo/3/partial-from-1.var"}},
      {"a failing server",
       [&] { return FeedUrl("/broken"); },
       {"HTTP status 500 (Internal Server Error)", server_.Url("/broken/demo/keys.json"),
        "after 3 attempts", "trying again in 0.1 s", "trying again in 0.2 s"}},
      {"a redirect to another host",
       [&] { return FeedUrl("/moved"); },
       {"refused a redirect to another server, http://localhost:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Fetch(Args("1", c.setup()));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    for (const std::string& s : c.said) EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
    ExpectNothingLeft();
  }
  // Quiet: the error alone, no notes on the retries.
  std::vector<std::string> quiet = Args("1", FeedUrl("/broken"));
  quiet.push_back("-q");
  RunResult q = Fetch(quiet);
  EXPECT_EQ(q.exit_code, 1);
  // One newline means one line: the error and nothing else.
  EXPECT_EQ(std::count(q.err.begin(), q.err.end(), '\n'), 1) << q.err;

  // A server that answers nothing at all.
  server_.Pause();
  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> args = Args("1", FeedUrl());
  SetOption(&args, "--timeout", "1");
  RunResult r = Fetch(args);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  server_.Resume();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("no answer for 1 s (" + server_.Url("/demo/keys.json") + ")"),
            std::string::npos)
      << r.err;
  // Three attempts of about 1 s and 0.3 s of pauses stay far below this bound, which leaves room
  // for a slow machine.
  EXPECT_LT(took, 30.0);
  ExpectNothingLeft();
}

// Starts vesk-fetch without waiting for it.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& err_path) {
  std::vector<char*> args;
  // The pointers lead into the strings of argv, which live until the function returns; execv takes
  // them as char* but does not change them.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    unsetenv("http_proxy");
    unsetenv("DISPLAY");
    // Standard error goes to a file, since nobody reads a pipe while the program runs. O_TRUNC
    // lets a test use the same file for several runs.
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    execv(args[0], args.data());
    // Reached only when execv failed. _exit leaves the exit handlers and buffers copied from the
    // test program alone; 127 is the shell's code for a command that cannot be found.
    _exit(127);
  }
  return pid;
}

int WaitExit(pid_t pid, int seconds) {
  // Looks every 10 ms, so 60 seconds are 6000 rounds. The result is the exit code, or 128 plus the
  // signal as a shell reports it: 137 after SIGKILL. A program still running at the end is killed
  // and reaped, so that it cannot outlive the test, and gives -1.
  for (int i = 0; i < seconds * 100; ++i) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Waits until the download in progress holds at least `bytes`.
bool WaitForPart(const std::string& part, size_t bytes) {
  // 2000 rounds of 5 ms allow about 10 s. Under /slow/ the server sends 64 KiB a second, so the 32
  // to 64 KiB the tests wait for take about a second.
  for (int i = 0; i < 2000; ++i) {
    struct stat st;
    if (stat(part.c_str(), &st) == 0 && size_t(st.st_size) >= bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(FetchProgramTest, ADownloadCutInTheMiddleResumes) {
  // The server drops every connection in the middle of a rate-limited
  // download and comes back: the same run goes on from the bytes it has.
  Install(0);
  const std::string complete = ReadFileOr(SiteFile("3/complete.var"));
  // At 64 KiB a second this size takes nearly 3 s. A smaller file might be complete before the
  // test gets to cut the download at 64 KiB.
  ASSERT_GT(complete.size(), 180u * 1024);
  std::vector<std::string> args = ApplyArgs("0");
  SetOption(&args, "--feed", FeedUrl("/slow"));
  SetOption(&args, "--retries", "20");  // the server is away for a moment
  pid_t pid = Spawn(args, root_ / "fetch.err");
  ASSERT_TRUE(WaitForPart(upd_ + "/update.var.part", 64 * 1024));
  // Noted before the stop, because the new server must take the same port: the running vesk-fetch
  // keeps asking for the same URL.
  const int port = server_.port();
  server_.Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  nginxtest::NginxServer again;
  std::string error;
  ASSERT_TRUE(again.StartOnPort(root_ / "nginx", site_, kLocations, port, &error)) << error;
  ASSERT_EQ(WaitExit(pid, 60), 0) << ReadFileOr(root_ / "fetch.err");
  EXPECT_EQ(ReadFileOr(upd_ + "/update.status"), "succeeded\n");
  EXPECT_TRUE(Tree(app_) == Tree(Release::Get().Tree(3)));
  // Only the second server's requests are looked at, which are those made after the cut.
  std::vector<Request> req = Requests(again);
  ASSERT_FALSE(req.empty());
  EXPECT_EQ(req.back().status, 206) << "the download went on from its bytes";
  EXPECT_EQ(req.back().range.rfind("bytes=", 0), 0u);
  // At least 64 KiB were in the part file before the cut, so the rest must be smaller than the
  // whole by more than that.
  EXPECT_LT(req.back().bytes, complete.size() - 64 * 1024);
}

TEST_F(FetchProgramTest, AKilledRunIsContinuedByTheNext) {
  Install(0);
  const std::string complete = ReadFileOr(SiteFile("3/complete.var"));
  std::vector<std::string> args = Args("0", FeedUrl("/slow"));
  pid_t pid = Spawn(args, root_ / "fetch.err");
  ASSERT_TRUE(WaitForPart(upd_ + "/update.var.part", 48 * 1024));
  // SIGKILL cannot be caught, so no cleanup runs and the folder stays just as the download left
  // it.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(Exists(upd_ + "/update.var")) << "a part is never update.var";

  RunResult r = Fetch(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFileOr(upd_ + "/update.var"), complete);
  EXPECT_EQ(Join(Left(upd_)), "update.var update.var.minisig");
  uint64_t sent = 0;
  std::string last_range;
  for (const Request& q : Requests(server_)) {
    // Adds up what both runs were sent for the update. The log is in order, so last_range ends up
    // as the range of the second run's request.
    if (q.uri == std::string("/slow/") + kApp + "/3/complete.var") {
      sent += q.bytes;
      last_range = q.range;
    }
  }
  EXPECT_EQ(last_range.rfind("bytes=", 0), 0u) << "the second run asked for the rest";
  // The killed run's connection may have carried bytes that never reached the part file, hence the
  // slack of a quarter.
  EXPECT_LT(sent, complete.size() + complete.size() / 4) << "the file travelled about once";

  // Bytes of another file under the same name are not continued.
  unlink((upd_ + "/update.var").c_str());
  WriteFile(upd_ + "/update.var.part", complete.substr(0, 1000));
  WriteFile(upd_ + "/update.var.part.sha256", std::string(64, '0') + " 5\n");
  r = Fetch(Args("0", FeedUrl()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // "-" is what the log holds for a request without a Range header: the file was fetched from its
  // first byte, and the 1000 planted bytes were not built on.
  EXPECT_EQ(Requests(server_).back().range, "-");
}

TEST_F(FetchProgramTest, AServerThatStopsAnsweringMidwayLeavesNothingUnlessAskedTo) {
  Install(0);
  // The default comes first because it must leave an empty folder, from which the second round can
  // start. The round with --keep-partial leaves its part file behind.
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "--keep-partial" : "default");
    std::vector<std::string> args = Args("0", FeedUrl("/slow"));
    SetOption(&args, "--retries", "1");
    SetOption(&args, "--timeout", "1");
    if (keep) args.push_back("--keep-partial");
    pid_t pid = Spawn(args, root_ / "fetch.err");
    ASSERT_TRUE(WaitForPart(upd_ + "/update.var.part", 32 * 1024));
    // Paused, not stopped: the failure wanted here is a server gone silent in mid-transfer,
    // reported as "no answer for 1 s", and not a refused connection.
    server_.Pause();
    int status = WaitExit(pid, 60);
    server_.Resume();
    EXPECT_EQ(status, 1);
    std::string err = ReadFileOr(root_ / "fetch.err");
    EXPECT_NE(err.find("download: no answer for 1 s"), std::string::npos) << err;
    EXPECT_NE(err.find("/slow/demo/3/complete.var"), std::string::npos) << err;
    EXPECT_FALSE(Exists(upd_ + "/update.var"));
    if (keep) {
      EXPECT_TRUE(Exists(upd_ + "/update.var.part"));
    } else {
      ExpectNothingLeft();
    }
  }
}

TEST_F(FetchProgramTest, RestartStartsTheApplicationAfterTheUpdate) {
  Install(1);
  const std::string marker = root_ / "restarted";
  std::vector<std::string> args = ApplyArgs("1");
  // The command goes last, behind the folder it is to run in. It reads README by a relative path,
  // so it works only when started inside app_.
  args.insert(args.end(),
              {"--wait-pid", "0", "--restart", app_, "/bin/sh", "-c",
               "cat README > " + marker + "; echo \"$VESK_LAUNCHED_CHILD\" >> " + marker});
  RunResult r = Fetch(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The first line is README as the update left it, which shows that the command ran after the
  // update. The second is VESK_LAUNCHED_CHILD, which the test never sets, so the 1 comes from the
  // launch.
  EXPECT_EQ(ReadFileOr(marker), "Sample application, version 3\n1\n");
}

TEST_F(FetchProgramTest, UsageErrorsAndABusyFolder) {
  struct Case {
    std::vector<std::string> drop_or_change;  // option, new value ("" drops it)
    const char* said;
  } cases[] = {
      {{"--feed", ""}, "--feed is required"},
      {{"--installed", "v1"}, "not a version"},
      {{"--app", "../x"}, "not an application id"},
      {{"--feed", "ftp://127.0.0.1/feed.json"}, "not an http or https URL"},
      {{"--key", "/nonexistent/key.pub"}, "/nonexistent/key.pub"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = Args("1", FeedUrl());
    // Starts at 1 because args[0] is the program.
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == c.drop_or_change[0]) {
        if (c.drop_or_change[1].empty()) {
          // Drops the option together with its value. The positions behind it have moved by two,
          // but the loop ends with the break below.
          args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
        } else {
          args[i + 1] = c.drop_or_change[1];
        }
        break;
      }
    }
    RunResult r = Fetch(args);
    EXPECT_EQ(r.exit_code, 1) << c.said;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
  mkdir(upd_.c_str(), 0755);
  int fd = open(upd_.c_str(), O_RDONLY | O_DIRECTORY);
  // flock locks belong to one opening of the folder, so vesk-fetch, which opens it again, collides
  // with this one and must report it at once instead of waiting. Closing fd gives the lock back.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  RunResult r = Fetch(Args("1", FeedUrl()));
  close(fd);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("another vesk-fetch is working"), std::string::npos) << r.err;
}

TEST_F(FetchProgramTest, FilesSignedWithTheMinisignProgramAreAccepted) {
  // A vendor may sign with minisign itself: the feed and the update re-signed
  // by it, with the same key and stamps, are as good as vesk-release's.
  Release::Sign(Release::Get().sec(), SiteFile("feed.json"), Stamp(3, "feed", "", "feed.json"));
  Release::Sign(Release::Get().sec(), SiteFile("3/partial-from-1.var"),
                Stamp(3, "partial", "1", "partial-from-1.var"));
  Install(1);
  RunResult r = Fetch(ApplyArgs("1"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The signature is kept byte for byte as served, so the updater can check it again for itself.
  EXPECT_EQ(ReadFileOr(upd_ + "/update.var.minisig"),
            ReadFileOr(SiteFile("3/partial-from-1.var.minisig")));
  EXPECT_TRUE(Tree(app_) == Tree(Release::Get().Tree(3)));
}

TEST_F(FetchProgramTest, OnATerminalAProgressBarIsDrawn) {
  Install(0);
  // The slow location stretches the download over a few seconds, long enough for the bar to be
  // drawn many times.
  std::vector<std::string> args = Args("0", FeedUrl("/slow"));
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  fflush(nullptr);
  int terminal = -1;
  // The child gets the new terminal as standard input, output and error, which is what makes the
  // program draw a bar. All its output arrives here in one stream.
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsetenv("http_proxy");
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string screen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {terminal, POLLIN, 0};
    // Wakes at least every 200 ms, so the deadline is looked at even while the program is silent.
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = read(terminal, buf, sizeof buf);
    if (n <= 0) break;  // the program ended and closed the terminal
    screen.append(buf, size_t(n));
  }
  close(terminal);
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  size_t bars = 0;
  // Each drawing of the bar starts with "\r[". At up to ten a second, a download of a few seconds
  // passes the 3 asked for easily.
  for (size_t at = screen.find("\r["); at != std::string::npos; at = screen.find("\r[", at + 1))
    ++bars;
  EXPECT_GE(bars, 3u) << "the bar is redrawn as the download goes on: " << screen;
  // The last drawing is never throttled, so the full bar of 30 marks must be there.
  EXPECT_NE(screen.find("\r[" + std::string(30, '#') + "] 100%"), std::string::npos) << screen;
  EXPECT_NE(screen.find("version 3 is ready"), std::string::npos) << screen;

  // Not on a terminal: no bar.
  unlink((upd_ + "/update.var").c_str());
  RunResult r = Fetch(Args("0", FeedUrl()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The bar is both drawn and wiped with "\r", so none in the output means no bar was touched.
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
}

TEST_F(FetchProgramTest, AnAbsoluteUrlInTheSignedFeedMayNameAnotherServer) {
  // The vendor's signed feed may send the download elsewhere (a mirror); an
  // unsigned redirect may not.
  std::string feed = ReadFileOr(SiteFile("feed.json"));
  // Searched with its quotes, so only the whole JSON string matches and not the same path inside a
  // longer one.
  const std::string rel = "\"3/partial-from-1.var\"";
  // The same nginx under another host name, which counts as another server: the redirect of
  // /moved/ to this name is refused. The /slow/ in the path makes the request recognisable in the
  // log.
  const std::string mirror = "http://localhost:" + std::to_string(server_.port()) + "/slow/" +
                             kApp + "/3/partial-from-1.var";
  ASSERT_NE(feed.find(rel), std::string::npos);
  feed.replace(feed.find(rel), rel.size(), "\"" + mirror + "\"");
  WriteFile(SiteFile("feed.json"), feed);
  Release::Sign(Release::Get().sec(), SiteFile("feed.json"), Stamp(3, "feed", "", "feed.json"));
  Install(1);
  RunResult r = Fetch(ApplyArgs("1"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find(mirror), std::string::npos) << r.err;
  EXPECT_EQ(Requests(server_).back().uri, std::string("/slow/") + kApp + "/3/partial-from-1.var");
  EXPECT_TRUE(Tree(app_) == Tree(Release::Get().Tree(3)));
}

// --- attacks on the feed, the keys and the update folder ----------------------

// Rewrites the site's feed through `change` and signs it again with `sec`
// (minisign), its stamp naming the newest version it lists.
void ResignFeed(const std::string& feed_path, const std::string& sec,
                const std::function<void(nlohmann::ordered_json&)>& change) {
  // The ordered type keeps the keys in their order, so the new feed differs from the old one only
  // by what `change` does.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(ReadFileOr(feed_path));
  change(j);
  // The first entry is taken as the newest. The stamp has to follow it: once version 3 is dropped
  // it says version=2, so the feed is refused for the reason under test and not for a stamp that
  // does not fit. A feed without versions is stamped 0.
  std::string newest = j["versions"].empty() ? "0" : j["versions"][0]["version"].get<std::string>();
  WriteFile(feed_path, j.dump(2) + "\n");
  Release::Sign(
      sec, feed_path,
      std::string("vesk app=") + kApp + " version=" + newest + " from= kind=feed file=feed.json");
}

TEST_F(FetchProgramTest, AttacksOnTheFeedAreRefusedWithTheirCause) {
  Release& rel = Release::Get();
  const std::string feed = SiteFile("feed.json");
  const long long now = (long long)time(nullptr);
  struct Case {
    const char* name;
    std::function<void()> setup;          // on a fresh copy of the site
    std::vector<std::string> extra_args;  // added to the second run
    // Sets the clock for the second run alone; the first run still sees the feed at its proper
    // time.
    std::string env;                      // for the second run
    const char* message;                  // the second run's refusal
  } cases[] = {
      {"indefinite freeze: the clock ten years ahead",
       [] {},
       {},
       "VESK_FETCH_NOW=" + std::to_string(now + 10LL * 365 * 86400),
       "refused: the feed expired at"},
      {"rollback to an older feed with a lower serial",
       [&] {
         // Correctly signed and once valid in form: only the serial remembered from the first run
         // shows that this feed is older.
         ResignFeed(feed, rel.sec(), [](nlohmann::ordered_json& j) {
           j["serial"] = j["serial"].get<uint64_t>() - 1;
           j["versions"].erase(j["versions"].begin());
         });
       },
       {},
       "",
       "refused as a rollback: its serial is"},
      {"a feed with the same serial and other contents",
       [&] {
         // Leaves the serial alone, so comparing serials finds nothing wrong; the difference lies
         // in the contents.
         ResignFeed(feed, rel.sec(),
                    [](nlohmann::ordered_json& j) { j["versions"].erase(j["versions"].begin()); });
       },
       {},
       "",
       "like the feed accepted before, but other contents"},
      {"a higher serial that drops the newest version",
       [&] {
         // The higher serial passes the serial check, which leaves the remembered version 3 as the
         // reason to refuse.
         ResignFeed(feed, rel.sec(), [](nlohmann::ordered_json& j) {
           j["serial"] = j["serial"].get<uint64_t>() + 1;
           j["versions"].erase(j["versions"].begin());
         });
       },
       {},
       "",
       "refused as a rollback: it lists nothing as new as version 3"},
      {"a signed duplicate key",
       [&] {
         std::string f = ReadFileOr(feed);
         // Edited as text, because a parsed JSON object cannot hold one key twice and ResignFeed
         // would write it out once.
         f.replace(f.find("\"app\""), 5, "\"app\": \"demo\", \"app\"");
         WriteFile(feed, f);
         Release::Sign(rel.sec(), feed, Stamp(3, "feed", "", "feed.json"));
       },
       {},
       "",
       "gives the key \"app\" twice"},
      {"a signed size of 2^63",
       [&] {
         ResignFeed(feed, rel.sec(), [](nlohmann::ordered_json& j) {
           // Raised so that the feed counts as a new one and the run gets as far as the size.
           j["serial"] = j["serial"].get<uint64_t>() + 1;
           j["versions"][0]["complete"]["size"] = uint64_t(1) << 63;
           // Every partial gets the size too, so the case holds whichever update is chosen. 2^63
           // is 9223372036854775808, one more than a signed 64-bit number can hold.
           for (auto& p : j["versions"][0]["partials"]) p["size"] = uint64_t(1) << 63;
         });
       },
       {},
       "",
       "refused: the update is 9223372036854775808 bytes"},
      {"a feed without serial or expiry (signed before they existed)",
       [&] {
         ResignFeed(feed, rel.sec(), [](nlohmann::ordered_json& j) {
           j.erase("serial");
           j.erase("expires");
         });
       },
       {},
       "",
       "has no \"serial\""},
  };
  const std::string pristine = root_ / "pristine";
  Must({"/bin/cp", "-a", site_, pristine});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Must({"/bin/rm", "-rf", site_, app_, upd_});
    Must({"/bin/cp", "-a", pristine, site_});
    Install(1);
    // A first run sees the genuine feed (serial and version 3) and keeps it.
    RunResult first = Fetch(Args("1", FeedUrl()));
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // Takes away what the first run downloaded but leaves the state file. An update.var found
    // after the second run could then only come from the refused feed.
    Must({"/bin/rm", "-f", upd_ + "/update.var", upd_ + "/update.var.minisig"});
    c.setup();
    std::vector<std::string> args = ApplyArgs("1");
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    RunOptions opt = Options();
    if (!c.env.empty()) opt.set_env = {c.env};
    RunResult r = vtest::Run(args, opt);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(Tree(app_) == Tree(rel.Tree(1))) << "the installed tree changed";
    EXPECT_FALSE(Exists(upd_ + "/update.var"));
  }

  // A damaged state file is refused, never taken as empty.
  WriteFile(upd_ + "/vesk-fetch-demo.state", "{\"format\": 1, \"app\": \"demo\"");
  RunResult r = Fetch(Args("1", FeedUrl()));
  EXPECT_EQ(r.exit_code, 1);
  // If a damaged file passed for an empty one, cutting it short would wipe out the serial and
  // version on which the rollback refusals above depend.
  EXPECT_NE(r.err.find("vesk-fetch-demo.state is damaged"), std::string::npos) << r.err;
}

std::string KeyId(const std::string& pub) {
  signature::PublicKey key;
  std::string error;
  // On failure the error text takes the place of the id; it does not occur in the expected
  // message, so the check fails.
  if (!signature::ReadPublicKeyFile(pub, &key, &error)) return error;
  return signature::KeyIdText(key.key_id);
}

TEST_F(FetchProgramTest, KeysRotateAndARevokedKeyIsTrustedNowhere) {
  // The shipped updater.pub becomes the root: it hands the release to key A,
  // every file is signed again with A, and the site updates clients; then A
  // is revoked for B, and what A signs is refused by vesk-fetch and by the
  // updater alike.
  Release& rel = Release::Get();
  const std::string release = vtest::Program("vesk-release");
  const std::string a_pub = root_ / "a.pub", a_sec = root_ / "a.sec";
  const std::string b_pub = root_ / "b.pub", b_sec = root_ / "b.sec";
  Must({release, "keygen", "--public", a_pub, "--secret", a_sec, "--unencrypted"});
  Must({release, "keygen", "--public", b_pub, "--secret", b_sec, "--unencrypted"});
  Must({release, "keys", "--app", kApp, "--site", site_, "--root-key", rel.sec(), "--release",
        a_pub});
  Install(1);
  RunResult r = Fetch(Args("1", FeedUrl()));
  // The keys document names A as the release key, so the root's own signature, still on the feed,
  // no longer counts even though clients were shipped with that key.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("feed.json: refused: signed with key " + KeyId(rel.pub())),
            std::string::npos)
      << r.err;

  // With --files the updates are signed again as well, not just the feed; both must carry A's
  // signature to be accepted.
  Must({release, "resign", "--app", kApp, "--site", site_, "--key", a_sec, "--files"});
  r = Fetch(ApplyArgs("1"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFileOr(upd_ + "/update.status"), "succeeded\n") << ReadFileOr(upd_ + "/update.log");
  EXPECT_NE(ReadFileOr(upd_ + "/update.log").find("release keys of keys document 1"),
            std::string::npos)
      << ReadFileOr(upd_ + "/update.log");
  EXPECT_TRUE(Tree(app_) == Tree(rel.Tree(3)));

  // A signed update of A waits in the folder; B replaces A.
  Must({"/bin/rm", "-rf", app_, upd_});
  Install(1);
  ASSERT_EQ(Fetch(Args("1", FeedUrl())).exit_code, 0);
  // Kept for the updater check below, because later runs and writes may replace the file in the
  // folder.
  const std::string signed_by_a = ReadFileOr(upd_ + "/update.var.minisig");
  // Before it is revoked, the leaked key A pushes the feed serial far ahead
  // (fast-forward); the keys document that revokes it undoes that.
  const std::string feed_text = ReadFileOr(SiteFile("feed.json"));
  const std::string feed_sig = ReadFileOr(SiteFile("feed.json.minisig"));
  ResignFeed(SiteFile("feed.json"), a_sec, [](nlohmann::ordered_json& j) { j["serial"] = 1000; });
  // Accepted, since A is still valid. The state now remembers serial 1000, far above the real
  // feed, which is then put back.
  ASSERT_EQ(Fetch(Args("1", FeedUrl())).exit_code, 0);
  WriteFile(SiteFile("feed.json"), feed_text);
  WriteFile(SiteFile("feed.json.minisig"), feed_sig);
  Must({release, "keys", "--app", kApp, "--site", site_, "--root-key", rel.sec(), "--release",
        b_pub});
  r = Fetch(Args("1", FeedUrl()));
  EXPECT_EQ(r.exit_code, 1);
  // The refusal names the key and not the serial: the new keys document takes effect before the
  // feed is judged.
  EXPECT_NE(r.err.find("feed.json: refused: signed with key " + KeyId(a_pub)), std::string::npos)
      << r.err;
  // The updater, given the new chain beside the update A signed, refuses it.
  WriteFile(upd_ + "/update.keys", ReadFileOr(SiteFile("keys.json")));
  WriteFile(upd_ + "/update.var.minisig", signed_by_a);
  // The updater is run directly, without vesk-fetch in front, to show that it checks the key chain
  // itself.
  RunResult u = vtest::Run({bindir_ + "/updater", upd_, app_}, Options());
  EXPECT_EQ(ReadFileOr(upd_ + "/update.status"), "failed: 9\n");
  EXPECT_NE(ReadFileOr(upd_ + "/update.log").find("refused: signed with key " + KeyId(a_pub)),
            std::string::npos)
      << ReadFileOr(upd_ + "/update.log");
  EXPECT_TRUE(Tree(app_) == Tree(rel.Tree(1)));

  // Signed again with B, the site serves clients again; an older key chain
  // served later is a rollback.
  const std::string chain2 = ReadFileOr(SiteFile("keys.json"));
  Must({release, "resign", "--app", kApp, "--site", site_, "--key", b_sec, "--files"});
  r = Fetch(Args("1", FeedUrl()));
  // The feed's serial is far below the 1000 remembered, so success shows that this memory went
  // with the revoked key.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("seen under older keys are forgotten"), std::string::npos) << r.err;
  nlohmann::json chain = nlohmann::json::parse(chain2);
  // Drops the second link and so leaves a chain that ends at keys document 1, genuine but older
  // than the one already seen.
  chain["links"].erase(chain["links"].begin() + 1);
  WriteFile(SiteFile("keys.json"), chain.dump());
  r = Fetch(Args("1", FeedUrl()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("refused as a rollback: its newest keys document is 1"), std::string::npos)
      << r.err;
  // Serving no chain at all must not lead back to the shipped key either, once a chain has been
  // seen.
  unlink(SiteFile("keys.json").c_str());
  r = Fetch(Args("1", FeedUrl()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("publishes no key chain, but keys document 2"), std::string::npos) << r.err;
}

TEST_F(FetchProgramTest, AThresholdOfReleaseKeysMustSignEveryFile) {
  Release& rel = Release::Get();
  const std::string release = vtest::Program("vesk-release");
  std::vector<std::string> pubs, secs;
  for (const char* name : {"a", "b"}) {
    pubs.push_back(root_ / (std::string(name) + ".pub"));
    secs.push_back(root_ / (std::string(name) + ".sec"));
    Must({release, "keygen", "--public", pubs.back(), "--secret", secs.back(), "--unencrypted"});
  }
  Must({release, "keys", "--app", kApp, "--site", site_, "--root-key", rel.sec(), "--release",
        pubs[0], "--release", pubs[1], "--threshold", "2"});
  // The release tool already refuses to sign with one key of two, so a site cannot be left half
  // signed by mistake.
  RunResult one = vtest::Run(
      {release, "resign", "--app", kApp, "--site", site_, "--key", secs[0], "--files"}, Options());
  EXPECT_EQ(one.exit_code, 1);
  EXPECT_NE(one.err.find("asks for 2 signatures"), std::string::npos) << one.err;
  Must({release, "resign", "--app", kApp, "--site", site_, "--key", secs[0], "--key", secs[1],
        "--files"});
  Install(1);
  RunResult r = Fetch(ApplyArgs("1"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFileOr(upd_ + "/update.status"), "succeeded\n") << ReadFileOr(upd_ + "/update.log");

  // One of the two signatures is not enough, for the feed or for the update.
  const std::string sig = ReadFileOr(SiteFile("feed.json.minisig"));
  // Each signature begins with "untrusted comment:". The search starts at 1 to pass over the first
  // one's own heading at 0, so the cut falls where the second signature begins.
  const std::string first = sig.substr(0, sig.find("untrusted comment:", 1));
  WriteFile(SiteFile("feed.json.minisig"), first);
  // Removes the update and the state of the run before, so that neither plays a part in the
  // refusal.
  Must({"/bin/rm", "-rf", upd_});
  r = Fetch(Args("1", FeedUrl()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("1 of the 2 signatures needed"), std::string::npos) << r.err;
}

TEST_F(FetchProgramTest, PlantedLinksInTheUpdateFolderAreNeverFollowed) {
  Install(0);
  mkdir(upd_.c_str(), 0755);
  const std::string outside = root_ / "outside";
  WriteFile(outside, "precious\n");
  const char* names[] = {"update.var.part",       "update.var",
                         "update.var.minisig",    "update.var.part.sha256",
                         "vesk-fetch-demo.state", "update.keys"};
  // Every name vesk-fetch uses in the folder leads to one file outside it; a single write through
  // any of the links would change "precious".
  for (const char* n : names) symlink(outside.c_str(), (upd_ + "/" + n).c_str());
  unlink((upd_ + "/vesk-fetch-demo.state").c_str());  // the state is refused, see below
  // The state file gets a dangling link instead. It must not pass for a missing state file, which
  // would be a normal first run.
  symlink((root_ / "nowhere").c_str(), (upd_ + "/vesk-fetch-demo.state").c_str());
  RunResult r = Fetch(Args("0", FeedUrl()));
  EXPECT_EQ(r.exit_code, 1) << "a state file that cannot be read is refused: " << r.err;
  unlink((upd_ + "/vesk-fetch-demo.state").c_str());
  r = Fetch(Args("0", FeedUrl()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFileOr(outside), "precious\n");
  // Creating a file through a dangling link would make its target, so the absence of "nowhere"
  // shows that the link was not written through.
  EXPECT_FALSE(Exists(root_ / "nowhere"));
  struct stat st;
  // lstat looks at the entry itself; stat would follow a link and report the regular file behind
  // it.
  ASSERT_EQ(lstat((upd_ + "/update.var").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "update.var is a regular file";
  EXPECT_EQ(ReadFileOr(upd_ + "/update.var"), ReadFileOr(SiteFile("3/complete.var")));

  // A FIFO at the key file beside the updater refuses the update at once.
  unlink((bindir_ + "/updater.pub").c_str());
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(mkfifo((bindir_ + "/updater.pub").c_str(), 0644), 0);
  RunResult u = vtest::Run({bindir_ + "/updater", upd_, app_}, Options());
  EXPECT_EQ(ReadFileOr(upd_ + "/update.status"), "failed: 9\n");
  EXPECT_NE(ReadFileOr(upd_ + "/update.log").find("not a regular file"), std::string::npos)
      << ReadFileOr(upd_ + "/update.log");
  // A dangling link there is no "unsigned" run either.
  unlink((bindir_ + "/updater.pub").c_str());
  symlink((root_ / "gone.pub").c_str(), (bindir_ + "/updater.pub").c_str());
  // To a check that follows links this key looks absent, the same as an updater shipped without
  // one. It must still be refused.
  u = vtest::Run({bindir_ + "/updater", upd_, app_}, Options());
  EXPECT_EQ(ReadFileOr(upd_ + "/update.status"), "failed: 9\n");
  EXPECT_TRUE(Tree(app_) == Tree(Release::Get().Tree(0)));
}

TEST_F(FetchProgramTest, HostileServersCannotHoldARunForLong) {
  Install(1);
  struct Case {
    const char* name;
    attacktest::Mode mode;
    int drip_ms;
    // Added to Args for the case. A byte every 100 ms is about 10 bytes a second: above --min-rate
    // 1, so only the deadline of 2 s ends that run, and below the 100 of the case after it. A byte
    // every 2 s falls short of the default 512.
    std::vector<std::pair<std::string, std::string>> options;
    const char* message;
  } cases[] = {
      {"one byte every 2 s",
       attacktest::Mode::kDrip,
       2000,
       {},
       "slower than the 512 bytes a second required (--min-rate)"},
      {"a drip above a low minimum rate, for the deadline",
       attacktest::Mode::kDrip,
       100,
       {{"--min-rate", "1"}, {"--feed-deadline", "2"}},
       "the 2 s allowed for the feed (--feed-deadline) ran out"},
      {"a drip below the minimum rate",
       attacktest::Mode::kDrip,
       100,
       {{"--min-rate", "100"}},
       "slower than the 100 bytes a second required"},
      {"an endless body", attacktest::Mode::kEndless, 0, {}, "more than the 1048576 bytes"},
      {"a body longer than its length", attacktest::Mode::kLongerBody, 0, {}, "keys: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    attacktest::AttackServer server(c.mode, c.drip_ms);
    std::vector<std::string> args = Args("1", server.Url("/demo/feed.json"));
    // Also the window over which the rate is judged, so a slow server is given up after about a
    // second in each attempt.
    SetOption(&args, "--timeout", "1");
    SetOption(&args, "--retries", "1");
    for (const auto& o : c.options) args.insert(args.end(), {o.first, o.second});
    args.insert(args.end(), {"--progress-fd", "1"});
    auto start = std::chrono::steady_clock::now();
    RunResult r = Fetch(args);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // An application that reads only the machine lines must learn of the failure too.
    EXPECT_NE(r.out.find("error "), std::string::npos) << "the progress says why: " << r.out;
    // The dripping and endless servers go on for up to 60 s, so ending within 20 s shows that the
    // client gave up by its own limits.
    EXPECT_LT(took, 20.0);
  }
}

}  // namespace
