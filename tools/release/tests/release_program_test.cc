// vesk-release run as a vendor runs it: three versions into a site, every
// file checked with the minisign program, the feed read back, the updates
// applied by the updater with the public key beside it; and the refusals,
// each leaving the site as it was.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/program.h"
#include "updater/signature/minisign.h"

namespace {

using vtest::Exists;
using vtest::ReadFileOr;
using vtest::TempDir;
using vtest::WriteFile;

int Sh(const std::string& cmd, std::string* out = nullptr) {
  vtest::RunOptions options;
  options.timeout_seconds = 300;
  vtest::RunResult r = vtest::Shell("( " + cmd + " ) 2>&1", options);
  if (out) *out = r.out;
  return r.exit_code;
}

// Everything below `root` but its folders, by relative path: mode and bytes
// (or a link's target).
typedef std::map<std::string, std::string> Snapshot;
Snapshot Snap(const std::string& root) { return vtest::Snapshot(root, vtest::Folders::kLeftOut); }
using vtest::FirstDifference;

std::string Noise(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = char(seed >> 16);
  }
  return s;
}

class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Sh("minisign -v"), 0) << "the minisign program is needed";
    release_ = vtest::Program("vesk-release");
    site_ = root_ / "site";
    // Three versions of a small application: a program that changes a little
    // each time, a library, files that come and go.
    std::string app = Noise(300000, 7);
    for (int v = 1; v <= 3; ++v) {
      std::string t = Tree(v);
      app[1000 * v] ^= 0x55;
      app += "version " + std::to_string(v);
      Put(t + "/bin/app", app, 0755);
      Put(t + "/lib/libcore.so", Noise(80000, v < 3 ? 1 : 2), 0644);
      Put(t + "/share/readme.txt", "readme of version " + std::to_string(v) + "\n", 0644);
      if (v == 1) Put(t + "/share/old.txt", "only in version 1\n", 0600);
      if (v >= 2) Put(t + "/plugins/extra/plugin.so", Noise(5000, 40 + v), 0644);
    }
    std::string out;
    ASSERT_EQ(Run({release_, "keygen", "--unencrypted", "--public", root_ / "vendor.pub",
                   "--secret", root_ / "vendor.key"},
                  &out),
              0)
        << out;
  }

  std::string Tree(int v) { return root_ / ("v" + std::to_string(v)); }

  void Put(const std::string& path, const std::string& bytes, mode_t mode) {
    vtest::MakeDirs(path.substr(0, path.rfind('/')));
    WriteFile(path, bytes, mode);
  }

  int Run(const std::vector<std::string>& argv, std::string* out,
          const std::vector<std::string>& env = {}) {
    vtest::RunOptions opt;
    opt.cwd = root_.path();
    opt.set_env = env;
    opt.unset_env = {"VESK_KEY_PASSWORD", "DISPLAY"};
    opt.timeout_seconds = 300;
    vtest::RunResult r = vtest::Run(argv, opt);
    *out = r.out + r.err;
    return r.exit_code;
  }

  int Release(int v, std::string* out, std::vector<std::string> extra = {},
              const std::string& key = "vendor.key") {
    std::vector<std::string> argv = {release_,   "--app", "demo",   "--version", std::to_string(v),
                                     "--tree",   Tree(v), "--site", site_,       "--key",
                                     root_ / key};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Run(argv, out);
  }

  // The updater, with the vendor's public key beside it, applies `var` (and
  // its signature) to `app`.
  std::string Apply(const std::string& var, const std::string& app) {
    std::string bin = root_ / "bin", upd = root_ / "upd";
    Sh("rm -rf '" + upd + "'; mkdir -p '" + upd + "' '" + bin + "'");
    if (!Exists(bin + "/updater")) {
      Sh("cp '" + vtest::Program("updater") + "' '" + bin + "/updater'");
      Sh("cp '" + root_ / "vendor.pub" + "' '" + bin + "/updater.pub'");
    }
    Sh("cp '" + var + "' '" + upd + "/update.var'; cp '" + var + ".minisig' '" + upd +
       "/update.var.minisig'");
    std::string out;
    EXPECT_EQ(Run({bin + "/updater", upd, app}, &out), 0) << out;
    return ReadFileOr(upd + "/update.status");
  }

  // The site as bytes, to show that a refused run changed nothing.
  Snapshot SiteNow() { return Snap(site_); }

  TempDir root_;
  std::string release_, site_;
};

TEST_F(ReleaseTest, ThreeVersionsMakeASignedSiteThatUpdatesEveryInstall) {
  std::string out;
  for (int v = 1; v <= 3; ++v) ASSERT_EQ(Release(v, &out), 0) << out;
  EXPECT_NE(out.find("demo/3/partial-from-1.var"), std::string::npos) << out;

  const std::string app_dir = site_ + "/demo";
  const std::vector<std::string> files = {"1/complete.var",       "2/complete.var",
                                          "2/partial-from-1.var", "3/complete.var",
                                          "3/partial-from-2.var", "3/partial-from-1.var"};
  // Every file verifies with minisign and carries the stamp of its place.
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    std::string v = f.substr(0, 1);
    bool partial = f.find("partial") != std::string::npos;
    std::string from = partial ? f.substr(f.size() - 5, 1) : "";
    std::string stamp = "vesk app=demo version=" + v + " from=" + from +
                        " kind=" + (partial ? "partial" : "complete") + " file=" + f.substr(2);
    std::string said;
    EXPECT_EQ(
        Sh("minisign -V -p '" + root_ / "vendor.pub" + "' -m '" + app_dir + "/" + f + "'", &said),
        0)
        << said;
    EXPECT_NE(said.find("Trusted comment: " + stamp), std::string::npos) << said;
  }
  std::string said;
  EXPECT_EQ(
      Sh("minisign -V -p '" + root_ / "vendor.pub" + "' -m '" + app_dir + "/feed.json'", &said), 0)
      << said;
  EXPECT_NE(said.find("Trusted comment: vesk app=demo version=3 from= kind=feed file=feed.json"),
            std::string::npos)
      << said;

  // The feed: newest first, each file's URL relative to the feed, its size and
  // SHA-256 as the file has them.
  nlohmann::json feed = nlohmann::json::parse(ReadFileOr(app_dir + "/feed.json"));
  EXPECT_EQ(feed["format"], 1);
  EXPECT_EQ(feed["app"], "demo");
  ASSERT_EQ(feed["versions"].size(), 3u);
  std::vector<std::string> order;
  int partials = 0;
  for (const auto& v : feed["versions"]) {
    order.push_back(v["version"]);
    std::vector<nlohmann::json> listed = {v["complete"]};
    for (const auto& p : v["partials"]) {
      listed.push_back(p);
      ++partials;
      EXPECT_LT(std::string(p["from"]), std::string(v["version"]));
    }
    for (const auto& f : listed) {
      std::string hex, error;
      uint64_t size = 0;
      ASSERT_TRUE(signature::Sha256File(app_dir + "/" + std::string(f["url"]), &hex, &size, &error))
          << error;
      EXPECT_EQ(f["sha256"], hex);
      EXPECT_EQ(f["size"], size);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"3", "2", "1"}));
  EXPECT_EQ(partials, 3);
  EXPECT_EQ(feed["versions"][0]["partials"][0]["from"], "2");

  // Installs of version 1 and 2 take their partial, an empty folder the
  // complete update: all end as version 3 (plus the list of its files).
  Snapshot want = Snap(Tree(3));
  struct Case {
    int installed;
    std::string var;
  } cases[] = {{1, "3/partial-from-1.var"}, {2, "3/partial-from-2.var"}, {0, "3/complete.var"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.var);
    std::string app = root_ / "installed";
    Sh("rm -rf '" + app + "'; mkdir -p '" + app + "'");
    if (c.installed) Sh("cp -a '" + Tree(c.installed) + "/.' '" + app + "/'");
    EXPECT_EQ(Apply(app_dir + "/" + c.var, app), "succeeded\n");
    Snapshot got = Snap(app);
    EXPECT_EQ(got.erase("precomplete"), 1u);
    EXPECT_EQ(FirstDifference(got, want), "");
  }
}

TEST_F(ReleaseTest, RefusalsLeaveTheSiteAsItWas) {
  std::string out;
  ASSERT_EQ(Release(1, &out), 0) << out;
  ASSERT_EQ(Release(2, &out), 0) << out;
  ASSERT_EQ(Sh("minisign -G -W -p '" + root_ / "other.pub" + "' -s '" + root_ / "other.key" + "'"),
            0);
  const Snapshot before = SiteNow();
  const std::string app_dir = site_ + "/demo";

  struct Case {
    const char* what;
    std::vector<std::string> argv;
    const char* says;
  } cases[] = {
      {"the same version again",
       {release_, "--app", "demo", "--version", "2.0", "--tree", Tree(3), "--site", site_, "--key",
        root_ / "vendor.key"},
       "already released"},
      {"an older version",
       {release_, "--app", "demo", "--version", "1.5", "--tree", Tree(3), "--site", site_, "--key",
        root_ / "vendor.key"},
       "older than 2"},
      {"another key",
       {release_, "--app", "demo", "--version", "3", "--tree", Tree(3), "--site", site_, "--key",
        root_ / "other.key"},
       "a site keeps its key"},
      {"a bad application id",
       {release_, "--app", "../demo", "--version", "3", "--tree", Tree(3), "--site", site_, "--key",
        root_ / "vendor.key"},
       "--app"},
      {"a bad version",
       {release_, "--app", "demo", "--version", "3a", "--tree", Tree(3), "--site", site_, "--key",
        root_ / "vendor.key"},
       "--version"},
      {"a missing tree",
       {release_, "--app", "demo", "--version", "3", "--tree", root_ / "nope", "--site", site_,
        "--key", root_ / "vendor.key"},
       "not a directory"},
      {"a named tree that is not older",
       {release_, "--app", "demo", "--version", "3", "--tree", Tree(3), "--site", site_, "--key",
        root_ / "vendor.key", "--from", "4=" + Tree(2)},
       "not older"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(c.argv, &out), 1) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(FirstDifference(SiteNow(), before), "");
  }

  // Files of the site that are not what their signature says stop the next
  // release: a changed byte, and an old signed file put in a newer place.
  struct Damage {
    const char* what;
    std::string cmd;
    const char* says;
  } damages[] = {
      {"a flipped byte in an old complete update",
       "printf '\\001' | dd of='" + app_dir +
           "/1/complete.var' bs=1 seek=100 conv=notrunc status=none",
       "does not match the file"},
      {"version 1 served as version 2",
       "cp '" + app_dir + "/1/complete.var' '" + app_dir + "/2/complete.var'; cp '" + app_dir +
           "/1/complete.var.minisig' '" + app_dir + "/2/complete.var.minisig'",
       "its signature says \"vesk app=demo version=1"},
      {"a changed feed", "echo ' ' >> '" + app_dir + "/feed.json'", "does not match the file"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    Sh("rm -rf '" + site_ + "'");
    ASSERT_EQ(Release(1, &out), 0) << out;
    ASSERT_EQ(Release(2, &out), 0) << out;
    ASSERT_EQ(Sh(d.cmd), 0);
    const Snapshot damaged = SiteNow();
    EXPECT_EQ(Release(3, &out), 1) << out;
    EXPECT_NE(out.find(d.says), std::string::npos) << out;
    EXPECT_EQ(FirstDifference(SiteNow(), damaged), "");
  }
}

// Partials come from the K newest releases and from every tree named with
// --from (also one the site never had); --keep 0 makes none from the site.
TEST_F(ReleaseTest, KeepAndNamedTreesChooseThePartials) {
  std::string out;
  ASSERT_EQ(Release(1, &out, {"--keep", "0"}), 0) << out;
  ASSERT_EQ(Release(2, &out, {"--keep", "0"}), 0) << out;
  Sh("cp -a '" + Tree(1) + "' '" + root_ / "0.9" + "'");
  ASSERT_EQ(Release(3, &out, {"--keep", "1", "--from", root_ / "0.9"}), 0) << out;
  nlohmann::json feed = nlohmann::json::parse(ReadFileOr(site_ + "/demo/feed.json"));
  std::vector<std::string> froms;
  for (const auto& p : feed["versions"][0]["partials"]) froms.push_back(p["from"]);
  EXPECT_EQ(froms, (std::vector<std::string>{"2", "0.9"}));
  EXPECT_TRUE(feed["versions"][1]["partials"].empty());
  EXPECT_TRUE(feed["versions"][2]["partials"].empty());

  // The partial from the named tree brings a copy of it to version 3.
  std::string app = root_ / "installed";
  Sh("cp -a '" + root_ / "0.9" + "' '" + app + "'");
  EXPECT_EQ(Apply(site_ + "/demo/3/partial-from-0.9.var", app), "succeeded\n");
  Snapshot got = Snap(app);
  got.erase("precomplete");
  EXPECT_EQ(FirstDifference(got, Snap(Tree(3))), "");
}

// An encrypted key: made and used with the password from the environment,
// never shown; without it and without a terminal the reason names the
// variable.
TEST_F(ReleaseTest, EncryptedKeyTakesItsPasswordFromTheEnvironment) {
  const std::string pw = "release pass 42";
  std::string out;
  ASSERT_EQ(Run({release_, "keygen", "--public", root_ / "enc.pub", "--secret", root_ / "enc.key"},
                &out, {"VESK_KEY_PASSWORD=" + pw}),
            0)
      << out;
  EXPECT_EQ(out.find(pw), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((root_ / "enc.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadFileOr(root_ / "enc.key").find("encrypted secret key"), std::string::npos);

  std::vector<std::string> argv = {release_, "--app",  "demo",           "--version",
                                   "1",      "--tree", Tree(1),          "--site",
                                   site_,    "--key",  root_ / "enc.key"};
  std::vector<std::string> no_tty = {"/usr/bin/setsid", "-w"};
  no_tty.insert(no_tty.end(), argv.begin(), argv.end());
  EXPECT_EQ(Run(no_tty, &out), 1) << out;
  EXPECT_NE(out.find("VESK_KEY_PASSWORD"), std::string::npos) << out;
  EXPECT_FALSE(Exists(site_ + "/demo/1"));

  ASSERT_EQ(Run(argv, &out, {"VESK_KEY_PASSWORD=" + pw}), 0) << out;
  EXPECT_EQ(out.find(pw), std::string::npos);
  EXPECT_EQ(Sh("minisign -V -p '" + root_ / "enc.pub" + "' -m '" + site_ + "/demo/1/complete.var'"),
            0);

  // keygen does not overwrite keys unless told to.
  EXPECT_EQ(Run({release_, "keygen", "--unencrypted", "--public", root_ / "enc.pub", "--secret",
                 root_ / "x.key"},
                &out),
            1);
  EXPECT_NE(out.find("exists"), std::string::npos) << out;
}

}  // namespace
