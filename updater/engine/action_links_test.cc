// The tree may change between the Prepare and the Execute pass: a directory
// that Prepare checked can be a link leading outside by the time Execute
// runs. Every action resolves its path again and fails with
// UPD_ERR_UNEXPECTED, and nothing outside changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/formats.h"
#include "updater/archive/package_reader.h"
#include "updater/archive/var_test_util.h"
#include "updater/common/update_errors.h"
#include "updater/engine/actions.h"
#include "updater/engine/engine_fixture.h"
#include "updater/engine/patch_action.h"

namespace {

using engine_test::EngineTest;
using vtest::Snapshot;
using vtest::WriteFile;

// Puts each kind of action through ParseLine and Prepare on a plain directory, swaps that
// directory for a symbolic link, then runs Execute and Finish and compares both trees with
// snapshots. A SwapCase pairs a factory for a fresh action with its manifest arguments, so one
// test body serves all the cases listed at the end.
struct SwapCase {
  const char* name;
  std::function<UpdateAction*()> create;
  const char* line;
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class ActionLinksTest : public EngineTest, public ::testing::WithParamInterface<SwapCase> {
 protected:
};

// A patch turning "old" into "new".
std::string Patch() {
  // Each diff byte is new minus old, cut to 8 bits: 'n' - 'o' is -1, 'e' - 'l' is -7 and 'w' - 'd'
  // is 19.
  const std::string old_data = "old", new_data = "new";
  std::string diff;
  for (size_t i = 0; i < 3; ++i) diff.push_back(static_cast<char>(new_data[i] - old_data[i]));
  return vtest::Vbdiff10Patch(old_data, vtest::Vbdiff10Control({{3, 0, 0}}), diff, "");
}

TEST_P(ActionLinksTest, ExecuteResolvesAgain) {
  const SwapCase& c = GetParam();
  std::string outside = root_ + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  // The outside tree repeats the names in dir, so after the swap dir/file and dir/sub still
  // resolve through the link. An action that followed it would find something to change instead of
  // failing on a missing path.
  WriteFile(outside + "/file", "old");
  ASSERT_EQ(mkdir((outside + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir("dir", 0755), 0);
  WriteFile("dir/file", "old");
  ASSERT_EQ(mkdir("dir/sub", 0755), 0);
  std::vector<vartest::Item> items = {{"dir/new", vartest::Bz2("added")},
                                      {"dir/file", vartest::Bz2("added")},
                                      {"p", vartest::Bz2(Patch())}};
  WriteFile(upd_ + "/update.var", vartest::BuildVar(items));
  ASSERT_EQ(run_->reader.Open((upd_ + "/update.var").c_str()), UPD_OK);

  // The action keeps pointers into this text, so the text is declared first and destroyed last.
  std::string text = c.line;
  std::unique_ptr<UpdateAction> action(c.create());
  ASSERT_EQ(action->ParseLine(&text[0]), UPD_OK);
  ASSERT_EQ(action->Prepare(*run_), UPD_OK);
  // Between the passes "dir" becomes a link to the outside directory.
  ASSERT_EQ(rename("dir", "dir.moved"), 0);
  ASSERT_EQ(symlink(outside.c_str(), "dir"), 0);
  // Taken after the swap, so that the swap itself does not count as a change.
  auto outside_before = Snapshot(outside);
  auto app_before = Snapshot(app_);

  EXPECT_EQ(action->Execute(*run_), UPD_ERR_UNEXPECTED);
  // A failed action still gets its Finish, and the undo must not reach through the link either.
  action->Finish(*run_, UPD_ERR_UNEXPECTED);
  EXPECT_EQ(Snapshot(outside), outside_before);
  EXPECT_EQ(Snapshot(app_), app_before);
  // Other failures share UPD_ERR_UNEXPECTED; the log line shows that the path check was the one
  // that refused.
  EXPECT_NE(Log().find("resolve_beneath: path leads out of the application directory: dir/"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Actions, ActionLinksTest,
    ::testing::Values(
        SwapCase{"AddNew", [] { return new AddAction; }, "\"dir/new\""},
        SwapCase{"AddOver", [] { return new AddAction; }, "\"dir/file\""},
        SwapCase{"Remove", [] { return new RemoveAction; }, "\"dir/file\""},
        SwapCase{"Rmdir", [] { return new RmdirAction; }, "\"dir/sub/\""},
        SwapCase{"Patch", [] { return new PatchAction; }, "\"p\" \"dir/file\""},
        SwapCase{"AddLinkNew", [] { return new AddLinkAction; }, "\"file\" \"dir/new-link\""},
        SwapCase{"AddLinkOver", [] { return new AddLinkAction; }, "\"new\" \"dir/file\""}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return info.param.name; });

}  // namespace
