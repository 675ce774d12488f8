// The "snaplabel" VFS module (snaplabel.so) asked for shadow copies through
// dunlin-host, as the server asks it.
#include <gtest/gtest.h>

#include <string>

#include "testing/files.h"
#include "testing/program.h"

namespace {

using vtest::RunResult;

const char kAnswer[] =
    "  without labels: result 0, 3 copies, no labels\n"
    "  with labels: result 0, 3 copies\n"
    "    @GMT-2003.08.05-12.00.00\n"
    "    @GMT-2003.08.05-12.01.00\n"
    "    @GMT-2003.08.05-12.02.00\n";

TEST(Snaplabel, SameThreeLabelsForAnyPath) {
  RunResult r =
      vtest::Run({vtest::Program("dunlin-host"), vtest::LibPath("snaplabel.so"), "shadow-copies",
                  "/srv/a", "relative/dir", "/srv/share/some file.txt", ""});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("/srv/a\n") + kAnswer + "relative/dir\n" + kAnswer +
                       "/srv/share/some file.txt\n" + kAnswer + "\n" + kAnswer);
  EXPECT_EQ(r.err, "");
}

TEST(Snaplabel, LabelArrayThatCannotBeAllocatedIsAFailureWithNoCopies) {
  // A talloc limit of 1 byte on the record: the label array cannot be
  // allocated, the answer without labels needs no memory.
  RunResult r = vtest::Run({vtest::Program("dunlin-host"), "--label-memlimit=1",
                            vtest::LibPath("snaplabel.so"), "shadow-copies", "/srv/a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "/srv/a\n"
            "  without labels: result 0, 3 copies, no labels\n"
            "  with labels: result -1 (" +
                std::string(strerror(ENOMEM)) + "), 0 copies, no labels\n");
}

}  // namespace
