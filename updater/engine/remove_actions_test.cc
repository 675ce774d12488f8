// "remove", "rmdir" and the "rmrfdir" expansion run through a queue on a
// scratch tree: what is left, what is logged, and what a failure puts back.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "testing/files.h"
#include "updater/common/update_errors.h"
#include "updater/engine/actions.h"
#include "updater/engine/engine_fixture.h"

namespace {

using engine_test::EngineTest;
using vtest::Exists;
using vtest::ReadFile;
using vtest::Snapshot;
using vtest::WriteFile;

// Fails its Execute on purpose, to make the queue roll back.
class FailingAction : public UpdateAction {
 public:
  int ParseLine(char*) override { return UPD_OK; }
  int Prepare(UpdateRun&) override { return UPD_OK; }
  // Tests append this last, so the actions before it have already executed when it fails. RunAll
  // returns UPD_ERR_WRITE as it is, which tells this failure from a refusal in Prepare.
  int Execute(UpdateRun&) override { return UPD_ERR_WRITE; }
  void Finish(UpdateRun&, int) override {}
};

class RemoveActionsTest : public EngineTest {
 protected:
  // Manifest text must outlive the actions that point into it.
  char* Text(const std::string& line) {
    // A deque keeps its elements in place when it grows at the end. A vector would move its
    // strings, and a short string keeps its characters inside itself, so pointers held by actions
    // parsed earlier would dangle.
    texts_.push_back(line);
    return texts_.back().data();
  }
  // Parses `line` into a new action and queues it. Returns null when the line is refused, expected
  // or not, so only tests that want UPD_OK may use the result.
  template <class T>
  T* Parse(const std::string& line, int want = UPD_OK) {
    T* action = new T();
    int rv = action->ParseLine(Text(line));
    // EXPECT rather than ASSERT, since a fatal assertion can only stand in a function returning
    // void.
    EXPECT_EQ(rv, want) << line;
    if (rv) {
      // A refused action never reaches the queue, so it is deleted here.
      delete action;
      return nullptr;
    }
    queue_.Append(action);
    return action;
  }
  // Runs the three passes. A failed Prepare returns at once with neither Execute nor Finish, so
  // the log of a refused action ends in its Prepare lines.
  int RunAll() {
    int rv = queue_.Prepare(*run_);
    if (rv) return rv;
    rv = queue_.Execute(*run_);
    // Finish also runs after a failed Execute. The status it is given decides whether removed
    // files go for good or come back.
    queue_.Finish(*run_, rv);
    return rv;
  }
  // Makes seven entries under t: three directories, three files and a link. The modes differ so
  // that a rollback that lost one shows up in the snapshot.
  void BuildTree() {
    ASSERT_EQ(mkdir("t", 0755), 0);
    ASSERT_EQ(mkdir("t/sub", 0755), 0);
    ASSERT_EQ(mkdir("t/sub/deeper", 0700), 0);
    WriteFile("t/a", "A");
    WriteFile("t/sub/b", "B", 0600);
    WriteFile("t/sub/deeper/c", "C", 0444);
    WriteFile("target", "T");
    // The link's text is resolved from inside t, so it names the "target" beside t, outside the
    // removed tree.
    ASSERT_EQ(symlink("../target", "t/link"), 0);
  }

  // Declared before queue_ and so destroyed after it: the queued actions point into these strings.
  std::deque<std::string> texts_;
  ActionQueue queue_;
};

TEST_F(RemoveActionsTest, RemoveAbsentFileIsSilentAndWeightless) {
  RemoveAction* a = Parse<RemoveAction>("\"nope\"");
  RmdirAction* d = Parse<RmdirAction>("\"nodir/\"");
  EXPECT_EQ(RunAll(), UPD_OK);
  EXPECT_EQ(a->weight, 0);
  EXPECT_EQ(d->weight, 0);
  EXPECT_EQ(Log(), "");
}

TEST_F(RemoveActionsTest, RemoveAndRmdirSucceed) {
  ASSERT_EQ(mkdir("d", 0755), 0);
  // The file is read-only, yet it can go: unlinking needs write access to the directory, which is
  // what Prepare tests.
  WriteFile("d/f", "x", 0444);
  Parse<RemoveAction>("\"d/f\"");
  Parse<RmdirAction>("\"d/\"");
  EXPECT_EQ(RunAll(), UPD_OK);
  EXPECT_FALSE(Exists("d"));
  // Each pass goes through the whole queue before the next begins. In Finish the file comes before
  // its directory, which must be empty to be removed.
  EXPECT_EQ(Log(),
            "PREPARE REMOVEFILE d/f\n"
            "PREPARE REMOVEDIR d/\n"
            "EXECUTE REMOVEFILE d/f\n"
            "EXECUTE REMOVEDIR d/\n"
            "FINISH REMOVEFILE d/f\n"
            "FINISH REMOVEDIR d/\n");
}

TEST_F(RemoveActionsTest, RmdirKeepsADirectoryWithAForeignFile) {
  ASSERT_EQ(mkdir("d", 0755), 0);
  WriteFile("d/mine", "x");
  WriteFile("d/foreign", "y");
  Parse<RemoveAction>("\"d/mine\"");
  Parse<RmdirAction>("\"d/\"");
  // The directory is only tried in Finish, which returns nothing, so the failed removal cannot
  // change the result.
  EXPECT_EQ(RunAll(), UPD_OK);
  EXPECT_FALSE(Exists("d/mine"));
  EXPECT_EQ(ReadFile("d/foreign"), "y");
  EXPECT_NE(Log().find("non-fatal error removing directory: d/, rv: -1, err: " +
                       std::to_string(ENOTEMPTY) + "\n"),
            std::string::npos);
}

TEST_F(RemoveActionsTest, RemoveOfADirectoryIsRefused) {
  ASSERT_EQ(mkdir("d", 0755), 0);
  Parse<RemoveAction>("\"d\"");
  EXPECT_EQ(RunAll(), UPD_ERR_UNEXPECTED);
  EXPECT_TRUE(Exists("d"));
  EXPECT_EQ(Log(), "PREPARE REMOVEFILE d\npath present, but not a file: d\n");
}

TEST_F(RemoveActionsTest, RmdirOfAFileIsRefused) {
  WriteFile("f", "x");
  Parse<RmdirAction>("\"f/\"");
  EXPECT_EQ(RunAll(), UPD_ERR_UNEXPECTED);
  EXPECT_EQ(ReadFile("f"), "x");
  // The PREPARE line adds the slash itself; the stored path has none, hence the bare "f" in the
  // second line.
  EXPECT_EQ(Log(), "PREPARE REMOVEDIR f/\npath present, but not a directory: f\n");
}

TEST_F(RemoveActionsTest, RefusedPaths) {
  Parse<RemoveAction>("\"/abs\"", UPD_ERR_PARSE);
  // A directory must be written with its trailing slash.
  Parse<RmdirAction>("\"nodash\"", UPD_ERR_PARSE);
  Parse<RemoveAction>("", UPD_ERR_PARSE);
  EXPECT_EQ(queue_.count, 0);
}

TEST_F(RemoveActionsTest, FailureRestoresRemovedFiles) {
  WriteFile("f", "keep", 0640);
  ASSERT_EQ(mkdir("d", 0755), 0);
  auto before = Snapshot(app_);
  Parse<RemoveAction>("\"f\"");
  Parse<RmdirAction>("\"d/\"");
  queue_.Append(new FailingAction());
  EXPECT_EQ(RunAll(), UPD_ERR_WRITE);
  EXPECT_EQ(Snapshot(app_), before);
  std::string log = Log();
  // RemoveAction::Finish runs despite the failure, as that is where the backup is put back.
  EXPECT_NE(log.find("### execution failed\nFINISH REMOVEFILE f\n"), std::string::npos);
  // RmdirAction::Finish returns before logging when the status is not UPD_OK; the directory was
  // never touched.
  EXPECT_EQ(log.find("FINISH REMOVEDIR"), std::string::npos);
}

TEST_F(RemoveActionsTest, RmrfdirExpandsContentsBeforeDirectories) {
  BuildTree();
  ASSERT_EQ(add_dir_entries("t/", &queue_), UPD_OK);
  std::vector<std::string> order;
  for (UpdateAction* a = queue_.head; a; a = a->next) {
    if (auto* r = dynamic_cast<RemoveAction*>(a))
      order.push_back(r->path);
    else if (auto* d = dynamic_cast<RmdirAction*>(a))
      order.push_back(std::string(d->path) + "/");
  }
  ASSERT_EQ(order.size(), 7u);
  EXPECT_EQ(order.back(), "t/");
  // The order of readdir is unspecified, so positions are compared instead of a fixed list. An
  // absent path gives 7, the size of the list, which is why "less than 7" below means present.
  auto pos = [&](const std::string& p) {
    return std::find(order.begin(), order.end(), p) - order.begin();
  };
  EXPECT_LT(pos("t/sub/deeper/c"), pos("t/sub/deeper/"));
  EXPECT_LT(pos("t/sub/deeper/"), pos("t/sub/"));
  EXPECT_LT(pos("t/sub/b"), pos("t/sub/"));
  EXPECT_LT(pos("t/a"), pos("t/"));
  EXPECT_LT(pos("t/link"), 7);

  EXPECT_EQ(RunAll(), UPD_OK);
  EXPECT_FALSE(Exists("t"));
  EXPECT_EQ(ReadFile("target"), "T");  // the link went, not its target
  std::string log = Log();
  // The link is named on a line of its own, then removed like a file.
  EXPECT_NE(log.find("add_dir_entries: found a non-standard file: t/link\n"), std::string::npos);
  EXPECT_EQ(log.find("non-standard file: t/a"), std::string::npos);
  EXPECT_NE(log.find("EXECUTE REMOVEFILE t/link\n"), std::string::npos);
  EXPECT_NE(log.find("FINISH REMOVEDIR t/\n"), std::string::npos);
}

TEST_F(RemoveActionsTest, RmrfdirRollsBackWholeTree) {
  BuildTree();
  auto before = Snapshot(app_);
  ASSERT_EQ(add_dir_entries("t/", &queue_), UPD_OK);
  queue_.Append(new FailingAction());
  EXPECT_EQ(RunAll(), UPD_ERR_WRITE);
  EXPECT_EQ(Snapshot(app_), before);
}

// Links in a removed tree are removed as the links themselves, whatever they
// point to (a missing file, a directory, something outside), and a failed
// update puts them back as links; what they point to is never touched.
class RmrfdirLinkTest : public RemoveActionsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RmrfdirLinkTest, LinksAreRemovedAndRestoredAsLinks) {
  bool fail = GetParam();
  ASSERT_EQ(mkdir("t", 0755), 0);
  ASSERT_EQ(mkdir("elsewhere", 0755), 0);
  WriteFile("elsewhere/x", "x");
  WriteFile("t/f", "f");
  // Only a test that does not follow the link sees this one; a following test would report it
  // missing and leave it behind.
  ASSERT_EQ(symlink("missing", "t/dangling"), 0);
  ASSERT_EQ(symlink("../elsewhere", "t/dirlink"), 0);
  ASSERT_EQ(symlink("/nonexistent/outside", "t/outlink"), 0);
  auto before = Snapshot(app_);
  ASSERT_EQ(add_dir_entries("t/", &queue_), UPD_OK);
  if (fail) queue_.Append(new FailingAction());
  EXPECT_EQ(RunAll(), fail ? UPD_ERR_WRITE : UPD_OK);
  if (fail) {
    EXPECT_EQ(Snapshot(app_), before);
  } else {
    EXPECT_FALSE(Exists("t"));
    EXPECT_EQ(ReadFile("elsewhere/x"), "x");
  }
  std::string log = Log();
  // The walk logs the first of these lines while it fills the queue and Execute the second, so
  // both are there whether or not the update fails later.
  for (const char* link : {"t/dangling", "t/dirlink", "t/outlink"}) {
    EXPECT_NE(log.find(std::string("add_dir_entries: found a non-standard file: ") + link + "\n"),
              std::string::npos)
        << link;
    EXPECT_NE(log.find(std::string("EXECUTE REMOVEFILE ") + link + "\n"), std::string::npos)
        << link;
  }
  EXPECT_EQ(log.find("path present, but not a file"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Outcome, RmrfdirLinkTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Failed" : "Succeeded";
                         });

TEST_F(RemoveActionsTest, RmrfdirOfAbsentDirectoryAddsNothing) {
  // The walk's lstat gives ENOENT, which counts as success with nothing to queue.
  EXPECT_EQ(add_dir_entries("absent/", &queue_), UPD_OK);
  EXPECT_EQ(queue_.count, 0);
  EXPECT_EQ(Log(), "");
}

TEST_F(RemoveActionsTest, RmrfdirRefusesPathsItCannotValidate) {
  ASSERT_EQ(mkdir("t", 0755), 0);
  WriteFile("t/f", "x");
  // Both spellings lead to the existing t, but the form alone is refused, before the file system
  // is looked at: a leading "/" here, any ".." in the next.
  EXPECT_EQ(add_dir_entries((app_ + "/t/").c_str(), &queue_), UPD_ERR_PARSE);
  EXPECT_EQ(add_dir_entries("t/../t/", &queue_), UPD_ERR_PARSE);
  EXPECT_EQ(queue_.count, 0);
  EXPECT_EQ(ReadFile("t/f"), "x");
}

TEST_F(RemoveActionsTest, QuotePath) {
  // Five characters, two quotes and the terminator make the 8 bytes allocated; the caller frees
  // them.
  char* q = quote_path("a b/c");
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "\"a b/c\"");
  free(q);
}

}  // namespace
