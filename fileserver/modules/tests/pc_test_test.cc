// The "pc_test" counter backend (test.so) driven through dunlin-host the way
// the server drives it: request traces in, debug log out.
#include <gtest/gtest.h>

#include <sstream>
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

// Feeds small request traces to the counter backend through the dunlin-host program and compares
// the dumps in its log, mostly as exact text. ReplayTrace writes the trace and configuration to a
// temporary directory, runs the host and returns its result with the log stripped of header lines;
// Dumps then cuts that log at this marker line. The first request end always dumps, so many traces
// open with a throwaway request and set the interval so that one later dump covers everything of
// interest. The marker must match the module's text exactly, or no dump is found.
const char kDumpLine[] = "#####  Dumping Performance Counters #####";

// Everything a test needs after the run, held in memory because the temporary directory belongs to
// ReplayTrace.
struct Replay {
  RunResult run;
  std::string log;  // message texts only
};

// Replays `trace` through test.so with `config` (none when empty).
Replay ReplayTrace(const std::string& trace, const std::string& config = "") {
  TempDir dir;
  WriteFile(dir / "trace", trace);
  std::vector<std::string> argv = {vtest::Program("dunlin-host"), "-l", dir / "log"};
  // Without a configuration -s is left out altogether, so the module falls back to its default
  // interval of 50.
  if (!config.empty()) {
    WriteFile(dir / "smb.conf", config);
    argv.push_back("-s");
    argv.push_back(dir / "smb.conf");
  }
  argv.push_back(vtest::LibPath("test.so"));
  argv.push_back("replay");
  argv.push_back(dir / "trace");
  Replay r;
  r.run = vtest::Run(argv);
  // Has to be read here, while dir is still in scope.
  r.log = LogText(ReadFile(dir / "log"));
  return r;
}

// n requests of one kind, each ended by a newline as the trace format has one request per line.
std::string Repeat(const std::string& line, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += line + "\n";
  return s;
}

// n separators give n + 1 parts, empty ones included: "a|b|" split at "|" gives "a", "b" and "".
std::vector<std::string> Split(const std::string& text, const std::string& sep) {
  std::vector<std::string> parts;
  size_t pos = 0, next;
  while ((next = text.find(sep, pos)) != std::string::npos) {
    parts.push_back(text.substr(pos, next - pos));
    pos = next + sep.size();
  }
  parts.push_back(text.substr(pos));
  return parts;
}

// The bodies of the dumps in a log, in order.
std::vector<std::string> Dumps(const std::string& log) {
  std::vector<std::string> parts = Split(log, std::string(kDumpLine) + "\n");
  // Removes what was logged before the first dump. Split returns at least one part, so there is
  // always an element to erase, and a log without a dump gives an empty result.
  parts.erase(parts.begin());
  return parts;
}

// The Count values of a dump's entries, in order.
std::vector<int> Counts(const std::string& dump) {
  std::vector<int> counts;
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    // "Count: " is 7 characters long, so substr(7) begins at the number.
    if (line.rfind("Count: ", 0) == 0) counts.push_back(std::stoi(line.substr(7)));
  }
  return counts;
}

// The search for "Sanitizer" catches reports in the host's standard error when it is built with a
// sanitizer.
void ExpectSuccess(const Replay& r) {
  EXPECT_EQ(r.run.exit_code, 0) << r.run.err;
  EXPECT_EQ(r.run.err.find("Sanitizer"), std::string::npos) << r.run.err;
}

TEST(PcTestSchedule, DumpsAtFirstAndEveryIntervalPlusOneRequestEnd) {
  // Every request is the same command, so each dump's one Count says how many
  // request ends it covers, the one that triggered it included.
  struct Case {
    const char* name;
    std::string config;
    int requests;
    std::vector<int> dump_counts;
  };
  // With interval 3 and 8 ends, dumps come at ends 1, 4 and 7 and cover 1, 3 and 3 requests; end 8
  // stays undumped. With 50 ends at the default interval only end 1 dumps, as the next dump is due
  // at end 51.
  const Case cases[] = {
      {"default interval, 101 ends", "", 101, {1, 50, 50}},
      {"default interval, 100 ends", "", 100, {1, 50}},
      {"default interval, 50 ends", "", 50, {1}},
      {"global interval 3", "[global]\n  pc_test:count = 3\n", 8, {1, 3, 3}},
      {"interval 1", "[global]\npc_test:count = 1\n", 3, {1, 1, 1}},
      {"interval of service 0",
       "[global]\npc_test:count = 7\n[data]\npc_test:count = 2\n",
       5,
       {1, 2, 2}},
      {"not an integer: default", "[global]\npc_test:count = often\n", 51, {1, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replay r = ReplayTrace(Repeat("op=0x2e in=10 out=20", c.requests), c.config);
    ExpectSuccess(r);
    std::vector<std::string> dumps = Dumps(r.log);
    ASSERT_EQ(dumps.size(), c.dump_counts.size()) << r.log;
    for (size_t i = 0; i < dumps.size(); ++i) {
      // Comparing the whole body also shows that equal requests share one entry and that an unset
      // sub-command and ioctl print no line.
      EXPECT_EQ(dumps[i],
                "OP: SMB_COM_READ_ANDX\nCount: " + std::to_string(c.dump_counts[i]) + "\n\n");
    }
  }
}

TEST(PcTestSchedule, IntervalBelowOneDumpsEveryEndAndSaysSoOnce) {
  for (const char* value : {"0", "-4"}) {
    SCOPED_TRACE(value);
    Replay r = ReplayTrace(Repeat("op=0x2e", 3), std::string("pc_test:count = ") + value + "\n");
    ExpectSuccess(r);
    std::string message = std::string("perfcount_test_dump_counters - pc_test:count = ") + value +
                          " is below 1, using 1\n";
    // The interval is read before the dump is written, so the message must open the log. The
    // search from position 1 then shows that the later request ends did not repeat it.
    EXPECT_EQ(r.log.find(message), 0u) << r.log;
    EXPECT_EQ(r.log.find(message, 1), std::string::npos) << r.log;
    EXPECT_EQ(Dumps(r.log).size(), 3u) << r.log;
  }
}

TEST(PcTestDump, EntriesByAscendingCodeNewestFirstWithOptionalLines) {
  const std::string trace =
      "op=0x2e                              # 1: dumped alone\n"
      "op=0x32 sub=1 in=10 out=20           # 2\n"
      "op=0x32 sub=1 in=30 out=40           # 3: same command, same entry\n"
      "op=0x25 sub=9 ioctl=7                # 4: trans has no sub-command 9\n"
      "op=0x32 sub=14                       # 5\n"
      "op=0x32 sub=15                       # 6: trans2 has no sub-command 15\n"
      "op=0x25 sub=0 ioctl=0                # 7: neither SUBOP nor IOCTL\n"
      "op=0x25 sub=-1 ioctl=-1              # 8: neither SUBOP nor IOCTL\n"
      "sub=3 in=5                           # 9: never got an op\n"
      "op=0x2e add op=0x2e ioctl=5          # 10: two commands in one request\n"
      "op=256 add op=-2 add op=0x7fffffff   # 11: codes outside a byte\n"
      "op=0xa2 sub=3 ioctl=0x11             # 12: sub-command of no table\n";
  // Twelve requests with interval 11 dump at ends 1 and 12, so the second dump holds requests 2 to
  // 12.
  Replay r = ReplayTrace(trace, "[global]\npc_test:count = 11\n");
  ExpectSuccess(r);
  std::vector<std::string> dumps = Dumps(r.log);
  ASSERT_EQ(dumps.size(), 2u) << r.log;
  EXPECT_EQ(dumps[0], "OP: SMB_COM_READ_ANDX\nCount: 1\n\n");
  // Codes come in the order 0x25, 0x2e, 0x32, 0xa2. Requests 7 and 8 print alike but stay two
  // entries, as 0 and -1 are different keys. Request 10 merges its newer command first and then
  // puts the plain one in front of it, so the plain one prints first. Requests 9 and 11 leave
  // nothing, and request 12 shows ioctl 0x11 in decimal, 17.
  EXPECT_EQ(dumps[1],
            "OP: SMB_COM_TRANSACTION\nCount: 1\n\n"
            "OP: SMB_COM_TRANSACTION\nCount: 1\n\n"
            "OP: SMB_COM_TRANSACTION\nSUBOP: unknown\nIOCTL: 7\nCount: 1\n\n"
            "OP: SMB_COM_READ_ANDX\nCount: 1\n\n"
            "OP: SMB_COM_READ_ANDX\nIOCTL: 5\nCount: 1\n\n"
            "OP: SMB_COM_TRANSACTION2\nSUBOP: unknown\nCount: 1\n\n"
            "OP: SMB_COM_TRANSACTION2\nSUBOP: trans2:report dfs inconsistent\nCount: 1\n\n"
            "OP: SMB_COM_TRANSACTION2\nSUBOP: trans2:find first\nCount: 2\n\n"
            "OP: SMB_COM_NT_CREATE_ANDX\nSUBOP: unknown\nIOCTL: 17\nCount: 1\n\n");
}

TEST(PcTestDump, DumpEmptiesTheTable) {
  // Interval 2: dumps at ends 1, 3 and 5; each shows only what ended since.
  Replay r = ReplayTrace("op=0x04\nop=0x05\nop=0x06\nop=0x07\nop=0x08\n", "pc_test:count=2\n");
  ExpectSuccess(r);
  std::vector<std::string> dumps = Dumps(r.log);
  ASSERT_EQ(dumps.size(), 3u) << r.log;
  EXPECT_EQ(dumps[0], "OP: SMB_COM_CLOSE\nCount: 1\n\n");
  // Flush, 0x05, comes before delete, 0x06, because the dump walks the codes upwards.
  EXPECT_EQ(dumps[1], "OP: SMB_COM_FLUSH\nCount: 1\n\nOP: SMB_COM_DELETE\nCount: 1\n\n");
  EXPECT_EQ(dumps[2],
            "OP: SMB_COM_RENAME\nCount: 1\n\nOP: SMB_COM_QUERY_INFORMATION\nCount: 1\n\n");
}

TEST(PcTestDump, SubCommandNames) {
  // One request per sub-command; the dump lists them newest first.
  const std::vector<std::string> trans = {
      "trans:create",    "trans:ioctl",  "trans:set sd",    "trans:change notify",
      "trans: rename",   "trans:get sd", "trans:get quota", "trans:set quota",
      "unknown" /* 9 */, "unknown" /* 10 */};
  // Starts at sub-command 1, since a sub-command of 0 prints no SUBOP line to compare.
  const std::vector<std::string> trans2 = {"trans2:find first",
                                           "trans2:find next",
                                           "trans2:q fsinfo",
                                           "trans2:set fsinfo",
                                           "trans2:q path info",
                                           "trans2:set pathinfo",
                                           "trans2:fs ctl",
                                           "trans2: io ctl",
                                           "trans2:find notify first",
                                           "trans2:find notify next",
                                           "trans2:mkdir",
                                           "trans2:sess setup",
                                           "trans2:get dfs referral",
                                           "trans2:report dfs inconsistent",
                                           "unknown" /* 15 */,
                                           "unknown" /* 16 */};
  // Uses up the dump at the first request end, so all the requests that follow gather in the
  // second one.
  std::string trace = "op=0\n";
  for (size_t i = 1; i <= trans.size(); ++i) trace += "op=0x25 sub=" + std::to_string(i) + "\n";
  for (size_t i = 1; i <= trans2.size(); ++i) trace += "op=0x32 sub=" + std::to_string(i) + "\n";
  trace += "op=0x25 sub=0x7fffffff\nop=0x2f sub=1\n";
  // 1 + (10 + 16) + 2 = 29 requests. The interval is then 28, and the second dump falls exactly on
  // the last request.
  int requests = 1 + static_cast<int>(trans.size() + trans2.size()) + 2;
  Replay r = ReplayTrace(trace, "pc_test:count=" + std::to_string(requests - 1) + "\n");
  ExpectSuccess(r);
  std::vector<std::string> dumps = Dumps(r.log);
  ASSERT_EQ(dumps.size(), 2u) << r.log;
  // The request with sub=0x7fffffff is the last one of code 0x25, so its entry heads that list. A
  // sub-command beyond the table must give "unknown".
  std::string want = "OP: SMB_COM_TRANSACTION\nSUBOP: unknown\nCount: 1\n\n";
  // Walked backwards because each new entry goes to the front of its list.
  for (auto it = trans.rbegin(); it != trans.rend(); ++it) {
    want += "OP: SMB_COM_TRANSACTION\nSUBOP: " + *it + "\nCount: 1\n\n";
  }
  // Code 0x2f lies between 0x25 and 0x32. It has no table of its own, so even sub-command 1 is
  // unknown.
  want += "OP: SMB_COM_WRITE_ANDX\nSUBOP: unknown\nCount: 1\n\n";
  for (auto it = trans2.rbegin(); it != trans2.rend(); ++it) {
    want += "OP: SMB_COM_TRANSACTION2\nSUBOP: " + *it + "\nCount: 1\n\n";
  }
  EXPECT_EQ(dumps[1], want);
}

TEST(PcTestContext, CopyHoldsTheCountersInReverseOrder) {
  // Request 2 has two commands, sub-commands 1 then 2; its copy's current
  // counter is the copy of the older one, so "sub=5" turns that copy's 1
  // into 5 and the copy's 2 joins the source's 2 (Count 2).
  Replay r = ReplayTrace(
      "op=0x2e\n"
      "op=0x32 sub=1 add op=0x32 sub=2 copy sub=5\n",
      "pc_test:count=2\n");
  ExpectSuccess(r);
  std::vector<std::string> dumps = Dumps(r.log);
  ASSERT_EQ(dumps.size(), 2u) << r.log;
  // The source ends first and merges 2, then 1 in front of it, giving [1, 2]. The copy holds [5,
  // 2]: 5 goes to the front and 2 finds its entry, which gives [5, 1, 2]. Source and copy are
  // request ends 2 and 3, so the dump falls on the copy.
  EXPECT_EQ(dumps[1],
            "OP: SMB_COM_TRANSACTION2\nSUBOP: trans2:q path info\nCount: 1\n\n"
            "OP: SMB_COM_TRANSACTION2\nSUBOP: trans2:find first\nCount: 1\n\n"
            "OP: SMB_COM_TRANSACTION2\nSUBOP: trans2:find next\nCount: 2\n\n");
}

TEST(PcTestContext, AddOnCopyGoesInFrontOfTheReversedCopies) {
  // The copy holds [copy of 3, copy of 4]; the new command 6 is newest. Its
  // merge inserts 6, then 3 and 4 join the source's entries.
  Replay r = ReplayTrace(
      "op=0x2e\n"
      "op=0x32 sub=3 add op=0x32 sub=4 copy add op=0x32 sub=6\n",
      "pc_test:count=2\n");
  ExpectSuccess(r);
  std::vector<std::string> dumps = Dumps(r.log);
  ASSERT_EQ(dumps.size(), 2u) << r.log;
  // The source leaves [3, 4] in the table. Putting 6 in front gives [6, 3, 4], the order expected
  // here, with 3 and 4 counted twice.
  EXPECT_EQ(dumps[1],
            "OP: SMB_COM_TRANSACTION2\nSUBOP: trans2:set pathinfo\nCount: 1\n\n"
            "OP: SMB_COM_TRANSACTION2\nSUBOP: trans2:q fsinfo\nCount: 2\n\n"
            "OP: SMB_COM_TRANSACTION2\nSUBOP: trans2:set fsinfo\nCount: 2\n\n");
}

TEST(PcTestContext, DeferredRecordsAreNotRequestEnds) {
  // Interval 2: three ends dump at ends 1 and 3. Deferred records carry no
  // context, so they count neither as commands nor as ends.
  Replay r = ReplayTrace("op=0x2e defer\nop=0x2e defer defer\nop=0x2e\n", "pc_test:count=2\n");
  ExpectSuccess(r);
  std::vector<std::string> dumps = Dumps(r.log);
  // If the three deferred records counted as ends there would be six, and a third dump at end 5
  // would break this check.
  ASSERT_EQ(dumps.size(), 2u) << r.log;
  EXPECT_EQ(Counts(dumps[1]), std::vector<int>{2});
}

TEST(PcTestContext, StartOnAStartedRecordKeepsItsContext) {
  // The sub=0 after the second start must still reach the original counter. It leaves no trace in
  // the dump, as 0 prints no SUBOP line.
  Replay r = ReplayTrace("op=0x2e in=1 start sub=0\n");
  ExpectSuccess(r);
  EXPECT_EQ(r.log.rfind("perfcount_test_start - starting initialized context - 0x", 0), 0u)
      << r.log;
  std::vector<std::string> dumps = Dumps(r.log);
  ASSERT_EQ(dumps.size(), 1u) << r.log;
  // The command set before the second start is still there, so its counter was neither replaced
  // nor doubled.
  EXPECT_EQ(dumps[0], "OP: SMB_COM_READ_ANDX\nCount: 1\n\n");
}

TEST(PcTestContext, AllocationFailuresLoseOnlyWhatCouldNotBeAllocated) {
  const std::string trace =
      "op=0x04\n"                     // end 1: dumped alone
      "@fail 1\n"                     // start: no context
      "op=0x05\n"                     //   nothing counted, no end
      "@fail 1@1\n"                   // start: no first counter
      "op=0x06\n"                     //   nothing counted, no end
      "op=0x07 fail=1 add op=0x08\n"  // end 2: add fails, 0x08 replaces 0x07
      "op=0x32 sub=1 add op=0x32 sub=2 fail=1@1 copy op=0x25\n"  // end 3: copy lost
      "op=0x32 sub=3 fail=1 copy op=0x25\n"                      // end 4: copy lost
      "op=0x2f\n";                                               // end 5
  // Only five requests reach an end with a context, so interval 4 dumps at ends 1 and 5, and the
  // second dump covers ends 2 to 5.
  Replay r = ReplayTrace(trace, "pc_test:count=4\n");
  ExpectSuccess(r);
  std::vector<std::string> dumps = Dumps(r.log);
  ASSERT_EQ(dumps.size(), 2u) << r.log;
  // Code 0x25 is missing because op=0x25 was set on copies that got no context. Code 0x07 is
  // missing because, after the failed add, op=0x08 was written into the same counter. Both source
  // requests of code 0x32 keep their counters although their copies failed.
  EXPECT_EQ(dumps[1],
            "OP: SMB_COM_QUERY_INFORMATION\nCount: 1\n\n"
            "OP: SMB_COM_WRITE_ANDX\nCount: 1\n\n"
            "OP: SMB_COM_TRANSACTION2\nSUBOP: trans2:q fsinfo\nCount: 1\n\n"
            "OP: SMB_COM_TRANSACTION2\nSUBOP: trans2:find first\nCount: 1\n\n"
            "OP: SMB_COM_TRANSACTION2\nSUBOP: trans2:find next\nCount: 1\n\n");
}

TEST(PcTestSample, SampleTraceOfTheHostDocumentation) {
  TempDir dir;
  // A macro set from outside this source; the expected text below depends on the sample files in
  // that directory and has to change with them.
  const std::string samples = DUNLIN_SAMPLES_DIR;
  RunResult run =
      vtest::Run({vtest::Program("dunlin-host"), "-s", samples + "/smb.conf", "-l", dir / "log",
                  vtest::LibPath("test.so"), "replay", samples + "/sample.trace"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "replayed 11 requests from " + samples + "/sample.trace\n");
  std::vector<std::string> dumps = Dumps(LogText(ReadFile(dir / "log")));
  ASSERT_EQ(dumps.size(), 3u);
  EXPECT_EQ(dumps[0], "OP: SMB_COM_NEGOTIATE\nCount: 1\n\n");
  EXPECT_EQ(dumps[1],
            "OP: SMB_COM_READ_ANDX\nCount: 2\n\n"
            "OP: SMB_COM_SESSION_SETUP_ANDX\nCount: 1\n\n"
            "OP: SMB_COM_TREE_CONNECT_ANDX\nCount: 1\n\n"
            "OP: SMB_COM_NT_CREATE_ANDX\nCount: 1\n\n");
  // The ioctl line is decimal, whatever notation the trace uses. Two requests that agree in code,
  // sub-command and ioctl share the entry with Count 2.
  EXPECT_EQ(dumps[2],
            "OP: SMB_COM_TRANSACTION\nSUBOP: trans:ioctl\nIOCTL: 144\nCount: 2\n\n"
            "OP: SMB_COM_TRANSACTION2\nSUBOP: trans2:q path info\nCount: 1\n\n"
            "OP: SMB_COM_TRANSACTION2\nSUBOP: trans2:find first\nCount: 1\n\n");
}

TEST(PcTestHost, FaultyTraceReplaysNothing) {
  TempDir dir;
  // Only the third line is faulty, so two valid requests stand before the error.
  WriteFile(dir / "trace", "op=0x2e\nop=0x2e\nop=0x2e ioctl=x\n");
  RunResult run = vtest::Run({vtest::Program("dunlin-host"), "-l", dir / "log",
                              vtest::LibPath("test.so"), "replay", dir / "trace"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "dunlin-host: " + dir / "trace" +
                         ":3: 'ioctl=x': expected a 32-bit signed integer (decimal or 0x hex)\n");
  // The first request end always dumps, so an empty log shows that the two valid requests were not
  // replayed either.
  EXPECT_EQ(LogText(ReadFile(dir / "log")), "");
}

TEST(PcTestLong, TenThousandRequestsWithoutLeaks) {
  // Under the asan preset LeakSanitizer checks the host at its exit; every
  // kind of request is in the mix, codes outside a byte included.
  std::string trace;
  for (int i = 0; i < 10000; ++i) {
    // A full cycle of five has 1 + 1 + 2 + 2 + 0 request ends: the copy in case 2 ends as well,
    // and in case 3 the start after the failed copy gives that record a context of its own.
    switch (i % 5) {
      case 0:
        trace += "op=0x2e in=63 out=4096\n";
        break;
      case 1:
        // i grows by 5 between these requests and 5 shares no factor with 17, so all remainders 0
        // to 16 occur, including 15 and 16, which have no name.
        trace += "op=0x32 sub=" + std::to_string(i % 17) +
                 " add op=0x25 sub=2 ioctl=" + std::to_string(i % 3) + "\n";
        break;
      case 2:
        // Code 300 and the counter that never gets an op are both dropped at the merge, in the
        // source and in its copy.
        trace += "op=0x2f add op=300 add sub=1 copy op=0xa2 defer\n";
        break;
      case 3:
        // Over the run this goes through all 256 command codes, because the step of 5 shares no
        // factor with 256.
        trace += "op=" + std::to_string(i % 256) + " fail=1@1 copy start\n";
        break;
      default:
        // The failed allocation leaves the request without a context, so it is neither counted nor
        // a request end.
        trace += "@fail 1\nop=0x04\n";
        break;
    }
  }
  Replay r = ReplayTrace(trace);
  ExpectSuccess(r);
  EXPECT_NE(r.run.out.find("replayed 10000 requests"), std::string::npos) << r.run.out;
  // 2000 cycles of 6 ends make 12000, and at the default interval of 50 that gives 240 dumps,
  // comfortably above the limit.
  EXPECT_GT(Dumps(r.log).size(), 200u);
}

}  // namespace
