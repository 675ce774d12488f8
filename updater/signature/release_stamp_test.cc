// Release stamps and version order: the forms both sides of a release rely on.
#include "updater/signature/release_stamp.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace signature;

// Pins down the stamp text, the version order and the link between a signature and its stamp. The
// first test formats stamps, parses them back and feeds the parser near misses that must fail; the
// second runs tables of versions and application ids; the third signs an in-memory file and
// verifies it against the right stamp, wrong stamps, a comment that is no stamp and altered bytes.
// The last one also checks the error text, to tell which stage refused.
TEST(ReleaseStampTest, RoundTripAndExactForm) {
  ReleaseStamp partial{"org.example.app", "1.10", "1.9", "partial", "partial-from-1.9.var"};
  std::string text = FormatReleaseStamp(partial);
  EXPECT_EQ(text,
            "vesk app=org.example.app version=1.10 from=1.9 kind=partial "
            "file=partial-from-1.9.var");
  ReleaseStamp back;
  std::string error;
  ASSERT_TRUE(ParseReleaseStamp(text, &back, &error)) << error;
  EXPECT_EQ(back.app, "org.example.app");
  EXPECT_EQ(back.version, "1.10");
  EXPECT_EQ(back.from, "1.9");
  EXPECT_EQ(back.kind, "partial");
  EXPECT_EQ(back.file, "partial-from-1.9.var");

  // A feed has no from-version, so its text holds "from=" directly followed by a blank, and the
  // empty value must survive parsing.
  ReleaseStamp feed{"app", "3", "", "feed", "feed.json"};
  ASSERT_TRUE(ParseReleaseStamp(FormatReleaseStamp(feed), &back, &error)) << error;
  EXPECT_EQ(back.from, "");
  EXPECT_EQ(back.kind, "feed");

  // Most entries break a single rule, so an entry that starts to parse points at the check that
  // was lost.
  const char* bad[] = {
      "",
      "timestamp:1700000000\tfile:x\thashed",
      "vesk app=a version=2 from= kind=complete",                     // no file
      "vesk version=2 app=a from= kind=complete file=c.var",          // order
      "vesk app=a version=2 from=1 kind=complete file=c.var",         // from on a complete
      "vesk app=a version=2 from= kind=partial file=c.var",           // partial without from
      "vesk app=a version=2 from= kind=other file=c.var",             // kind
      "vesk app=a version=2.x from= kind=complete file=c.var",        // version
      "vesk app=../a version=2 from= kind=complete file=c.var",       // app
      "vesk app=a version=2 from= kind=complete file=../c.var",       // file
      "vesk app=a version=2 from= kind=complete file=c.var extra=1",  // trailing field
      "vesk app=a  version=2 from= kind=complete file=c.var",         // two blanks
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(ParseReleaseStamp(b, &back, &error));
  }
}

// The table covers numeric rather than textual order, missing components, leading zeros and
// numbers too large for 64 bits.
TEST(ReleaseStampTest, VersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"1", "2", -1},
      {"2", "10", -1},
      {"1.9", "1.10", -1},
      {"1.2", "1.2.0", 0},
      {"1.02", "1.2", 0},
      {"1.2.1", "1.2", 1},
      {"0", "0.0.1", -1},
      {"10.0", "9.99", 1},
      {"2024.1.15", "2024.01.15", 0},
      {"100000000000000000000", "99999999999999999999", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // Compares with exactly -1, 0 or 1, which is stricter than the sign the header promises;
    // returning another negative or positive number would fail here.
    EXPECT_EQ(CompareVersions(c.a, c.b), c.order);
    // Swapping the arguments must flip the sign, and equal versions must stay equal both ways.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.order);
  }
  for (const char* v : {"1", "0", "1.2.3", "007"}) EXPECT_TRUE(ValidVersion(v)) << v;
  for (const char* v : {"", ".", "1.", ".1", "1..2", "1.2a", "-1", "1 2", "v1"})
    EXPECT_FALSE(ValidVersion(v)) << v;
  for (const char* a : {"app", "org.example.App_2", "a-b"}) EXPECT_TRUE(ValidAppId(a)) << a;
  for (const char* a : {"", ".hidden", "-x", "a/b", "a b", ".."}) EXPECT_FALSE(ValidAppId(a)) << a;
}

// A valid signature counts only for the place its stamp names.
TEST(ReleaseStampTest, VerifyReleaseFileWantsTheExactStamp) {
  PublicKey pk;
  SecretKey sk;
  std::string error;
  ASSERT_TRUE(GenerateKeyPair(&pk, &sk, &error)) << error;
  // An anonymous file in memory gives a real descriptor to sign and verify, with nothing left on
  // disk.
  int fd = memfd_create("release", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "update bytes", 12), 12);
  const ReleaseStamp stamp{"app", "3", "2", "partial", "partial-from-2.var"};
  Signature sig;
  ASSERT_TRUE(SignFd(sk, fd, FormatReleaseStamp(stamp), "", true, &sig, &error)) << error;
  EXPECT_TRUE(VerifyReleaseFile(pk, sig, fd, stamp, &error)) << error;

  // Signature and bytes stay valid throughout; only the expected stamp changes, as when a genuine
  // file is offered in another place.
  struct Case {
    const char* what;
    ReleaseStamp want;
  } cases[] = {
      {"another app", {"other", "3", "2", "partial", "partial-from-2.var"}},
      {"a newer version", {"app", "4", "2", "partial", "partial-from-2.var"}},
      {"another from-version", {"app", "3", "1", "partial", "partial-from-1.var"}},
      {"the complete update", {"app", "3", "", "complete", "complete.var"}},
      {"another file name", {"app", "3", "2", "partial", "other.var"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(VerifyReleaseFile(pk, sig, fd, c.want, &error));
    // This message comes from the stamp comparison, so it shows that the signature check and the
    // parsing had already passed.
    EXPECT_NE(error.find("its signature says"), std::string::npos) << error;
  }
  // A signature without a stamp, and a changed byte.
  Signature plain;
  // The signature itself is good here, but its comment lacks the "vesk " head, so parsing is what
  // refuses it.
  ASSERT_TRUE(SignFd(sk, fd, "timestamp:1\tfile:x", "", true, &plain, &error));
  EXPECT_FALSE(VerifyReleaseFile(pk, plain, fd, stamp, &error));
  EXPECT_NE(error.find("not a vesk release stamp"), std::string::npos) << error;
  // Overwrites the first byte in place, turning "update bytes" into "Update bytes" with the length
  // unchanged. The stamp still agrees, so only the signature check can notice.
  ASSERT_EQ(pwrite(fd, "U", 1, 0), 1);
  EXPECT_FALSE(VerifyReleaseFile(pk, sig, fd, stamp, &error));
  EXPECT_NE(error.find("does not match"), std::string::npos) << error;
  close(fd);
}

}  // namespace
