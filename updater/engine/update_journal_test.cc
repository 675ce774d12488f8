// The run journal and the recovery of a killed run: a run is carried out with
// the real file-safety operations up to some point, then abandoned as a kill
// would abandon it, and RecoverInterruptedUpdate must leave exactly the old
// tree (no commit record) or exactly the new one (commit record).
#include "updater/engine/update_journal.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>

#include "testing/files.h"
#include "updater/common/update_errors.h"
#include "updater/engine/engine_fixture.h"
#include "updater/engine/file_safety.h"
#include "updater/format/update_format.h"

namespace {

using engine_test::EngineTest;
using vtest::Exists;
using vtest::ReadFile;
using vtest::Snapshot;
using vtest::WriteFile;

class UpdateJournalTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    WriteFile("keep.txt", "keep v1", 0640);
    WriteFile("replaced.txt", "replaced v1", 0444);
    ASSERT_EQ(mkdir("olddir", 0755), 0);
    WriteFile("olddir/gone.txt", "gone");
    ASSERT_EQ(mkdir("emptydir", 0755), 0);
    WriteFile("foreign.vesk-backup", "not ours");
    ASSERT_EQ(symlink("keep.txt", "alias"), 0);
    ASSERT_EQ(symlink("keep.txt", "was-link"), 0);
    WriteFile(upd_ + "/update.var", "VAR1 the archive of this update");
    old_ = Snapshot(app_);
  }

  std::string JournalFile() { return upd_ + "/" + std::string(kJournalFile); }

  // A new file through the transaction, as an add writes it.
  void Create(char* path, const std::string& data, mode_t mode) {
    int fd = -1;
    ASSERT_EQ(Transaction().CreateFile(path, mode, &fd), UPD_OK) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
  }

  // Executes, through the transaction, an update that replaces a file, adds
  // one in new directories, removes a file and two directories, retargets a
  // link, makes a new one in a new directory and replaces a link by a file.
  void RunUpdateUntilKilled(bool commit) {
    UpdateTransaction& tx = Transaction();
    ASSERT_EQ(tx.Begin(), UPD_OK);
    char replaced[] = "replaced.txt";
    Create(replaced, "replaced v2", 0600);
    char added[] = "new/sub/file.txt";
    Create(added, "added", 0644);
    char gone[] = "olddir/gone.txt";
    ASSERT_EQ(tx.RemoveFile(gone), UPD_OK);
    char alias[] = "alias";
    ASSERT_EQ(tx.CreateLink(alias, "replaced.txt"), UPD_OK);
    char soname[] = "lib/x/libx.so.1";
    ASSERT_EQ(tx.CreateLink(soname, "libx.so.1.2"), UPD_OK);
    char was_link[] = "was-link";
    Create(was_link, "a file now", 0644);
    tx.RemoveDirAtCommit("olddir");
    tx.RemoveDirAtCommit("emptydir");
    new_ = Snapshot(app_);
    new_.erase("replaced.txt.vesk-backup");
    new_.erase("olddir/gone.txt.vesk-backup");
    new_.erase("alias.vesk-backup");
    new_.erase("was-link.vesk-backup");
    new_.erase("olddir");
    new_.erase("emptydir");
    // The kill: the Finish pass never runs. Committing with a failure only
    // stops the recording, as a kill before the commit would.
    ASSERT_EQ(tx.Commit(commit ? UPD_OK : UPD_ERR_WRITE), commit ? UPD_OK : UPD_ERR_WRITE);
    tx.End(UPD_OK);  // closes the file; nothing was concluded
    ASSERT_TRUE(Exists(JournalFile()));
  }

  int Recover(bool* applied) {
    *applied = true;
    return Transaction().Recover(applied);
  }

  std::map<std::string, std::string> old_, new_;
};

TEST_F(UpdateJournalTest, NoJournalIsNoRecovery) {
  bool applied;
  EXPECT_EQ(Recover(&applied), UPD_OK);
  EXPECT_FALSE(applied);
  EXPECT_EQ(Snapshot(app_), old_);
  EXPECT_EQ(Log(), "");
}

TEST_F(UpdateJournalTest, UncommittedRunIsUndone) {
  RunUpdateUntilKilled(false);
  ASSERT_NE(Snapshot(app_), old_);
  bool applied;
  EXPECT_EQ(Recover(&applied), UPD_OK);
  EXPECT_FALSE(applied);
  EXPECT_EQ(Snapshot(app_), old_);
  EXPECT_FALSE(Exists(JournalFile()));
  EXPECT_EQ(Log(), "RecoverInterruptedUpdate: undoing an interrupted update\n");
}

// A recovery killed at any point is recovered again: here the journal comes
// back after a first recovery did some or all of its work.
TEST_F(UpdateJournalTest, UndoCanBeRepeated) {
  RunUpdateUntilKilled(false);
  std::string journal = ReadFile(JournalFile());
  // Half of an undo: the new file went, the backup is not back yet.
  ASSERT_EQ(unlink("new/sub/file.txt"), 0);
  bool applied;
  ASSERT_EQ(Recover(&applied), UPD_OK);
  EXPECT_EQ(Snapshot(app_), old_);
  WriteFile(JournalFile(), journal);
  ASSERT_EQ(Recover(&applied), UPD_OK);
  EXPECT_EQ(Snapshot(app_), old_);
  EXPECT_FALSE(Exists(JournalFile()));
}

TEST_F(UpdateJournalTest, CommittedRunOfThisArchiveIsFinishedAndCountsAsApplied) {
  RunUpdateUntilKilled(true);
  bool applied;
  EXPECT_EQ(Recover(&applied), UPD_OK);
  EXPECT_TRUE(applied);
  EXPECT_EQ(Snapshot(app_), new_);
  EXPECT_EQ(ReadFile("foreign.vesk-backup"), "not ours");
  EXPECT_FALSE(Exists(JournalFile()));
  EXPECT_EQ(Log(),
            "RecoverInterruptedUpdate: finishing an interrupted update\n"
            "RecoverInterruptedUpdate: this update was already applied\n");
}

TEST_F(UpdateJournalTest, CommittedRunOfAnotherArchiveIsFinishedButNotApplied) {
  RunUpdateUntilKilled(true);
  // Same size, other bytes: only the checksum tells them apart.
  WriteFile(upd_ + "/update.var", "VAR1 the archive of that update");
  bool applied;
  EXPECT_EQ(Recover(&applied), UPD_OK);
  EXPECT_FALSE(applied);
  EXPECT_EQ(Snapshot(app_), new_);
  EXPECT_FALSE(Exists(JournalFile()));
}

TEST_F(UpdateJournalTest, CommittedRunWithoutItsArchiveIsLeftForLater) {
  RunUpdateUntilKilled(true);
  ASSERT_EQ(unlink((upd_ + "/update.var").c_str()), 0);
  bool applied;
  EXPECT_EQ(Recover(&applied), UPD_ERR_READ);
  EXPECT_FALSE(applied);
  EXPECT_TRUE(Exists(JournalFile()));
}

// The header is written and synced before the first change: a journal
// without a whole header stands for a run that changed nothing.
TEST_F(UpdateJournalTest, UnfinishedHeaderIsDiscarded) {
  WriteFile(JournalFile(), "vesk update journal 1\napp 1");
  WriteFile("keep.txt.vesk-backup", "left by someone");
  bool applied;
  EXPECT_EQ(Recover(&applied), UPD_OK);
  EXPECT_FALSE(applied);
  EXPECT_FALSE(Exists(JournalFile()));
  EXPECT_EQ(ReadFile("keep.txt.vesk-backup"), "left by someone");
}

// A record cut short by the kill was never followed by its change.
TEST_F(UpdateJournalTest, RecordCutShortIsIgnored) {
  RunUpdateUntilKilled(false);
  FILE* f = fopen(JournalFile().c_str(), "ab");
  ASSERT_NE(f, nullptr);
  fputs("N 8 keep.t", f);
  fclose(f);
  bool applied;
  EXPECT_EQ(Recover(&applied), UPD_OK);
  EXPECT_EQ(Snapshot(app_), old_);
}

struct RefusedCase {
  const char* name;
  std::string tail;  // appended to a valid journal
  bool other_dir;    // recovered from another application directory
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedJournalTest : public UpdateJournalTest,
                           public ::testing::WithParamInterface<RefusedCase> {};

// Nothing is touched and the journal stays for a run that can act on it.
TEST_P(RefusedJournalTest, LeavesEverythingAsItIs) {
  RunUpdateUntilKilled(false);
  FILE* f = fopen(JournalFile().c_str(), "ab");
  ASSERT_NE(f, nullptr);
  fwrite(GetParam().tail.data(), 1, GetParam().tail.size(), f);
  fclose(f);
  std::string journal = ReadFile(JournalFile());
  auto before = Snapshot(app_);
  std::string other = root_ + "/other";
  if (GetParam().other_dir) {
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    ASSERT_EQ(AppDir().Bind(other.c_str()), 0);
  }
  bool applied;
  EXPECT_EQ(Recover(&applied), UPD_ERR_UNEXPECTED);
  EXPECT_FALSE(applied);
  ASSERT_EQ(AppDir().Bind(app_.c_str()), 0);
  EXPECT_EQ(Snapshot(app_), before);
  EXPECT_EQ(ReadFile(JournalFile()), journal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedJournalTest,
    ::testing::Values(RefusedCase{"UnknownRecord", "X 3 abc\n", false},
                      RefusedCase{"LengthDoesNotMatch", "N 2 abc\n", false},
                      RefusedCase{"NoLength", "N abc\nN 3 abc\n", false},
                      RefusedCase{"AnotherApplicationDirectory", "", true},
                      // Records must name paths beneath the
                      // application directory.
                      RefusedCase{"AbsolutePath", "N 7 /tmp/x1\n", false},
                      RefusedCase{"AbsoluteBackup", "B 7 /tmp/x1\n", false},
                      RefusedCase{"ClimbsOut", "N 9 ../x/keep\n", false},
                      RefusedCase{"ClimbsOutInside", "D 9 new/../..\n", false},
                      RefusedCase{"EmptyPath", "N 0 \n", false},
                      // Cut at the NUL, it would name a file this update
                      // never created.
                      RefusedCase{"NulInPath", std::string("N 12 keep.txt\0abc\n", 18), false},
                      RefusedCase{"CommittedAbsoluteRmdir", "C\nR 4 /tmp\n", false}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// In a run that completes, the journal goes only after update.status is
// written; a failed Finish step is repeated from the journal.
TEST_F(UpdateJournalTest, FinishedRunRemovesItsJournalLast) {
  UpdateTransaction& tx = Transaction();
  ASSERT_EQ(tx.Begin(), UPD_OK);
  char replaced[] = "replaced.txt";
  Create(replaced, "replaced v2", 0644);
  ASSERT_EQ(tx.Commit(UPD_OK), UPD_OK);
  // A Finish step that failed: the backup is still there.
  tx.NoteProblem();
  tx.End(UPD_OK);
  EXPECT_FALSE(Exists("replaced.txt.vesk-backup"));
  EXPECT_TRUE(Exists(JournalFile()));
  tx.Close();
  EXPECT_FALSE(Exists(JournalFile()));
  EXPECT_EQ(ReadFile("replaced.txt"), "replaced v2");
}

TEST_F(UpdateJournalTest, FailedRunWithAFinishProblemIsUndoneFromTheJournal) {
  UpdateTransaction& tx = Transaction();
  ASSERT_EQ(tx.Begin(), UPD_OK);
  char replaced[] = "replaced.txt";
  Create(replaced, "replaced v2", 0644);
  char added[] = "new/file";
  Create(added, "added", 0644);
  ASSERT_EQ(tx.Commit(UPD_ERR_WRITE), UPD_ERR_WRITE);
  // As if every step of the Finish pass had failed.
  tx.NoteProblem();
  tx.End(UPD_ERR_WRITE);
  tx.Close();
  EXPECT_EQ(Snapshot(app_), old_);
  EXPECT_FALSE(Exists(JournalFile()));
}

// Records announced for a group of changes go to disk with one sync; the
// changes then find them written, and a kill leaves a journal that undoes
// exactly what was done.
TEST_F(UpdateJournalTest, GroupOfChangesIsSyncedOnceAndUndoneExactly) {
  UpdateTransaction& tx = Transaction();
  ASSERT_EQ(tx.Begin(), UPD_OK);
  const long begun = tx.syncs();
  tx.BeginAnnounce();
  struct {
    const char* path;
    bool create;
    int records;
  } plan[] = {
      {"olddir/gone.txt", false, 1},  // B
      {"replaced.txt", true, 1},      // B
      {"new/sub/file.txt", true, 3},  // D new, D new/sub, N
      {"new/sub/two.txt", true, 1},   // N: its directories are planned already
      {"olddir/gone.txt", true, 0},   // the original is kept by the removal
      {"replaced.txt", true, 0},      // already this update's
      {"keep.txt/below", true, 0},    // a file in the way: fails at its turn
      {"absent.txt", false, 0},       // nothing to remove
  };
  for (const auto& p : plan) {
    EXPECT_EQ(p.create ? tx.AnnounceCreate(p.path) : tx.AnnounceRemove(p.path), p.records)
        << p.path;
  }
  ASSERT_EQ(tx.WriteAnnounced(), UPD_OK);
  EXPECT_EQ(tx.syncs(), begun + 1);
  char gone[] = "olddir/gone.txt";
  ASSERT_EQ(tx.RemoveFile(gone), UPD_OK);
  char replaced[] = "replaced.txt";
  Create(replaced, "replaced v2", 0600);
  char added[] = "new/sub/file.txt";
  Create(added, "added", 0644);
  char two[] = "new/sub/two.txt";
  Create(two, "two", 0644);
  Create(gone, "gone v2", 0644);
  EXPECT_EQ(tx.syncs(), begun + 1) << "a change wrote a record of its own";
  ASSERT_EQ(tx.Commit(UPD_ERR_WRITE), UPD_ERR_WRITE);
  tx.End(UPD_OK);
  bool applied;
  EXPECT_EQ(Recover(&applied), UPD_OK);
  EXPECT_EQ(Snapshot(app_), old_);
  EXPECT_FALSE(Exists("new"));
}

// An announcement the directory contradicts at the change's turn (a file
// appeared where none was) is followed by the record of what was really
// done, and recovery goes by that one: the file that appeared is kept.
TEST_F(UpdateJournalTest, ContradictedAnnouncementIsSupersededInRecovery) {
  UpdateTransaction& tx = Transaction();
  ASSERT_EQ(tx.Begin(), UPD_OK);
  tx.BeginAnnounce();
  EXPECT_EQ(tx.AnnounceCreate("late.txt"), 1);
  ASSERT_EQ(tx.WriteAnnounced(), UPD_OK);
  const long grouped = tx.syncs();
  WriteFile("late.txt", "appeared");
  old_ = Snapshot(app_);
  char late[] = "late.txt";
  Create(late, "ours", 0644);
  EXPECT_EQ(tx.syncs(), grouped + 1);
  std::string journal = ReadFile(JournalFile());
  EXPECT_NE(journal.find("N 8 late.txt\nB 8 late.txt\n"), std::string::npos) << journal;
  ASSERT_EQ(tx.Commit(UPD_ERR_WRITE), UPD_ERR_WRITE);
  tx.End(UPD_OK);
  bool applied;
  EXPECT_EQ(Recover(&applied), UPD_OK);
  EXPECT_EQ(Snapshot(app_), old_);
  EXPECT_EQ(ReadFile("late.txt"), "appeared");
}

// Looking ahead changes nothing and says nothing: a path that leads out of
// the application directory is announced with no record and no log line;
// the change itself reports it at its turn.
TEST_F(UpdateJournalTest, AnnouncingAPathThatLeadsOutIsSilent) {
  ASSERT_EQ(symlink("/tmp", "out"), 0);
  UpdateTransaction& tx = Transaction();
  ASSERT_EQ(tx.Begin(), UPD_OK);
  tx.BeginAnnounce();
  EXPECT_EQ(tx.AnnounceCreate("out/x"), 0);
  EXPECT_EQ(tx.AnnounceRemove("out"), 1);  // the link itself is moved
  ASSERT_EQ(tx.WriteAnnounced(), UPD_OK);
  char escape[] = "out/x";
  int fd = -1;
  EXPECT_EQ(tx.CreateFile(escape, 0644, &fd), UPD_ERR_UNEXPECTED);
  // One line, from the change; none from the announcement before it.
  EXPECT_EQ(Log(),
            "resolve_beneath: path leads out of the application directory: out/x, link: "
            "out -> /tmp\n");
  ASSERT_EQ(tx.Commit(UPD_ERR_UNEXPECTED), UPD_ERR_UNEXPECTED);
  tx.End(UPD_ERR_UNEXPECTED);
  tx.Close();
}

}  // namespace
