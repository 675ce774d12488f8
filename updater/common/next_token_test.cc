// next_token: the splitting rules the manifest and strings-file readers rely on.
#include "updater/common/next_token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes `text` by value because the splitter writes NULs into it; each token is copied into `out`
// before that buffer goes away.
std::vector<std::string> Split(std::string text, const char* delims) {
  std::vector<std::string> out;
  char* cursor = text.data();
  while (char* tok = next_token(delims, &cursor)) out.push_back(tok);
  return out;
}

TEST(NextToken, SplitsLinesSkippingRunsOfDelimiters) {
  EXPECT_EQ(Split("a\r\n\r\nb\nc", "\r\n"), (std::vector<std::string>{"a", "b", "c"}));
  // Leading delimiters are skipped before a token starts, so text made only of them gives no
  // token, not empty ones.
  EXPECT_EQ(Split("\n\n", "\r\n"), std::vector<std::string>{});
  EXPECT_EQ(Split("", "\r\n"), std::vector<std::string>{});
}

TEST(NextToken, CursorStatesAtTheEnd) {
  std::string text = "add \"x\"";
  char* cursor = text.data();
  EXPECT_STREQ(next_token(" \t", &cursor), "add");
  ASSERT_NE(cursor, nullptr);
  EXPECT_STREQ(cursor, "\"x\"");
  EXPECT_STREQ(next_token("\"", &cursor), "x");
  // The closing quote was the last character: the cursor now points at the NUL.
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(*cursor, '\0');
  EXPECT_EQ(next_token("\"", &cursor), nullptr);

  std::string tail = "last";
  cursor = tail.data();
  // No delimiter follows "last", so the cursor becomes null, and the next call must accept that.
  EXPECT_STREQ(next_token(" ", &cursor), "last");
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(next_token(" ", &cursor), nullptr);
}

TEST(NextToken, TwoBlanksMakeTheQuotedArgumentABlank) {
  std::string text = "add  \"x\"";
  char* cursor = text.data();
  EXPECT_STREQ(next_token(" \t", &cursor), "add");
  // The first call consumed just one blank; the second is no delimiter here, so it becomes the
  // token and x stays unread.
  EXPECT_STREQ(next_token("\"", &cursor), " ");
}

}  // namespace
