// The built updater against trees and update directories prepared to lead it
// astray: links out of the application directory, links planted in the update
// directory, a planted journal, special files, a second updater, and update
// directories it cannot write. A sentinel directory outside must stay exactly
// as it was, and the application directory exactly as before (or exactly the
// new version where the update may succeed); the run says what happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/formats.h"
#include "testing/program.h"
#include "updater/archive/var_test_util.h"
#include "updater/engine/engine_fixture.h"

namespace {

using vartest::Exists;
using vartest::ReadFileOr;
using vartest::TempDir;
using vtest::RunOptions;
using vtest::RunResult;
using vtest::Snapshot;
using Tree = std::map<std::string, std::string>;

class HostileTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    updater_ = vtest::Program("updater");
    app_ = root_ / "app";
    upd_ = root_ / "upd";
    outside_ = root_ / "outside";
    for (const std::string& d : {app_, upd_, outside_}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    // What no run may reach.
    vartest::WriteFile(outside_ + "/file", "outside file\n");
    vartest::WriteFile(outside_ + "/precomplete", "remove \"a.txt\"\n");
    ASSERT_EQ(mkdir((outside_ + "/emptydir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((outside_ + "/sub").c_str(), 0755), 0);
    vartest::WriteFile(outside_ + "/sub/inner", "inner\n");
    // The installed application.
    ASSERT_EQ(mkdir((app_ + "/dir").c_str(), 0755), 0);
    vartest::WriteFile(app_ + "/a.txt", "a v1\n");
    vartest::WriteFile(app_ + "/dir/b.txt", "b v1\n");
  }

  // Replaces "@OUT" with the outside directory's path.
  std::string Out(const std::string& text) {
    std::string s = text;
    for (size_t pos; (pos = s.find("@OUT")) != std::string::npos;) s.replace(pos, 4, outside_);
    return s;
  }
  void Link(const std::string& name, const std::string& target) {
    ASSERT_EQ(symlink(Out(target).c_str(), (app_ + "/" + name).c_str()), 0) << name;
  }
  void Item(const std::string& name, const std::string& data, uint32_t mode = 0644) {
    items_.push_back({name, vartest::Bz2(data), mode});
  }
  void WriteArchive(const std::string& manifest) {
    std::vector<vartest::Item> items = items_;
    items.insert(items.begin(), {"updatev2.manifest", vartest::Bz2(manifest), 0644});
    vartest::WriteFile(upd_ + "/update.var", vartest::BuildVar(items));
  }

  RunResult RunUpdater(std::vector<std::string> args, RunOptions opt = {}) {
    args.insert(args.begin(), updater_);
    opt.unset_env.push_back("DISPLAY");
    opt.unset_env.push_back("WAYLAND_DISPLAY");
    if (opt.cwd.empty()) opt.cwd = root_.path();
    opt.timeout_seconds = 60;
    return vtest::Run(args, opt);
  }
  RunResult Update(RunOptions opt = {}) { return RunUpdater({upd_, app_}, opt); }

  std::string Status() { return ReadFileOr(upd_ + "/update.status"); }
  std::string Log() { return ReadFileOr(upd_ + "/update.log"); }

  TempDir root_;
  std::string updater_, app_, upd_, outside_;
  std::vector<vartest::Item> items_;
};

// --- Links out of the application directory ----------------------------------

struct LinkCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;  // in the app, "@OUT" = outside
  const char* manifest;
  const char* precomplete;  // null: none
  const char* status;
  const char* log;                // expected in the log ("@OUT" = outside)
  Tree changed;                   // the app tree after the run: before, with these entries
  std::vector<const char*> gone;  // and without these
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinkTest : public HostileTreeTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkTest, NothingOutsideChanges) {
  const LinkCase& c = GetParam();
  for (const auto& [name, target] : c.links) Link(name, target);
  ASSERT_EQ(mkfifo((app_ + "/fifo").c_str(), 0644), 0);
  if (c.precomplete) vartest::WriteFile(app_ + "/precomplete", c.precomplete);
  for (const char* name : {"link/evil", "link/newdir/evil", "link/file", "up/evil", "dang",
                           "cur/new.txt", "x", "fifo", "a.txt"})
    Item(name, std::string("new ") + name + "\n");
  // A valid patch of an empty file into an empty file: a run that did not
  // refuse the target would go on to open it.
  Item("p", vtest::Vbdiff10Patch("", vtest::Vbdiff10Control({{0, 0, 0}}), "", ""));
  WriteArchive(c.manifest);
  Tree outside_before = Snapshot(outside_);
  Tree want = Snapshot(app_);
  for (const auto& [path, desc] : c.changed) want[path] = Out(desc);
  for (const char* path : c.gone) want.erase(path);

  RunResult r = Update();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Status(), c.status);
  EXPECT_NE(Log().find(Out(c.log)), std::string::npos) << "missing: " << Out(c.log) << "\n"
                                                       << Log();
  EXPECT_EQ(Snapshot(outside_), outside_before);
  EXPECT_EQ(Snapshot(app_), want);
  EXPECT_FALSE(Exists(upd_ + "/update.journal"));
  EXPECT_FALSE(Exists(outside_ + "/newfile"));
}

const char kOutLink[] = "resolve_beneath: path leads out of the application directory: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkTest,
    ::testing::Values(
        LinkCase{"AddThroughLink",
                 {{"link", "@OUT"}},
                 "add \"a.txt\"\nadd \"link/evil\"\n",
                 nullptr,
                 "failed: 8\n",
                 "resolve_beneath: path leads out of the application directory: link/evil, "
                 "link: link -> @OUT\n",
                 {},
                 {}},
        LinkCase{"AddInNewDirectoryThroughLink",
                 {{"link", "@OUT"}},
                 "add \"link/newdir/evil\"\n",
                 nullptr,
                 "failed: 8\n",
                 "link/newdir/evil, link: link -> @OUT\n",
                 {},
                 {}},
        LinkCase{"AddOverFileThroughLink",
                 {{"link", "@OUT"}},
                 "add \"link/file\"\n",
                 nullptr,
                 "failed: 8\n",
                 "link/file, link: link -> @OUT\n",
                 {},
                 {}},
        LinkCase{"PatchThroughLink",
                 {{"link", "@OUT"}},
                 "patch \"p\" \"link/file\"\n",
                 nullptr,
                 "failed: 8\n",
                 "link/file, link: link -> @OUT\n",
                 {},
                 {}},
        LinkCase{"RemoveThroughLink",
                 {{"link", "@OUT"}},
                 "remove \"link/file\"\n",
                 nullptr,
                 "failed: 8\n",
                 "link/file, link: link -> @OUT\n",
                 {},
                 {}},
        LinkCase{"RmdirThroughLink",
                 {{"link", "@OUT"}},
                 "rmdir \"link/emptydir/\"\n",
                 nullptr,
                 "failed: 8\n",
                 "link/emptydir, link: link -> @OUT\n",
                 {},
                 {}},
        LinkCase{"RmrfdirThroughLink",
                 {{"link", "@OUT"}},
                 "rmrfdir \"link/sub/\"\n",
                 nullptr,
                 "failed: 8\n",
                 "link/sub, link: link -> @OUT\n",
                 {},
                 {}},
        LinkCase{"PrecompleteRemovalThroughLink",
                 {{"link", "@OUT"}},
                 "type \"complete\"\nadd \"a.txt\"\n",
                 "remove \"link/file\"\n",
                 "failed: 8\n",
                 "link/file, link: link -> @OUT\n",
                 {},
                 {}},
        LinkCase{"PrecompleteIsALinkOut",
                 {{"precomplete", "@OUT/precomplete"}},
                 "type \"complete\"\nadd \"x\"\n",
                 nullptr,
                 "failed: 8\n",
                 "precomplete, link: precomplete -> @OUT/precomplete\n",
                 {},
                 {}},
        LinkCase{"RelativeLinkClimbingOut",
                 {{"up", "../outside"}},
                 "add \"up/evil\"\n",
                 nullptr,
                 "failed: 8\n",
                 "up/evil, link: up -> ../outside\n",
                 {},
                 {}},
        LinkCase{"LinkBelowClimbingOut",
                 {{"dir/up2", "../../outside"}},
                 "remove \"dir/up2/file\"\n",
                 nullptr,
                 "failed: 8\n",
                 "dir/up2/file, link: dir/up2 -> ../../outside\n",
                 {},
                 {}},
        LinkCase{"ProbeThroughLink",
                 {{"link", "@OUT"}},
                 "add-if \"link/file\" \"x\"\n",
                 nullptr,
                 "failed: 8\n",
                 "link/file, link: link -> @OUT\n",
                 {},
                 {}},
        // A dangling link is replaced as a link: nothing is created where it
        // points, and a failed update puts the link back.
        LinkCase{"AddOverDanglingLink",
                 {{"dang", "@OUT/newfile"}},
                 "add \"dang\"\n",
                 nullptr,
                 "succeeded\n",
                 "EXECUTE ADD dang\n",
                 {{"dang", "0644 new dang\n"}},
                 {}},
        LinkCase{"AddOverDanglingLinkRolledBack",
                 {{"dang", "@OUT/newfile"}},
                 "add \"dang\"\nadd \"not-in-archive\"\n",
                 nullptr,
                 "failed: 6\n",
                 "FINISH ADD dang\n",
                 {},
                 {}},
        // A link leading out is removed as the link; its target stays.
        LinkCase{"RemoveOfALinkLeadingOut",
                 {{"link", "@OUT"}},
                 "remove \"link\"\n",
                 nullptr,
                 "succeeded\n",
                 "FINISH REMOVEFILE link\n",
                 {},
                 {"link"}},
        // Links that stay inside are followed.
        LinkCase{"LinkInside",
                 {{"cur", "dir"}},
                 "add \"cur/new.txt\"\n",
                 nullptr,
                 "succeeded\n",
                 "FINISH ADD cur/new.txt\n",
                 {{"dir/new.txt", "0644 new cur/new.txt\n"}},
                 {}},
        // Special files are never opened for reading or writing.
        LinkCase{"PatchOfAFifo",
                 {},
                 "patch \"p\" \"fifo\"\n",
                 nullptr,
                 "failed: 8\n",
                 "PatchAction: path present, but not a file: fifo\n",
                 {},
                 {}},
        LinkCase{"AddOverAFifo",
                 {},
                 "add \"a.txt\"\nadd \"fifo\"\n",
                 nullptr,
                 "failed: 8\n",
                 "AddAction: path present, but not a file: fifo\n",
                 {},
                 {}}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

// --- The update directory --------------------------------------------------------

// Links planted under the names of the run's own files are replaced, never
// followed.
TEST_F(HostileTreeTest, LinksInTheUpdateDirectoryAreNotFollowed) {
  for (const char* name :
       {"update.log", "update.status", "update.manifest", "0.patch", "update.status.new"}) {
    std::string target = outside_ + "/target-" + name;
    vartest::WriteFile(target, "outside\n");
    ASSERT_EQ(symlink(target.c_str(), (upd_ + "/" + name).c_str()), 0);
  }
  Tree outside_before = Snapshot(outside_);
  Item("a.txt", "a v2\n");
  WriteArchive("add \"a.txt\"\n");
  RunResult r = Update();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Snapshot(outside_), outside_before);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(ReadFileOr(app_ + "/a.txt"), "a v2\n");
  Tree upd = Snapshot(upd_);
  for (const char* name : {"update.log", "update.status", "update.manifest"})
    EXPECT_EQ(upd[name].substr(0, 2), "06") << name << " is a regular file: " << upd[name];
  EXPECT_EQ(upd["update.manifest"], "0644 add \"a.txt\"\n");
  EXPECT_NE(Log().find("succeeded\ncalling QuitProgressUI\n"), std::string::npos);
}

// A journal planted in the update directory, naming paths outside, is refused
// whole: nothing is undone or finished from it.
TEST_F(HostileTreeTest, PlantedJournalIsRefused) {
  struct stat app;
  ASSERT_EQ(stat(app_.c_str(), &app), 0);
  for (const bool committed : {false, true}) {
    std::string victim = outside_ + "/file";
    std::string journal = "vesk update journal 1\napp " + std::to_string(app.st_dev) + " " +
                          std::to_string(app.st_ino) + "\nupdate 1 1\n" + "N " +
                          std::to_string(victim.size()) + " " + victim + "\n" + "B " +
                          std::to_string(victim.size()) + " " + victim + "\n" +
                          "D 10 ../outside\n" + (committed ? "C\n" : "");
    vartest::WriteFile(upd_ + "/update.journal", journal);
    vartest::WriteFile(outside_ + "/file.vesk-backup", "a backup outside\n");
    Tree outside_before = Snapshot(outside_);
    Tree app_before = Snapshot(app_);
    Item("a.txt", "a v2\n");
    WriteArchive("add \"a.txt\"\n");
    RunResult r = Update();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(Status(), "failed: 8\n") << committed;
    EXPECT_NE(Log().find("RecoverInterruptedUpdate: journal damaged, nothing done: " + upd_ +
                         "/update.journal\n"),
              std::string::npos)
        << Log();
    EXPECT_EQ(Snapshot(outside_), outside_before);
    EXPECT_EQ(Snapshot(app_), app_before);
    EXPECT_EQ(ReadFileOr(upd_ + "/update.journal"), journal) << "kept for a look";
    unlink((upd_ + "/update.journal").c_str());
    unlink((outside_ + "/file.vesk-backup").c_str());
  }
}

TEST_F(HostileTreeTest, EmptyUpdateDirectoryIsAUsageError) {
  bool root_log_before = Exists("/update.log"), root_status_before = Exists("/update.status");
  Tree app_before = Snapshot(app_);
  RunResult r = RunUpdater({"", app_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "updater: the update directory must not be empty\n"
            "Usage: updater update-dir apply-to-dir [wait-pid [callback-working-dir "
            "callback-path args...]]\n");
  EXPECT_EQ(Exists("/update.log"), root_log_before);
  EXPECT_EQ(Exists("/update.status"), root_status_before);
  EXPECT_EQ(Snapshot(app_), app_before);
}

// --- Saying what happened ----------------------------------------------------------

TEST_F(HostileTreeTest, MissingUpdateDirectoryIsSaidOnStandardError) {
  std::string missing = root_ / "no-such-upd";
  RunResult r = RunUpdater({missing, app_});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("updater: cannot open the log " + missing +
                       "/update.log: No such file or directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("updater: cannot write the status file " + missing +
                       "/update.status: No such file or directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Exists(missing));
}

TEST_F(HostileTreeTest, ReadOnlyUpdateDirectoryIsSaidOnStandardError) {
  Item("a.txt", "a v2\n");
  WriteArchive("add \"a.txt\"\n");
  ASSERT_EQ(chmod(upd_.c_str(), 0555), 0);
  RunOptions opt;
  opt.keep_permissions = true;
  RunResult r = Update(opt);
  chmod(upd_.c_str(), 0755);
  if (r.err.find("cannot open the log") == std::string::npos && Exists(upd_ + "/update.log"))
    GTEST_SKIP() << "permissions not enforced here";
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("updater: cannot open the log " + upd_ + "/update.log: Permission denied\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("updater: cannot write the status file " + upd_ + "/update.status: "),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Exists(upd_ + "/update.status"));
  // The journal cannot be written either: the application is untouched.
  EXPECT_EQ(ReadFileOr(app_ + "/a.txt"), "a v1\n");
}

// A full disk: no write may extend a file. The log says so once, and the
// status file, there from an earlier run, is never left empty: whole or gone.
TEST_F(HostileTreeTest, FullDiskIsSaidAndLeavesNoEmptyStatus) {
  Item("a.txt", "a v2\n");
  WriteArchive("add \"a.txt\"\n");
  vartest::WriteFile(upd_ + "/update.status", "failed: 6\n");
  vartest::WriteFile(upd_ + "/update.log", "an earlier log\n");
  Tree app_before = Snapshot(app_);
  RunOptions opt;
  opt.no_file_growth = true;
  RunResult r = Update(opt);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("updater: cannot write the log " + upd_ + "/update.log: File too large\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("updater: cannot write the status file " + upd_ +
                       "/update.status: File too large\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Exists(upd_ + "/update.status"));
  EXPECT_FALSE(Exists(upd_ + "/update.status.new"));
  EXPECT_EQ(Snapshot(app_), app_before);
}

// The log is written line by line: a run killed in its Execute pass leaves
// a log that ends with the last step it took.
TEST_F(HostileTreeTest, KilledRunLeavesItsLogUpToTheLastStep) {
  std::string manifest;
  for (int i = 0; i < 40; ++i) {
    std::string name = "f" + std::to_string(i);
    Item(name, "file " + name + "\n");
    manifest += "add \"" + name + "\"\n";
  }
  WriteArchive(manifest);
  RunOptions opt;
  const char* lib = getenv("VESK_LIB_DIR");
  ASSERT_NE(lib, nullptr);
  std::string preload = std::string(lib) + "/faultinject.so";
  if (!Exists(preload)) GTEST_SKIP() << "no fault-injection library in this build";
  // Killed at the 30th change: well into the Execute pass.
  opt.set_env = {"LD_PRELOAD=" + preload, "VESK_FAULT_MODE=kill", "VESK_FAULT_AT=30",
                 "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
  RunResult r = Update(opt);
  EXPECT_EQ(r.signal, SIGKILL);
  std::string log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  EXPECT_EQ(log.find("SOURCE DIRECTORY " + upd_ + "\n"), 0u);
  EXPECT_NE(log.find("PREPARE ADD f39\n"), std::string::npos);
  size_t last = log.rfind("EXECUTE ADD f");
  ASSERT_NE(last, std::string::npos) << log;
  EXPECT_EQ(log.find('\n', last), log.size() - 1) << "the last line is the last step:\n" << log;
  // The next run undoes the killed one and applies the update whole.
  RunResult again = Update();
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(ReadFileOr(app_ + "/f39"), "file f39\n");
}

// --- A second updater ---------------------------------------------------------------

// While another process holds the lock of either directory, the updater
// touches nothing and says why.
TEST_F(HostileTreeTest, LockedDirectoryIsLeftAlone) {
  Item("a.txt", "a v2\n");
  WriteArchive("add \"a.txt\"\n");
  vartest::WriteFile(upd_ + "/update.log", "the first updater's log\n");
  vartest::WriteFile(upd_ + "/update.status", "succeeded\n");
  Tree app_before = Snapshot(app_);
  Tree upd_before = Snapshot(upd_);
  struct {
    std::string dir, what;
  } cases[] = {{app_, "application directory"}, {upd_, "update directory"}};
  for (const auto& c : cases) {
    int fd = open(c.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    std::string report = root_ / "report";
    vartest::WriteFile(root_ / "cb.sh", "#!/bin/sh\ntouch '" + report + "'\n", 0755);
    RunResult r = RunUpdater({upd_, app_, "0", root_.path(), root_ / "cb.sh"});
    close(fd);
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.err, "updater: another updater is working on the " + c.what + " " + c.dir +
                         "; nothing done\n");
    EXPECT_EQ(Snapshot(app_), app_before) << c.what;
    EXPECT_EQ(Snapshot(upd_), upd_before) << c.what;
    EXPECT_FALSE(Exists(report)) << "no callback for a run that did nothing";
  }
}

// Two updaters started at the same moment, again and again: the application
// is never left mixed, and the one that lost the race says so.
TEST_F(HostileTreeTest, TwoUpdatersAtOnceNeverMixTheTree) {
  const int kFiles = 20;
  std::string manifest;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "data/f" + std::to_string(i);
    Item(name, "new " + name + "\n" + vartest::NoisyBytes(2000, i));
    manifest += "add \"" + name + "\"\n";
  }
  WriteArchive(manifest);
  int losers = 0;
  for (int round = 0; round < 20; ++round) {
    // The old version, and what the new one must look like.
    vtest::RemoveTree(app_);
    ASSERT_EQ(mkdir(app_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((app_ + "/data").c_str(), 0755), 0);
    for (int i = 0; i < kFiles; ++i)
      vartest::WriteFile(app_ + "/data/f" + std::to_string(i), "old\n");
    unlink((upd_ + "/update.status").c_str());

    // Both wait on one pipe and are released together.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> pids;
    std::vector<std::string> errs;
    for (int k = 0; k < 2; ++k) {
      std::string err = root_ / ("err" + std::to_string(k));
      errs.push_back(err);
      fflush(nullptr);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(gate[1]);
        char c;
        if (read(gate[0], &c, 1) < 0) _exit(126);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(e, 2);
        execl(updater_.c_str(), updater_.c_str(), upd_.c_str(), app_.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
      }
      pids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);  // the release
    int lost = 0;
    for (int k = 0; k < 2; ++k) {
      int status = 0;
      ASSERT_EQ(waitpid(pids[k], &status, 0), pids[k]);
      ASSERT_TRUE(WIFEXITED(status)) << "round " << round;
      std::string err = ReadFileOr(errs[k]);
      if (WEXITSTATUS(status) == 1) {
        ++lost;
        EXPECT_NE(err.find("updater: another updater is working on the "), std::string::npos)
            << "round " << round << ": " << err;
      } else {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
        EXPECT_EQ(err, "") << "round " << round;
      }
    }
    EXPECT_LE(lost, 1) << "round " << round;
    losers += lost;
    // Exactly the new version, whoever ran.
    EXPECT_EQ(Status(), "succeeded\n") << "round " << round;
    for (int i = 0; i < kFiles; ++i) {
      std::string name = "data/f" + std::to_string(i);
      std::string got = ReadFileOr(app_ + "/" + name);
      ASSERT_EQ(got, "new " + name + "\n" + vartest::NoisyBytes(2000, i))
          << "round " << round << ": " << name;
    }
    for (const auto& [path, desc] : Snapshot(app_))
      EXPECT_EQ(path.find(".vesk-backup"), std::string::npos) << "round " << round;
    std::string log = Log();
    EXPECT_EQ(log.find("SOURCE DIRECTORY"), 0u) << "round " << round;
    EXPECT_EQ(log.find("SOURCE DIRECTORY", 1), std::string::npos) << "one run's log only";
    EXPECT_FALSE(Exists(upd_ + "/update.journal"));
  }
  // Started together, the second finds the first at work (the rounds where
  // one was done before the other began prove nothing either way).
  EXPECT_GT(losers, 0);
}

}  // namespace
