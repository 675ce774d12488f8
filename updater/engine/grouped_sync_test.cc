// The Execute pass's grouped journal syncs with the real actions: how many
// syncs a run costs, and that moving a group's originals to their backups
// ahead of their actions changes nothing a log, a status or the tree shows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/formats.h"
#include "testing/program.h"
#include "updater/archive/package_reader.h"
#include "updater/common/update_errors.h"
#include "updater/engine/action.h"
#include "updater/engine/do_update.h"
#include "updater/engine/engine_fixture.h"
#include "updater/engine/manifest.h"
#include "updater/engine/patch_action.h"
#include "updater/engine/update_journal.h"
#include "updater/engine/update_log.h"
#include "updater/format/update_format.h"

namespace {

using engine_test::EngineTest;
using vtest::FirstDifference;
using vtest::ReadFile;
using vtest::Snapshot;
using vtest::WriteFile;

// An action that changes nothing and announces nothing: the journal cannot
// tell what it looks at, so no original of its group moves ahead of it.
class Barrier : public UpdateAction {
 public:
  int ParseLine(char*) override { return UPD_OK; }
  int Prepare(UpdateRun&) override { return UPD_OK; }
  int Execute(UpdateRun&) override { return UPD_OK; }
  void Finish(UpdateRun&, int) override {}
};

struct Outcome {
  int status = -1;
  std::string log;
  long syncs = 0;  // journal and directory syncs of the transaction
  std::map<std::string, std::string> tree;
};

class GroupedSyncTest : public EngineTest {
 protected:
  // Empties the application directory (it keeps its inode: the journal
  // names it) and the update directory but for the archive.
  void Clear() {
    ASSERT_EQ(vtest::Shell("find '" + app_ + "' '" + upd_ +
                           "' -mindepth 1 -maxdepth 1 ! -name update.var -exec rm -rf {} +")
                  .exit_code,
              0);
  }

  void WriteArchive(const std::vector<std::pair<std::string, std::string>>& items) {
    std::vector<vtest::Item> stored;
    for (const auto& [name, data] : items) stored.push_back({name, vtest::Bz2(data)});
    WriteFile(upd_ + "/update.var", vtest::BuildVar(stored));
  }

  // Runs the manifest through the three passes and the transaction with the
  // program's own function, in a run of its own; `barrier` first keeps the
  // first group from moving anything ahead.
  Outcome Run(const std::string& manifest, bool barrier) {
    Outcome out;
    close_update_log();
    open_update_log();
    UpdateRun run(AppDir(), UpdateDir(), upd_.c_str(), Transaction());
    EXPECT_EQ(run.reader.Open((upd_ + "/update.var").c_str()), UPD_OK);
    std::string text = manifest;
    bool channel_change = false;
    {
      ActionQueue queue;
      if (barrier) queue.Append(new Barrier);
      EXPECT_EQ(ParseManifest(&text[0], &queue, channel_change), UPD_OK);
      out.status = RunActions(run, queue, nullptr);
      out.syncs = run.transaction.syncs() + run.transaction.backup_syncs();
    }
    run.reader.Close();
    run.transaction.Close();
    out.log = Log();
    out.tree = Snapshot(app_);
    EXPECT_FALSE(vtest::Exists(upd_ + "/" + std::string(kJournalFile)));
    return out;
  }
};

// Replacing N files (patches and adds over existing files) costs about one
// sync per 64 of them. With update.status, the outcome record and the update
// directory synced by the program after the transaction (three), a whole run
// stays within N/64 + 8.
TEST_F(GroupedSyncTest, ReplacementsCostOneSyncPerGroup) {
  for (int n : {1, 64, 65, 200}) {
    SCOPED_TRACE(n);
    Clear();
    std::vector<std::pair<std::string, std::string>> items;
    std::string manifest;
    std::map<std::string, std::string> want;
    for (int i = 0; i < n; ++i) {
      std::string name = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
      std::string old_data = "old " + name + std::string(size_t(i % 7), 'o');
      std::string new_data = "new " + name + " of a longer release";
      if (i < 3) {
        ASSERT_EQ(mkdir(("d" + std::to_string(i)).c_str(), 0755), 0);
      }
      WriteFile(name, old_data, 0640);
      if (i % 2) {
        items.push_back({name, new_data});
        manifest += "add \"" + name + "\"\n";
      } else {
        items.push_back({name + ".patch", vtest::Vbdiff10Simple(old_data, new_data)});
        manifest += "patch \"" + name + ".patch\" \"" + name + "\"\n";
      }
      want[name] = new_data;
    }
    WriteArchive(items);
    Outcome out = Run(manifest, false);
    ASSERT_EQ(out.status, UPD_OK) << out.log;
    for (const auto& [name, data] : want) EXPECT_EQ(ReadFile(app_ + "/" + name), data) << name;
    for (const auto& [name, node] : out.tree)
      EXPECT_EQ(name.find(".vesk-backup"), std::string::npos) << name;
    EXPECT_LE(out.syncs + 3, n / 64.0 + 8) << "of " << n << " replacements";
  }
}

// Each run is made twice: as it comes (its originals move to their backups
// ahead, with the group's sync, where that is safe), and with a barrier in
// front that keeps every original in place until its action's turn. Status,
// log and tree must agree; where originals could move ahead, the first run
// must cost fewer syncs.
TEST_F(GroupedSyncTest, MovingOriginalsAheadShowsNowhere) {
  struct Case {
    const char* name;
    void (*setup)();
    std::vector<std::pair<std::string, std::string>> items;
    std::string manifest;
    int status;
    bool moves_ahead;  // some original can move ahead of its action
  };
  const Case cases[] = {
      // The backup name of c is a stranger's: c fails at its turn as it
      // always did, after a and b moved ahead; d, moved ahead too, goes
      // back unseen.
      {"stranger's backup",
       [] {
         for (const char* name : {"a", "b", "c", "d"})
           WriteFile(name, std::string(name) + " first");
         WriteFile("c.vesk-backup", "a stranger's");
       },
       {{"a", "a second"}, {"b", "b second"}, {"c", "c second"}, {"d", "d second"}},
       "add \"a\"\nadd \"b\"\nadd \"c\"\nadd \"d\"\n",
       UPD_ERR_WRITE,
       true},
      // r's file is not what its patch was made for: it is refused before
      // it could move ahead (nor does s move), and p and q, moved ahead,
      // go back.
      {"patch source moved ahead, bad CRC",
       [] {
         WriteFile("p", "p one", 0755);
         WriteFile("q", "q one");
         WriteFile("r", "r 0ne");
         WriteFile("s", "s one");
       },
       {{"p.patch", vtest::Vbdiff10Simple("p one", "p two!")},
        {"q.patch", vtest::Vbdiff10Simple("q one", "q two!")},
        {"r.patch", vtest::Vbdiff10Simple("r one", "r two!")},
        {"s.patch", vtest::Vbdiff10Simple("s one", "s two!")}},
       "patch \"p.patch\" \"p\"\npatch \"q.patch\" \"q\"\npatch \"r.patch\" \"r\"\n"
       "patch \"s.patch\" \"s\"\n",
       UPD_ERR_CRC,
       true},
      {"patches and adds that succeed",
       [] {
         WriteFile("p", "p one", 0700);
         WriteFile("a", "a first");
       },
       {{"p.patch", vtest::Vbdiff10Simple("p one", "p two!")}, {"a", "a second"}, {"n/new", "new"}},
       "patch \"p.patch\" \"p\"\nadd \"a\"\nadd \"n/new\"\n",
       UPD_OK,
       true},
      // The same name spelt two ways, the removal first: it must find the
      // file where it always did.
      {"one name spelt two ways",
       [] { WriteFile("x", "x first"); },
       {{"x", "x second"}},
       "remove \"./x\"\nadd \"x\"\n",
       UPD_OK,
       false},
      // Two names of one file, through a link to a directory: the removal
      // of l/f moves e/f away, and the patch of e/f then finds nothing.
      {"one file under two names",
       [] {
         ASSERT_EQ(mkdir("e", 0755), 0);
         WriteFile("e/f", "f old");
         ASSERT_EQ(symlink("e", "l"), 0);
       },
       {{"e/f.patch", vtest::Vbdiff10Simple("f old", "f patched")}},
       "remove \"l/f\"\npatch \"e/f.patch\" \"e/f\"\n",
       UPD_ERR_READ,
       false},
      // A new link may give a later path of the group another way: nothing
      // after it moves ahead.
      {"after a new link",
       [] { WriteFile("a", "a first"); },
       {{"a", "a second"}},
       "add-link \"a\" \"l\"\nadd \"a\"\n",
       UPD_OK,
       false},
      // A directory to remove is only looked at; it holds nothing back.
      {"after a directory removal",
       [] {
         ASSERT_EQ(mkdir("gone", 0755), 0);
         WriteFile("a", "a first");
         WriteFile("b", "b first");
       },
       {{"a", "a second"}, {"b", "b second"}},
       "rmdir \"gone/\"\nadd \"a\"\nadd \"b\"\n",
       UPD_OK,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome runs[2];
    for (int barrier = 0; barrier < 2; ++barrier) {
      Clear();
      c.setup();
      auto before = Snapshot(app_);
      WriteArchive(c.items);
      runs[barrier] = Run(c.manifest, barrier == 1);
      EXPECT_EQ(runs[barrier].status, c.status) << runs[barrier].log;
      if (c.status != UPD_OK) {
        EXPECT_EQ(FirstDifference(runs[barrier].tree, before), "");
      }
    }
    EXPECT_EQ(runs[0].log, runs[1].log);
    EXPECT_EQ(FirstDifference(runs[0].tree, runs[1].tree), "");
    if (c.moves_ahead) {
      EXPECT_LT(runs[0].syncs, runs[1].syncs);
    } else {
      EXPECT_EQ(runs[0].syncs, runs[1].syncs);
    }
  }
}

// A run killed after its group's originals moved ahead, before their
// actions came: the next run's recovery puts every one back.
TEST_F(GroupedSyncTest, OriginalsMovedAheadAreRestoredAfterAKill) {
  WriteFile("a", "a first", 0600);
  ASSERT_EQ(mkdir("d", 0755), 0);
  WriteFile("d/b", "b first");
  WriteFile(upd_ + "/update.var", "VAR1 the archive of this update");
  auto old_tree = Snapshot(app_);
  UpdateTransaction& tx = Transaction();
  ASSERT_EQ(tx.Begin(), UPD_OK);
  tx.BeginAnnounce();
  EXPECT_EQ(tx.AnnounceCreate("a"), 1);
  EXPECT_EQ(tx.AnnounceReplace("d/b"), 1);
  ASSERT_EQ(tx.WriteAnnounced(), UPD_OK);
  tx.BeginAnnounce();  // the group is at work: its originals move now
  EXPECT_TRUE(tx.MovedEarly("a"));
  EXPECT_TRUE(tx.MovedEarly("d/b"));
  EXPECT_EQ(ReadFile("d/b.vesk-backup"), "b first");
  ASSERT_EQ(tx.WriteAnnounced(), UPD_OK);
  // The kill: nothing else of the run happens.
  tx.End(UPD_OK);
  Transaction().Reset();
  bool applied = true;
  EXPECT_EQ(Transaction().Recover(&applied), UPD_OK);
  EXPECT_FALSE(applied);
  EXPECT_EQ(FirstDifference(Snapshot(app_), old_tree), "");
}

// An original its action refuses stays where it is, unrenamed, and none
// after it in the group moves ahead: the pass fails at that action.
TEST_F(GroupedSyncTest, RefusedOriginalNeverMovesAhead) {
  for (const char* name : {"a", "b", "c"}) WriteFile(name, name);
  WriteFile(upd_ + "/update.var", "VAR1 the archive of this update");
  struct stat before;
  ASSERT_EQ(stat("b", &before), 0);
  std::vector<std::string> asked;
  auto check = [&asked](bool accept) {
    return [&asked, accept](const struct stat& st) {
      asked.push_back(std::to_string(st.st_size));
      return accept;
    };
  };
  UpdateTransaction& tx = Transaction();
  ASSERT_EQ(tx.Begin(), UPD_OK);
  tx.BeginAnnounce();
  EXPECT_EQ(tx.AnnounceReplace("a", check(true)), 1);
  EXPECT_EQ(tx.AnnounceReplace("b", check(false)), 1);
  EXPECT_EQ(tx.AnnounceReplace("c", check(true)), 1);
  ASSERT_EQ(tx.WriteAnnounced(), UPD_OK);
  tx.BeginAnnounce();
  EXPECT_EQ(asked, (std::vector<std::string>{"1", "1"}));  // a's, then b's
  EXPECT_TRUE(tx.MovedEarly("a"));
  EXPECT_FALSE(tx.MovedEarly("b"));
  EXPECT_FALSE(tx.MovedEarly("c"));
  struct stat after;
  ASSERT_EQ(stat("b", &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_EQ(ReadFile("c"), "c");
  ASSERT_EQ(tx.WriteAnnounced(), UPD_OK);
  // The pass fails at b before a's change came: a, moved ahead, goes back
  // when the run is undone, and the log reads as if it never moved.
  EXPECT_NE(tx.Commit(UPD_ERR_CRC), UPD_OK);
  EXPECT_EQ(ReadFile("a"), "a");
  char a[] = "a";
  tx.Conclude(a, UPD_ERR_CRC);
  tx.End(UPD_ERR_CRC);
  EXPECT_EQ(ReadFile("a"), "a");
  EXPECT_EQ(Log(), "backup_restore: backup file doesn't exist: a.vesk-backup\n");
}

}  // namespace
