// dunlin-host's command line: help, usage errors and failures named clearly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug_log.h"
#include "testing/files.h"
#include "testing/program.h"

namespace {

using debug_log::LogText;
using vtest::ReadFile;
using vtest::RunResult;
using vtest::TempDir;
using vtest::WriteFile;

// Runs dunlin-host as a child process and checks its exit code, standard error and standard
// output. A table of bad command lines separates status 2, for arguments that are wrong in
// themselves, from status 1, for files, libraries or modules that cannot be used. Runs that
// succeed follow: the help text, an empty trace, and the effect of the debug level on the log.
// Each test works in its own temporary directory.
TEST(HostCommandLine, UsageAndFailures) {
  TempDir dir;
  WriteFile(dir / "trace", "op=1\n");
  WriteFile(dir / "bad.conf", "[global]\npc_test count 3\n");
  const std::string host = vtest::Program("dunlin-host"), test_so = vtest::LibPath("test.so"),
                    snaplabel_so = vtest::LibPath("snaplabel.so"), trace = dir / "trace";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_part;
  };
  // Each err_part is only a fragment of the expected message, so the wording around it may change
  // freely.
  const Case cases[] = {
      {{}, 2, "Usage: dunlin-host"},
      {{test_so}, 2, "Usage: dunlin-host"},
      {{test_so, "replay"}, 2, "Usage: dunlin-host"},
      {{test_so, "replay", trace, "more"}, 2, "Usage: dunlin-host"},
      {{snaplabel_so, "shadow-copies"}, 2, "Usage: dunlin-host"},
      {{test_so, "dance", trace}, 2, "unknown mode 'dance'"},
      {{"-d", "x", test_so, "replay", trace}, 2, "debug level 'x' is not an integer"},
      {{"-d", "1001", test_so, "replay", trace}, 2, "debug level '1001'"},
      {{"--bogus", test_so, "replay", trace}, 2, "Usage: dunlin-host"},
      {{"-s", dir / "none.conf", test_so, "replay", trace},
       1,
       dir / "none.conf" + ": No such file or directory"},
      {{"-s", dir / "bad.conf", test_so, "replay", trace},
       1,
       dir / "bad.conf" + ":2: expected '[section]' or 'name = value'"},
      {{"-l", dir / "no/such/dir/log", test_so, "replay", trace},
       1,
       "cannot open log file " + dir / "no/such/dir/log"},
      {{dir / "nothing.so", "replay", trace}, 1, "cannot load " + dir / "nothing.so"},
      {{vtest::LibPath("libdunlin.so"), "replay", trace}, 1, "has no dunlin_init_module"},
      {{snaplabel_so, "replay", trace}, 1, "registered no counter backend"},
      {{test_so, "shadow-copies", "/a"}, 1, "registered no VFS module"},
      {{"-b", "pc_other", test_so, "replay", trace}, 1, "no counter backend named pc_other"},
      {{test_so, "replay", dir / "none.trace"}, 1, "cannot open trace " + dir / "none.trace"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {host};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = vtest::Run(argv);
    // Joins the arguments so that a failed check says which case it belongs to.
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    EXPECT_EQ(r.exit_code, c.status) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << shown << "\n" << r.err;
    // Holds for usage errors too: their text goes to standard error, while --help prints to
    // standard output.
    EXPECT_EQ(r.out, "") << shown;
  }
}

TEST(HostCommandLine, HelpAndDebugLevel) {
  RunResult help = vtest::Run({vtest::Program("dunlin-host"), "--help"});
  EXPECT_EQ(help.exit_code, 0);
  // rfind with position 0 can match only at the start of the text.
  EXPECT_EQ(help.out.rfind("Usage: dunlin-host", 0), 0u);
  EXPECT_NE(help.out.find("--configfile"), std::string::npos);

  // "-" reads the trace from standard input, here /dev/null.
  RunResult empty =
      vtest::Run({vtest::Program("dunlin-host"), vtest::LibPath("test.so"), "replay", "-"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "replayed 0 requests from -\n");

  // At level 2 the server reports the registration and the load; at 0 only
  // the module's level-0 messages appear.
  TempDir dir;
  // One request is enough to get a dump, because the first request end triggers one whatever the
  // interval.
  WriteFile(dir / "trace", "op=1\n");
  for (const char* level : {"0", "2"}) {
    // A log per level, so the second run's checks cannot be met by lines from the first.
    std::string log = dir / (std::string("log") + level);
    RunResult r = vtest::Run({vtest::Program("dunlin-host"), "-d", level, "-l", log,
                              vtest::LibPath("test.so"), "replay", dir / "trace"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string text = LogText(ReadFile(log));
    bool verbose = std::string(level) == "2";
    // Compares presence with the expected flag, so level 0 must lack the line just as level 2 must
    // have it.
    EXPECT_EQ(text.find("smb_register_perfcounter: registered counter backend 'pc_test'\n") !=
                  std::string::npos,
              verbose)
        << text;
    EXPECT_NE(text.find("OP: SMB_COM_DELETE_DIRECTORY\n"), std::string::npos) << text;
  }
}

}  // namespace
