// File safety operations: path validation, parent directories, moves and
// backups, checked on a scratch directory together with their log lines.
#include "updater/engine/file_safety.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/files.h"
#include "updater/common/update_errors.h"
#include "updater/engine/engine_fixture.h"
#include "updater/engine/update_journal.h"

namespace {

using engine_test::EngineTest;
using vtest::Exists;
using vtest::Mode;
using vtest::ReadFile;
using vtest::WriteFile;

// One row of the table below. `log` is compared with the whole log, so an empty string also
// asserts that an accepted path logs nothing.
struct PathCase {
  const char* line;  // rest of a manifest line
  bool is_dir;
  const char* want;  // null: refused
  const char* log;   // expected log text
};

class GetValidPathTest : public EngineTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(GetValidPathTest, AcceptsOrRefuses) {
  const PathCase& c = GetParam();
  // The parser cuts the token and a directory's trailing slash inside the text itself, so it needs
  // a writable copy rather than the literal.
  std::string text = c.line;
  char* cursor = text.data();
  char* got = get_valid_path(&cursor, c.is_dir);
  if (c.want) {
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.want);
  } else {
    EXPECT_EQ(got, nullptr);
  }
  EXPECT_EQ(Log(), c.log);
}

// The fault is determined before the slash is cut but logged afterwards, which is why "../" as a
// directory is reported as "..". Only a directory loses its slash: "a//b/" read as a file keeps
// it. An empty line and an empty pair of quotes both yield no token and so share one message.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetValidPathTest,
    ::testing::Values(
        PathCase{"\"a/b.txt\"", false, "a/b.txt", ""},
        PathCase{"\"./a\" trailing", false, "./a", ""}, PathCase{"\"a//b/\"", false, "a//b/", ""},
        PathCase{"\"dir/sub/\"", true, "dir/sub", ""},
        PathCase{"\"/etc/passwd\"", false, nullptr,
                 "get_valid_path: path must be relative: /etc/passwd\n"},
        PathCase{"\"a/../b\"", false, nullptr,
                 "get_valid_path: paths must not contain '..': a/../b\n"},
        PathCase{"\"a/x..y\"", false, nullptr,
                 "get_valid_path: paths must not contain '..': a/x..y\n"},
        PathCase{"\"../\"", true, nullptr, "get_valid_path: paths must not contain '..': ..\n"},
        PathCase{"\"dir\"", true, nullptr,
                 "get_valid_path: directory paths must have a trailing forward slash: dir\n"},
        PathCase{"", false, nullptr, "get_valid_path: unable to determine path: \n"},
        PathCase{"\"\"", false, nullptr, "get_valid_path: unable to determine path: \n"}));

class FileSafetyTest : public EngineTest {};

// The walk cuts "a/b/c" to "a/b", finds it missing, recurses to "a", and then creates "a" and
// "a/b" on the way back. The last component is never tried as a directory.
TEST_F(FileSafetyTest, EnsureParentDirCreatesAncestorsOnly) {
  char path[] = "a/b/c";
  EXPECT_EQ(ensure_parent_dir(path), UPD_OK);
  EXPECT_STREQ(path, "a/b/c");  // text restored
  EXPECT_TRUE(Exists("a/b"));
  EXPECT_FALSE(Exists("a/b/c"));
  // Only the owner bits are compared, because the umask may take group and other bits from the
  // 0755 asked for.
  EXPECT_EQ(Mode("a") & 0700, 0700);

  // Without a slash there is no parent to create, and the call returns before it looks at the file
  // system.
  char flat[] = "plain";
  EXPECT_EQ(ensure_parent_dir(flat), UPD_OK);
  EXPECT_FALSE(Exists("plain"));
  EXPECT_EQ(Log(), "");
}

// The walk passes "f" because something exists there. The next level, "f/g", then gets ENOTDIR
// from stat, goes on to mkdir and fails there, so the log names "f/g" and not "f".
TEST_F(FileSafetyTest, EnsureParentDirBelowAFileFails) {
  WriteFile("f", "x");
  char path[] = "f/g/h";
  EXPECT_EQ(ensure_parent_dir(path), UPD_ERR_WRITE);
  // The slash goes back on the failure path too, at each level of the recursion.
  EXPECT_STREQ(path, "f/g/h");
  EXPECT_EQ(Log(), "ensure_parent_dir: failed to create directory: f/g, err: " +
                       std::to_string(ENOTDIR) + "\n");
}

// The destination is removed through ensure_remove before the rename, so its 0444 mode does not
// stop the move.
TEST_F(FileSafetyTest, RenameReplacesReadOnlyDestination) {
  WriteFile("src", "new");
  WriteFile("dst", "old", 0444);
  char plain_dst[] = "dst";
  EXPECT_EQ(rename_file("src", plain_dst), UPD_OK);
  EXPECT_FALSE(Exists("src"));
  EXPECT_EQ(ReadFile("dst"), "new");
  EXPECT_EQ(Log(), "");
}

TEST_F(FileSafetyTest, RenameIntoMissingDirectoryCreatesIt) {
  WriteFile("src", "data");
  char dst[] = "x/y/dst";
  EXPECT_EQ(rename_file("src", dst), UPD_OK);
  EXPECT_EQ(ReadFile("x/y/dst"), "data");
}

// The source is examined before the destination is touched, so a refused move leaves both names as
// they were.
TEST_F(FileSafetyTest, RenameRefusesDirectoryAndMissingSource) {
  ASSERT_EQ(mkdir("d", 0755), 0);
  char dst[] = "e";
  EXPECT_EQ(rename_file("d", dst), UPD_ERR_UNEXPECTED);
  EXPECT_TRUE(Exists("d"));
  EXPECT_FALSE(Exists("e"));
  EXPECT_EQ(rename_file("nope", dst), UPD_ERR_READ);
  std::string log = Log();
  // The number after "err: " is left open: the stat succeeded, so errno holds whatever an earlier
  // call left in it.
  EXPECT_NE(log.find("rename_file: path present, but not a file: d, err: "), std::string::npos);
  EXPECT_NE(log.find("rename_file: failed to read file status info: nope, err: " +
                     std::to_string(ENOENT) + "\n"),
            std::string::npos);
}

// ensure_remove can take away an empty directory but not a filled one. The rename comes only after
// a successful removal, so the source keeps its data.
TEST_F(FileSafetyTest, RenameOverNonEmptyDirectoryFails) {
  WriteFile("src", "data");
  ASSERT_EQ(mkdir("dst", 0755), 0);
  WriteFile("dst/keep", "k");
  char dst[] = "dst";
  EXPECT_EQ(rename_file("src", dst), UPD_ERR_WRITE);
  EXPECT_EQ(ReadFile("src"), "data");
  EXPECT_EQ(ReadFile("dst/keep"), "k");
  std::string log = Log();
  // The errno is not pinned down, since POSIX lets the removal of a non-empty directory fail with
  // either ENOTEMPTY or EEXIST.
  EXPECT_NE(log.find("ensure_remove: failed to remove file: dst, rv: -1, err: "),
            std::string::npos);
  EXPECT_NE(log.find("rename_file: destination file exists and could not be removed: dst\n"),
            std::string::npos);
}

TEST_F(FileSafetyTest, EnsureRemoveMakesWritableFirst) {
  WriteFile("ro", "x", 0400);
  EXPECT_EQ(ensure_remove("ro"), 0);
  EXPECT_FALSE(Exists("ro"));
  // With the file gone, the step that adds the write bit returns silently, and the removal itself
  // reports ENOENT.
  EXPECT_EQ(ensure_remove("ro"), -1);
  EXPECT_EQ(Log(), "ensure_remove: failed to remove file: ro, rv: -1, err: " +
                       std::to_string(ENOENT) + "\n");
}

TEST_F(FileSafetyTest, MakeOwnerWritableAddsOnlyTheOwnerBit) {
  WriteFile("f", "x", 0444);
  make_owner_writable("f");
  EXPECT_EQ(Mode("f"), 0644u);
  // The owner-write bit 0200 is added to what is there: 0400 becomes 0600 and 0555 becomes 0755.
  // 0751 and 0640 already have it and must come out unchanged.
  const struct {
    mode_t before, after;
  } modes[] = {{0400, 0600}, {0000, 0200}, {0555, 0755}, {0751, 0751}, {0640, 0640}};
  for (const auto& m : modes) {
    // The mode is written in decimal, so 0400 gives "g256"; the name only has to differ from row
    // to row.
    const std::string name = "g" + std::to_string(m.before);
    WriteFile(name, "x", m.before);
    make_owner_writable(name.c_str());
    EXPECT_EQ(Mode(name), m.after) << std::oct << m.before;
  }
  // Directories get the bit as well; only links are passed over.
  ASSERT_EQ(mkdir("d", 0555), 0);
  make_owner_writable("d");
  EXPECT_EQ(Mode("d"), 0755u);
  // A link is left as it is, and so is the mode of what it points to.
  WriteFile("target", "t", 0444);
  // chmod follows links, so without the link check the mode of "target" would change.
  ASSERT_EQ(symlink("target", "link"), 0);
  make_owner_writable("link");
  EXPECT_EQ(Mode("target"), 0444u);
  // A missing path: nothing made, nothing logged.
  make_owner_writable("missing");
  EXPECT_FALSE(Exists("missing"));
  EXPECT_EQ(Log(), "");
}

TEST_F(FileSafetyTest, BackupRoundTrip) {
  WriteFile("f", "old", 0755);
  char path[] = "f";
  EXPECT_EQ(backup_create(path), UPD_OK);
  EXPECT_FALSE(Exists("f"));
  EXPECT_EQ(ReadFile("f.vesk-backup"), "old");
  WriteFile("f", "new");
  EXPECT_EQ(backup_restore(path), UPD_OK);
  EXPECT_EQ(ReadFile("f"), "old");
  // The backup is the original file renamed, not a copy, so its mode returns with it.
  EXPECT_EQ(Mode("f"), 0755u);
  EXPECT_FALSE(Exists("f.vesk-backup"));

  // No backup: only a log line.
  EXPECT_EQ(backup_restore(path), UPD_OK);
  EXPECT_EQ(ReadFile("f"), "old");
  EXPECT_EQ(Log(), "backup_restore: backup file doesn't exist: f.vesk-backup\n");
}

TEST_F(FileSafetyTest, BackupConcludeDeletesOrRestores) {
  UpdateTransaction& tx = Transaction();
  WriteFile("a", "A");
  WriteFile("b", "B");
  char a[] = "a", b[] = "b";
  ASSERT_EQ(tx.RemoveFile(a), UPD_OK);
  ASSERT_EQ(tx.RemoveFile(b), UPD_OK);
  tx.Conclude(a, UPD_OK);
  // A failed action puts its original back, while the successful one above gives up its backup.
  tx.Conclude(b, UPD_ERR_WRITE);
  EXPECT_FALSE(Exists("a"));
  EXPECT_FALSE(Exists("a.vesk-backup"));
  EXPECT_EQ(ReadFile("b"), "B");
  EXPECT_FALSE(Exists("b.vesk-backup"));
  EXPECT_EQ(backup_delete("a"), UPD_OK);  // nothing to delete
}

// A backup found in place may hold the only copy of an original (a run that
// died before its journal existed): it is never overwritten.
TEST_F(FileSafetyTest, ExistingBackupIsNeverOverwritten) {
  UpdateTransaction& tx = Transaction();
  WriteFile("f", "current");
  WriteFile("f.vesk-backup", "only copy");
  char path[] = "f";
  EXPECT_EQ(tx.RemoveFile(path), UPD_ERR_WRITE);
  EXPECT_EQ(ReadFile("f.vesk-backup"), "only copy");
  EXPECT_EQ(ReadFile("f"), "current");
  // The refused removal must leave no record of the path in the transaction.
  EXPECT_FALSE(tx.HasPath("f"));
  EXPECT_EQ(backup_create(path), UPD_ERR_WRITE);
  // One line comes from RemoveFile and one from the direct backup_create call.
  EXPECT_EQ(Log(),
            "backup_create: backup file already exists: f.vesk-backup\n"
            "backup_create: backup file already exists: f.vesk-backup\n");
  // A dangling link at the backup name counts as there, too.
  ASSERT_EQ(unlink("f.vesk-backup"), 0);
  // The existence test looks at the link itself. One that followed it would find nothing, and the
  // rename would then replace the link.
  ASSERT_EQ(symlink("nowhere", "f.vesk-backup"), 0);
  EXPECT_EQ(tx.RemoveFile(path), UPD_ERR_WRITE);
  EXPECT_EQ(backup_create(path), UPD_ERR_WRITE);
  EXPECT_EQ(ReadFile("f"), "current");
}

// Unlike a stranger's backup, one made earlier in the same run does not block a second removal.
// The intermediate content is dropped and the backup keeps the first original.
TEST_F(FileSafetyTest, SecondBackupInOneRunKeepsTheOriginal) {
  UpdateTransaction& tx = Transaction();
  WriteFile("f", "original");
  char path[] = "f";
  ASSERT_EQ(tx.RemoveFile(path), UPD_OK);
  WriteFile("f", "first replacement");
  ASSERT_EQ(tx.RemoveFile(path), UPD_OK);
  EXPECT_FALSE(Exists("f"));
  EXPECT_EQ(ReadFile("f.vesk-backup"), "original");
  tx.Conclude(path, UPD_ERR_WRITE);
  EXPECT_EQ(ReadFile("f"), "original");

  // A new run forgets: the file is backed up again.
  tx.Reset();
  // Concluding with an error moved the backup back to "f", so the backup name is free for this
  // run.
  ASSERT_EQ(tx.RemoveFile(path), UPD_OK);
  EXPECT_EQ(ReadFile("f.vesk-backup"), "original");
}

TEST_F(FileSafetyTest, BackupNameThatDoesNotFitIsRefused) {
  // The suffix has 12 characters, so the full name would need 4102 and cannot fit the 4096-byte
  // buffer. snprintf returns that full length even when it cuts the text, which is how the
  // overflow is noticed.
  std::string long_name(4090, 'n');
  char buf[4096];
  EXPECT_FALSE(backup_name(long_name.c_str(), buf));
  EXPECT_TRUE(backup_name("short", buf));
  EXPECT_STREQ(buf, "short.vesk-backup");
  std::string text = long_name;
  EXPECT_EQ(backup_create(text.data()), UPD_ERR_WRITE);
  EXPECT_EQ(Log(), "backup_create: backup name too long: " + long_name + "\n");
}

// A directory can be removed only when empty, so "pre/n1/n2" has to go before "pre/n1". "pre"
// existed before the run and must stay.
TEST_F(FileSafetyTest, CreatedDirectoriesAreRemovedNewestFirst) {
  UpdateTransaction& tx = Transaction();
  ASSERT_EQ(mkdir("pre", 0755), 0);
  char p1[] = "pre/n1/n2/file";
  char p2[] = "other/file";
  int fd;
  ASSERT_EQ(tx.CreateFile(p1, 0644, &fd), UPD_OK);
  close(fd);
  ASSERT_EQ(tx.CreateFile(p2, 0644, &fd), UPD_OK);
  close(fd);
  // A file the transaction did not create keeps "other" from being empty, so that directory has to
  // survive the undo, without a log line.
  WriteFile("other/foreign", "keep");
  tx.Conclude(p1, UPD_ERR_WRITE);
  tx.Conclude(p2, UPD_ERR_WRITE);
  tx.End(UPD_ERR_WRITE);
  EXPECT_TRUE(Exists("pre"));
  EXPECT_FALSE(Exists("pre/n1"));
  EXPECT_FALSE(Exists("other/file"));
  EXPECT_EQ(ReadFile("other/foreign"), "keep");
  // New files had no backup to restore, and the log calls none missing.
  EXPECT_EQ(Log(), "");
}

}  // namespace
