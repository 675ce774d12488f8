// buildtag prints the server's version text and nothing else, whatever its
// arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dunlin/dunlin.h"
#include "testing/files.h"
#include "testing/program.h"

namespace {

using vtest::RunResult;

TEST(Buildtag, PrintsTheVersionTextWhateverTheArguments) {
  // The version text the build gives the server library.
  const std::string want = "Dunlin 4.2.1-vesk\n";
  const std::vector<std::vector<std::string>> extra = {
      {}, {"--help"}, {"-V", "extra", ""}, {"--version=2", "-"}};
  for (const auto& args : extra) {
    std::vector<std::string> argv = {vtest::Program("buildtag")};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = vtest::Run(argv);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
