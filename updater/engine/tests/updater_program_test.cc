// The built updater run as an application runs it: argument check, working
// directory, log and status files, and the callback that replaces it.
#include <elf.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "testing/program.h"
#include "updater/archive/archive.h"
#include "updater/archive/var_test_util.h"

namespace {

using vartest::Exists;
using vartest::ReadFileOr;
using vartest::TempDir;
using vtest::RunOptions;
using vtest::RunResult;

// Compared with the whole of standard error, so spacing and the single newline at the end must
// match the program's message exactly.
const char kUsage[] =
    "Usage: updater update-dir apply-to-dir [wait-pid [callback-working-dir callback-path "
    "args...]]\n";

// Records what the callback sees into the file named by its first argument.
const char kCallbackScript[] =
    "#!/bin/sh\n"
    "out=\"$1\"\n"
    "{\n"
    "  echo \"pid=$$\"\n"
    "  echo \"cwd=$(pwd -P)\"\n"
    "  echo \"arg0=$0\"\n"
    "  if [ \"${NO_EM_RESTART+set}\" = set ]; then echo \"NO_EM_RESTART=[$NO_EM_RESTART]\";"
    " else echo \"NO_EM_RESTART unset\"; fi\n"
    "  echo \"VESK_LAUNCHED_CHILD=[${VESK_LAUNCHED_CHILD-unset}]\"\n"
    "  echo \"KEEP=[${KEEP-unset}]\"\n"
    "  shift\n"
    "  echo \"argc=$#\"\n"
    "  for a in \"$@\"; do echo \"arg=[$a]\"; done\n"
    "} > \"$out\"\n"
    "exit 7\n";

// Falls back to the path as given when it cannot be resolved, so a test then fails on a readable
// mismatch. Resolving is needed because the callback reports `pwd -P`, which has no links in it,
// while the temporary directory may be reached through one.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// Gives every test its own tree: "upd" for the archive, log and status, "app" to apply to, and
// "cbdir" with the callback script. The script ends with 7, a status the tests expect only when
// the callback ran: 0 stands for a run that ended without one, 1 for arguments refused at the
// start.
class UpdaterProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    updater_ = vtest::Program("updater");
    // A fatal failure in SetUp makes gtest skip the test body, so an updater that was not built is
    // reported once, by its path, and not as a row of odd results.
    ASSERT_TRUE(Exists(updater_)) << updater_;
    upd_ = root_ / "upd";
    app_ = root_ / "app";
    cbdir_ = root_ / "cbdir";
    mkdir(upd_.c_str(), 0755);
    mkdir(app_.c_str(), 0755);
    mkdir(cbdir_.c_str(), 0755);
    callback_ = cbdir_ + "/callback.sh";
    vartest::WriteFile(callback_, kCallbackScript, 0755);
  }

  // Takes the arguments after the program name and puts the updater in front of them. The options
  // are a copy, so what is added here does not reach the caller's; a working directory set by the
  // caller is kept.
  RunResult RunUpdater(std::vector<std::string> args, RunOptions opt = {}) {
    args.insert(args.begin(), updater_);
    // Headless: the progress window must not need a display here.
    opt.unset_env.push_back("DISPLAY");
    // These two are what the callback reports back. Removed here, they can only be seen there if
    // the updater set them, not because the tests were started from an environment that had them.
    opt.unset_env.push_back("NO_EM_RESTART");
    opt.unset_env.push_back("VESK_LAUNCHED_CHILD");
    if (opt.cwd.empty()) opt.cwd = root_.path();
    return vtest::Run(args, opt);
  }

  // Turns the script's report into a map. "cwd=/x" gives seen["cwd"] = "/x"; a missing report
  // gives an empty map, so lookups yield "" and the comparisons fail.
  std::map<std::string, std::string> CallbackSaw(const std::string& report) {
    std::map<std::string, std::string> seen;
    std::string text = ReadFileOr(report, "");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      // A last line without a newline runs to the end of the text; pos then lands one past the
      // size and the loop ends.
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(pos, nl - pos);
      // The first of either separator splits the line, so later ones stay in the value:
      // "KEEP=[kept value]" splits after KEEP. It also keeps "NO_EM_RESTART unset" (value "unset")
      // apart from "NO_EM_RESTART=[]" (value "[]").
      size_t eq = line.find_first_of("= ");
      std::string key = line.substr(0, eq);
      // This key repeats, once per argument, so its values are joined in order. The brackets keep
      // the borders visible: "two words", "" and "-x" become "[two words][][-x]".
      if (key == "arg")
        seen["args"] += line.substr(eq + 1);
      else
        seen[key] = eq == std::string::npos ? "" : line.substr(eq + 1);
      pos = nl + 1;
    }
    return seen;
  }

  // What an updater without a public key beside it logs first.
  std::string UncheckedLine() {
    return "OpenSignedUpdate: no public key " + RealPath(updater_) +
           ".pub: the update's signature is not checked\n";
  }

  TempDir root_;
  std::string updater_, upd_, app_, cbdir_, callback_;
};

TEST_F(UpdaterProgramTest, ProgramIsBuiltForTheTestsArchitecture) {
  // The delivery build's tests are 32-bit, so its updater must be i386.
  std::string head = ReadFileOr(updater_).substr(0, sizeof(Elf32_Ehdr));
  // Fatal, because the reads below go up to byte 20 of the header.
  ASSERT_GE(head.size(), sizeof(Elf32_Ehdr));
  EXPECT_EQ(head.substr(0, 4),
            "\x7f"
            "ELF");
  // e_machine follows the 16 identification bytes and the 2-byte e_type, hence offset 18 in both
  // the 32-bit and the 64-bit header.
  uint16_t machine;
  memcpy(&machine, head.data() + 18, 2);
  if (sizeof(void*) == 4) {
    EXPECT_EQ(head[EI_CLASS], ELFCLASS32);
    EXPECT_EQ(machine, EM_386);
  } else {
    EXPECT_EQ(head[EI_CLASS], ELFCLASS64);
    EXPECT_EQ(machine, EM_X86_64);
  }
}

TEST_F(UpdaterProgramTest, TooFewArgumentsPrintUsage) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {upd_}}) {
    RunResult r = RunUpdater(args);
    EXPECT_EQ(r.exit_code, 1) << args.size();
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
  // The second run did name an existing update directory, so this shows that the argument count is
  // checked before anything is written there.
  EXPECT_FALSE(Exists(upd_ + "/update.log"));
  EXPECT_FALSE(Exists(upd_ + "/update.status"));
}

TEST_F(UpdaterProgramTest, MissingApplyToDirExitsOneSilently) {
  std::string report = root_ / "report";
  // The argument list is complete, so the status 1 is not the usage error; the empty standard
  // error checked below tells the two apart.
  RunResult r = RunUpdater({upd_, root_ / "no-such-app", "0", cbdir_, callback_, report});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(Exists(upd_ + "/update.log"));
  EXPECT_FALSE(Exists(upd_ + "/update.status"));
  EXPECT_FALSE(Exists(report)) << "the callback must not run";
}

TEST_F(UpdaterProgramTest, MissingArchiveIsStoredAsReadFailure) {
  // Old files are emptied and rewritten, never appended to.
  vartest::WriteFile(upd_ + "/update.log", std::string(5000, 'L'));
  vartest::WriteFile(upd_ + "/update.status", "succeeded\nand much more text\n");
  RunResult r = RunUpdater({upd_, app_});
  // A failed update still exits with 0: the result is to be read from update.status, not from the
  // exit status.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(ReadFileOr(upd_ + "/update.status"), "failed: 6\n");
  // Comparing the whole log fixes the order of its lines as well, and would show any of the 5000
  // old bytes left behind.
  EXPECT_EQ(ReadFileOr(upd_ + "/update.log"),
            "SOURCE DIRECTORY " + upd_ + "\nDESTINATION DIRECTORY " + app_ + "\n" +
                UncheckedLine() + "failed: 6\ncalling QuitProgressUI\n");
}

TEST_F(UpdaterProgramTest, UnreadableArchivesAreReadFailures) {
  struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"not an archive", "PK\x03\x04 something else"},
      {"index without entries", "VAR1" + vartest::BE32(8) + vartest::BE32(0)},
  };
  for (const auto& c : cases) {
    vartest::WriteFile(upd_ + "/update.var", c.bytes);
    RunResult r = RunUpdater({upd_, app_});
    EXPECT_EQ(r.exit_code, 0) << c.what;
    EXPECT_EQ(ReadFileOr(upd_ + "/update.status"), "failed: 6\n") << c.what;
  }
  // A directory where the archive should be.
  unlink((upd_ + "/update.var").c_str());
  // The file of the last case has to be unlinked first, since mkdir fails where something already
  // stands.
  mkdir((upd_ + "/update.var").c_str(), 0755);
  RunUpdater({upd_, app_});
  EXPECT_EQ(ReadFileOr(upd_ + "/update.status"), "failed: 6\n");
}

TEST_F(UpdaterProgramTest, ParseFailureWritesTenBytes) {
  // The archive and its compressed manifest are well formed and only the instruction is unknown,
  // so the code is 5 here and not the 6 of an archive that cannot be read.
  vartest::WriteFile(upd_ + "/update.var",
                     vartest::BuildVar({{"updatev2.manifest", vartest::Bz2("bogus \"x\"\n")}}));
  RunResult r = RunUpdater({upd_, app_});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(ReadFileOr(upd_ + "/update.status"), "failed: 5\n");
  std::string log = ReadFileOr(upd_ + "/update.log");
  // 33 is the 10 bytes of "failed: 5\n" plus the 23 of "calling QuitProgressUI\n".
  EXPECT_EQ(log.substr(log.size() - 33), "failed: 5\ncalling QuitProgressUI\n");
}

TEST_F(UpdaterProgramTest, ArchiveFromTheWriterIsAppliedAndSucceeds) {
  // Items compressed with libbz2 and packed by archive_create under the
  // relative paths the manifest names.
  std::string stage = root_ / "stage";
  mkdir(stage.c_str(), 0755);
  mkdir((stage + "/bin").c_str(), 0755);
  std::string tool = "#!/bin/sh\necho version 2\n" + vartest::NoisyBytes(300000);
  vartest::WriteFile(stage + "/updatev2.manifest", vartest::Bz2("add \"bin/tool\"\n"));
  vartest::WriteFile(stage + "/bin/tool", vartest::Bz2(tool), 0755);
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
  // The names handed to archive_create are relative, so they must be found from the staging
  // directory.
  ASSERT_EQ(chdir(stage.c_str()), 0);
  const char* files[] = {"updatev2.manifest", "bin/tool"};
  int created = archive_create((upd_ + "/update.var").c_str(), 2, files);
  // Goes back before the result of archive_create is checked: a fatal failure there would
  // otherwise leave the test process in the staging directory for the tests after it.
  ASSERT_EQ(chdir(old_cwd), 0);
  ASSERT_EQ(created, 0);

  // The updater inherits the umask. With 022 the expected mode holds whatever the developer's own
  // setting is: 0755 & ~022 is 0755.
  mode_t old_umask = umask(022);
  RunResult r = RunUpdater({upd_, app_});
  umask(old_umask);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(ReadFileOr(upd_ + "/update.status"), "succeeded\n");
  // Not EXPECT_EQ, which would print more than 300000 bytes of content on a mismatch.
  EXPECT_TRUE(ReadFileOr(app_ + "/bin/tool") == tool);
  EXPECT_EQ(vartest::ModeOf(app_ + "/bin/tool"), mode_t(0755));
  std::string log = ReadFileOr(upd_ + "/update.log");
  // The inner find gives the first newline, the outer one the second, so this cuts out exactly the
  // first two lines.
  EXPECT_EQ(log.substr(0, log.find('\n', log.find('\n') + 1) + 1),
            "SOURCE DIRECTORY " + upd_ + "\nDESTINATION DIRECTORY " + app_ + "\n");
  EXPECT_EQ(log.substr(log.size() - 33), "succeeded\ncalling QuitProgressUI\n");
}

TEST_F(UpdaterProgramTest, RelativeUpdateDirIsTakenFromTheApplyToDir) {
  // Started from root/work with apply-to "app2": "../../upd" resolves from
  // root/work/app2 to root/upd, not from root/work.
  mkdir((root_ / "work").c_str(), 0755);
  mkdir((root_ / "work/app2").c_str(), 0755);
  RunOptions opt;
  opt.cwd = root_ / "work";
  RunResult r = RunUpdater({"../../upd", "app2"}, opt);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(ReadFileOr(upd_ + "/update.status"), "failed: 6\n");
  std::string log = ReadFileOr(upd_ + "/update.log");
  // The log shows both directories as they were typed, not resolved.
  EXPECT_EQ(log.substr(0, log.find("failed")),
            "SOURCE DIRECTORY ../../upd\nDESTINATION DIRECTORY app2\n" + UncheckedLine());
}

TEST_F(UpdaterProgramTest, MissingUpdateDirStillStartsTheCallback) {
  std::string report = root_ / "report";
  RunResult r = RunUpdater({root_ / "no-such-upd", app_, "0", cbdir_, callback_, report});
  // 7 can only come from the script, so the callback ran although there was nowhere to write a log
  // or status.
  EXPECT_EQ(r.exit_code, 7) << r.err;
  EXPECT_FALSE(Exists(root_ / "no-such-upd"));
  EXPECT_TRUE(Exists(report));
}

TEST_F(UpdaterProgramTest, CallbackReplacesTheUpdater) {
  std::string report = root_ / "report";
  RunOptions opt;
  opt.set_env.push_back("KEEP=kept value");
  RunResult r =
      RunUpdater({upd_, app_, "0", cbdir_, callback_, report, "two words", "", "-x"}, opt);
  EXPECT_EQ(r.exit_code, 7) << "the process's status is the callback's";
  EXPECT_EQ(r.err, "");
  auto seen = CallbackSaw(report);
  // The same process id shows that the callback was executed in place of the updater, not started
  // as its child.
  EXPECT_EQ(seen["pid"], std::to_string(r.pid));
  EXPECT_EQ(seen["cwd"], RealPath(cbdir_));
  EXPECT_EQ(seen["arg0"], callback_);
  // Set but empty, which the script reports differently from a variable that is not set.
  EXPECT_EQ(seen["NO_EM_RESTART"], "[]");
  EXPECT_EQ(seen["VESK_LAUNCHED_CHILD"], "[1]");
  EXPECT_EQ(seen["KEEP"], "[kept value]");
  // The report path is shifted away before counting, which leaves the three arguments after it.
  EXPECT_EQ(seen["argc"], "3");
  EXPECT_EQ(seen["args"], "[two words][][-x]");
  // The update ran before the callback, and the log was complete.
  EXPECT_EQ(ReadFileOr(upd_ + "/update.status"), "failed: 6\n");
  std::string log = ReadFileOr(upd_ + "/update.log");
  EXPECT_EQ(log.substr(log.size() - 23), "calling QuitProgressUI\n");
}

TEST_F(UpdaterProgramTest, RelativeCallbackPathIsTakenFromItsWorkingDir) {
  std::string report = root_ / "report";
  RunResult r = RunUpdater({upd_, app_, "not-a-number", cbdir_, "./callback.sh", report});
  EXPECT_EQ(r.exit_code, 7);
  // The run starts in the root directory, where there is no callback.sh, so this path only works
  // once the working directory has been entered.
  EXPECT_EQ(CallbackSaw(report)["arg0"], "./callback.sh");
}

TEST_F(UpdaterProgramTest, UnenterableCallbackDirWarnsAndStartsFromTheApplyToDir) {
  std::string report = root_ / "report";
  RunResult r = RunUpdater({upd_, app_, "0", root_ / "no-such-cbdir", callback_, report});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.err, "Warning: chdir failed\n");
  EXPECT_EQ(CallbackSaw(report)["cwd"], RealPath(app_));
}

TEST_F(UpdaterProgramTest, WorkerThatCannotStartAppliesNothing) {
  // New threads take RLIMIT_STACK as their stack size: one larger than the
  // address space makes pthread_create fail while the program itself runs.
  RunOptions opt;
  // 3584 << 20 is 3.5 GiB, which still fits a 32-bit rlim_t; 200 << 40 is 200 TiB, more than the
  // 128 TiB of a 47-bit user address space. The casts make the shifts happen in rlim_t, not in
  // int.
  opt.stack_limit = sizeof(void*) == 4 ? rlim_t(3584) << 20 : rlim_t(200) << 40;
  // A valid update, so that the missing "new" below is due to the worker and not to a bad archive.
  vartest::WriteFile(upd_ + "/update.var",
                     vartest::BuildVar({{"updatev2.manifest", vartest::Bz2("add \"new\"\n")},
                                        {"new", vartest::Bz2("new file\n")}}));
  std::string report = root_ / "report";
  RunResult r = RunUpdater({upd_, app_, "0", cbdir_, callback_, report}, opt);
  EXPECT_EQ(r.exit_code, 7) << r.err;
  EXPECT_EQ(ReadFileOr(upd_ + "/update.log"),
            "SOURCE DIRECTORY " + upd_ + "\nDESTINATION DIRECTORY " + app_ + "\n");
  EXPECT_FALSE(Exists(upd_ + "/update.status"));
  EXPECT_FALSE(Exists(app_ + "/new"));
  EXPECT_TRUE(Exists(report)) << "the callback is started all the same";
}

TEST_F(UpdaterProgramTest, WaitsForAChildItInherits) {
  // The shell's background job becomes the updater's child through exec. The
  // job waits until the updater blocks waiting for a child (the kernel names
  // that wait "do_wait") or writes its log, whichever comes first, and looks
  // for the log before it ends: it must find none.
  const std::string log = upd_ + "/update.log";
  // In the background subshell $$ is still the main shell's process id, which exec hands on to the
  // updater, so the job watches the updater itself. $! passes the job's own id as wait-pid. 3000
  // rounds of 0.01 s bound the wait to about 30 seconds.
  std::string script = "(i=0; while [ ! -e '" + log +
                       "' ] && [ \"$(cat /proc/$$/wchan)\" != do_wait ] && " +
                       "[ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; " + "if [ -e '" + log +
                       "' ]; then echo early; elif [ $i -ge 3000 ]; then echo timeout; " +
                       "else echo waited; fi > '" + root_.path() + "/marker') & exec '" + updater_ +
                       "' '" + upd_ + "' '" + app_ + "' $!";
  RunOptions opt;
  opt.cwd = root_.path();
  opt.unset_env = {"DISPLAY"};
  RunResult r = vtest::Run({"/bin/sh", "-c", script}, opt);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFileOr(root_ / "marker"), "waited\n");
  EXPECT_EQ(ReadFileOr(upd_ + "/update.status"), "failed: 6\n");
}

TEST_F(UpdaterProgramTest, NoCallbackCases) {
  // A callback that cannot be started is said on standard error.
  std::string missing = root_ / "no-such-program";
  struct {
    const char* what;
    std::vector<std::string> extra;
    std::string err;
  } cases[] = {
      {"two arguments", {}, ""},
      {"wait-pid 0", {"0"}, ""},
      {"wait-pid not a number", {"abc"}, ""},
      {"wait-pid of a process that is not a child", {std::to_string(getpid())}, ""},
      {"five arguments: a working dir without a program", {"0", cbdir_}, ""},
      {"a callback that cannot be started",
       {"0", cbdir_, missing},
       "updater: cannot start the callback " + missing + ": No such file or directory\n"},
      {"a callback that is not executable",
       {"0", cbdir_, upd_},
       "updater: cannot start the callback " + upd_ + ": Permission denied\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {upd_, app_};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Removed before each run, so the status read below was written by this case and not by the
    // one before.
    unlink((upd_ + "/update.status").c_str());
    RunResult r = RunUpdater(args);
    // With no callback to take over the process, the updater's own 0 is seen, also where starting
    // one was tried and failed.
    EXPECT_EQ(r.exit_code, 0) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(ReadFileOr(upd_ + "/update.status"), "failed: 6\n") << c.what;
  }
}

}  // namespace
