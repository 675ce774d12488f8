// The built updater started again on an update it has already applied (the
// application lost power before it read update.status, a launcher retried):
// nothing in the application directory changes and the run says succeeded.
// The same update on a copy of the directory, or one that failed before, is
// applied as any other run would apply it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/formats.h"
#include "testing/program.h"

namespace {

using vtest::Bz2;
using vtest::ReadFileOr;
using vtest::Snapshot;
using Tree = std::map<std::string, std::string>;

const char kAppliedLine[] =
    "DoUpdate: this update was already applied to this application directory; nothing to do\n";

// Every entry's inode and modification time: a run that rewrote a file with
// the same bytes still shows here.
std::map<std::string, std::string> Stamps(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, desc] : Snapshot(root)) {
    (void)desc;
    struct stat st;
    if (lstat((root + "/" + rel).c_str(), &st) != 0) continue;
    out[rel] = std::to_string(st.st_ino) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

struct Version {
  std::map<std::string, std::string> files;  // path -> content
};

class RerunUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = root_ / "app";
    upd_ = root_ / "upd";
    vtest::MakeDirs(app_);
    vtest::MakeDirs(upd_);
  }

  void Install(const std::string& dir, const Version& v) {
    for (const auto& [path, content] : v.files) {
      std::string full = dir + "/" + path;
      vtest::MakeDirs(full.substr(0, full.rfind('/')));
      vtest::WriteFile(full, content);
    }
  }

  // A partial update from `from` to `to`: a patch for each file both hold,
  // an add for each new one, a remove for each one that is gone.
  std::string Partial(const Version& from, const Version& to) {
    std::string manifest = "type \"partial\"\n";
    std::vector<vtest::Item> items;
    int n = 0;
    for (const auto& [path, content] : to.files) {
      auto old = from.files.find(path);
      if (old != from.files.end() && old->second == content) continue;
      if (old != from.files.end()) {
        std::string item = "patches/" + std::to_string(n++) + ".vbdiff";
        items.push_back({item, Bz2(vtest::Vbdiff10Simple(old->second, content))});
        manifest += "patch \"" + item + "\" \"" + path + "\"\n";
      } else {
        items.push_back({path, Bz2(content)});
        manifest += "add \"" + path + "\"\n";
      }
    }
    for (const auto& [path, content] : from.files) {
      (void)content;
      if (!to.files.count(path)) manifest += "remove \"" + path + "\"\n";
    }
    items.insert(items.begin(), {"updatev2.manifest", Bz2(manifest)});
    return vtest::BuildVar(items);
  }

  // A complete update to `to`: the installed version's precomplete removes
  // it all, then every file is added.
  std::string Complete(const Version& to) {
    std::string manifest = "type \"complete\"\n";
    std::vector<vtest::Item> items;
    for (const auto& [path, content] : to.files) {
      items.push_back({path, Bz2(content)});
      manifest += "add \"" + path + "\"\n";
    }
    items.insert(items.begin(), {"updatev2.manifest", Bz2(manifest)});
    return vtest::BuildVar(items);
  }

  vtest::RunResult Update(const std::string& app) {
    vtest::RunOptions opt;
    opt.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    return vtest::Run({vtest::Program("updater"), upd_, app}, opt);
  }
  std::string Status() { return ReadFileOr(upd_ + "/update.status"); }
  std::string Log() { return ReadFileOr(upd_ + "/update.log"); }

  vtest::TempDir root_;
  std::string app_, upd_;
};

// Version 1 and 2 of a small application; every file of version 2 carries
// its precomplete line, so that a complete update finds it on its next run.
Version V1() {
  return {{{"bin/app", "app one " + vtest::NoisyBytes(3000, 1)},
           {"lib/core.so", "core one " + vtest::NoisyBytes(5000, 2)},
           {"share/old.txt", "only in one\n"},
           {"precomplete",
            "remove \"bin/app\"\nremove \"lib/core.so\"\nremove \"share/old.txt\"\n"
            "remove \"precomplete\"\nrmdir \"share/\"\n"}}};
}
Version V2() {
  Version v = V1();
  // Same lengths: what tells a patched file from its source is the CRC.
  v.files["bin/app"][5] = 'T';
  v.files["lib/core.so"][100] ^= 0x55;
  v.files.erase("share/old.txt");
  v.files["share/new.txt"] = "new in two\n";
  v.files["precomplete"] =
      "remove \"bin/app\"\nremove \"lib/core.so\"\nremove \"share/new.txt\"\n"
      "remove \"precomplete\"\nrmdir \"share/\"\n";
  return v;
}

struct RerunCase {
  const char* name;
  bool complete;
};

class RerunTest : public RerunUpdateTest, public ::testing::WithParamInterface<RerunCase> {};

TEST_P(RerunTest, SecondRunChangesNothingAndSucceeds) {
  Install(app_, V1());
  vtest::WriteFile(upd_ + "/update.var",
                   GetParam().complete ? Complete(V2()) : Partial(V1(), V2()));
  Tree want;
  {
    vtest::TempDir v2;
    Install(v2.path(), V2());
    want = Snapshot(v2.path(), vtest::Folders::kLeftOut);
  }

  vtest::RunResult first = Update(app_);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(Status(), "succeeded\n") << Log();
  ASSERT_EQ(vtest::FirstDifference(Snapshot(app_, vtest::Folders::kLeftOut), want), "");
  EXPECT_EQ(Log().find(kAppliedLine), std::string::npos);
  std::map<std::string, std::string> stamps = Stamps(app_);

  for (int again = 1; again <= 2; ++again) {
    vtest::RunResult r = Update(app_);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Status(), "succeeded\n") << "run " << again << ":\n" << Log();
    std::string log = Log();
    EXPECT_NE(log.find(kAppliedLine), std::string::npos) << log;
    EXPECT_EQ(log.find("EXECUTE"), std::string::npos) << log;
    EXPECT_EQ(Stamps(app_), stamps) << "run " << again << " touched the application";
    EXPECT_EQ(vtest::Names(upd_),
              (std::set<std::string>{"update.var", "update.log", "update.manifest", "update.status",
                                     "update.outcome"}))
        << "run " << again;
  }

  // Another update on the same directory is applied as usual.
  Version v3 = V2();
  v3.files["bin/app"] += " and three";
  vtest::WriteFile(upd_ + "/update.var", GetParam().complete ? Complete(v3) : Partial(V2(), v3));
  vtest::RunResult third = Update(app_);
  EXPECT_EQ(third.exit_code, 0) << third.err;
  EXPECT_EQ(Status(), "succeeded\n") << Log();
  EXPECT_EQ(Log().find(kAppliedLine), std::string::npos);
  EXPECT_EQ(ReadFileOr(app_ + "/bin/app"), v3.files["bin/app"]);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RerunTest,
                         ::testing::Values(RerunCase{"partial", false},
                                           RerunCase{"complete", true}),
                         [](const ::testing::TestParamInfo<RerunCase>& i) { return i.param.name; });

// A copy of the updated directory is another application directory: the
// update runs there, and its patches meet files that are already new.
TEST_F(RerunUpdateTest, CopyOfTheUpdatedDirectoryIsNotTakenForApplied) {
  Install(app_, V1());
  vtest::WriteFile(upd_ + "/update.var", Partial(V1(), V2()));
  ASSERT_EQ(Update(app_).exit_code, 0);
  ASSERT_EQ(Status(), "succeeded\n") << Log();

  std::string copy = root_ / "copy";
  ASSERT_EQ(vtest::Run({"/bin/cp", "-a", app_, copy}).exit_code, 0);
  Tree before = Snapshot(copy);
  vtest::RunResult r = Update(copy);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Status(), "failed: 4\n") << Log();
  EXPECT_EQ(Log().find(kAppliedLine), std::string::npos);
  EXPECT_NE(Log().find("EXECUTE PATCH bin/app\n"), std::string::npos) << Log();
  EXPECT_EQ(vtest::FirstDifference(Snapshot(copy), before), "");
}

// A directory removed and made anew under the same name (where the file
// system may hand out the same inode again) is not the one updated.
TEST_F(RerunUpdateTest, DirectoryMadeAnewIsNotTakenForApplied) {
  Install(app_, V1());
  vtest::WriteFile(upd_ + "/update.var", Partial(V1(), V2()));
  ASSERT_EQ(Update(app_).exit_code, 0);
  ASSERT_EQ(Status(), "succeeded\n") << Log();

  struct stat st;
  ASSERT_EQ(lstat(app_.c_str(), &st), 0);
  const ino_t updated = st.st_ino;
  vtest::RemoveTree(app_);
  // Made anew until it has the inode of the one updated, where the file
  // system gives that out again within a few tries.
  for (int i = 0; i < 200; ++i) {
    vtest::MakeDirs(app_);
    ASSERT_EQ(lstat(app_.c_str(), &st), 0);
    if (st.st_ino == updated) break;
    ASSERT_EQ(rmdir(app_.c_str()), 0);
  }
  vtest::MakeDirs(app_);
  Install(app_, V1());
  ASSERT_EQ(Update(app_).exit_code, 0);
  EXPECT_EQ(Status(), "succeeded\n") << Log();
  EXPECT_EQ(Log().find(kAppliedLine), std::string::npos) << Log();
  EXPECT_EQ(ReadFileOr(app_ + "/bin/app"), V2().files["bin/app"]);
}

// An update that failed and was rolled back is tried again: once the cause
// is gone, the same archive succeeds.
TEST_F(RerunUpdateTest, FailedUpdateIsTriedAgain) {
  Install(app_, V1());
  vtest::WriteFile(upd_ + "/update.var", Partial(V1(), V2()));
  // Someone else's file at a backup name: the update refuses to overwrite it.
  vtest::WriteFile(app_ + "/share/old.txt.vesk-backup", "not the updater's\n");
  Tree before = Snapshot(app_);
  ASSERT_EQ(Update(app_).exit_code, 0);
  ASSERT_EQ(Status(), "failed: 7\n") << Log();
  ASSERT_EQ(vtest::FirstDifference(Snapshot(app_), before), "");

  // Run again as it is: tried again, fails the same way, changes nothing.
  ASSERT_EQ(Update(app_).exit_code, 0);
  EXPECT_EQ(Status(), "failed: 7\n") << Log();
  EXPECT_NE(Log().find("DoUpdate: this update failed before (failed: 7); trying again\n"),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find("EXECUTE"), std::string::npos) << Log();
  EXPECT_EQ(vtest::FirstDifference(Snapshot(app_), before), "");

  ASSERT_EQ(unlink((app_ + "/share/old.txt.vesk-backup").c_str()), 0);
  ASSERT_EQ(Update(app_).exit_code, 0);
  EXPECT_EQ(Status(), "succeeded\n") << Log();
  EXPECT_EQ(ReadFileOr(app_ + "/bin/app"), V2().files["bin/app"]);
  EXPECT_FALSE(vtest::Exists(app_ + "/share/old.txt"));
}

// A record that is not whole counts as none: in doubt the update runs (and
// a partial one then meets its own result, as before there was a record).
TEST_F(RerunUpdateTest, DamagedRecordIsTakenAsNone) {
  Install(app_, V1());
  vtest::WriteFile(upd_ + "/update.var", Partial(V1(), V2()));
  ASSERT_EQ(Update(app_).exit_code, 0);
  ASSERT_EQ(Status(), "succeeded\n") << Log();
  std::string record = ReadFileOr(upd_ + "/update.outcome");
  ASSERT_EQ(record.substr(0, 22), "vesk update outcome 1\n");
  ASSERT_EQ(record.substr(record.size() - 9), "status 0\n");
  vtest::WriteFile(upd_ + "/update.outcome", record.substr(0, record.size() - 1));
  Tree before = Snapshot(app_);
  ASSERT_EQ(Update(app_).exit_code, 0);
  EXPECT_EQ(Status(), "failed: 4\n") << Log();
  EXPECT_NE(Log().find("is not a whole outcome record; taken as no record"), std::string::npos)
      << Log();
  EXPECT_EQ(vtest::FirstDifference(Snapshot(app_), before), "");
}

}  // namespace
