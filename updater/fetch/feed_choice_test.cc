// Reading the feed and choosing the update for an installed version.
#include "updater/fetch/feed_choice.h"

#include <gtest/gtest.h>

namespace {

// Checks feed parsing and update choice through the public calls alone: feed text is built as
// JSON, ParseFeed reads it, and the resulting Feed goes to ChooseUpdate. One test runs a table of
// installed versions against a shared feed, one covers feeds with no fitting update or no version,
// and one expects malformed feeds to be refused. Error messages are matched by substring, so the
// wording around the checked piece may change. The digest here only has the right shape, because
// neither call is given an update's bytes.
const std::string kSha(64, 'a');

// Returns the members without braces, so that a caller can close an object around them or put
// "from" in front for a partial. The url is pasted in unescaped and must hold no quote or
// backslash.
std::string File(const std::string& url) {
  return "\"url\": \"" + url + "\", \"size\": 10, \"sha256\": \"" + kSha + "\"";
}

// Releases 1, 2, 10 (out of order; 10 above 2 as a number), 2.5 without a
// complete update; 10 has partials from 2 and 1.0.
const std::string kFeed =
    R"({"format": 1, "serial": 1, "expires": "2030-01-01T00:00:00Z", "app": "demo", "versions": [
  {"version": "2", "complete": {)" +
    File("2/complete.var") + R"(},
   "partials": [{"from": "1", )" +
    File("2/from-1.var") + R"(}]},
  {"version": "10", "complete": {)" +
    File("10/complete.var") + R"(},
   "partials": [{"from": "2", )" +
    File("10/from-2.var") + R"(},
                {"from": "1.0", )" +
    File("10/from-1.0.var") + R"(}]},
  {"version": "1", "complete": {)" +
    File("1/complete.var") + R"(}},
  {"version": "2.5", "partials": [{"from": "2", )" +
    File("2.5/from-2.var") + R"(}]}
]})";

// The release is chosen before the file. With 2 installed, the feed's 2.5 has a fitting partial
// too, yet 10/from-2.var is expected because 10 is the newest. The 9.9.9 row fails if versions are
// compared as text, where "9" sorts above "1".
TEST(ChooseUpdate, NewestAbovePartialFromInstalledElseComplete) {
  vfetch::Feed feed;
  std::string error;
  ASSERT_TRUE(vfetch::ParseFeed(kFeed, &feed, &error)) << error;
  struct Case {
    const char* installed;
    vfetch::ChoiceResult result;
    const char* url;  // chosen file, or a piece of the message
  } cases[] = {
      {"2", vfetch::ChoiceResult::kChosen, "10/from-2.var"},
      {"1", vfetch::ChoiceResult::kChosen, "10/from-1.0.var"},  // 1 and 1.0 are one version
      {"0", vfetch::ChoiceResult::kChosen, "10/complete.var"},
      {"3", vfetch::ChoiceResult::kChosen, "10/complete.var"},
      {"9.9.9", vfetch::ChoiceResult::kChosen, "10/complete.var"},
      {"10", vfetch::ChoiceResult::kNoneNewer, "newest version in the feed is 10"},
      {"10.0", vfetch::ChoiceResult::kNoneNewer, "10"},
      {"11", vfetch::ChoiceResult::kNoneNewer, "10"},
      {"v2", vfetch::ChoiceResult::kError, "not a version"},
  };
  for (const Case& c : cases) {
    // A new Choice for each row, so that fields set by an earlier row cannot satisfy the checks of
    // a later one.
    vfetch::Choice choice;
    vfetch::ChoiceResult r = vfetch::ChooseUpdate(feed, c.installed, &choice, &error);
    ASSERT_EQ(int(r), int(c.result)) << c.installed << ": " << error;
    if (r == vfetch::ChoiceResult::kChosen) {
      EXPECT_EQ(choice.version, "10");
      EXPECT_EQ(choice.file.url, c.url) << c.installed;
      // Whether a partial is expected is read off the url: 10/from-2.var means true,
      // 10/complete.var false. Files added to kFeed must keep "from-" for partials only.
      EXPECT_EQ(choice.partial, std::string(c.url).find("from-") != std::string::npos);
    } else {
      EXPECT_NE(error.find(c.url), std::string::npos) << c.installed << ": " << error;
    }
  }
}

// The only release, 3, can be reached from 2 alone. With 1 installed there is something newer but
// no way to get there, which must be kError and not kNoneNewer, or the user would be told that
// nothing is newer.
TEST(ChooseUpdate, ANewestVersionWithoutAFittingUpdateIsAnError) {
  vfetch::Feed feed;
  std::string error;
  ASSERT_TRUE(vfetch::ParseFeed(
      R"({"format": 1, "serial": 1, "expires": "2030-01-01T00:00:00Z", "app": "demo", "versions": [{"version": "3",
      "partials": [{"from": "2", )" +
          File("3/from-2.var") + R"(}]}]})",
      &feed, &error))
      << error;
  vfetch::Choice choice;
  EXPECT_EQ(vfetch::ChooseUpdate(feed, "1", &choice, &error), vfetch::ChoiceResult::kError);
  EXPECT_NE(error.find("no complete update and no partial one from 1"), std::string::npos) << error;
  // The same Feed object is parsed into again. The kNoneNewer below can only come out if release 3
  // of the first parse is gone from it.
  ASSERT_TRUE(vfetch::ParseFeed(
      R"({"format": 1, "serial": 1, "expires": "2030-01-01T00:00:00Z", "app": "demo", "versions": []})",
      &feed, &error));
  EXPECT_EQ(vfetch::ChooseUpdate(feed, "1", &choice, &error), vfetch::ChoiceResult::kNoneNewer);
  // "2" and "2.0" differ as strings but are one version, so a search for equal spellings would
  // miss this duplicate.
  EXPECT_FALSE(vfetch::ParseFeed(
      R"({"format": 1, "serial": 1, "expires": "2030-01-01T00:00:00Z", "app": "demo", "versions": [
      {"version": "2", "complete": {)" +
          File("a") + R"(}},
      {"version": "2.0", "complete": {)" +
          File("b") + R"(}}]})",
      &feed, &error));
  EXPECT_NE(error.find("twice"), std::string::npos) << error;
}

// Some rows lack several things at once: the one with just a format and an empty list has no app,
// serial or expiry, yet must be refused over "app". Reordering the checks in ParseFeed can
// therefore fail rows here although the feed is still refused.
TEST(ParseFeed, RefusesAFeedWithAnyBadEntry) {
  const std::string ok = "{" + File("x.var") + "}";
  struct Case {
    std::string json, message;
  } cases[] = {
      {"not json", "not a JSON object"},
      {"[]", "not a JSON object"},
      {R"({"format": 1, "versions": []})", "\"app\""},
      {R"({"format": 1, "app": "../x", "versions": []})", "\"app\""},
      {R"({"format": 1, "serial": 1, "expires": "2030-01-01T00:00:00Z", "app": "demo"})",
       "\"versions\""},
      {R"({"app": "demo", "versions": []})", "\"format\""},
      {R"({"format": 2, "app": "demo", "versions": []})", "reads format 1"},
      {R"({"format": 1, "serial": 1, "expires": "2030-01-01T00:00:00Z", "app": "demo", "versions": [{"version": "1 ", "complete": )" +
           ok + "}]}",
       "\"version\""},
      {R"({"format": 1, "serial": 1, "expires": "2030-01-01T00:00:00Z", "app": "demo", "versions": [{"version": "1", "complete": {"url": "x", "size": -1,
          "sha256": ")" +
           kSha + "\"}}]}",
       "\"size\""},
      {R"({"format": 1, "serial": 1, "expires": "2030-01-01T00:00:00Z", "app": "demo", "versions": [{"version": "1", "complete": {"url": "x", "size": 1,
          "sha256": "abc"}}]})",
       "\"sha256\""},
      {R"({"format": 1, "serial": 1, "expires": "2030-01-01T00:00:00Z", "app": "demo", "versions": [{"version": "1", "complete": {"size": 1,
          "sha256": ")" +
           kSha + "\"}}]}",
       "\"url\""},
      {R"({"format": 1, "serial": 1, "expires": "2030-01-01T00:00:00Z", "app": "demo", "versions": [{"version": "1", "partials": [{"from": "x", )" +
           File("p") + "}]}]}",
       "\"from\""},
      {R"({"format": 1, "serial": 1, "expires": "2030-01-01T00:00:00Z", "app": "demo", "versions": [{"version": "1", "partials": {}}]})",
       "not a list"},
      {R"({"format": 1, "expires": "2030-01-01T00:00:00Z", "app": "demo", "versions": []})",
       "no \"serial\""},
      {R"({"format": 1, "serial": 1, "app": "demo", "versions": []})", "no \"expires\""},
      {R"({"format": 1, "serial": 1, "expires": "2030-01-01", "app": "demo", "versions": []})",
       "no \"expires\""},
      {R"({"format": 1, "serial": 1, "expires": "2030-01-01T00:00:00Z", "app": "demo", "versions": [], "app": "other"})",
       "\"app\" twice"},
      {R"({"format": 1, "serial": 1, "expires": "2030-01-01T00:00:00Z", "app": "demo", "versions": [{"version": "1", "complete": {"url": "a", "url": "b", "size": 1, "sha256": ")" +
           std::string(64, 'a') + "\"}}]}",
       "\"url\" twice"},
  };
  for (const Case& c : cases) {
    vfetch::Feed feed;
    std::string error;
    EXPECT_FALSE(vfetch::ParseFeed(c.json, &feed, &error)) << c.json;
    // The message must name the expected cause; otherwise a row refused for some other reason
    // would pass unnoticed.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.json << " -> " << error;
  }
  vfetch::Feed feed;
  std::string error;
  // An upper-case digest is accepted and stored in lower case. The download check in fetch.cc
  // compares digests as plain strings, so letter case would count there.
  ASSERT_TRUE(vfetch::ParseFeed(
      R"({"format": 1, "serial": 1, "expires": "2030-01-01T00:00:00Z", "app": "demo", "versions": [{"version": "1", "complete":
      {"url": "x", "size": 5, "sha256": ")" +
          std::string(64, 'C') + "\"}}]}",
      &feed, &error))
      << error;
  EXPECT_EQ(feed.releases[0].complete.sha256, std::string(64, 'c'))
      << "hex is compared in lower case";
}

}  // namespace
