// Links of a feed resolved against its URL, and the same-server test that
// guards redirects.
#include "updater/fetch/url.h"

#include <gtest/gtest.h>

namespace {

// Exercises the URL functions with literal inputs and expected results, mostly from tables whose
// failure messages name the entry. Nothing is fetched and no host name is looked up, so the hosts
// need not exist. Each test stands alone, with no fixture or shared state.
TEST(ResolveUrl, ResolvesLikeABrowser) {
  // The file name and the query are there to be dropped: "3.1/complete.var" replaces "feed.json"
  // and must not inherit "?channel=beta".
  const std::string base = "https://dl.example.org/apps/mail/feed.json?channel=beta";
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"3.1/complete.var", "https://dl.example.org/apps/mail/3.1/complete.var"},
      {"./3.1/from-3.0.var", "https://dl.example.org/apps/mail/3.1/from-3.0.var"},
      {"../other/x.var", "https://dl.example.org/apps/other/x.var"},
      {"/root.var", "https://dl.example.org/root.var"},
      {"//cdn.example.net/m/3.1.var", "https://cdn.example.net/m/3.1.var"},
      {"http://mirror.example.com:8080/a.var", "http://mirror.example.com:8080/a.var"},
      {"3.1/a%20b.var", "https://dl.example.org/apps/mail/3.1/a%20b.var"},
  };
  for (const Case& c : cases) {
    std::string out, error;
    // An assertion that ends the test, since `out` means nothing once resolving has failed.
    ASSERT_TRUE(vfetch::ResolveUrl(base, c.ref, &out, &error)) << c.ref << ": " << error;
    EXPECT_EQ(out, c.want) << c.ref;
  }
}

// Covers both places of refusal: first a bad reference against a good base, then a bad base with a
// harmless reference.
TEST(ResolveUrl, RefusesWhatIsNotWeb) {
  const char* refs[] = {"file:///etc/passwd", "ftp://example.org/x.var", "", "gopher://x/y"};
  for (const char* ref : refs) {
    std::string out, error;
    EXPECT_FALSE(vfetch::ResolveUrl("http://example.org/feed.json", ref, &out, &error)) << ref;
    EXPECT_FALSE(error.empty()) << ref;
  }
  std::string out, error;
  EXPECT_FALSE(vfetch::ResolveUrl("file:///srv/feed.json", "a.var", &out, &error));
  // The message must quote the base here, as that is the URL at fault.
  EXPECT_NE(error.find("file:///srv/feed.json"), std::string::npos) << error;
  // A base without a scheme is not absolute, so there is nothing to resolve against.
  EXPECT_FALSE(vfetch::ResolveUrl("feed.json", "a.var", &out, &error));
}

TEST(SameServer, ComparesSchemeHostAndPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b/c?d", true},
      {"http://Example.ORG/a", "http://example.org:80/b", true},
      {"https://example.org/a", "https://example.org:443/b", true},
      {"http://127.0.0.1:8080/a", "http://localhost:8080/a", false},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", false},
      {"https://example.org/a", "http://example.org/a", false},
      {"http://example.org/a", "http://example.org.evil.net/a", false},
      {"http://example.org/a", "http://user@evil.net/a", false},
      {"http://example.org/a", "not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(vfetch::SameServer(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(SignatureUrl, AppendsToThePathAndKeepsTheQuery) {
  std::string out, error;
  ASSERT_TRUE(vfetch::SignatureUrl("http://h/app/feed.json?x=1", &out, &error)) << error;
  EXPECT_EQ(out, "http://h/app/feed.json.minisig?x=1");
  ASSERT_TRUE(vfetch::SignatureUrl("http://h/app/3/complete.var", &out, &error)) << error;
  EXPECT_EQ(out, "http://h/app/3/complete.var.minisig");
  // A path ending in "/" leaves no file name to extend.
  EXPECT_FALSE(vfetch::SignatureUrl("http://h/app/", &out, &error));
}

TEST(UrlFileName, IsTheLastPartOfThePath) {
  // The slash inside the query must not count; a search over the whole URL would return "y".
  EXPECT_EQ(vfetch::UrlFileName("http://h/app/3/from-1.var?x=/y"), "from-1.var");
  EXPECT_EQ(vfetch::UrlFileName("http://h/app/3/a%2Db.var"), "a-b.var");
  EXPECT_EQ(vfetch::UrlFileName("http://h/app/"), "");
}

TEST(UrlForMessages, DropsCredentials) {
  // The port has to survive, since only user name and password are removed.
  EXPECT_EQ(vfetch::UrlForMessages("http://joe:secret@h:81/f.json"), "http://h:81/f.json");
}

}  // namespace
