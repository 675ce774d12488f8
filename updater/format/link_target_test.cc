// Which link targets stay inside the application directory.
#include "updater/format/link_target.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* path;
  const char* target;
  bool ok;
};

TEST(LinkTarget, InsideOrOut) {
  const Case cases[] = {
      {"lib/libfoo.so.1", "libfoo.so.1.4.2", true},
      {"bin/prog", "../lib/prog", true},
      {"a/b/c/l", "../../../x", true},      // climbs to the top, not above
      {"a/b/c/l", "../../../../x", false},  // one level too many
      {"l", "..", false},
      {"l", ".", true},
      {"l", "sub/../../x", false},  // out in the middle, back in by name only
      {"a/l", "./.././x", true},
      {"a//b/./l", "../../x", true},  // empty and "." components are no directories
      {"a//b/./l", "../../../x", false},
      {"l", "/usr/lib/x", false},
      {"l", "", false},
      {"a/l", "x/y/../../..", true},  // the top itself
      {"a/l", "x/../../..", false},
      {"a/l", "x/y/../..", true},
  };
  for (const Case& c : cases) {
    const char* problem = link_target_problem(c.path, c.target);
    EXPECT_EQ(problem == nullptr, c.ok)
        << c.path << " -> " << c.target << ": " << (problem ? problem : "accepted");
  }
}

TEST(LinkTarget, NamesTheCause) {
  const std::string longest(4095, 'a'), too_long(4096, 'a');
  EXPECT_EQ(link_target_problem("l", longest.c_str()), nullptr);
  EXPECT_STREQ(link_target_problem("l", too_long.c_str()), "link target is too long");
  EXPECT_STREQ(link_target_problem("l", "/etc/passwd"), "link target is absolute");
  EXPECT_STREQ(link_target_problem("l", "../x"),
               "link target leads out of the application directory");
}

}  // namespace
