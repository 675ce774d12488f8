// Parsing of dunlin-host's request-trace lines.
#include "trace.h"

#include <gtest/gtest.h>

namespace {

using dunlin_host::LineKind;
using dunlin_host::ParseTraceLine;
using dunlin_host::StepKind;
using dunlin_host::TraceLine;

// Checks how one line of trace text becomes a TraceLine: a request with ordered steps, a
// directive, nothing, or a refusal with a message. The tests reuse one TraceLine for several
// successful parses, so each parse has to replace what the previous one left.
TEST(TraceLine, Requests) {
  TraceLine line;
  std::string error;
  ASSERT_TRUE(ParseTraceLine(
      "  op=0x2E sub=-1 ioctl=010 in=18446744073709551615 out=0 add copy defer start "
      "fail=2@3 # comment op=bad",
      &line, &error))
      << error;
  ASSERT_EQ(line.kind, LineKind::kRequest);
  // Stops the test here on a mismatch, since the indexing below needs all ten steps. The "op=bad"
  // after "#" must add no step and raise no error.
  ASSERT_EQ(line.steps.size(), 10u);
  EXPECT_EQ(line.steps[0].kind, StepKind::kSetOp);
  EXPECT_EQ(line.steps[0].number, 0x2e);
  EXPECT_EQ(line.steps[1].kind, StepKind::kSetSubop);
  EXPECT_EQ(line.steps[1].number, -1);
  EXPECT_EQ(line.steps[2].kind, StepKind::kSetIoctl);
  EXPECT_EQ(line.steps[2].number, 10);  // decimal, not octal
  EXPECT_EQ(line.steps[3].kind, StepKind::kSetMsglenIn);
  EXPECT_EQ(line.steps[3].bytes, UINT64_MAX);
  EXPECT_EQ(line.steps[4].kind, StepKind::kSetMsglenOut);
  EXPECT_EQ(line.steps[5].kind, StepKind::kAdd);
  EXPECT_EQ(line.steps[6].kind, StepKind::kCopy);
  EXPECT_EQ(line.steps[7].kind, StepKind::kDefer);
  EXPECT_EQ(line.steps[8].kind, StepKind::kStart);
  EXPECT_EQ(line.steps[9].kind, StepKind::kFailAllocs);
  // In "2@3" the number of failures comes before the number of allocations to skip.
  EXPECT_EQ(line.steps[9].fail_count, 2);
  EXPECT_EQ(line.steps[9].fail_skip, 3);

  // Both ends of the 32-bit range are accepted; the fault cases below go one beyond them.
  ASSERT_TRUE(ParseTraceLine("op=-2147483648 sub=2147483647", &line, &error)) << error;
  EXPECT_EQ(line.steps[0].number, INT32_MIN);
  EXPECT_EQ(line.steps[1].number, INT32_MAX);
}

TEST(TraceLine, BlankAndDirectives) {
  TraceLine line;
  std::string error;
  for (const char* blank : {"", "   ", "# only a comment", "\t# x"}) {
    ASSERT_TRUE(ParseTraceLine(blank, &line, &error)) << blank;
    EXPECT_EQ(line.kind, LineKind::kNothing);
  }
  ASSERT_TRUE(ParseTraceLine("@fail 1", &line, &error)) << error;
  EXPECT_EQ(line.kind, LineKind::kFailDirective);
  EXPECT_EQ(line.fail_count, 1);
  // Without "@K" the skip is 0.
  EXPECT_EQ(line.fail_skip, 0);
  ASSERT_TRUE(ParseTraceLine("@fail 3@1", &line, &error)) << error;
  EXPECT_EQ(line.fail_count, 3);
  EXPECT_EQ(line.fail_skip, 1);
}

TEST(TraceLine, FaultsAreNamed) {
  // Expected texts are matched as substrings, so some rows leave out the quoted token. "in=-1"
  // must be refused, not wrapped round to the largest unsigned value, and "ioctl=0x" has a prefix
  // but no digits.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"op=", "'op=': expected a 32-bit signed integer"},
      {"op=2147483648", "'op=2147483648': expected a 32-bit signed integer"},
      {"sub=-2147483649", "expected a 32-bit signed integer"},
      {"ioctl=0x", "expected a 32-bit signed integer"},
      {"op=12z", "expected a 32-bit signed integer"},
      {"in=-1", "'in=-1': expected a 64-bit unsigned integer"},
      {"out=18446744073709551616", "expected a 64-bit unsigned integer"},
      {"op=1 nonsense", "unknown token 'nonsense'"},
      {"size=3", "unknown token 'size=3'"},
      {"fail=-1", "expected N or N@K"},
      {"fail=1@", "expected N or N@K"},
      {"@fail", "'@fail' takes one argument"},
      {"@fail 1 2", "'@fail' takes one argument"},
      {"@dump", "unknown directive '@dump'"},
  };
  for (const auto& c : cases) {
    // Fresh objects per row keep an earlier message from satisfying a later check.
    TraceLine line;
    std::string error;
    EXPECT_FALSE(ParseTraceLine(c.text, &line, &error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
  }
}

}  // namespace
