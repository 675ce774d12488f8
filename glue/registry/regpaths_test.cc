// Tests of the registry file names for the forms HOME takes.
#include "regpaths.h"

#include <gtest/gtest.h>
#include <plstr.h>
#include <stdlib.h>

#include <string>

namespace {

// Plays the registry library, which owns the names: starts each case clean
// and gives the strings back.
class RegPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = getenv("HOME");
    // Kept apart from the text because an unset HOME and an empty one must be restored
    // differently.
    hadHome_ = home != nullptr;
    // Copied at once: the tests call setenv, after which the pointer from getenv may no longer be
    // valid.
    if (home) savedHome_ = home;
    Reset();
  }
  void TearDown() override {
    Reset();
    if (hadHome_)
      setenv("HOME", savedHome_.c_str(), 1);
    else
      unsetenv("HOME");
  }
  // Nulling verRegName matters as much as freeing it: vr_findVerRegName returns any non-null value
  // without looking at HOME.
  static void Reset() {
    PL_strfree(verRegName);
    verRegName = nullptr;
    PL_strfree(globalRegName);
    globalRegName = nullptr;
  }
  bool hadHome_ = false;
  std::string savedHome_;
};

struct HomeCase {
  const char* home;    // null: HOME unset
  const char* verReg;  // null: none found
  const char* globalReg;
};

TEST_F(RegPathsTest, PathsForEachFormOfHome) {
  // HOME is joined on exactly as it stands: an empty one counts as set and gives a path from the
  // root, and a trailing slash ends up doubled. Only an unset HOME leads to the fallback.
  const HomeCase cases[] = {
      {"/home/u", "/home/u/.vesk/veskver.dat", "/home/u/.vesk/registry"},
      {"", "/.vesk/veskver.dat", "/.vesk/registry"},
      {"/home/u/", "/home/u//.vesk/veskver.dat", "/home/u//.vesk/registry"},
      {"relative dir", "relative dir/.vesk/veskver.dat", "relative dir/.vesk/registry"},
      {nullptr, nullptr, "registry"},
  };
  for (const HomeCase& c : cases) {
    SCOPED_TRACE(c.home ? c.home : "(unset)");
    // Without this, every case after the first would get the first case's version path back.
    Reset();
    if (c.home)
      setenv("HOME", c.home, 1);
    else
      unsetenv("HOME");
    char* ver = vr_findVerRegName();
    // The function returns the shared pointer itself, not a copy, so a caller must not free it.
    EXPECT_EQ(ver, verRegName);
    if (c.verReg) {
      ASSERT_NE(ver, nullptr);
      EXPECT_STREQ(ver, c.verReg);
    } else {
      EXPECT_EQ(ver, nullptr);
    }
    vr_findGlobalRegName();
    ASSERT_NE(globalRegName, nullptr);
    EXPECT_STREQ(globalRegName, c.globalReg);
  }
}

TEST_F(RegPathsTest, VersionRegistryIsFoundOnceThenReused) {
  unsetenv("HOME");
  EXPECT_EQ(vr_findVerRegName(), nullptr);  // nothing cached: a later call tries again
  setenv("HOME", "/home/a", 1);
  char* first = vr_findVerRegName();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "/home/a/.vesk/veskver.dat");
  setenv("HOME", "/home/b", 1);
  // Compares addresses, not text: the second call must return the very string it stored before.
  EXPECT_EQ(vr_findVerRegName(), first);
  EXPECT_STREQ(vr_findVerRegName(), "/home/a/.vesk/veskver.dat");
  unsetenv("HOME");
  EXPECT_EQ(vr_findVerRegName(), first);
}

TEST_F(RegPathsTest, GlobalRegistryIsWorkedOutAfreshEachCall) {
  setenv("HOME", "/home/a", 1);
  vr_findGlobalRegName();
  char* first = globalRegName;
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "/home/a/.vesk/registry");
  setenv("HOME", "/home/b", 1);
  vr_findGlobalRegName();
  // Reliable only because first is still allocated; had it been freed already, the new string
  // could land at the same address.
  EXPECT_NE(globalRegName, first);
  EXPECT_STREQ(globalRegName, "/home/b/.vesk/registry");
  EXPECT_STREQ(first, "/home/a/.vesk/registry");  // the old copy is the library's to free
  PL_strfree(first);
  unsetenv("HOME");
  // The next call overwrites globalRegName without freeing it, and TearDown frees only the current
  // value, so the test keeps this pointer to free it itself.
  char* second = globalRegName;
  vr_findGlobalRegName();
  EXPECT_STREQ(globalRegName, "registry");
  EXPECT_NE(globalRegName, TheRegistry);  // a copy, not the default itself
  PL_strfree(second);
}

TEST_F(RegPathsTest, ModuleDefaults) {
  EXPECT_STREQ(TheRegistry, "registry");
  EXPECT_EQ(Flist, nullptr);
}

}  // namespace
