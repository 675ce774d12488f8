// Runs the built updater on partial updates made of VBDIFF10 patches: modes
// kept under a tight umask, refused sources left untouched, work-file
// numbering, and nothing left behind after a run.
#include <bzlib.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/formats.h"
#include "testing/program.h"
#include "updater/archive/archive.h"

namespace {

using Bytes = std::string;

using vtest::Bz2;
using vtest::Exists;
using vtest::Mode;
using vtest::ReadFile;
using vtest::Triple;
using vtest::WriteFile;

// A patch whose steps are given by hand; the header carries `source`'s length
// and CRC-32.
Bytes RawPatch(const Bytes& source, uint32_t target_length, const std::vector<Triple>& triples,
               const Bytes& diff, const Bytes& extra) {
  return vtest::Vbdiff10Patch(source, vtest::Vbdiff10Control(triples), diff, extra, target_length);
}

// old -> new: the common length as source plus difference, then the rest as
// literal bytes.
Bytes MakePatch(const Bytes& source, const Bytes& target) {
  return vtest::Vbdiff10Simple(source, target);
}

// Relative path -> "mode content" of everything below a directory.
std::map<std::string, std::string> Tree(const std::string& root) { return vtest::Snapshot(root); }

std::vector<std::string> Leftovers(const std::map<std::string, std::string>& tree) {
  std::vector<std::string> found;
  for (const auto& [name, desc] : tree) {
    (void)desc;
    if (name.find(".vesk-backup") != std::string::npos) found.push_back(name);
    size_t slash = name.rfind('/');
    std::string base = name.substr(slash + 1);
    if (base.size() > 6 && base.compare(base.size() - 6, 6, ".patch") == 0 &&
        base.find_first_not_of("0123456789") == base.size() - 6)
      found.push_back(name);
  }
  return found;
}

class PatchUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    app_ = root_ + "/app";
    upd_ = root_ + "/upd";
    stage_ = root_ + "/stage";
    for (const std::string& d : {app_, upd_, stage_}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    const char* bin = getenv("VESK_BIN_DIR");
    ASSERT_NE(bin, nullptr) << "VESK_BIN_DIR not set";
    updater_ = std::string(bin) + "/updater";
    ASSERT_EQ(access(updater_.c_str(), X_OK), 0) << updater_;
  }

  // Empties the scratch folders, so a case may start afresh with SetUp.
  void TearDown() override {
    for (const std::string& d : {app_, upd_, stage_}) vtest::RemoveTree(d);
  }

  // Stores `items` (name -> uncompressed bytes), each compressed with bzip2,
  // and `raw_items` as they are, in upd/update.var with the manifest as
  // "updatev2.manifest".
  void MakeUpdate(const std::string& manifest, const std::map<std::string, Bytes>& items,
                  const std::map<std::string, Bytes>& raw_items = {}) {
    std::map<std::string, Bytes> all;
    for (const auto& [name, data] : items) all[name] = Bz2(data);
    all.insert(raw_items.begin(), raw_items.end());
    all["updatev2.manifest"] = Bz2(manifest);
    std::vector<std::string> names;
    for (const auto& [name, data] : all) {
      size_t slash = name.rfind('/');
      if (slash != std::string::npos) {
        std::string dir = stage_ + "/" + name.substr(0, slash);
        ASSERT_EQ(vtest::Shell("mkdir -p '" + dir + "'").exit_code, 0);
      }
      WriteFile(stage_ + "/" + name, data);
      names.push_back(name);
    }
    std::vector<char*> argv;
    for (std::string& n : names) argv.push_back(&n[0]);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(stage_.c_str()), 0);
    int rv = archive_create((upd_ + "/update.var").c_str(), int(argv.size()), argv.data());
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(rv, 0);
  }

  // Runs the updater under `mask` and returns update.status.
  std::string Run(mode_t mask = 077) {
    pid_t pid = fork();
    if (pid == 0) {
      umask(mask);
      if (readahead_mb_)
        setenv("VESK_READAHEAD_MB", readahead_mb_, 1);
      else
        unsetenv("VESK_READAHEAD_MB");
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      execl(updater_.c_str(), updater_.c_str(), upd_.c_str(), app_.c_str(), (char*)nullptr);
      _exit(127);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return ReadFile(upd_ + "/update.status");
  }

  std::string Log() { return ReadFile(upd_ + "/update.log"); }

  vtest::TempDir dir_;
  std::string root_, app_, upd_, stage_, updater_;
  // VESK_READAHEAD_MB of the runs: null, patches held in memory; "0", every
  // patch in a work file.
  const char* readahead_mb_ = nullptr;
};

// The two ways a patch is staged between Prepare and Execute.
const char* const kStagings[] = {nullptr, "0"};
std::string StagingName(const char* mb) { return mb ? "work files" : "in memory"; }

TEST_F(PatchUpdateTest, PatchedFilesKeepModeUnderTightUmaskAndNothingIsLeft) {
  const Bytes old_exe = "#!/bin/sh\necho old version\n";
  const Bytes new_exe = "#!/bin/sh\necho the new version, longer\n";
  const Bytes old_conf = "size=10\ncolour=blue\nextra=1\n";
  const Bytes new_conf = "size=12\ncolour=red\n";
  ASSERT_EQ(mkdir((app_ + "/bin").c_str(), 0755), 0);
  WriteFile(app_ + "/bin/app", old_exe, 0755);
  WriteFile(app_ + "/app.conf", old_conf, 0640);
  WriteFile(app_ + "/probe", "", 0644);
  MakeUpdate(
      "patch \"bin/app.patch\" \"bin/app\"\n"
      "patch-if \"probe\" \"app.conf.patch\" \"app.conf\"\n",
      {{"bin/app.patch", MakePatch(old_exe, new_exe)},
       {"app.conf.patch", MakePatch(old_conf, new_conf)}});

  EXPECT_EQ(Run(077), "succeeded\n") << Log();
  EXPECT_EQ(ReadFile(app_ + "/bin/app"), new_exe);
  EXPECT_EQ(Mode(app_ + "/bin/app"), 0755u);
  EXPECT_EQ(ReadFile(app_ + "/app.conf"), new_conf);
  EXPECT_EQ(Mode(app_ + "/app.conf"), 0640u);
  EXPECT_EQ(Leftovers(Tree(app_)), std::vector<std::string>());
  EXPECT_EQ(Leftovers(Tree(upd_)), std::vector<std::string>());
  std::string log = Log();
  EXPECT_NE(log.find("EXECUTE PATCH bin/app\n"), std::string::npos) << log;
  EXPECT_NE(log.find("FINISH PATCH app.conf\n"), std::string::npos) << log;
}

TEST_F(PatchUpdateTest, WrongSourceIsRefusedBeforeAnyBackup) {
  const Bytes old_data = "0123456789abcdef";
  Bytes changed = old_data;
  changed[7] ^= 1;
  struct Case {
    const char* name;
    Bytes installed;
    const char* status;
    const char* log_line;
  };
  const Case cases[] = {
      {"one byte too short", old_data.substr(0, old_data.size() - 1), "failed: 8\n",
       "LoadSourceFile: destination file size 15 does not match expected size 16\n"},
      {"one byte too long", old_data + "!", "failed: 8\n",
       "LoadSourceFile: destination file size 17 does not match expected size 16\n"},
      {"one byte changed", changed, "failed: 4\n", "LoadSourceFile: destination file crc "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(app_ + "/data.bin", c.installed, 0600);
    MakeUpdate("patch \"data.patch\" \"data.bin\"\n",
               {{"data.patch", MakePatch(old_data, "new content")}});
    auto before = Tree(app_);
    EXPECT_EQ(Run(), c.status);
    EXPECT_EQ(Tree(app_), before);
    EXPECT_EQ(Leftovers(Tree(upd_)), std::vector<std::string>());
    EXPECT_NE(Log().find(c.log_line), std::string::npos) << Log();
  }
}

TEST_F(PatchUpdateTest, BadPatchesLeaveTheApplicationAsItWas) {
  const Bytes a_old = "first file, old";
  const Bytes b_old = "second file, old contents";
  struct Case {
    const char* name;
    Bytes b_patch;
    const char* status;
  };
  Bytes short_header = MakePatch(b_old, "x");
  short_header.pop_back();
  const Case cases[] = {
      // Refused when the header is read, before the backup.
      {"lengths do not match the file", short_header, "failed: 8\n"},
      {"not a patch", "VBDIFF11" + MakePatch(b_old, "x").substr(8), "failed: 8\n"},
      // Refused while applying, after the backup was made.
      {"seek before the start", RawPatch(b_old, 4, {{2, 0, -3}, {2, 0, 0}}, Bytes(4, '\0'), ""),
       "failed: 8\n"},
      {"seek past the end", RawPatch(b_old, 4, {{2, 0, int32_t(b_old.size())}}, Bytes(4, '\0'), ""),
       "failed: 8\n"},
      {"add past the diff block", RawPatch(b_old, 4, {{4, 0, 0}}, Bytes(3, '\0'), "x"),
       "failed: 8\n"},
      {"copy past the extra block", RawPatch(b_old, 5, {{1, 4, 0}}, Bytes(2, '\0'), "abc"),
       "failed: 8\n"},
      // Steps that write other than target_length bytes, refused before the
      // first write.
      {"target one byte longer", RawPatch(b_old, 5, {{2, 2, 0}}, Bytes(2, '\0'), "abc"),
       "failed: 8\n"},
      {"target one byte shorter", RawPatch(b_old, 3, {{2, 2, 0}}, Bytes(2, '\0'), "abc"),
       "failed: 8\n"},
      {"empty control block", RawPatch(b_old, 4, {}, "", "abcd"), "failed: 8\n"},
  };
  for (const char* mb : kStagings)
    for (const Case& c : cases) {
      SCOPED_TRACE(StagingName(mb) + ": " + c.name);
      readahead_mb_ = mb;
      WriteFile(app_ + "/a", a_old, 0755);
      WriteFile(app_ + "/b", b_old, 0644);
      // The first patch succeeds and must be undone as well.
      MakeUpdate("patch \"a.patch\" \"a\"\npatch \"b.patch\" \"b\"\n",
                 {{"a.patch", MakePatch(a_old, "first file, new")}, {"b.patch", c.b_patch}});
      auto before = Tree(app_);
      EXPECT_EQ(Run(), c.status) << Log();
      EXPECT_EQ(Tree(app_), before);
      EXPECT_EQ(Leftovers(Tree(upd_)), std::vector<std::string>());
    }
}

TEST_F(PatchUpdateTest, SwitchedOffPatchIfTakesNoWorkFileNumber) {
  // A non-empty directory where a work file should go cannot be replaced, so
  // the patch that is given that number fails to prepare with code 7. A
  // patch held in memory needs no work file and leaves the directory be.
  const Bytes old_data = "old";
  struct Case {
    const char* readahead_mb;
    bool probe_present;
    int blocked_number;
    const char* status;
  };
  const Case cases[] = {
      {"0", false, 0, "failed: 7\n"},  // the plain patch is the first to take a number
      {"0", false, 1, "succeeded\n"},
      {"0", true, 1, "failed: 7\n"},  // with the probe present it is the second
      {nullptr, false, 0, "succeeded\n"},
      {nullptr, true, 1, "succeeded\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StagingName(c.readahead_mb) + " " + std::to_string(c.probe_present) + " " +
                 std::to_string(c.blocked_number));
    TearDown();
    SetUp();
    readahead_mb_ = c.readahead_mb;
    WriteFile(app_ + "/a", old_data);
    WriteFile(app_ + "/b", old_data);
    if (c.probe_present) WriteFile(app_ + "/probe", "");
    std::string blocked = upd_ + "/" + std::to_string(c.blocked_number) + ".patch";
    ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
    WriteFile(blocked + "/keep", "");
    MakeUpdate(
        "patch-if \"probe\" \"a.patch\" \"a\"\npatch \"b.patch\" \"b\"\n",
        {{"a.patch", MakePatch(old_data, "new a")}, {"b.patch", MakePatch(old_data, "new b")}});
    EXPECT_EQ(Run(), c.status) << Log();
    EXPECT_TRUE(Exists(blocked + "/keep"));
    if (std::string(c.status) == "succeeded\n") {
      EXPECT_EQ(ReadFile(app_ + "/a"), c.probe_present ? "new a" : old_data);
      EXPECT_EQ(ReadFile(app_ + "/b"), "new b");
    } else {
      EXPECT_EQ(ReadFile(app_ + "/a"), old_data);
      EXPECT_EQ(ReadFile(app_ + "/b"), old_data);
    }
  }
}

TEST_F(PatchUpdateTest, MissingPatchItemFailsPrepareWithoutChanges) {
  WriteFile(app_ + "/a", "old");
  MakeUpdate("patch \"absent.patch\" \"a\"\n", {});
  auto before = Tree(app_);
  EXPECT_EQ(Run(), "failed: 6\n");
  EXPECT_EQ(Tree(app_), before);
  EXPECT_EQ(Leftovers(Tree(upd_)), std::vector<std::string>());
}

// A patch must write exactly target_length bytes: one whose header claims
// more than its blocks hold, or whose steps write another length, is refused
// in Prepare, before anything is reserved or written.
TEST_F(PatchUpdateTest, TargetLengthMustBeWhatThePatchWrites) {
  struct Case {
    uint32_t target_length;
    const char* status;
    const char* content;
    const char* log;
  } cases[] = {
      {5, "succeeded\n", "abcXY", "EXECUTE PATCH a\n"},
      {4, "failed: 8\n", "abcdef", "patch_check_steps: bad patch for a: a.patch, rv: 8\n"},
      {6, "failed: 8\n", "abcdef", "patch_read_header: bad patch for a: a.patch, rv: 8\n"},
      {4096, "failed: 8\n", "abcdef", "patch_read_header: bad patch for a: a.patch, rv: 8\n"},
      {0xFFFFFFFFu, "failed: 8\n", "abcdef",
       "patch_read_header: bad patch for a: a.patch, rv: 8\n"},
  };
  for (const char* mb : kStagings)
    for (const Case& c : cases) {
      SCOPED_TRACE(StagingName(mb) + " " + std::to_string(c.target_length));
      readahead_mb_ = mb;
      WriteFile(app_ + "/a", "abcdef", 0644);
      WriteFile(app_ + "/b", "b", 0644);
      MakeUpdate(
          "add \"b\"\npatch \"a.patch\" \"a\"\n",
          {{"b", "new b"},
           {"a.patch", RawPatch("abcdef", c.target_length, {{3, 2, 0}}, Bytes(3, '\0'), "XY")}});
      auto before = Tree(app_);
      EXPECT_EQ(Run(), c.status) << Log();
      EXPECT_EQ(ReadFile(app_ + "/a"), c.content);
      if (std::string(c.status) != "succeeded\n") {
        EXPECT_EQ(Tree(app_), before);
      }
      EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
      EXPECT_EQ(Leftovers(Tree(upd_)), std::vector<std::string>());
    }
}

// A patch item inflates into the update directory only as far as its header
// announces: a gigabyte of bytes after the blocks (one small bzip2 stream
// repeated) stops at the first block past them.
TEST_F(PatchUpdateTest, PatchItemStopsAtTheLengthItsHeaderAnnounces) {
  WriteFile(app_ + "/a", "abcdef", 0644);
  Bytes patch = MakePatch("abcdef", "new a");
  Bytes mib_stream = Bz2(Bytes(1 << 20, '\0'));
  Bytes stored = Bz2(patch);
  for (int i = 0; i < 1024; ++i) stored += mib_stream;
  MakeUpdate("patch \"a.patch\" \"a\"\n", {}, {{"a.patch", stored}});
  auto before = Tree(app_);
  EXPECT_EQ(Run(), "failed: 8\n");
  EXPECT_EQ(Tree(app_), before);
  EXPECT_NE(Log().find("PatchAction: patch item a.patch inflates past the length its header "
                       "announces\n"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Log().find("EXECUTE"), std::string::npos) << Log();
  EXPECT_EQ(Leftovers(Tree(upd_)), std::vector<std::string>());

  // The same patch followed by nothing applies.
  MakeUpdate("patch \"a.patch\" \"a\"\n", {}, {{"a.patch", Bz2(patch)}});
  EXPECT_EQ(Run(), "succeeded\n") << Log();
  EXPECT_EQ(ReadFile(app_ + "/a"), "new a");
}

}  // namespace
