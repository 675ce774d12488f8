// The built updater with a public key beside it: only an update.var signed by
// that key is applied; anything else fails with code 9 and changes nothing.
// Without the key the update is applied unchecked and the log says so.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/program.h"
#include "updater/archive/var_test_util.h"
#include "updater/signature/minisign.h"

namespace {

using vartest::Bz2;
using vartest::Exists;
using vartest::ReadFileOr;
using vartest::TempDir;
using vartest::WriteFile;

int Sh(const std::string& cmd) { return vtest::Shell(cmd + " >/dev/null 2>&1").exit_code; }

class SignedUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Sh("minisign -v"), 0) << "the minisign program is needed";
    // A copy of the updater in a folder of its own, so that a key can stand
    // beside it.
    bin_ = root_ / "bin";
    mkdir(bin_.c_str(), 0755);
    updater_ = bin_ + "/updater";
    ASSERT_EQ(Sh("cp '" + vtest::Program("updater") + "' '" + updater_ + "'"), 0);
    ASSERT_EQ(
        Sh("minisign -G -W -p '" + root_ / "vendor.pub" + "' -s '" + root_ / "vendor.key" + "'"),
        0);
    ASSERT_EQ(
        Sh("minisign -G -W -p '" + root_ / "other.pub" + "' -s '" + root_ / "other.key" + "'"), 0);
    // Version 1 of a small application, and an update to version 2.
    var_ = vartest::BuildVar({
        {"updatev2.manifest",
         Bz2("type \"partial\"\nadd \"bin/app\"\nadd \"share/new.txt\"\nremove \"old.txt\"\n")},
        {"bin/app", Bz2("app version 2\n"), 0755},
        {"share/new.txt", Bz2("new file\n")},
    });
  }

  // A fresh application directory at version 1 and an update directory
  // holding `var` and, when given, `sig` as update.var.minisig.
  void Stage(const std::string& var, const std::string* sig) {
    Sh("rm -rf '" + app_ + "' '" + upd_ + "'");
    mkdir(app_.c_str(), 0755);
    mkdir((app_ + "/bin").c_str(), 0755);
    mkdir(upd_.c_str(), 0755);
    WriteFile(app_ + "/bin/app", "app version 1\n", 0755);
    WriteFile(app_ + "/old.txt", "old\n");
    WriteFile(upd_ + "/update.var", var);
    if (sig) WriteFile(upd_ + "/update.var.minisig", *sig);
  }

  // minisign's signature of `var` with the key `key` ("vendor" or "other").
  std::string MinisignSig(const std::string& var, const std::string& key,
                          const std::string& flags = "") {
    std::string file = root_ / "tosign.var";
    WriteFile(file, var);
    EXPECT_EQ(Sh("minisign -S " + flags + " -s '" + root_ / (key + ".key") + "' -m '" + file +
                 "' -t 'vesk app=demo version=2 from=1 kind=partial file=p.var'"),
              0);
    return ReadFileOr(file + ".minisig");
  }

  std::string Status() { return ReadFileOr(upd_ + "/update.status"); }
  std::string Log() { return ReadFileOr(upd_ + "/update.log"); }

  void Run() {
    vtest::RunOptions opt;
    opt.unset_env = {"DISPLAY"};
    opt.cwd = root_.path();
    vtest::RunResult r = vtest::Run({updater_, upd_, app_}, opt);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  void ExpectVersion1() {
    EXPECT_EQ(ReadFileOr(app_ + "/bin/app"), "app version 1\n");
    EXPECT_EQ(ReadFileOr(app_ + "/old.txt"), "old\n");
    EXPECT_FALSE(Exists(app_ + "/share"));
    EXPECT_FALSE(Exists(upd_ + "/update.manifest")) << "the archive must not even be read";
  }

  void ExpectVersion2() {
    EXPECT_EQ(ReadFileOr(app_ + "/bin/app"), "app version 2\n");
    EXPECT_EQ(ReadFileOr(app_ + "/share/new.txt"), "new file\n");
    EXPECT_FALSE(Exists(app_ + "/old.txt"));
  }

  TempDir root_;
  std::string bin_, updater_, var_;
  std::string app_ = root_ / "app", upd_ = root_ / "upd";
};

TEST_F(SignedUpdateTest, WithoutKeyTheUpdateIsAppliedUncheckedAndTheLogSaysSo) {
  Stage(var_, nullptr);
  Run();
  EXPECT_EQ(Status(), "succeeded\n");
  ExpectVersion2();
  EXPECT_NE(Log().find("no public key " + updater_ + ".pub: the update's signature is not checked"),
            std::string::npos)
      << Log();
}

TEST_F(SignedUpdateTest, RefusedUpdatesChangeNothing) {
  ASSERT_EQ(Sh("cp '" + root_ / "vendor.pub" + "' '" + updater_ + ".pub'"), 0);
  std::string tampered = var_;
  tampered[tampered.size() / 2] ^= 0x01;
  std::string good_sig = MinisignSig(var_, "vendor");
  std::string other_update = vartest::BuildVar({
      {"updatev2.manifest", Bz2("type \"partial\"\nremove \"old.txt\"\n")},
  });
  std::string comment_changed = good_sig;
  comment_changed.replace(comment_changed.find("version=2"), 9, "version=3");
  struct Case {
    const char* what;
    std::string var;
    std::string sig;  // "-": no signature file
    const char* reason;
  } cases[] = {
      {"no signature", var_, "-", "the update must be signed"},
      {"empty signature file", var_, "", "not a minisign signature"},
      {"signed by another key", var_, MinisignSig(var_, "other"), "signed with key"},
      {"archive changed after signing", tampered, good_sig, "does not match the file"},
      {"signature of another update", other_update, good_sig, "does not match the file"},
      {"trusted comment changed", var_, comment_changed, "trusted comment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stage(c.var, c.sig == "-" ? nullptr : &c.sig);
    Run();
    EXPECT_EQ(Status(), "failed: 9\n");
    ExpectVersion1();
    EXPECT_NE(Log().find(c.reason), std::string::npos) << Log();
  }

  // A damaged key refuses every update, signed or not.
  WriteFile(updater_ + ".pub", "untrusted comment: damaged\nRWQ\n");
  Stage(var_, &good_sig);
  Run();
  EXPECT_EQ(Status(), "failed: 9\n");
  ExpectVersion1();
  EXPECT_NE(Log().find("unusable public key"), std::string::npos) << Log();
}

TEST_F(SignedUpdateTest, SignedUpdatesAreApplied) {
  ASSERT_EQ(Sh("cp '" + root_ / "vendor.pub" + "' '" + updater_ + ".pub'"), 0);
  // Signed by minisign (prehashed and legacy) and by our own library.
  signature::SecretKey sk;
  std::string error;
  ASSERT_TRUE(signature::ReadSecretKeyFile(root_ / "vendor.key", nullptr, &sk, &error)) << error;
  signature::Signature ours;
  ASSERT_TRUE(signature::SignBytes(sk, var_.data(), var_.size(), "ours", "", true, &ours, &error))
      << error;
  struct Case {
    const char* what;
    std::string sig;
  } cases[] = {
      {"minisign, prehashed", MinisignSig(var_, "vendor")},
      {"minisign, legacy", MinisignSig(var_, "vendor", "-l")},
      {"vesk", signature::FormatSignature(ours)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stage(var_, &c.sig);
    Run();
    EXPECT_EQ(Status(), "succeeded\n") << Log();
    ExpectVersion2();
    EXPECT_NE(Log().find("verified with key"), std::string::npos) << Log();
  }
}

TEST_F(SignedUpdateTest, SeveralRootKeysAndPlantedKeyFiles) {
  // Two keys in the key file: either signs (a root being rotated).
  WriteFile(updater_ + ".pub", ReadFileOr(root_ / "vendor.pub") + ReadFileOr(root_ / "other.pub"));
  const std::string by_other = MinisignSig(var_, "other");
  Stage(var_, &by_other);
  Run();
  EXPECT_EQ(Status(), "succeeded\n") << Log();
  ExpectVersion2();

  // What is planted in the update folder under the key files' names refuses
  // the update, at once and without following a link.
  const std::string elsewhere = root_ / "good.minisig";
  WriteFile(elsewhere, by_other);
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* reason;
  } cases[] = {
      {"the signature a link to a good one",
       [&] { ASSERT_EQ(symlink(elsewhere.c_str(), (upd_ + "/update.var.minisig").c_str()), 0); },
       "update.var.minisig: cannot open"},
      {"the signature a FIFO",
       [&] { ASSERT_EQ(mkfifo((upd_ + "/update.var.minisig").c_str(), 0644), 0); },
       "not a regular file"},
      {"a key chain that is not one",
       [&] {
         WriteFile(upd_ + "/update.var.minisig", by_other);
         WriteFile(upd_ + "/update.keys", "{\"format\": 1}");
       },
       "update.keys refused"},
      {"a key chain that is a FIFO",
       [&] {
         WriteFile(upd_ + "/update.var.minisig", by_other);
         ASSERT_EQ(mkfifo((upd_ + "/update.keys").c_str(), 0644), 0);
       },
       "the key chain cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stage(var_, nullptr);
    c.plant();
    Run();
    EXPECT_EQ(Status(), "failed: 9\n");
    ExpectVersion1();
    EXPECT_NE(Log().find(c.reason), std::string::npos) << Log();
  }
}

// The key is looked for beside the program file itself: a symbolic link to
// the updater from elsewhere, or a relative program path run from another
// folder, does not lose it.
TEST_F(SignedUpdateTest, KeyIsFoundBesideTheProgramFile) {
  ASSERT_EQ(Sh("cp '" + root_ / "vendor.pub" + "' '" + updater_ + ".pub'"), 0);
  std::string elsewhere = root_ / "elsewhere";
  mkdir(elsewhere.c_str(), 0755);
  ASSERT_EQ(symlink(updater_.c_str(), (elsewhere + "/updater").c_str()), 0);
  Stage(var_, nullptr);
  vtest::RunOptions opt;
  opt.unset_env = {"DISPLAY"};
  opt.cwd = root_.path();
  vtest::RunResult r = vtest::Run({elsewhere + "/updater", upd_, app_}, opt);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Status(), "failed: 9\n");
  ExpectVersion1();

  Stage(var_, nullptr);
  r = vtest::Run({"bin/updater", "../upd", "app"}, opt);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Status(), "failed: 9\n");
  ExpectVersion1();
}

}  // namespace
