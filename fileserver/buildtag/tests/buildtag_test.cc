// buildtag prints the server's version text and nothing else, whatever its
// arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"

namespace {

using fileserver_testing::BinPath;
using fileserver_testing::RunProgram;
using fileserver_testing::RunResult;

TEST(Buildtag, PrintsTheVersionTextWhateverTheArguments) {
  // The version text the build gives the server library.
  const std::string want = "Dunlin 4.2.1-vesk\n";
  const std::vector<std::vector<std::string>> extra = {
      {}, {"--help"}, {"-V", "extra", ""}, {"--version=2", "-"}};
  for (const auto& args : extra) {
    std::vector<std::string> argv = {BinPath("buildtag")};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
