// Runs the built updater on "add-link" lines whose targets pass through links
// of the tree: each link met is followed, inside the tree and within a bound
// on steps, before the target is judged to stay inside or to lead out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/files.h"
#include "testing/formats.h"
#include "testing/program.h"

namespace {

using vtest::Bz2;
using vtest::ReadFileOr;

// One row of the table: the tree to set up, the manifest lines to run on it and the result to
// expect. A null `log` marks a row that must succeed; a row with a log line must also leave the
// tree unchanged.
struct Case {
  const char* name;
  // Paths are relative to the application directory, and targets are stored exactly as written.
  std::vector<std::pair<std::string, std::string>> links;  // path -> target, made first
  std::string manifest;
  const char* status;
  const char* log;  // a line of the log, for a refusal
};

TEST(LinkWalkTest, TargetsAreJudgedThroughTheLinksTheyMeet) {
  // A target can look harmless as text and still lead out: "self/../outside/file" reads as
  // "outside/file", but `self` is the top itself, so ".." climbs above it. In "links through
  // links", a leads to sub/b, then sub/c, whose "../.." taken from sub is the parent of the top.
  // By contrast, lib/../f goes through sub/deep to sub/f and stays inside. A target that is out by
  // its text alone gives code 5, the others 8.
  const Case cases[] = {
      {"a link to the top, then up",
       {{"self", "."}},
       "add-link \"self/../outside/file\" \"l\"\n",
       "failed: 8\n",
       "AddLinkAction: link target leads out of the application directory: l -> "
       "self/../outside/file\n"},
      {"a link that leads out already",
       {{"data", "/nonexistent/elsewhere"}},
       "add-link \"data/cache\" \"cache\"\n",
       "failed: 8\n",
       "AddLinkAction: link target leads out of the application directory: cache -> data/cache\n"},
      {"a link one level up, deeper in",
       {{"sub/up", ".."}},
       "add-link \"sub/up/../x\" \"l\"\n",
       "failed: 8\n",
       "AddLinkAction: link target leads out of the application directory: l -> sub/up/../x\n"},
      {"links through links",
       {{"a", "sub/b"}, {"sub/b", "../sub/c"}, {"sub/c", "../.."}},
       "add-link \"a/etc\" \"l\"\n",
       "failed: 8\n",
       "AddLinkAction: link target leads out of the application directory: l -> a/etc\n"},
      {"a loop of links",
       {{"p", "q"}, {"q", "p"}},
       "add-link \"p/x\" \"l\"\n",
       "failed: 8\n",
       "AddLinkAction: link target passes through too many links: l -> p/x\n"},
      {"a link made by the same update",
       {},
       "add-link \".\" \"me\"\nadd-link \"me/../out\" \"l2\"\n",
       "failed: 8\n",
       "AddLinkAction: link target leads out of the application directory: l2 -> me/../out\n"},
      {"a link deeper in, then up, stays inside",
       {{"lib", "sub/deep"}},
       "add-link \"lib/../f\" \"l\"\n",
       "succeeded\n",
       nullptr},
      {"a chain that ends inside",
       {{"a", "sub/b"}, {"sub/b", "deep"}},
       "add-link \"a/../f\" \"l\"\n",
       "succeeded\n",
       nullptr},
      {"a directory still to be made",
       {},
       "add-link \"../f\" \"new/dir/l\"\n",
       "succeeded\n",
       nullptr},
      {"nothing there yet", {}, "add-link \"missing/../f\" \"l\"\n", "succeeded\n", nullptr},
      {"a file in the way", {}, "add-link \"f/../x\" \"l\"\n", "succeeded\n", nullptr},
      {"out by its text alone",
       {},
       "add-link \"sub/../../x\" \"l\"\n",
       "failed: 5\n",
       "AddLinkAction: link target leads out of the application directory: l -> sub/../../x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vtest::TempDir dir;
    // The two directories are siblings, so the status and log written to `upd` never show up in a
    // snapshot of `app`.
    const std::string app = dir.path() + "/app", upd = dir.path() + "/upd";
    // Made before the links, because symlink() needs the parent directory of paths such as sub/up
    // to exist.
    vtest::MakeDirs(app + "/sub/deep");
    vtest::MakeDirs(upd);
    vtest::WriteFile(app + "/f", "f");
    // symlink() does not check its target, so loops and links to later entries can be made in any
    // order.
    for (const auto& [path, target] : c.links)
      ASSERT_EQ(symlink(target.c_str(), (app + "/" + path).c_str()), 0) << path;
    vtest::WriteFile(
        upd + "/update.var",
        vtest::BuildVar({{"updatev2.manifest", Bz2("type \"partial\"\n" + c.manifest)}}));
    // Taken after the links are made, so they count as part of the original tree.
    const auto before = vtest::Snapshot(app);
    vtest::RunOptions options;
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.timeout_seconds = 30;
    vtest::RunResult r = vtest::Run({vtest::Program("updater"), upd, app}, options);
    // A refused update also exits with 0; the refusal shows only in update.status.
    EXPECT_EQ(r.status(), 0) << r.err;
    const std::string log = ReadFileOr(upd + "/update.log");
    EXPECT_EQ(ReadFileOr(upd + "/update.status"), c.status) << log;
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
      // In the row with two add-link lines, this also requires that the acceptable first link,
      // `me`, is not left behind.
      EXPECT_EQ(vtest::Snapshot(app), before);
    }
  }
}

}  // namespace
