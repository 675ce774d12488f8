// PatchAction and PatchIfAction in process: manifest arguments, work-file
// numbering and cleanup, and the source checks of LoadSourceFile.
#include "updater/engine/patch_action.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/formats.h"
#include "updater/archive/package_reader.h"
#include "updater/archive/var_test_util.h"
#include "updater/common/update_budget.h"
#include "updater/engine/engine_fixture.h"
#include "updater/engine/update_journal.h"
#include "updater/patch/crc32.h"

namespace {

using engine_test::EngineTest;
using vtest::Exists;
using vtest::ReadFile;
using vtest::WriteFile;

// A patch of an empty source that writes `extra` as literal bytes; the
// header's lengths may be overridden.
std::string LiteralPatch(const std::string& extra, int64_t target_length = -1,
                         int64_t extra_length = -1) {
  // The overrides are 64-bit so that -1 can mean "use the real size" while the full 32-bit range
  // stays available: 0xFFFFFFFF passed as a length is positive here and goes into the header as it
  // is.
  const uint32_t size = uint32_t(extra.size());
  // The one control step copies no diff bytes and takes `size` literal bytes, which is why the
  // control block length is fixed at 12 and the diff length at 0. An override changes only the
  // header, never the step or the bytes that follow, so the two can be made to disagree.
  return vtest::Vbdiff10Header(0, 0, target_length < 0 ? size : uint32_t(target_length), 12, 0,
                               extra_length < 0 ? size : uint32_t(extra_length)) +
         vtest::Vbdiff10Control({{0, size, 0}}) + extra;
}

// A run's budget of `mb` MiB (null: the default) without read-ahead workers,
// as the queue gives it to its actions; it decides whether Prepare holds a
// patch in memory or writes a work file.
UpdateBudget BudgetOf(const char* mb) {
  // "0" leaves no room for patches in memory and so forces work files. The shift turns MiB into
  // bytes: "1" gives 1048576.
  size_t mib = mb ? size_t(atoi(mb)) : kReadAheadDefaultMiB;
  return UpdateBudget(mib << 20, 0);
}

// Tests write installed files under app_ and then name them by relative path ("f", "s"), so they
// depend on the fixture having made app_ the working directory.
class PatchActionTest : public EngineTest {
 protected:
  // update.var with the given items (name -> uncompressed bytes), opened.
  void OpenArchive(const std::vector<std::pair<std::string, std::string>>& items) {
    std::vector<vartest::Item> stored;
    for (const auto& [name, data] : items) stored.push_back({name, vartest::Bz2(data)});
    WriteFile(upd_ + "/update.var", vartest::BuildVar(stored));
    // ASSERT_EQ can only be used in a function returning void, hence no status is handed back to
    // the test.
    ASSERT_EQ(run_->reader.Open((upd_ + "/update.var").c_str()), UPD_OK);
  }
};

TEST_F(PatchActionTest, ParseLine) {
  struct Case {
    bool with_probe;
    const char* line;
    int want;
    const char* probe;
    const char* item;
    const char* path;
  };
  // A refused line has null expectations because nothing but the status is compared for it.
  // Besides missing arguments, absolute paths and paths leading upwards through ".." must be
  // refused, the probe path included, while a surplus argument after the path is accepted.
  const Case cases[] = {
      {false, "\"p/a.patch\" \"dir/a\"", UPD_OK, nullptr, "p/a.patch", "dir/a"},
      {false, "\"a.patch\" \"a\" \"ignored\"", UPD_OK, nullptr, "a.patch", "a"},
      {false, "\"a.patch\"", UPD_ERR_PARSE, nullptr, nullptr, nullptr},
      {false, "\"a.patch\" ", UPD_ERR_PARSE, nullptr, nullptr, nullptr},
      {false, "\"a.patch\" \"/etc/passwd\"", UPD_ERR_PARSE, nullptr, nullptr, nullptr},
      {false, "\"a.patch\" \"../a\"", UPD_ERR_PARSE, nullptr, nullptr, nullptr},
      {false, "", UPD_ERR_PARSE, nullptr, nullptr, nullptr},
      {true, "\"probe\" \"a.patch\" \"a\"", UPD_OK, "probe", "a.patch", "a"},
      {true, "\"probe\" \"a.patch\"", UPD_ERR_PARSE, nullptr, nullptr, nullptr},
      {true, "\"probe\"", UPD_ERR_PARSE, nullptr, nullptr, nullptr},
      {true, "\"/probe\" \"a.patch\" \"a\"", UPD_ERR_PARSE, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // ParseLine takes a writable char*, so each case gets its own copy of the literal. The copy is
    // declared before the action and therefore outlives it.
    std::string text = c.line;
    std::unique_ptr<PatchAction> action(c.with_probe ? new PatchIfAction : new PatchAction);
    int rv = action->ParseLine(&text[0]);
    EXPECT_EQ(rv, c.want) << c.line;
    if (rv != UPD_OK) continue;
    EXPECT_STREQ(action->item_name, c.item) << c.line;
    EXPECT_STREQ(action->path, c.path) << c.line;
    if (c.with_probe) {
      // The downcast is valid only because with_probe also decided which type was created above.
      EXPECT_STREQ(static_cast<PatchIfAction*>(action.get())->probe_path, c.probe);
    }
    // Parsing must not take a number; that is left to Prepare, so lines that are parsed but
    // switched off leave no gap.
    EXPECT_EQ(action->patch_number, -1);
  }
}

TEST_F(PatchActionTest, WorkFilesNumberedInPrepareOrderAndRemovedWithTheAction) {
  UpdateBudget work_files = BudgetOf("0");
  const std::string p1 = LiteralPatch("first"), p2 = LiteralPatch("second");
  OpenArchive({{"one", p1}, {"two", p2}});
  // The probe path "absent" is never created, so the second action must switch itself off in
  // Prepare.
  std::string l1 = "\"one\" \"a\"", l2 = "\"absent\" \"two\" \"b\"", l3 = "\"two\" \"c\"";
  auto first = std::make_unique<PatchAction>();
  auto skipped = std::make_unique<PatchIfAction>();
  auto second = std::make_unique<PatchAction>();
  ASSERT_EQ(first->ParseLine(&l1[0]), UPD_OK);
  ASSERT_EQ(skipped->ParseLine(&l2[0]), UPD_OK);
  ASSERT_EQ(second->ParseLine(&l3[0]), UPD_OK);
  // The cast gives the braced list a single element type; without it the loop's list could not be
  // deduced.
  for (PatchAction* action : {first.get(), static_cast<PatchAction*>(skipped.get()), second.get()})
    action->budget = &work_files;

  // The order of these calls decides the numbers. The switched-off action between the two takes
  // none, so the last one gets 1 and not 2.
  EXPECT_EQ(first->Prepare(*run_), UPD_OK);
  EXPECT_EQ(skipped->Prepare(*run_), UPD_OK);
  EXPECT_EQ(second->Prepare(*run_), UPD_OK);

  EXPECT_EQ(first->patch_number, 0);
  EXPECT_EQ(skipped->patch_number, -1);
  // ParseLine had set the probe path; Prepare clears it when nothing exists there, and the later
  // passes must then do nothing.
  EXPECT_EQ(skipped->probe_path, nullptr);
  EXPECT_STREQ(skipped->patch_file_path, "");
  EXPECT_EQ(second->patch_number, 1);
  EXPECT_EQ(std::string(second->patch_file_path), upd_ + "/1.patch");
  EXPECT_EQ(ReadFile(upd_ + "/0.patch"), p1);
  EXPECT_EQ(ReadFile(upd_ + "/1.patch"), p2);
  // A switched-off action does nothing in the later passes either.
  EXPECT_EQ(skipped->Execute(*run_), UPD_OK);
  skipped->Finish(*run_, UPD_ERR_CRC);

  // Destroying one action must remove its own work file and leave the other's alone.
  first.reset();
  EXPECT_FALSE(Exists(upd_ + "/0.patch"));
  EXPECT_TRUE(Exists(upd_ + "/1.patch"));
  second.reset();
  EXPECT_FALSE(Exists(upd_ + "/1.patch"));
  std::string log = Log();
  // The two lines are searched for as one string, so anything logged between them by the
  // switched-off action would fail the test.
  EXPECT_NE(log.find("PREPARE PATCH a\nPREPARE PATCH c\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("PATCH b"), std::string::npos) << log;
}

TEST_F(PatchActionTest, PrepareReplacesLeftoverAndFailsOnMissingItem) {
  UpdateBudget work_files = BudgetOf("0");
  const std::string fresh = LiteralPatch("fresh");
  OpenArchive({{"one", fresh}});
  // The leftover is longer than the new patch and even ends with it, so writing over it without
  // truncating, or appending to it, would give different content.
  WriteFile(upd_ + "/0.patch", "stale leftover from an earlier run, longer than fresh" + fresh);
  std::string l1 = "\"one\" \"a\"", l2 = "\"missing\" \"b\"";
  PatchAction a, b;
  a.budget = b.budget = &work_files;
  ASSERT_EQ(a.ParseLine(&l1[0]), UPD_OK);
  ASSERT_EQ(b.ParseLine(&l2[0]), UPD_OK);
  EXPECT_EQ(a.Prepare(*run_), UPD_OK);
  EXPECT_EQ(ReadFile(upd_ + "/0.patch"), fresh);
  EXPECT_EQ(b.Prepare(*run_), UPD_ERR_READ);
}

// Prepare refuses a patch item that cannot apply, and never inflates one past
// the length its header announces.
TEST_F(PatchActionTest, PrepareRefusesWhatCannotApply) {
  const std::string good = LiteralPatch("new content");
  // The header announces 4294967295 extra bytes for a target of 3. The megabyte that really
  // follows gives Prepare plenty to inflate if it failed to refuse the header.
  const std::string huge_extra = LiteralPatch("abc", 3, 0xFFFFFFFFu) + std::string(1 << 20, 'x');
  struct Case {
    const char* name;
    std::string item;
    int want;
    // Upper bound in bytes on what Prepare may have inflated, in the work file or in memory, also
    // when it fails. For "bytes after the blocks" it is the size of the good patch, so none of the
    // 3 MiB behind the blocks may get through.
    size_t max_work_file;
    const char* log;
  } cases[] = {
      {"good", good, UPD_OK, good.size(), ""},
      {"bytes after the blocks", good + std::string(3 << 20, 'J'), UPD_ERR_UNEXPECTED, good.size(),
       "PatchAction: patch item bytes after the blocks inflates past the length its header "
       "announces\n"},
      {"blocks cut short", good.substr(0, good.size() - 1), UPD_ERR_UNEXPECTED, good.size(),
       "patch_read_header: bad patch for a: blocks cut short, rv: 8\n"},
      {"not a patch", "not a patch at all, but long enough for a header", UPD_ERR_UNEXPECTED, 64,
       "patch_read_header: bad patch for a: not a patch, rv: 8\n"},
      {"shorter than a header", "VBDIFF10", UPD_ERR_READ, 8,
       "patch_read_header: bad patch for a: shorter than a header, rv: 6\n"},
      {"target of 4 GiB", LiteralPatch("abc", 0xFFFFFFFFu), UPD_ERR_UNEXPECTED, 47,
       "patch_read_header: bad patch for a: target of 4 GiB, rv: 8\n"},
      {"extra block of 4 GiB", huge_extra, UPD_ERR_UNEXPECTED, huge_extra.size(),
       "patch_read_header: bad patch for a: extra block of 4 GiB, rv: 8\n"},
      {"steps miss the target", LiteralPatch("abc", 2), UPD_ERR_UNEXPECTED, 47,
       "patch_check_steps: bad patch for a: steps miss the target, rv: 8\n"},
  };
  std::vector<std::pair<std::string, std::string>> items;
  for (const Case& c : cases) items.push_back({c.name, c.item});
  OpenArchive(items);
  // The same cases run twice: a zero budget sends every patch to a work file, the null default
  // holds them in memory. Both ways must give the same status and log line.
  for (const char* mb : {"0", static_cast<const char*>(nullptr)}) {
    UpdateBudget budget = BudgetOf(mb);
    for (const Case& c : cases) {
      std::string line = std::string("\"") + c.name + "\" \"a\"";
      // The action lives for one case only, so its work file is gone before the next case is
      // prepared; the file has to be read inside this loop.
      PatchAction action;
      action.budget = &budget;
      ASSERT_EQ(action.ParseLine(&line[0]), UPD_OK);
      EXPECT_EQ(action.Prepare(*run_), c.want) << c.name;
      if (mb) {
        EXPECT_LE(ReadFile(action.patch_file_path).size(), c.max_work_file) << c.name;
      } else {
        // In memory mode no file may appear under the action's number, not even for a refused
        // patch.
        EXPECT_FALSE(Exists(upd_ + "/" + std::to_string(action.patch_number) + ".patch")) << c.name;
        EXPECT_LE(action.staged_size, c.max_work_file) << c.name;
      }
    }
  }
  // Each line once for the work files, once for memory.
  std::string log = Log();
  for (const Case& c : cases) {
    size_t first = log.find(c.log);
    ASSERT_NE(first, std::string::npos) << c.name << "\n" << log;
    if (*c.log) {
      // Starting one past the first match demands a second occurrence, so the refusal must have
      // been logged in both passes.
      EXPECT_NE(log.find(c.log, first + 1), std::string::npos) << c.name << "\n" << log;
    }
  }
}

// With room in the budget a patch stays in memory: no work file, a leftover
// of an earlier run under its number removed, and Execute writes the same
// file. A patch larger than the room goes to a work file as before.
TEST_F(PatchActionTest, PatchesHeldInMemoryWithinTheBudget) {
  const std::string small = LiteralPatch("new small file");
  // 600 KiB of literal bytes exceed the 512 KiB of room, while the small patch fits easily.
  const std::string large = LiteralPatch(std::string(600 << 10, 'L'));
  OpenArchive({{"small", small}, {"large", large}});
  // 1 MiB of budget: room for half of it, 512 KiB.
  UpdateBudget budget = BudgetOf("1");
  WriteFile(upd_ + "/0.patch", "leftover");
  // LiteralPatch is made for an empty source, so the installed files must exist and be empty to
  // pass the size and CRC-32 checks.
  WriteFile(app_ + "/s", "");
  WriteFile(app_ + "/l", "");
  std::string l1 = "\"small\" \"s\"", l2 = "\"large\" \"l\"";
  PatchAction in_memory, in_file;
  in_memory.budget = in_file.budget = &budget;
  ASSERT_EQ(in_memory.ParseLine(&l1[0]), UPD_OK);
  ASSERT_EQ(in_file.ParseLine(&l2[0]), UPD_OK);
  ASSERT_EQ(in_memory.Prepare(*run_), UPD_OK);
  ASSERT_EQ(in_file.Prepare(*run_), UPD_OK);
  EXPECT_EQ(in_memory.staged_size, small.size());
  EXPECT_STREQ(in_memory.patch_file_path, "");
  EXPECT_FALSE(Exists(upd_ + "/0.patch"));
  // Only the patch held in memory counts against the budget; the one in the work file adds
  // nothing.
  EXPECT_EQ(budget.staged(), small.size());
  EXPECT_EQ(in_file.staged, nullptr);
  EXPECT_EQ(ReadFile(upd_ + "/1.patch"), large);

  // Execute runs between Begin and Commit, and Finish comes after Commit but before End, with the
  // same status passed along.
  ASSERT_EQ(Transaction().Begin(), UPD_OK);
  EXPECT_EQ(in_memory.Execute(*run_), UPD_OK);
  EXPECT_EQ(in_file.Execute(*run_), UPD_OK);
  EXPECT_EQ(ReadFile(app_ + "/s"), "new small file");
  EXPECT_EQ(ReadFile(app_ + "/l"), std::string(600 << 10, 'L'));
  // Execute lets go of the patch itself, whether memory or work file, and gives the room back to
  // the budget without waiting for the destructor.
  EXPECT_EQ(in_memory.staged, nullptr);
  EXPECT_EQ(budget.staged(), 0u);
  EXPECT_FALSE(Exists(upd_ + "/1.patch"));
  EXPECT_EQ(Transaction().Commit(UPD_OK), UPD_OK);
  in_memory.Finish(*run_, UPD_OK);
  in_file.Finish(*run_, UPD_OK);
  Transaction().End(UPD_OK);
}

// A patch applied ahead is used only if the file at the path is still the
// one it was made from; another file there (same size, other bytes), or the
// same inode rewritten in place (same size, other bytes and time), is read
// and checked at Execute's turn, as without work ahead.
TEST_F(PatchActionTest, WorkAheadStandsOnlyForTheSameFile) {
  const std::string old_data = "old contents", new_data = "new contents!";
  // The single step takes all 13 bytes from the extra block and none from the source. A wrong
  // source would thus still yield the right output, and only the source checks can reveal it.
  const std::string patch = vtest::Vbdiff10Patch(
      old_data, vtest::Vbdiff10Control({{0, uint32_t(new_data.size()), 0}}), "", new_data);
  OpenArchive({{"p", patch}});
  enum Change { kNone, kReplaced, kRewritten };
  for (Change change : {kNone, kReplaced, kRewritten}) {
    SCOPED_TRACE(change == kNone ? "same file" : change == kReplaced ? "replaced" : "rewritten");
    const bool replaced = change != kNone;
    WriteFile(app_ + "/f", old_data);
    // A time of its own, so that a rewrite within the clock's tick still
    // shows.
    const struct timespec then[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "f", then, 0), 0);
    struct stat before;
    ASSERT_EQ(stat("f", &before), 0);
    std::string line = "\"p\" \"f\"";
    // The default budget keeps the patch in memory, which work ahead requires.
    UpdateBudget budget = BudgetOf(nullptr);
    PatchAction action;
    action.budget = &budget;
    ASSERT_EQ(action.ParseLine(&line[0]), UPD_OK);
    ASSERT_EQ(action.Prepare(*run_), UPD_OK);
    ASSERT_NE(action.staged, nullptr);
    // Both the source read and the target made are counted: 12 + 13 = 25 bytes.
    EXPECT_EQ(action.AheadBytes(), old_data.size() + new_data.size());
    action.DoWorkAhead();
    ASSERT_NE(action.ahead_target, nullptr);
    if (change == kReplaced) {
      ASSERT_EQ(unlink((app_ + "/f").c_str()), 0);
      // Also 12 bytes long, so the size check passes and the CRC-32 has to catch the difference.
      WriteFile(app_ + "/f", "OLD CONTENTS");
    } else if (change == kRewritten) {
      // Opened without O_TRUNC and written with pwrite, the file keeps its inode and its size.
      int fd = open("f", O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, "OLD CONTENTS", 12, 0), 12);
      close(fd);
      struct stat after;
      ASSERT_EQ(stat("f", &after), 0);
      // With inode and size proven equal, the file times are what is left to show the rewrite.
      // This is why the old time was set far back.
      ASSERT_EQ(after.st_ino, before.st_ino);
      ASSERT_EQ(after.st_size, before.st_size);
    }
    ASSERT_EQ(Transaction().Begin(), UPD_OK);
    int rv = action.Execute(*run_);
    EXPECT_EQ(rv, replaced ? UPD_ERR_CRC : UPD_OK);
    // The content made ahead is released whether it was used or rejected.
    EXPECT_EQ(action.ahead_target, nullptr);
    EXPECT_EQ(Transaction().Commit(rv), rv);
    action.Finish(*run_, rv);
    Transaction().End(rv);
    // After a refusal the file must hold the bytes found at Execute's turn, not the older ones
    // that the work ahead had read.
    EXPECT_EQ(ReadFile(app_ + "/f"), replaced ? "OLD CONTENTS" : new_data);
  }
  EXPECT_NE(Log().find("LoadSourceFile failed\n"), std::string::npos) << Log();
}

TEST_F(PatchActionTest, LoadSourceFileChecksSizeThenCrc) {
  const std::string data = "the installed file";
  const uint32_t crc =
      crc32_bzip2(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  struct Case {
    std::string content;
    uint32_t length;
    uint32_t crc;
    int want;
    std::string log;
  };
  // The cases with a wrong length carry the right CRC-32, so the size alone must refuse them, at
  // 19 and at 17 for a file of 18 bytes. Flipping the top bit of the CRC-32 also flips its sign in
  // the log, where both values appear as signed numbers.
  const Case cases[] = {
      {data, uint32_t(data.size()), crc, UPD_OK, ""},
      {data, uint32_t(data.size() + 1), crc, UPD_ERR_UNEXPECTED,
       "LoadSourceFile: destination file size 18 does not match expected size 19\n"},
      {data, uint32_t(data.size() - 1), crc, UPD_ERR_UNEXPECTED,
       "LoadSourceFile: destination file size 18 does not match expected size 17\n"},
      {data, uint32_t(data.size()), crc ^ 0x80000000u, UPD_ERR_CRC,
       "LoadSourceFile: destination file crc " + std::to_string(int32_t(crc)) +
           " does not match expected crc " + std::to_string(int32_t(crc ^ 0x80000000u)) + "\n"},
      {"", 0, 0, UPD_OK, ""},
  };
  for (const Case& c : cases) {
    WriteFile(app_ + "/f", c.content);
    PatchAction action;
    char path[] = "f";
    action.path = path;
    // These fields are filled in by hand in place of a patch header, so neither Prepare nor an
    // archive is needed.
    action.header.source_length = c.length;
    action.header.source_crc32 = c.crc;
    FILE* fp = fopen("f", "rb");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(LoadSourceFile(&action, fp), c.want) << c.log;
    // LoadSourceFile leaves the stream open on success and on failure; closing it is up to the
    // caller.
    fclose(fp);
    if (c.want == UPD_OK) {
      // This holds for the empty file too: a source of length 0 still yields a non-null buffer.
      ASSERT_NE(action.source_data, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(action.source_data), c.length), c.content);
    }
  }
  std::string log = Log();
  for (const Case& c : cases) EXPECT_NE(log.find(c.log), std::string::npos) << c.log << "\n" << log;
}

}  // namespace
