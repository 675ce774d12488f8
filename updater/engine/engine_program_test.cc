// Whole-program tests of the update engine: real update archives (items
// compressed with libbz2, stored with archive_create) applied by the built
// `updater` to a scratch application directory; the resulting tree, the log
// and the bytes of update.status are checked.
#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/formats.h"
#include "testing/program.h"
#include "updater/archive/archive.h"

namespace {

using namespace std::string_literals;
using vtest::Exists;
using vtest::Mode;
using vtest::ReadFile;
using vtest::RemoveTree;
using vtest::Snapshot;
using vtest::WriteFile;

using vtest::Bz2;

// Makes each directory named before a slash, so the last component is left to the caller:
// "/t/app/lib/x" makes "/t", "/t/app" and "/t/app/lib". The search starts at index 1 to pass over
// the slash of an absolute path. Results of mkdir are ignored, as most of these directories exist
// already.
void MakeParents(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
    mkdir(path.substr(0, pos).c_str(), 0755);
}

// Hands every entry of `tree` to `uid`:`gid`, as lchown -R would.
void GiveTree(const std::string& tree, uid_t uid, gid_t gid) {
  // The directory itself goes first, then its entries. lchown acts on a link and not on what it
  // points to, so nothing outside the tree changes its owner. The result is best effort: a failure
  // just ends the work at this level.
  if (lchown(tree.c_str(), uid, gid) != 0) return;
  DIR* d = opendir(tree.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = tree + "/" + name;
    struct stat st;
    // lstat keeps a link to a directory from being entered: with stat the recursion could leave
    // the tree, or never end on a link that leads upwards.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      GiveTree(path, uid, gid);
    } else if (lchown(path.c_str(), uid, gid) != 0) {
      break;
    }
  }
  closedir(d);
}

// Runs the child (after exec) without the root powers that bypass file
// permissions, so read-only directories mean what they say: the powers leave
// its bounding set or, where this process may not change that set, the child
// becomes the unprivileged user "nobody", to whom the test tree `tree` is
// handed first. Where neither can be done, ReadOnlyHolds tells.
void DropPermissionOverride(const std::string& tree) {
  // An ordinary user has none of these powers, so permissions hold already and nothing needs to
  // change.
  if (geteuid() != 0) return;
  // Dropping from the bounding set leaves the powers this process holds now as they are; they are
  // lost at the next exec, when root's new set is cut down to the bounding set. The three calls
  // stand or fall together: if one is refused, the change of user below takes over.
  if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
      prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0 &&
      prctl(PR_CAPBSET_DROP, CAP_FOWNER, 0, 0, 0) == 0) {
    return;
  }
  const uid_t nobody = 65534;
  const gid_t nogroup = 65534;
  // The tree is handed over while the process is still root, since "nobody" could not change
  // owners. For the same reason the groups are dropped before the user below: after setuid neither
  // setgroups nor setgid would be permitted.
  GiveTree(tree, nobody, nogroup);
  // Should this fail as well, the override stays, and ReadOnlyHolds says so.
  if (setgroups(0, nullptr) == 0 && setgid(nogroup) == 0 && setuid(nobody) == 0) return;
}

// Each test describes an installed application with App and AppDir and the archive's contents with
// Manifest, Item and RawItem. Run then packs the staged items and starts the updater as a child
// process, and the test reads back what it left in the application and update directories. All of
// it lies in one temporary directory per test, so tests share no state on disk.
class UpdaterProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    app_ = root_ + "/app";
    upd_ = root_ + "/upd";
    stage_ = root_ + "/stage";
    for (const std::string& d : {app_, upd_, stage_}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  }

  // A file of the installed application.
  void App(const std::string& path, const std::string& data, mode_t mode = 0644) {
    MakeParents(app_ + "/" + path);
    WriteFile(app_ + "/" + path, data, mode);
  }
  void AppDir(const std::string& path, mode_t mode = 0755) {
    // The added slash makes MakeParents create the directory itself too, with mode 0755. The mkdir
    // after it then finds it in place, so it is the chmod that gives the wanted mode, free of the
    // umask: AppDir("emptydir", 0700) ends at 0700 by that call alone.
    MakeParents(app_ + "/" + path + "/");
    mkdir((app_ + "/" + path).c_str(), mode);
    chmod((app_ + "/" + path).c_str(), mode);
  }
  // An archive item holding `stored` as is.
  void RawItem(const std::string& name, const std::string& stored, mode_t mode = 0644) {
    MakeParents(stage_ + "/" + name);
    WriteFile(stage_ + "/" + name, stored, mode);
    // The names are kept in call order, which is the order they are passed to archive_create. A
    // name staged twice would be listed twice while the stage holds only the later contents.
    items_.push_back(name);
  }
  // An archive item: the compressed form of `data`.
  void Item(const std::string& name, const std::string& data, mode_t mode = 0644) {
    RawItem(name, Bz2(data), mode);
  }
  void Manifest(const std::string& text, bool v2 = true) {
    // The manifest is an item like the others, compressed and listed at the point of the call. The
    // name decides which of DoUpdate's two attempts finds it: "updatev2.manifest" is tried first,
    // "update.manifest" only when that fails.
    Item(v2 ? "updatev2.manifest" : "update.manifest", text);
  }

  // Builds update.var from the items and runs the updater on the
  // application directory. Returns its exit status.
  int Run() {
    char cwd[4096];
    EXPECT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The item names are relative paths and serve both as names in the archive and as the files to
    // read, so the archive is made from inside the stage directory. The old working directory is
    // restored before the updater starts.
    EXPECT_EQ(chdir(stage_.c_str()), 0);
    std::vector<const char*> names;
    // These pointers refer to the strings in items_, which must stay unchanged until
    // archive_create has returned.
    for (const std::string& n : items_) names.push_back(n.c_str());
    std::string var = upd_ + "/update.var";
    // With no items no archive is made, and the updater runs on whatever the update directory
    // holds already.
    int rv = items_.empty() ? -1
                            : archive_create(var.c_str(), static_cast<int>(names.size()),
                                             const_cast<char**>(names.data()));
    EXPECT_EQ(chdir(cwd), 0);
    if (!items_.empty()) {
      EXPECT_EQ(rv, 0);
    }
    return Exec();
  }

  // Returns the child's exit status, 127 when the program could not be executed, or 128 plus the
  // signal that killed it, so 139 for signal 11. A failed update still exits with 0: the tests
  // expect 0 from each run and read the update's own outcome from update.status.
  int Exec() {
    const char* bin = getenv("VESK_BIN_DIR");
    std::string updater = std::string(bin ? bin : ".") + "/updater";
    // Buffered output is written out before the fork, so that the child does not start with a copy
    // of text the parent will print as well.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      // Called in the child only. The test process keeps its powers, which it needs to go on
      // preparing and checking files in directories it has made read-only.
      DropPermissionOverride(root_);
      // Without these two variables the child is not pointed at the display of whoever runs the
      // tests.
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      // Standard error is left alone, so messages the updater prints there still appear in the
      // test's output.
      dup2(null_fd, 1);
      execl(updater.c_str(), updater.c_str(), upd_.c_str(), app_.c_str(),
            static_cast<char*>(nullptr));
      // _exit skips the exit handlers and stream buffers inherited from the test process, which
      // are the parent's to run and flush.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Whether a program run by Exec is refused writing into a read-only
  // directory (not so when root keeps its override).
  bool ReadOnlyHolds() {
    // Asks the system instead of guessing: touch is run with the same dropped powers as the
    // updater and has to fail to create a file in a directory of mode 0555. The directory lies
    // beside the application directory, so it never shows in Tree.
    std::string dir = root_ + "/probe-ro";
    mkdir(dir.c_str(), 0555);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      // The dropped powers take effect only in a newly executed program.
      DropPermissionOverride(root_);
      std::string probe = dir + "/probe";
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 2);
      execl("/usr/bin/touch", "touch", probe.c_str(), static_cast<char*>(nullptr));
      // Reached only when touch cannot be executed. Exit status 0 then reads as "not refused", so
      // a test that depends on permissions is skipped rather than run on an unproven assumption.
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // If touch did create its file, the directory is not empty and stays; it is then left to the
    // temporary directory that holds it.
    rmdir(dir.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) != 0;
  }

  std::string Status() { return ReadFile(upd_ + "/update.status"); }
  std::string Log() { return ReadFile(upd_ + "/update.log"); }
  std::string AppRead(const std::string& p) { return ReadFile(app_ + "/" + p); }
  bool AppHas(const std::string& p) { return Exists(app_ + "/" + p); }
  // Covers the application directory only. Taken before and after a run, two snapshots are
  // compared as a whole to show that a refused or failed update left no trace.
  std::map<std::string, std::string> Tree() { return Snapshot(app_); }

  // No file with the backup suffix anywhere in the application directory,
  // and no journal left in the update directory.
  void ExpectNoBackups() {
    for (const auto& [path, desc] : Tree())
      EXPECT_EQ(path.find(".vesk-backup"), std::string::npos) << path;
    // The journal is what a later run would recover from, so a finished run, successful or rolled
    // back, must not leave one behind.
    EXPECT_FALSE(Exists(upd_ + "/update.journal"));
  }
  // A plain substring search over the whole log. A text of several lines therefore also demands
  // that those lines follow each other directly: "UPDATE TYPE partial\nPREPARE ADD plain\n" fails
  // if anything is logged between the two.
  void ExpectLogHas(const std::string& text) {
    EXPECT_NE(Log().find(text), std::string::npos) << "missing in log: " << text << "\nlog:\n"
                                                   << Log();
  }
  // An empty log passes this check, so it means something only beside a check that the run got far
  // enough to log.
  void ExpectLogLacks(const std::string& text) {
    EXPECT_EQ(Log().find(text), std::string::npos) << "unexpected in log: " << text << "\nlog:\n"
                                                   << Log();
  }

  vtest::TempDir dir_;
  std::string root_, app_, upd_, stage_;
  // Run does not empty this list. A second Run in one test packs the same items again, which the
  // read-ahead comparison relies on; a test that wants another archive clears it first.
  std::vector<std::string> items_;
};

TEST_F(UpdaterProgramTest, CompleteUpdateWithPrecomplete) {
  // One line of each kind: removals of files that exist, one that the manifest adds again, a
  // remove-cc that is passed over without a channel change, a file that is absent, and a directory
  // that can go only after the file inside it.
  App("precomplete",
      "# removals of a complete update\n"
      "remove \"old.txt\"\n"
      "remove \"same.txt\"\n"
      "remove-cc \"cc-only.txt\"\n"
      "remove \"absent.txt\"\n"
      "remove \"olddir/inner\"\n"
      "rmdir \"olddir/\"\n");
  App("old.txt", "old");
  App("same.txt", "same before");
  App("cc-only.txt", "stays without channel change");
  App("olddir/inner", "inner");
  App("gone.txt", "gone");
  App("keep.txt", "untouched", 0600);
  Manifest(
      "type \"complete\"\n"
      "add \"same.txt\"\n"
      "add \"bin/tool\"\n"
      "add-cc \"cc-added\"\n"
      "remove \"gone.txt\"\n");
  Item("same.txt", "same after");
  Item("bin/tool", "#!/bin/sh\necho tool\n", 0755);
  // The item is in the archive, so the file's absence afterwards shows that the add-cc line was
  // passed over, not that its contents could not be found.
  Item("cc-added", "never");

  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_FALSE(AppHas("old.txt"));
  EXPECT_EQ(AppRead("same.txt"), "same after");
  EXPECT_EQ(AppRead("bin/tool"), "#!/bin/sh\necho tool\n");
  EXPECT_EQ(Mode(app_ + "/bin/tool") & 0700, 0700u);
  EXPECT_EQ(AppRead("cc-only.txt"), "stays without channel change");
  EXPECT_FALSE(AppHas("cc-added"));
  EXPECT_FALSE(AppHas("olddir"));
  EXPECT_FALSE(AppHas("gone.txt"));
  EXPECT_EQ(AppRead("keep.txt"), "untouched");
  ExpectNoBackups();
  const char* bin = getenv("VESK_BIN_DIR");
  char key[PATH_MAX];
  // The log names the key by the program's resolved path with ".pub" added, while the variable may
  // hold a relative path or one through links; realpath gives the form to compare with.
  ASSERT_TRUE(realpath((std::string(bin ? bin : ".") + "/updater").c_str(), key));
  // Comparing the whole log fixes the order of the passes: all PREPARE lines, then all EXECUTE
  // lines, then all FINISH lines, with the actions from precomplete ahead of the manifest's in
  // each. It also shows that remove-cc, add-cc and the absent file leave no line at all.
  EXPECT_EQ(Log(), "SOURCE DIRECTORY " + upd_ + "\n" + "DESTINATION DIRECTORY " + app_ + "\n" +
                       "OpenSignedUpdate: no public key " + key +
                       ".pub: the update's signature is not checked\n"
                       "UPDATE TYPE complete\n"
                       "PREPARE REMOVEFILE old.txt\n"
                       "PREPARE REMOVEFILE same.txt\n"
                       "PREPARE REMOVEFILE olddir/inner\n"
                       "PREPARE REMOVEDIR olddir/\n"
                       "PREPARE ADD same.txt\n"
                       "PREPARE ADD bin/tool\n"
                       "PREPARE REMOVEFILE gone.txt\n"
                       "EXECUTE REMOVEFILE old.txt\n"
                       "EXECUTE REMOVEFILE same.txt\n"
                       "EXECUTE REMOVEFILE olddir/inner\n"
                       "EXECUTE REMOVEDIR olddir/\n"
                       "EXECUTE ADD same.txt\n"
                       "EXECUTE ADD bin/tool\n"
                       "EXECUTE REMOVEFILE gone.txt\n"
                       "FINISH REMOVEFILE old.txt\n"
                       "FINISH REMOVEFILE same.txt\n"
                       "FINISH REMOVEFILE olddir/inner\n"
                       "FINISH REMOVEDIR olddir/\n"
                       "FINISH ADD same.txt\n"
                       "FINISH ADD bin/tool\n"
                       "FINISH REMOVEFILE gone.txt\n"
                       "succeeded\n"
                       "calling QuitProgressUI\n");
  // The first 15 characters are the text type "complete" with its quotes. The extracted copy of
  // the manifest stays in the update directory after a successful run.
  EXPECT_EQ(ReadFile(upd_ + "/update.manifest").substr(0, 15), "type \"complete\"");
}

TEST_F(UpdaterProgramTest, AddIfFollowsItsProbe) {
  App("plugin.cfg", "probe present");
  App("replaced", "v1");
  // Three probes: one present with a new target, one absent, and one present whose target exists
  // and is replaced.
  Manifest(
      "add-if \"plugin.cfg\" \"plugin/new.so\"\n"
      "add-if \"not-installed\" \"other/new.so\"\n"
      "add-if \"plugin.cfg\" \"replaced\"\n");
  Item("plugin/new.so", "so bytes", 0755);
  Item("other/new.so", "never");
  Item("replaced", "v2");
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(AppRead("plugin/new.so"), "so bytes");
  EXPECT_FALSE(AppHas("other"));
  EXPECT_EQ(AppRead("replaced"), "v2");
  ExpectLogHas("PREPARE ADD plugin/new.so\n");
  // A line whose probe is absent leaves no trace in any pass, and not even the parent directory
  // "other" is made.
  ExpectLogLacks("other/new.so");
  ExpectNoBackups();
}

TEST_F(UpdaterProgramTest, RmrfdirRemovesNestedTreeAndLink) {
  App("ext/a.txt", "a");
  // A file of mode 0444 must go as well: removing an entry needs write permission on its
  // directory, not on the file.
  App("ext/sub/b.txt", "b", 0444);
  App("ext/sub/deep/c.txt", "c");
  App("outside.txt", "target of a link");
  // Read from ext/sub, the target climbs to ext and then to the application directory, so it names
  // outside.txt there, beyond the tree being removed. The link has to be removed as itself and its
  // target left alone.
  ASSERT_EQ(symlink("../../outside.txt", (app_ + "/ext/sub/link").c_str()), 0);
  App("keep.txt", "k");
  Manifest("rmrfdir \"ext/\"\nadd \"keep.txt\"\n");
  Item("keep.txt", "k2");
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_FALSE(AppHas("ext"));
  EXPECT_EQ(AppRead("outside.txt"), "target of a link");
  EXPECT_EQ(AppRead("keep.txt"), "k2");
  ExpectLogHas("add_dir_entries: found a non-standard file: ext/sub/link\n");
  ExpectLogHas("EXECUTE REMOVEFILE ext/sub/link\n");
  ExpectLogLacks("non-standard file: ext/a.txt");
  ExpectLogHas("FINISH REMOVEDIR ext/sub/deep/\n");
  ExpectLogHas("FINISH REMOVEDIR ext/\n");
  // A directory that is not empty when its turn comes is logged as a non-fatal error. None here
  // means that each directory's contents were gone before it was removed.
  ExpectLogLacks("non-fatal");
}

TEST_F(UpdaterProgramTest, RmdirKeepsForeignFile) {
  App("data/ours", "o");
  App("data/user-file", "the user's");
  Manifest("remove \"data/ours\"\nrmdir \"data/\"\n");
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_FALSE(AppHas("data/ours"));
  EXPECT_EQ(AppRead("data/user-file"), "the user's");
  // Error 39 is ENOTEMPTY on Linux. The user's file keeps the directory alive, and that counts as
  // a remark in the log, not as a failure of the update.
  ExpectLogHas("non-fatal error removing directory: data/, rv: -1, err: 39\n");
}

TEST_F(UpdaterProgramTest, CrLfManifestParsesLikeLf) {
  App("precomplete", "remove \"old\"\r\nrmdir \"olddir/\"\r\n");
  App("old", "o");
  AppDir("olddir");
  Manifest("type \"complete\"\r\n\r\n# note\r\nadd \"a/b\"\r\nremove \"gone\"\r\n");
  Item("a/b", "ab");
  App("gone", "g");
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(AppRead("a/b"), "ab");
  EXPECT_FALSE(AppHas("old"));
  EXPECT_FALSE(AppHas("olddir"));
  EXPECT_FALSE(AppHas("gone"));
  // The line feed directly after the type shows that the carriage return did not become part of
  // the value.
  ExpectLogHas("UPDATE TYPE complete\n");
}

TEST_F(UpdaterProgramTest, FallsBackToTheOldManifestName) {
  Manifest("add \"x\"\n", /*v2=*/false);
  Item("x", "x");
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(AppRead("x"), "x");
  // The copy is named update.manifest whichever item it was extracted from.
  EXPECT_EQ(ReadFile(upd_ + "/update.manifest"), "add \"x\"\n");
}

TEST_F(UpdaterProgramTest, TypeWithoutValueIsAPartialUpdate) {
  App("precomplete", "remove \"kept\"\n");
  App("kept", "k");
  // A type line without a value counts as a partial update, so precomplete is not read and the
  // file it would remove stays.
  Manifest("type\nadd \"x\"\n");
  Item("x", "x");
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(AppRead("kept"), "k");
  ExpectLogHas("UPDATE TYPE \n");
}

TEST_F(UpdaterProgramTest, RemovalsOfAbsentFilesOnly) {
  // Nothing here exists, so no action has work to do and no pass logs a line, yet the update
  // succeeds. A manifest without a single action line is different: EmptyActionList below expects
  // status 8 for it.
  Manifest("remove \"a\"\nremove \"b\"\nrmdir \"c/\"\n");
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  ExpectLogLacks("PREPARE");
  ExpectLogLacks("EXECUTE");
}

TEST_F(UpdaterProgramTest, ArchiveThatCannotBeOpened) {
  WriteFile(upd_ + "/update.var", "not an archive");
  App("f", "f");
  auto before = Tree();
  // The archive was written by hand, so Exec is called directly. The exit status is 0 even though
  // the update fails.
  ASSERT_EQ(Exec(), 0);
  EXPECT_EQ(Status(), "failed: 6\n");
  EXPECT_EQ(Tree(), before);
  // Even when the archive cannot be opened, the run stores its status and asks the progress window
  // to close, in that order.
  ExpectLogHas("failed: 6\ncalling QuitProgressUI\n");
}

TEST_F(UpdaterProgramTest, NoManifestInTheArchive) {
  Item("x", "x");
  ASSERT_EQ(Run(), 0);
  // Both manifest names are tried, and the status is that of the second attempt.
  EXPECT_EQ(Status(), "failed: 6\n");
  ExpectLogHas("DoUpdate: error extracting manifest file\nfailed: 6\n");
}

// Channel changes: which manifest, which type line, whether precomplete exists.
struct ChannelCase {
  // Becomes part of the test's name, so it has to be unique within the suite and made of letters,
  // digits and underscores.
  const char* name;
  bool marker;       // channelchange in the update directory
  bool v2;           // manifest stored as updatev2.manifest
  const char* type;  // first line, or "" for none
  bool precomplete;
  bool cc_applied;  // add-cc and remove-cc took effect
  std::vector<std::string> log_has;
  std::vector<std::string> log_lacks;
};

// googletest finds this function through the parameter's type and prints the case's name in
// messages; without it the struct would be shown as raw bytes.
void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

class ChannelTest : public UpdaterProgramTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(ChannelTest, AppliesCcLinesOnlyWhenTheChannelChanges) {
  const ChannelCase& c = GetParam();
  if (c.marker) WriteFile(upd_ + "/channelchange", "");
  // One line of each sort, so the two effects can be told apart: "old" goes in every complete
  // update that has a precomplete list, "cc-old" only when the channel changes as well.
  if (c.precomplete) App("precomplete", "remove-cc \"cc-old\"\nremove \"old\"\n");
  App("cc-old", "cc");
  App("old", "o");
  bool complete = std::string(c.type) == "complete";
  std::string manifest = *c.type ? std::string("type \"") + c.type + "\"\n" : "";
  manifest += "add \"plain\"\n";
  // Only a complete manifest gets the add-cc line, since a partial update that contains one is
  // refused (see AddCcInPartialUpdate) and would not reach the checks below.
  if (complete) manifest += "add-cc \"cc-new\"\n";
  Manifest(manifest, c.v2);
  Item("plain", "p");
  Item("cc-new", "cc new");
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(AppRead("plain"), "p");
  EXPECT_EQ(AppHas("cc-new"), c.cc_applied);
  EXPECT_EQ(AppHas("cc-old"), !c.cc_applied);
  EXPECT_EQ(AppHas("old"), !(complete && c.precomplete));
  for (const std::string& s : c.log_has) ExpectLogHas(s);
  for (const std::string& s : c.log_lacks) ExpectLogLacks(s);
  if (c.marker) {
    // The marker is still there after the run: the updater reads it but does not remove it.
    EXPECT_TRUE(Exists(upd_ + "/channelchange"));
  }
}

// A channel change needs the marker, the v2 manifest name, a complete update and a precomplete
// list. The first case has all four and is the only one where the cc lines take effect; the others
// take away one or two. A cancelled change is not an error: the rest of the update is applied and
// succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelTest,
    ::testing::Values(
        ChannelCase{"CompleteV2WithMarker",
                    true,
                    true,
                    "complete",
                    true,
                    true,
                    {"DoUpdate: changing update channel\n", "UPDATE TYPE complete\n"},
                    {}},
        ChannelCase{"CompleteV2WithoutMarker",
                    false,
                    true,
                    "complete",
                    true,
                    false,
                    {"UPDATE TYPE complete\n"},
                    {"changing update channel"}},
        ChannelCase{"OldManifestNameCancelsChange",
                    true,
                    false,
                    "complete",
                    true,
                    false,
                    {"DoUpdate: changing update channel\n"},
                    {}},
        ChannelCase{"PartialCancelsChange",
                    true,
                    true,
                    "partial",
                    true,
                    false,
                    {"UPDATE TYPE partial\n"
                     "DoUpdate: unable to change channel with a partial update\n"},
                    {}},
        ChannelCase{"PartialWithoutMarker",
                    false,
                    true,
                    "partial",
                    true,
                    false,
                    {"UPDATE TYPE partial\nPREPARE ADD plain\n"},
                    {"unable to change channel"}},
        ChannelCase{"MissingPrecompleteCancelsChange",
                    true,
                    true,
                    "complete",
                    false,
                    false,
                    {"GetManifestContents: error opening manifest file: precomplete\n"
                     "AddPreCompleteActions: error getting contents of precomplete manifest\n"},
                    {}},
        ChannelCase{"NoTypeLine", true, true, "", true, false, {}, {"UPDATE TYPE"}}),
    [](const ::testing::TestParamInfo<ChannelCase>& info) { return info.param.name; });

// Manifests that are refused before anything is changed.
struct RefusedCase {
  const char* name;
  const char* manifest;
  const char* precomplete;  // null: none
  const char* status;
  const char* log;  // expected line, "" for none
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedManifestTest : public UpdaterProgramTest,
                            public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedManifestTest, LeavesTheDirectoryAsItWas) {
  const RefusedCase& c = GetParam();
  App("a.txt", "a", 0640);
  App("ro.txt", "read only", 0444);
  App("dir/b.bin", "b", 0755);
  AppDir("emptydir", 0700);
  if (c.precomplete) App("precomplete", c.precomplete);
  Manifest(c.manifest);
  // The archive holds valid contents for the good lines, so a refusal can come only from the line
  // under test.
  Item("a.txt", "new a");
  Item("new/file", "new");
  auto before = Tree();
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), c.status);
  EXPECT_EQ(Tree(), before);
  if (*c.log) ExpectLogHas(c.log);
  // Refusal comes while parsing or in the Prepare pass, before any action has been executed.
  ExpectLogLacks("EXECUTE");
}

// Many cases put a good line before the bad one to show that nothing is applied until the whole
// list has been accepted. The path rules go by the text: "new/../a.txt" is refused although it
// stays inside, and the target "sub/../../app/a.txt" although it comes back in, because it leaves
// the directory on the way. Status 5 is for lines that cannot be accepted as written; status 8
// here is for an empty list or a path that turns out to be a directory.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedManifestTest,
    ::testing::Values(
        RefusedCase{"UnknownKeyword", "add \"a.txt\"\nfrobnicate \"a.txt\"\n", nullptr,
                    "failed: 5\n", "DoUpdate: unknown token: frobnicate\n"},
        RefusedCase{"RemoveCcInManifest", "remove-cc \"a.txt\"\n", nullptr, "failed: 5\n",
                    "DoUpdate: unknown token: remove-cc\n"},
        RefusedCase{"TypeOnSecondLine", "add \"a.txt\"\ntype \"complete\"\n", nullptr,
                    "failed: 5\n", "DoUpdate: unknown token: type\n"},
        RefusedCase{"IndentedComment", "  # not a comment\n", nullptr, "failed: 5\n",
                    "DoUpdate: unknown token: #\n"},
        RefusedCase{"BlankLine", "add \"a.txt\"\n   \n", nullptr, "failed: 5\n",
                    "DoUpdate: token not found in manifest\n"},
        RefusedCase{"AbsolutePath", "add \"a.txt\"\nremove \"/etc/passwd\"\n", nullptr,
                    "failed: 5\n", "get_valid_path: path must be relative: /etc/passwd\n"},
        RefusedCase{"DotDot", "add \"new/../a.txt\"\n", nullptr, "failed: 5\n",
                    "get_valid_path: paths must not contain '..': new/../a.txt\n"},
        RefusedCase{"MissingArgument", "add \"a.txt\"\nremove\n", nullptr, "failed: 5\n",
                    "get_valid_path: unable to determine path: \n"},
        RefusedCase{"AddIfWithoutPath", "add-if \"a.txt\"\n", nullptr, "failed: 5\n", ""},
        RefusedCase{"DirectoryWithoutSlash", "rmdir \"emptydir\"\n", nullptr, "failed: 5\n",
                    "get_valid_path: directory paths must have a trailing forward slash: "
                    "emptydir\n"},
        RefusedCase{"RmrfdirWithoutSlash", "rmrfdir \"dir\"\n", nullptr, "failed: 5\n", ""},
        RefusedCase{"RmrfdirWithoutArgument", "rmrfdir\n", nullptr, "failed: 5\n", ""},
        RefusedCase{"RmrfdirOutside", "rmrfdir \"../app/dir/\"\n", nullptr, "failed: 5\n",
                    "get_valid_path: paths must not contain '..'"},
        RefusedCase{"AddCcInPartialUpdate", "add \"a.txt\"\nadd-cc \"new/file\"\n", nullptr,
                    "failed: 5\n", ""},
        RefusedCase{"BadPrecompleteKeyword", "type \"complete\"\nadd \"a.txt\"\n",
                    "remove \"a.txt\"\nadd \"dir/b.bin\"\n", "failed: 5\n",
                    "AddPreCompleteActions: unknown token: add\n"},
        RefusedCase{"EmptyActionList", "# only a comment\n\n\r\n", nullptr, "failed: 8\n",
                    "empty action list\n"},
        RefusedCase{"RemoveOfADirectory", "remove \"a.txt\"\nremove \"dir\"\n", nullptr,
                    "failed: 8\n", "path present, but not a file: dir\n"},
        RefusedCase{"LinkToAnAbsoluteTarget", "add \"a.txt\"\nadd-link \"/etc/passwd\" \"l\"\n",
                    nullptr, "failed: 5\n",
                    "AddLinkAction: link target is absolute: l -> /etc/passwd\n"},
        RefusedCase{"LinkClimbingOut", "add \"a.txt\"\nadd-link \"../../app/a.txt\" \"dir/l\"\n",
                    nullptr, "failed: 5\n",
                    "AddLinkAction: link target leads out of the application directory: dir/l -> "
                    "../../app/a.txt\n"},
        RefusedCase{"LinkOutAndBackIn", "add-link \"sub/../../app/a.txt\" \"l\"\n", nullptr,
                    "failed: 5\n", "AddLinkAction: link target leads out"},
        RefusedCase{"LinkPathOutside", "add-link \"a.txt\" \"../l\"\n", nullptr, "failed: 5\n",
                    "get_valid_path: paths must not contain '..': ../l\n"},
        RefusedCase{"LinkWithoutPath", "add-link \"a.txt\"\n", nullptr, "failed: 5\n",
                    "AddLinkAction: no path after link target: a.txt\n"},
        RefusedCase{"LinkOverADirectory", "add-link \"a.txt\" \"emptydir\"\n", nullptr,
                    "failed: 8\n", "AddLinkAction: path present, but not a file: emptydir\n"},
        RefusedCase{"LinkInPrecomplete", "type \"complete\"\nadd \"a.txt\"\n",
                    "add-link \"a.txt\" \"l\"\n", "failed: 5\n",
                    "AddPreCompleteActions: unknown token: add-link\n"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// Inputs the formats cannot mean, refused with the application directory
// exactly as it was: before Execute, or undone after it.
struct HostileCase {
  const char* name;
  // A std::string and not a char pointer, because two cases carry a NUL in the middle of the text;
  // their literals end in the s suffix so that the part after the NUL is kept.
  std::string manifest;     // compressed as updatev2.manifest; "" for none
  std::string precomplete;  // "" for none
  std::vector<std::pair<std::string, std::string>> raw_items;  // stored as they are
  const char* status;
  const char* log;
  const char* gigabyte_item = nullptr;  // an item of 1 GiB of comment lines
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// `bytes` bytes of comment lines as one bzip2 stream, repeated `count` times.
std::string RepeatedStream(size_t bytes, int count) {
  // The result of one round is exactly `bytes` long, which must be at least 1. The line has 47
  // bytes, so for 1048576 the loop stops after 22310 lines at 1048570 bytes; 5 '#' and a newline
  // fill the rest. The comparison is strict, so there is always room for that newline and the
  // subtraction below cannot wrap.
  std::string line = "# padding of a manifest, nothing but a comment\n";
  std::string text;
  while (text.size() + line.size() < bytes) text += line;
  text.append(bytes - text.size() - 1, '#');
  text += '\n';
  // Compressed once and then repeated in its compressed form: a chain of bzip2 streams inflates to
  // the joined contents, so a huge item costs only one small compression.
  std::string one = Bz2(text), all;
  for (int i = 0; i < count; ++i) all += one;
  return all;
}

// Made once per process, and only by the tests that need it.
const std::string& GigabyteOfComments() {
  // 1048576 bytes times 1024 inflate to 1073741824, sixteen times the manifest limit of 67108864.
  static const std::string stored = RepeatedStream(1 << 20, 1024);
  return stored;
}

class HostileUpdateTest : public UpdaterProgramTest,
                          public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileUpdateTest, LeavesTheDirectoryAsItWas) {
  const HostileCase& c = GetParam();
  App("a.txt", "a", 0640);
  App("dir/b.bin", "b", 0755);
  AppDir("emptydir", 0700);
  if (!c.precomplete.empty()) App("precomplete", c.precomplete);
  if (!c.manifest.empty()) Manifest(c.manifest);
  Item("a.txt", "new a");
  Item("new/file", "new");
  // Stands for the patch that UnterminatedPatchPath names, so that its refusal cannot be due to a
  // missing item.
  Item("p", "VBDIFF10");
  for (const auto& [name, stored] : c.raw_items) RawItem(name, stored);
  // Takes the place of one of the two manifests, in cases that leave `manifest` empty so that the
  // name is not staged twice.
  if (c.gigabyte_item) RawItem(c.gigabyte_item, GigabyteOfComments());
  auto before = Tree();
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), c.status);
  // The same check serves both kinds of case: those refused before Execute and those that had to
  // be rolled back.
  EXPECT_EQ(Tree(), before);
  ExpectNoBackups();
  ExpectLogHas(c.log);
  // Whatever the archive holds, the extracted manifest stays within its limit.
  struct stat st;
  if (stat((upd_ + "/update.manifest").c_str(), &st) == 0) {
    EXPECT_LE(st.st_size, 64 << 20);
  }
}

// The NUL offsets follow from the first line: add "a.txt" with its newline is 12 bytes, remove
// "a.txt" is 15. A path with no quotes at all is reported as an unterminated quote as well. The
// last two cases differ from the rest: their manifests are valid, the damage shows only while an
// item is being extracted, and a.txt, already replaced by then, has to be put back.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileUpdateTest,
    ::testing::Values(
        HostileCase{"NulInManifest",
                    "add \"a.txt\"\n\0remove \"dir/b.bin\"\n"s,
                    "",
                    {},
                    "failed: 5\n",
                    "GetManifestContents: NUL byte at offset 12 in manifest file: "},
        HostileCase{"NulInPrecomplete",
                    "type \"complete\"\nadd \"a.txt\"\n",
                    "remove \"a.txt\"\n\0remove \"dir/b.bin\"\n"s,
                    {},
                    "failed: 5\n",
                    "GetManifestContents: NUL byte at offset 15 in manifest file: precomplete\n"},
        HostileCase{"UnterminatedQuote",
                    "add \"a.txt\"\nadd \"new/file\n",
                    "",
                    {},
                    "failed: 5\n",
                    "get_valid_path: unterminated quote in path: new/file\n"},
        HostileCase{"UnquotedPath",
                    "add a.txt\n",
                    "",
                    {},
                    "failed: 5\n",
                    "get_valid_path: unterminated quote in path: a.txt\n"},
        HostileCase{"UnterminatedSecondArgument",
                    "add-if \"a.txt\" \"new/file\r\n",
                    "",
                    {},
                    "failed: 5\n",
                    "get_valid_path: unterminated quote in path: new/file\n"},
        HostileCase{"UnterminatedPatchPath",
                    "patch \"p\" \"a.txt\n",
                    "",
                    {},
                    "failed: 5\n",
                    "get_valid_path: unterminated quote in path: a.txt\n"},
        HostileCase{"UnterminatedType",
                    "type \"complete\nadd \"a.txt\"\n",
                    "",
                    {},
                    "failed: 5\n",
                    "DoUpdate: unterminated quote in type: complete\n"},
        HostileCase{"UnterminatedRmrfdir",
                    "add \"a.txt\"\nrmrfdir \"dir/\n",
                    "",
                    {},
                    "failed: 5\n",
                    "DoUpdate: unterminated quote in path: dir/\n"},
        HostileCase{"UnterminatedInPrecomplete",
                    "type \"complete\"\nadd \"a.txt\"\n",
                    "remove \"dir/b.bin\n",
                    {},
                    "failed: 5\n",
                    "get_valid_path: unterminated quote in path: dir/b.bin\n"},
        HostileCase{"AddsABackupName",
                    "add \"a.txt\"\nadd \"a.txt.vesk-backup\"\n",
                    "",
                    {{"a.txt.vesk-backup", Bz2("would be lost")}},
                    "failed: 5\n",
                    "get_valid_path: paths must not end in .vesk-backup: a.txt.vesk-backup\n"},
        HostileCase{"BackupNameAsFolder",
                    "add \"new.vesk-backup/file\"\n",
                    "",
                    {{"new.vesk-backup/file", Bz2("x")}},
                    "failed: 5\n",
                    "get_valid_path: paths must not end in .vesk-backup: new.vesk-backup/file\n"},
        HostileCase{"RemovesABackupName",
                    "type \"complete\"\nadd \"a.txt\"\n",
                    "remove \"dir/b.bin.vesk-backup\"\n",
                    {},
                    "failed: 5\n",
                    "get_valid_path: paths must not end in .vesk-backup: dir/b.bin.vesk-backup\n"},
        // A gigabyte of comments: refused at the limit, and the plain
        // manifest beside it is not taken instead.
        HostileCase{"ManifestOfAGigabyte",
                    "",
                    "",
                    {{"update.manifest", Bz2("add \"a.txt\"\n")}},
                    "failed: 5\n",
                    "DoUpdate: manifest updatev2.manifest inflates past 67108864 bytes\n",
                    "updatev2.manifest"},
        HostileCase{"PlainManifestOfAGigabyte",
                    "",
                    "",
                    {},
                    "failed: 5\n",
                    "DoUpdate: manifest update.manifest inflates past 67108864 bytes\n",
                    "update.manifest"},
        HostileCase{"JunkAfterTheStream",
                    "add \"a.txt\"\nadd \"junk\"\n",
                    "",
                    {{"junk", Bz2("content") + "trailing bytes"}},
                    "failed: 8\n",
                    "EXECUTE ADD junk\n"},
        HostileCase{"CutSecondStream",
                    "add \"a.txt\"\nadd \"cut\"\n",
                    "",
                    {{"cut", Bz2("first") + Bz2("second").substr(0, 20)}},
                    "failed: 8\n",
                    "EXECUTE ADD cut\n"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// A manifest of exactly the limit is read; one byte more is refused.
TEST_F(UpdaterProgramTest, ManifestUpToTheLimit) {
  App("a.txt", "a");
  const std::string tail = "add \"a.txt\"\n";
  std::string last(1 << 20, '#');
  // The last mebibyte is one long comment ended by this newline at index 1048563, followed by the
  // 12 bytes of the add line. The only action thus sits in the very last bytes allowed, and a
  // manifest cut short would lose it.
  last[last.size() - tail.size() - 1] = '\n';
  last.replace(last.size() - tail.size(), tail.size(), tail);
  // 63 rounds of 1 MiB and this last one make 67108864 bytes, the limit itself.
  const std::string limit_text = RepeatedStream(1 << 20, 63) + Bz2(last);
  RawItem("updatev2.manifest", limit_text);
  Item("a.txt", "new a");
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n") << Log();
  EXPECT_EQ(AppRead("a.txt"), "new a");

  App("a.txt", "a");
  // The list still holds the first run's items; without this, both names would be packed twice.
  items_.clear();
  // The extra newline is a stream of its own and brings the total to 67108865 bytes. The limit
  // therefore counts over all streams of an item, not for each one.
  RawItem("updatev2.manifest", limit_text + Bz2("\n"));
  Item("a.txt", "newer a");
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "failed: 5\n");
  EXPECT_EQ(AppRead("a.txt"), "a");
}

// What parallel compressors write, and `cat a.bz2 b.bz2`: every stream of an
// item is installed.
TEST_F(UpdaterProgramTest, ConcatenatedStreamsInstallWhole) {
  App("lib.so", "old lib");
  // 1500000 bytes are more than the largest block of bzip2, 900000, so the first stream has
  // several blocks and the second stream begins well into the item.
  std::string part1(1500000, '\0'), part2 = "second stream\n";
  for (size_t i = 0; i < part1.size(); ++i) part1[i] = char((i * 7919) >> 5);
  WriteFile(root_ + "/part1", part1);
  WriteFile(root_ + "/part2", part2);
  // The streams come from the bzip2 program and are joined by the shell, so the item has the form
  // that other tools really produce.
  std::string cmd = "bzip2 -c '" + root_ + "/part1' > '" + root_ + "/joined' && bzip2 -c '" +
                    root_ + "/part2' >> '" + root_ + "/joined'";
  ASSERT_EQ(vtest::Shell(cmd).exit_code, 0);
  Manifest("add \"lib.so\"\nadd \"new/file\"\n");
  RawItem("lib.so", ReadFile(root_ + "/joined"), 0755);
  Item("new/file", "new");
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n") << Log();
  // Compared inside EXPECT_TRUE so that a failure does not print 1.5 million bytes.
  EXPECT_TRUE(AppRead("lib.so") == part1 + part2);
  EXPECT_EQ(AppRead("new/file"), "new");
  ExpectNoBackups();
}

// A failure in the middle of the Execute pass: every executed action is
// undone and no backup is left.
struct RollbackCase {
  const char* name;
  const char* failing_line;  // appended after the actions that succeed
  const char* status;
  const char* log;
  // Set for the cases whose failure comes from a read-only directory; they are skipped where
  // permissions are not enforced, because the line would then succeed.
  bool needs_read_only;
};

void PrintTo(const RollbackCase& c, std::ostream* os) { *os << c.name; }

class RollbackTest : public UpdaterProgramTest,
                     public ::testing::WithParamInterface<RollbackCase> {};

TEST_P(RollbackTest, RestoresTheTree) {
  const RollbackCase& c = GetParam();
  if (c.needs_read_only && !ReadOnlyHolds()) GTEST_SKIP() << "permissions not enforced";
  // same.txt is removed by this list and added again by the manifest, so two actions on one path
  // have to be undone to get back the first contents.
  App("precomplete", "remove \"same.txt\"\nremove \"old.txt\"\n");
  App("same.txt", "same before", 0640);
  App("old.txt", "old", 0600);
  App("replaced.bin", "replaced before", 0755);
  App("ro.txt", "read only", 0444);
  App("tree/x", "x");
  App("tree/sub/y", "y");
  App("locked/inside", "inside", 0644);
  App("corrupt-target", "corrupt before");
  // Made read-only only after its file has been written, since the write would otherwise fail for
  // a user other than root.
  chmod((app_ + "/locked").c_str(), 0555);
  // Before the failing line come a replaced file, a new file in directories that have to be made,
  // the removal of a read-only file and that of a whole tree. The line after it must never be
  // executed.
  Manifest(std::string("type \"complete\"\n"
                       "add \"same.txt\"\n"
                       "add \"replaced.bin\"\n"
                       "add \"brand/new/dir/file\"\n"
                       "remove \"ro.txt\"\n"
                       "rmrfdir \"tree/\"\n") +
           c.failing_line + "add \"after-failure\"\n");
  Item("same.txt", "same after");
  Item("replaced.bin", "replaced after", 0600);
  Item("brand/new/dir/file", "brand new");
  Item("locked/inside", "cannot land");
  Item("after-failure", "never");
  Item("locked/fresh", "cannot land either");
  // Begins as a valid stream and breaks off after 30 bytes, so the damage lies inside the item.
  // The next one has nothing valid beyond its 4-byte header, and its target does not exist
  // beforehand.
  RawItem("corrupt-target", Bz2("good data").substr(0, 30) + std::string(40, 'Z'));
  RawItem("corrupt-new", "BZh9" + std::string(60, '\x55'));
  auto before = Tree();
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), c.status);
  EXPECT_EQ(Tree(), before);
  ExpectNoBackups();
  ExpectLogHas("EXECUTE ADD same.txt\n");
  ExpectLogHas(c.log);
  ExpectLogHas("### execution failed\n");
  // The Finish pass also visits an action that was never executed. It has no backup to restore,
  // which is only logged and does not change the status.
  ExpectLogHas(
      "FINISH ADD after-failure\n"
      "backup_restore: backup file doesn't exist: after-failure.vesk-backup\n");
  // Gives the write permission back, without which an ordinary user could not remove the file
  // inside together with the temporary directory.
  chmod((app_ + "/locked").c_str(), 0755);
}

// The two read-only cases fail at different steps: the existing file when it is renamed to its
// backup, with error 13 (EACCES), the new one when it is created. Both give status 7. Damaged
// contents give 8, an item missing from the archive 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, RollbackTest,
    ::testing::Values(RollbackCase{"ItemMissingFromArchive", "add \"not-in-archive\"\n",
                                   "failed: 6\n", "EXECUTE ADD not-in-archive\n", false},
                      RollbackCase{"CorruptItemOverAFile", "add \"corrupt-target\"\n",
                                   "failed: 8\n", "EXECUTE ADD corrupt-target\n", false},
                      RollbackCase{"CorruptNewFile", "add \"corrupt-new\"\n", "failed: 8\n",
                                   "EXECUTE ADD corrupt-new\n", false},
                      RollbackCase{"ReadOnlyDirectory", "add \"locked/inside\"\n", "failed: 7\n",
                                   "rename_file: failed to rename file - src: locked/inside, "
                                   "dst:locked/inside.vesk-backup, err: 13\n",
                                   true},
                      RollbackCase{"ReadOnlyDirectoryNewFile", "add \"locked/fresh\"\n",
                                   "failed: 7\n", "EXECUTE ADD locked/fresh\n", true}),
    [](const ::testing::TestParamInfo<RollbackCase>& info) { return info.param.name; });

TEST_F(UpdaterProgramTest, RemovedThenReAddedFileSurvivesFailure) {
  // precomplete removes the file, the manifest adds it again, and a later
  // action fails after both executed.
  App("precomplete", "remove \"lib/core.so\"\n");
  App("lib/core.so", "core v1", 0755);
  Manifest(
      "type \"complete\"\n"
      "add \"lib/core.so\"\n"
      "add \"lib/missing.so\"\n");
  Item("lib/core.so", "core v2", 0755);
  auto before = Tree();
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "failed: 6\n");
  EXPECT_EQ(Tree(), before);
  ExpectLogHas("EXECUTE REMOVEFILE lib/core.so\nEXECUTE ADD lib/core.so\n");
  // Finish takes the actions in the order they were executed, so the removal is concluded before
  // the later add of the same path. The original must survive both conclusions.
  ExpectLogHas("FINISH REMOVEFILE lib/core.so\nFINISH ADD lib/core.so\n");
}

TEST_F(UpdaterProgramTest, FileAddedTwiceSurvivesFailure) {
  App("twice", "original");
  // The first add sets "original" aside; the second finds "new" at the path and must not let it
  // take the place of that backup. After the removal and the failure of "missing", the contents
  // must be "original" again.
  Manifest("add \"twice\"\nadd \"twice\"\nremove \"twice\"\nadd \"missing\"\n");
  Item("twice", "new");
  auto before = Tree();
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "failed: 6\n");
  EXPECT_EQ(Tree(), before);
}

TEST_F(UpdaterProgramTest, FileAddedTwiceThenRemovedSucceeds) {
  App("twice", "original");
  // The same three lines in an update that succeeds: the last of them wins, so the file is gone,
  // and its backup with it.
  Manifest("add \"twice\"\nadd \"twice\"\nremove \"twice\"\nadd \"other\"\n");
  Item("twice", "new");
  Item("other", "o");
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_FALSE(AppHas("twice"));
  ExpectNoBackups();
}

// A backup in place before the update may be the only copy of an original
// (left by a run that died before this updater kept a journal): it is never
// overwritten, the update fails before anything changed.
TEST_F(UpdaterProgramTest, ExistingBackupIsKeptAndFailsTheUpdate) {
  App("a.txt", "current");
  App("a.txt.vesk-backup", "only copy");
  App("b.txt", "b before");
  // b.txt comes first and has no backup in its way, yet it must stay as it was too.
  Manifest("add \"b.txt\"\nadd \"a.txt\"\n");
  Item("a.txt", "new a");
  Item("b.txt", "new b");
  auto before = Tree();
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "failed: 7\n");
  EXPECT_EQ(Tree(), before);
  ExpectLogHas("backup_create: backup file already exists: a.txt.vesk-backup\n");
  // The old backup is meant to stay, so ExpectNoBackups cannot be used here and the journal is
  // checked by itself.
  EXPECT_FALSE(Exists(upd_ + "/update.journal"));
}

// Symbolic links travel: soname links, a program under a second name, a
// changed link, a file that becomes a link and a link that becomes a file.
// A later action that fails puts every link back as it was.
class LinkUpdateTest : public UpdaterProgramTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The installed version 1: every kind of link change starts here.
  void Version1() {
    App("lib/libfoo.so.1.4.1", "foo 1.4.1", 0755);
    // Two links in a row: libfoo.so leads to libfoo.so.1 and that to the versioned file. Changing
    // the middle link alone moves both names to a new version.
    Link("libfoo.so.1.4.1", "lib/libfoo.so.1");
    Link("libfoo.so.1", "lib/libfoo.so");
    App("bin/prog", "prog v1", 0755);
    Link("prog", "bin/prog-alias");
    App("was-file", "a file in version 1");
    App("x.real", "x");
    Link("x.real", "was-link");
    Link("x.real", "gone-link");
  }
  // The target comes first, as in symlink and in the add-link lines. It is read from the link's
  // own directory, not from the application directory.
  void Link(const std::string& target, const std::string& path) {
    MakeParents(app_ + "/" + path);
    ASSERT_EQ(symlink(target.c_str(), (app_ + "/" + path).c_str()), 0) << path;
  }
  std::string LinkOf(const std::string& path) {
    char buf[4096];
    ssize_t n = readlink((app_ + "/" + path).c_str(), buf, sizeof(buf));
    // readlink does not end the text with a NUL, so its length comes from the result. A regular
    // file and an absent path both give "<not a link>".
    return n < 0 ? "<not a link>" : std::string(buf, static_cast<size_t>(n));
  }
};

TEST_P(LinkUpdateTest, PartialUpdateChangesEveryKindOfLink) {
  const bool failing = GetParam();
  Version1();
  // libfoo.so is not mentioned although its library changes: it still leads to libfoo.so.1, which
  // is made anew. The lines also turn a file into a link and a link into a file, and put a link
  // into directories that do not exist yet.
  Manifest(std::string("type \"partial\"\n"
                       "remove \"lib/libfoo.so.1.4.1\"\n"
                       "remove \"gone-link\"\n"
                       "add \"lib/libfoo.so.1.4.2\"\n"
                       "add-link \"libfoo.so.1.4.2\" \"lib/libfoo.so.1\"\n"
                       "add-link \"../../bin/prog\" \"sbin/deep/prog\"\n"
                       "add-link \"x.real\" \"was-file\"\n"
                       "add \"was-link\"\n") +
           (failing ? "add \"not-in-archive\"\n" : ""));
  Item("lib/libfoo.so.1.4.2", "foo 1.4.2", 0755);
  Item("was-link", "a file in version 2", 0600);
  auto before = Tree();
  ASSERT_EQ(Run(), 0);
  ExpectNoBackups();
  if (failing) {
    EXPECT_EQ(Status(), "failed: 6\n");
    EXPECT_EQ(Tree(), before);
    // The directories made for the new link are taken away again on rollback.
    EXPECT_FALSE(AppHas("sbin"));
    return;
  }
  EXPECT_EQ(Status(), "succeeded\n") << Log();
  EXPECT_EQ(LinkOf("lib/libfoo.so.1"), "libfoo.so.1.4.2");
  EXPECT_EQ(AppRead("lib/libfoo.so"), "foo 1.4.2");  // through both links
  EXPECT_FALSE(AppHas("lib/libfoo.so.1.4.1"));
  EXPECT_EQ(LinkOf("sbin/deep/prog"), "../../bin/prog");
  EXPECT_EQ(AppRead("sbin/deep/prog"), "prog v1");
  EXPECT_EQ(LinkOf("was-file"), "x.real");
  EXPECT_EQ(LinkOf("was-link"), "<not a link>");
  EXPECT_EQ(AppRead("was-link"), "a file in version 2");
  EXPECT_EQ(Mode(app_ + "/was-link"), 0600u);
  EXPECT_FALSE(AppHas("gone-link"));
  EXPECT_EQ(AppRead("x.real"), "x");  // a removed link's target stays
  EXPECT_EQ(LinkOf("bin/prog-alias"), "prog");
  ExpectLogHas("EXECUTE ADDLINK lib/libfoo.so.1 -> libfoo.so.1.4.2\n");
}

// A complete update: the precomplete list of version 1 removes its links
// (never what they point to), the manifest makes them anew.
TEST_P(LinkUpdateTest, CompleteUpdateRemakesTheLinks) {
  const bool failing = GetParam();
  Version1();
  // The list names itself and all that lies in lib and bin, so both directories are empty when
  // their rmdir lines run and have to be made again by the manifest. x.real is not listed, since
  // removing the links must not touch it.
  App("precomplete",
      "remove \"lib/libfoo.so.1.4.1\"\nremove \"lib/libfoo.so.1\"\nremove \"lib/libfoo.so\"\n"
      "remove \"bin/prog\"\nremove \"bin/prog-alias\"\nremove \"was-file\"\n"
      "remove \"was-link\"\nremove \"gone-link\"\nremove \"precomplete\"\n"
      "rmdir \"lib/\"\nrmdir \"bin/\"\n");
  Manifest(std::string("type \"complete\"\n"
                       "add \"lib/libfoo.so.1.4.2\"\n"
                       "add-link \"libfoo.so.1.4.2\" \"lib/libfoo.so.1\"\n"
                       "add-link \"libfoo.so.1\" \"lib/libfoo.so\"\n"
                       "add \"bin/prog\"\n"
                       "add-link \"prog\" \"bin/prog-alias\"\n"
                       "add-link \"x.real\" \"was-file\"\n"
                       "add \"was-link\"\n"
                       "add \"precomplete\"\n") +
           (failing ? "add \"not-in-archive\"\n" : ""));
  Item("lib/libfoo.so.1.4.2", "foo 1.4.2", 0755);
  Item("bin/prog", "prog v2", 0755);
  Item("was-link", "a file in version 2");
  // The new version's list is installed as an ordinary file and not carried out in this run:
  // bin/prog, which it names, is read through its alias below.
  Item("precomplete", "remove \"bin/prog\"\n");
  auto before = Tree();
  ASSERT_EQ(Run(), 0);
  ExpectNoBackups();
  if (failing) {
    EXPECT_EQ(Status(), "failed: 6\n");
    EXPECT_EQ(Tree(), before);
    return;
  }
  EXPECT_EQ(Status(), "succeeded\n") << Log();
  EXPECT_EQ(LinkOf("lib/libfoo.so"), "libfoo.so.1");
  EXPECT_EQ(LinkOf("lib/libfoo.so.1"), "libfoo.so.1.4.2");
  EXPECT_FALSE(AppHas("lib/libfoo.so.1.4.1"));
  EXPECT_EQ(AppRead("bin/prog-alias"), "prog v2");
  EXPECT_EQ(LinkOf("was-file"), "x.real");
  EXPECT_EQ(AppRead("was-link"), "a file in version 2");
  EXPECT_FALSE(AppHas("gone-link"));
  EXPECT_EQ(AppRead("x.real"), "x");
}

INSTANTIATE_TEST_SUITE_P(Outcome, LinkUpdateTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FailingLaterAction" : "Succeeding";
                         });

// The link's directory, as written, is deep enough for the target to stay
// inside; but that directory is a link leading up, and from where the new
// link would really stand its target climbs out. Refused, nothing changed.
TEST_F(UpdaterProgramTest, LinkWhoseRealDirectoryLetsItClimbOutIsRefused) {
  App("p/q/file", "q");
  // From p/q this link leads to p, so the new link would really stand in p. As written, p/q/r is
  // three levels deep and "../../../x" stays inside; from p the same target climbs two levels out.
  ASSERT_EQ(symlink("..", (app_ + "/p/q/r").c_str()), 0);
  App("a.txt", "a");
  Manifest("add \"a.txt\"\nadd-link \"../../../x\" \"p/q/r/l\"\n");
  Item("a.txt", "new a");
  auto before = Tree();
  ASSERT_EQ(Run(), 0);
  // Status 8 and not 5: the text of the line is acceptable, and the refusal comes only once the
  // directories on disk are looked at.
  EXPECT_EQ(Status(), "failed: 8\n");
  EXPECT_EQ(Tree(), before);
  ExpectLogHas(
      "AddLinkAction: link target leads out of the application directory: p/q/r/l -> "
      "../../../x\n");
  ExpectLogLacks("EXECUTE");
}

// The same where the directories below that link are still to be made: they
// will stand where the link leads, and the target is counted from there.
TEST_F(UpdaterProgramTest, LinkInDirectoriesToBeMadeBelowALinkLeadingUp) {
  App("p/file", "p");
  // p/r is the application directory itself, so n1 would be made directly in it. From there
  // "../../x" ends one level outside, although the written path p/r/n1 is deep enough for it.
  ASSERT_EQ(symlink("..", (app_ + "/p/r").c_str()), 0);
  Manifest("add-link \"../../x\" \"p/r/n1/l\"\n");
  auto before = Tree();
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "failed: 8\n");
  EXPECT_EQ(Tree(), before);
  ExpectLogHas(
      "AddLinkAction: link target leads out of the application directory: p/r/n1/l -> "
      "../../x\n");
}

// The new link's target is read from where the link really stands (links
// that it passes through are judged in tests/link_walk_test.cc).
TEST_F(UpdaterProgramTest, LinkIsJudgedWhereItReallyStands) {
  App("deep/f", "f");
  App("deep/er/g", "g");
  ASSERT_EQ(symlink("deep/er", (app_ + "/short").c_str()), 0);
  // short leads to deep/er, so "../f" is deep/f and not a file f beside short. In the second path
  // "." and the doubled slash count for no level: the link stands in deep/er/new, and "../../f" is
  // deep/f again.
  Manifest(
      "add-link \"../f\" \"short/up\"\n"
      "add-link \"../../f\" \"short/./new//up2\"\n");
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n") << Log();
  // Made through the directory link, in deep/er, whose parent holds f.
  EXPECT_EQ(AppRead("deep/er/up"), "f");
  EXPECT_EQ(AppRead("deep/er/new/up2"), "f");
  ExpectNoBackups();
}

// An "add" whose path is a link today replaces the link; it never writes
// through it into the file the link points to.
TEST_F(UpdaterProgramTest, AddOverALinkReplacesTheLinkNotItsTarget) {
  App("real.txt", "real");
  ASSERT_EQ(symlink("real.txt", (app_ + "/alias").c_str()), 0);
  Manifest("add \"alias\"\n");
  Item("alias", "now a file");
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  EXPECT_EQ(AppRead("alias"), "now a file");
  EXPECT_EQ(AppRead("real.txt"), "real");
  ExpectNoBackups();
}

// The read-ahead's settings for the runs of one test.
class ReadAheadEnv {
 public:
  // A null pointer removes the variable, so the updater uses its default. The child inherits the
  // environment at the fork, so the object has to be in scope while Run is called.
  ReadAheadEnv(const char* budget_mb, const char* threads) {
    Set("VESK_READAHEAD_MB", budget_mb);
    Set("VESK_READAHEAD_THREADS", threads);
  }
  ~ReadAheadEnv() {
    // The variables are removed, not set back to what they were before the test.
    unsetenv("VESK_READAHEAD_MB");
    unsetenv("VESK_READAHEAD_THREADS");
  }

 private:
  static void Set(const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
};

// Deterministic bytes that bzip2 cannot shrink much.
std::string Noise(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    // The bytes come from the upper bits of the generator, as the lowest bits of such a sequence
    // repeat after a few steps. The multiplication wraps in unsigned arithmetic, so the same size
    // and seed always give the same bytes.
    out[i] = static_cast<char>(seed >> 23);
  }
  return out;
}

// An item inflating to more than the whole read-ahead budget is streamed
// while the items around it come from memory.
TEST_F(UpdaterProgramTest, ItemLargerThanTheReadAheadBudgetIsAppliedWhole) {
  std::string manifest;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 30; ++i) {
    std::string path = (i % 3 ? "lib/f" : "new/dir/f") + std::to_string(i);
    if (i == 12) path = "big.bin";
    // The item at 12 has 3158073 bytes, about three times the budget of 1 MiB set below. The other
    // 29 have 20000 to 107000 bytes each and 1849000 together, so they do not fit at once either,
    // and memory has to be given back while the update goes on.
    std::string data = Noise(i == 12 ? (3u << 20) + 12345 : 20000 + 3000 * i, i + 1);
    // Every third path exists beforehand, so replaced and new files are mixed in the sequence.
    if (i % 3 == 1) App(path, "old " + path);
    Item(path, data, i == 12 ? 0755 : 0644);
    manifest += "add \"" + path + "\"\n";
    expected[path] = data;
  }
  Manifest(manifest);
  ReadAheadEnv env("1", "3");
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Status(), "succeeded\n");
  for (const auto& [path, data] : expected) EXPECT_TRUE(AppRead(path) == data) << path;
  EXPECT_EQ(Mode(app_ + "/big.bin") & 0777, 0755u);
  ExpectNoBackups();
}

// A damaged item far ahead of the action being executed fails the update at
// its own action's turn, with the code, log and rollback of a run without
// read-ahead.
TEST_F(UpdaterProgramTest, DamagedItemFarAheadFailsAtItsTurnAsWithoutReadAhead) {
  std::string manifest;
  for (int i = 0; i < 48; ++i) {
    std::string path = (i % 2 ? "lib/f" : "new/sub/f") + std::to_string(i);
    if (i % 2) App(path, "old " + path);
    std::string stored = Bz2(Noise(30000 + 500 * i, i + 7));
    // Damaged in its compressed data: bzip2's checks refuse it.
    if (i == 41) stored[stored.size() / 2] ^= 0x5a;
    RawItem(path, stored);
    manifest += "add \"" + path + "\"\n";
  }
  Manifest(manifest);
  auto before = Tree();

  std::string status[2], log[2];
  // The first run turns read-ahead off with a budget of 0; the second leaves the budget at its
  // default and asks for 6 threads.
  const char* budgets[2] = {"0", nullptr};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run ? "read-ahead" : "no read-ahead");
    ReadAheadEnv env(budgets[run], run ? "6" : nullptr);
    // A fresh update directory: nothing of the first run is remembered.
    for (const char* name : {"update.log", "update.status", "update.outcome", "update.manifest"})
      unlink((upd_ + "/" + name).c_str());
    // The same staged items are packed again and the first run was rolled back, so both runs start
    // from the same tree and the same archive contents.
    ASSERT_EQ(Run(), 0);
    status[run] = Status();
    log[run] = Log();
    EXPECT_EQ(Tree(), before);
    ExpectNoBackups();
  }
  EXPECT_EQ(status[0], "failed: 8\n");
  EXPECT_EQ(status[1], status[0]);
  // The logs have to agree in full: the damage may be found early by the read-ahead, but nothing
  // may be logged about it before its action is reached.
  EXPECT_EQ(log[1], log[0]);
  // The failure follows directly on the damaged item's own EXECUTE line, and the Finish pass
  // directly on that, so no later action was executed.
  EXPECT_NE(log[0].find("EXECUTE ADD lib/f41\n### execution failed\nFINISH ADD"), std::string::npos)
      << log[0];
}

}  // namespace
