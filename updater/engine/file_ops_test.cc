// The seam bound to a directory: links that stay inside are followed, every
// path that would lead out fails with EXDEV and a log line naming the link,
// and the final component of a change is never followed. Each case runs with
// openat2 and with the walk by hand, which must agree.
#include "updater/engine/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testing/files.h"
#include "updater/engine/engine_fixture.h"

namespace {

using engine_test::EngineTest;
using vtest::Exists;
using vtest::Mode;
using vtest::ReadFile;
using vtest::Snapshot;
using vtest::WriteFile;

enum class Resolver { kOpenat2, kWalk };

class FileOpsTest : public EngineTest, public ::testing::WithParamInterface<Resolver> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (GetParam() == Resolver::kOpenat2 && !BoundDir::UsesOpenat2())
      GTEST_SKIP() << "this kernel has no openat2";
    BoundDir::ForceWalk(GetParam() == Resolver::kWalk);
    // <root>/outside holds what no operation may reach.
    outside_ = root_ + "/outside";
    ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
    WriteFile(outside_ + "/sentinel", "outside", 0644);
    ASSERT_EQ(mkdir((outside_ + "/emptydir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir("dir", 0755), 0);
    WriteFile("dir/file", "inside", 0644);
    ASSERT_EQ(symlink("dir", "inlink"), 0);
    ASSERT_EQ(symlink("dir/../dir/file", "uplink"), 0);
    ASSERT_EQ(symlink("..", "dir/back"), 0);
    ASSERT_EQ(symlink(outside_.c_str(), "abslink"), 0);
    ASSERT_EQ(symlink("../outside", "climb"), 0);
    ASSERT_EQ(symlink("../../outside", "dir/climb2"), 0);
    ASSERT_EQ(symlink("../outside/newfile", "dang"), 0);
    ASSERT_EQ(symlink("loop", "loop"), 0);
    ASSERT_EQ(symlink("climb", "via"), 0);  // a link to a link that leads out
    outside_before_ = Snapshot(outside_);
  }
  void TearDown() override {
    BoundDir::ForceWalk(false);
    EngineTest::TearDown();
  }

  std::string outside_;
  std::map<std::string, std::string> outside_before_;
};

struct Case {
  const char* what;
  std::function<int()> op;  // 0 on success, else the errno
  int want;                 // 0 or the errno
  const char* log;          // expected log line, "" for none
};

int Result(int rv) { return rv >= 0 ? 0 : errno; }

int StatOf(const char* path) {
  struct stat st;
  return Result(fs_stat(path, &st));
}

int OpenOf(const char* path, int flags) {
  int fd = fs_open(path, flags, 0644);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

TEST_P(FileOpsTest, NothingLeadsOutside) {
  const Case cases[] = {
      {"plain path", [] { return StatOf("dir/file"); }, 0, ""},
      {"link inside", [] { return StatOf("inlink/file"); }, 0, ""},
      {"link with .. inside", [] { return StatOf("uplink"); }, 0, ""},
      {"link back to the root", [] { return StatOf("dir/back/dir/file"); }, 0, ""},
      {".. that stays inside", [] { return StatOf("dir/../dir/file"); }, 0, ""},
      {"absolute path", [] { return StatOf("/etc/passwd"); }, EXDEV,
       "resolve_beneath: path leads out of the application directory: /etc/passwd\n"},
      {".. above the root", [] { return StatOf("../outside/sentinel"); }, EXDEV,
       "resolve_beneath: path leads out of the application directory: ../outside/sentinel\n"},
      {"absolute link", [] { return StatOf("abslink/sentinel"); }, EXDEV, "link: abslink -> /"},
      {"link climbing out", [] { return StatOf("climb/sentinel"); }, EXDEV,
       "resolve_beneath: path leads out of the application directory: climb/sentinel, link: "
       "climb -> ../outside\n"},
      {"link below climbing out", [] { return StatOf("inlink/climb2/sentinel"); }, EXDEV,
       "link: dir/climb2 -> ../../outside\n"},
      {"link to a link leading out", [] { return StatOf("via/sentinel"); }, EXDEV,
       "link: climb -> ../outside\n"},
      {"followed final link leading out", [] { return StatOf("climb"); }, EXDEV,
       "link: climb -> ../outside\n"},
      {"link loop", [] { return StatOf("loop"); }, ELOOP, ""},
      {"lstat of a link leading out",
       [] {
         struct stat st;
         return Result(fs_lstat("climb", &st));
       },
       0, ""},
      {"exists: missing", [] { return fs_exists("dir/none") == 0 ? 0 : -1; }, 0, ""},
      {"exists: dangling link leading out", [] { return fs_exists("dang") == -1 ? errno : 0; },
       EXDEV, "link: dang -> ../outside/newfile\n"},
      {"lexists: dangling link leading out", [] { return fs_lexists("dang") == 1 ? 0 : -1; }, 0,
       ""},
      {"create through a link", [] { return OpenOf("climb/evil", O_WRONLY | O_CREAT); }, EXDEV,
       "link: climb -> ../outside\n"},
      {"create in a new directory through a link",
       [] { return OpenOf("abslink/newdir/evil", O_WRONLY | O_CREAT); }, EXDEV, "link: abslink"},
      {"create over a dangling link", [] { return OpenOf("dang", O_WRONLY | O_CREAT | O_EXCL); },
       EEXIST, ""},
      {"truncate through a final link", [] { return OpenOf("uplink", O_WRONLY | O_NOFOLLOW); },
       ELOOP, ""},
      {"read through a link leading out", [] { return OpenOf("climb/sentinel", O_RDONLY); }, EXDEV,
       "link: climb"},
      {"mkdir through a link", [] { return Result(fs_mkdir("climb/newdir", 0755)); }, EXDEV,
       "link: climb"},
      {"remove through a link", [] { return Result(fs_remove("climb/sentinel")); }, EXDEV,
       "link: climb"},
      {"rmdir through a link", [] { return Result(fs_rmdir("climb/emptydir")); }, EXDEV,
       "link: climb"},
      {"rename out through a link", [] { return Result(fs_rename("dir/file", "climb/file")); },
       EXDEV, "link: climb"},
      {"rename in through a link", [] { return Result(fs_rename("climb/sentinel", "dir/taken")); },
       EXDEV, "link: climb"},
      {"chmod of a final link", [] { return Result(fs_chmod("climb", 0777)); }, EOPNOTSUPP, ""},
      {"chmod through a link", [] { return Result(fs_chmod("climb/sentinel", 0777)); }, EXDEV,
       "link: climb"},
      {"access of a directory through a link", [] { return Result(fs_access("climb", W_OK)); },
       EXDEV, "link: climb"},
      {"access of a directory inside", [] { return Result(fs_access("inlink", W_OK)); }, 0, ""},
      {"directory walk of a final link",
       [] {
         DIR* d = AppDir().OpenDir("climb");
         if (!d) return errno;
         closedir(d);
         return 0;
       },
       ENOTDIR, ""},
  };
  for (const Case& c : cases) {
    close_update_log();
    unlink((upd_ + "/update.log").c_str());
    open_update_log();
    errno = 0;
    int got = c.op();
    // O_NOFOLLOW on a link without O_PATH reports ELOOP or, for O_DIRECTORY,
    // ENOTDIR; both say "a link, not followed".
    if (c.want == ENOTDIR && got == ELOOP) got = ENOTDIR;
    EXPECT_EQ(got, c.want) << c.what << ": " << strerror(got);
    std::string log = Log();
    if (*c.log)
      EXPECT_NE(log.find(c.log), std::string::npos) << c.what << "\n" << log;
    else
      EXPECT_EQ(log, "") << c.what;
  }
  EXPECT_EQ(Snapshot(outside_), outside_before_);
  EXPECT_EQ(ReadFile("dir/file"), "inside");
  EXPECT_FALSE(Exists("dir/taken"));
}

TEST_P(FileOpsTest, FinalLinksAreChangedAsLinks) {
  // A link to a file inside: renamed and removed as the link itself.
  ASSERT_EQ(fs_rename("uplink", "uplink.moved"), 0);
  char buf[64] = "";
  ASSERT_GT(AppDir().Readlink("uplink.moved", buf, sizeof(buf) - 1), 0);
  EXPECT_STREQ(buf, "dir/../dir/file");
  ASSERT_EQ(fs_remove("uplink.moved"), 0);
  EXPECT_EQ(ReadFile("dir/file"), "inside");
  // Links leading out: removed, never followed.
  EXPECT_EQ(fs_remove("climb"), 0);
  EXPECT_EQ(fs_remove("abslink"), 0);
  EXPECT_EQ(fs_remove("dang"), 0);
  EXPECT_EQ(Snapshot(outside_), outside_before_);
  // Creation inside, through a link that stays inside.
  int fd = fs_open("inlink/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(Mode("dir/new"), 0600u);
  EXPECT_EQ(fs_mkdir("inlink/sub", 0755), 0);
  EXPECT_EQ(fs_rmdir("dir/sub"), 0);
  EXPECT_EQ(fs_remove("dir/back/dir/new"), 0);
  EXPECT_FALSE(Exists("dir/new"));
  EXPECT_EQ(Log(), "");
}

TEST_P(FileOpsTest, UpdateDirectoryFollowsNoLink) {
  std::string target = outside_ + "/sentinel";
  ASSERT_EQ(symlink(target.c_str(), (upd_ + "/update.status").c_str()), 0);
  ASSERT_EQ(symlink(outside_.c_str(), (upd_ + "/sub").c_str()), 0);
  errno = 0;
  EXPECT_LT(UpdateDir().Open("update.status", O_WRONLY | O_TRUNC), 0);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(UpdateDir().Fopen("sub/sentinel", "rb"), nullptr);
  EXPECT_EQ(UpdateDir().Lexists("update.status"), 1);
  EXPECT_EQ(UpdateDir().Exists("update.status"), 0);
  // A new file takes the link's place; the target stays as it was.
  int fd = UpdateDir().OpenNew("update.status", O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
  EXPECT_EQ(ReadFile(upd_ + "/update.status"), "x");
  EXPECT_EQ(Snapshot(outside_), outside_before_);
}

TEST_P(FileOpsTest, UnboundDirectoryFailsWithTheBindError) {
  BoundDir dir(BoundDir::Links::kFollowInside);
  EXPECT_EQ(dir.Bind((root_ + "/no-such-dir").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  struct stat st;
  errno = 0;
  EXPECT_EQ(dir.Stat("x", &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_LT(dir.Open("x", O_WRONLY | O_CREAT, 0644), 0);
  EXPECT_EQ(errno, ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, FileOpsTest,
                         ::testing::Values(Resolver::kOpenat2, Resolver::kWalk),
                         [](const ::testing::TestParamInfo<Resolver>& info) {
                           return info.param == Resolver::kOpenat2 ? "Openat2" : "Walk";
                         });

}  // namespace
