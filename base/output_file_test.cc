// The output file's promise: the target holds its old content or the whole new
// one, with the asked-for bits, and no temporary file is left either way.
#include "base/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "testing/files.h"

namespace {

class OutputFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ / name; }
  std::set<std::string> Names() const { return vtest::Names(dir_.path()); }
  void Put(const std::string& name, const std::string& text) { vtest::WriteFile(Path(name), text); }
  std::string Get(const std::string& name) const { return vtest::ReadFileOr(Path(name)); }
  mode_t Mode(const std::string& name) const { return vtest::Mode(Path(name)); }

  vtest::TempDir dir_;
};

TEST_F(OutputFileTest, CommitReplacesTheTargetOnlyThen) {
  Put("out", "old");
  vesk::OutputFile out;
  std::string error;
  ASSERT_TRUE(out.Open(Path("out"), &error)) << error;
  ASSERT_TRUE(out.Write("new ", 4));
  fputs("bytes", out.stream());
  // Written so far: a private, hidden file beside the target; the target is untouched.
  std::set<std::string> names = Names();
  ASSERT_EQ(names.size(), 2u);
  names.erase("out");
  const std::string temp = *names.begin();
  EXPECT_EQ(temp.rfind(".out.", 0), 0u) << temp;
  EXPECT_EQ(Mode(temp), 0600u);
  EXPECT_EQ(Get("out"), "old");

  ASSERT_TRUE(out.Commit(0750, &error)) << error;
  EXPECT_EQ(Get("out"), "new bytes");
  EXPECT_EQ(Mode("out"), 0750u);
  EXPECT_EQ(Names(), std::set<std::string>{"out"});
}

TEST_F(OutputFileTest, DefaultBitsFollowTheUmask) {
  const mode_t saved = umask(027);
  std::string error;
  const bool ok =
      vesk::WriteFileAtomically(Path("f"), "x", 1, vesk::OutputFile::kDefaultMode, &error);
  umask(saved);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(Mode("f"), 0640u);
  EXPECT_EQ(Get("f"), "x");
}

TEST_F(OutputFileTest, WithoutCommitTheTargetStaysAsItWas) {
  for (bool existed : {true, false}) {
    for (bool discard : {true, false}) {
      if (existed) Put("out", "old");
      {
        vesk::OutputFile out;
        std::string error;
        ASSERT_TRUE(out.Open(Path("out"), &error)) << error;
        out.Write("new", 3);
        if (discard) out.Discard();
      }
      EXPECT_EQ(Get("out"), existed ? "old" : "<missing>") << existed << discard;
      EXPECT_EQ(Names(), existed ? std::set<std::string>{"out"} : std::set<std::string>{})
          << existed << discard;
      unlink(Path("out").c_str());
    }
  }
}

TEST_F(OutputFileTest, OpenNamesTheTargetAndTheCause) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {Path("none/out"), Path("none/out") + ": No such file or directory"},
      {Path("sub"), Path("sub") + ": Is a directory"},
  };
  for (const Case& c : cases) {
    vesk::OutputFile out;
    std::string error;
    EXPECT_FALSE(out.Open(c.path, &error));
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(Names(), std::set<std::string>{"sub"});
  rmdir(Path("sub").c_str());
}

TEST_F(OutputFileTest, TheLongestNameStillGetsATemporaryBesideIt) {
  const std::string name(255, 'n');
  std::string error;
  ASSERT_TRUE(vesk::WriteFileAtomically(Path(name), "long", 4, 0644, &error)) << error;
  EXPECT_EQ(Get(name), "long");
  EXPECT_EQ(Names(), std::set<std::string>{name});
}

// A write the file system refuses (here: past a file-size limit) fails the
// commit with the cause, and the old file survives. Run in a child, which alone
// carries the limit.
TEST_F(OutputFileTest, ALostWriteFailsTheCommitAndKeepsTheOldFile) {
  Put("out", "old");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    vesk::OutputFile out;
    std::string error;
    if (!out.Open(Path("out"), &error)) _exit(99);
    const std::string big(5000, 'b');
    int result = out.Write(big.data(), big.size()) ? 0 : 1;
    if (!out.Commit(0644, &error)) result |= 2;
    if (error == Path("out") + ": File too large") result |= 4;
    _exit(result);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7) << "1: write failed, 2: commit failed, 4: cause named";
  EXPECT_EQ(Get("out"), "old");
  EXPECT_EQ(Names(), std::set<std::string>{"out"});
}

// Relative to a directory descriptor: the temporary file and the target are
// in that directory whatever the working directory, and the bits asked for
// at the open (less the umask) are what the default commit gives.
TEST_F(OutputFileTest, OpenAtWritesInTheGivenDirectory) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  int dir = open(Path("sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const mode_t mask = umask(022);
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "discarded");
    vesk::OutputFile out;
    std::string error;
    ASSERT_TRUE(out.OpenAt(dir, "f", &error, 0775)) << error;
    ASSERT_TRUE(out.Write("in sub", 6));
    EXPECT_EQ(vtest::Names(Path("sub")).size(), 1u);
    if (commit) {
      ASSERT_TRUE(out.Commit(vesk::OutputFile::kDefaultMode, &error)) << error;
    } else {
      out.Discard();
    }
    EXPECT_EQ(vtest::Names(Path("sub")),
              commit ? std::set<std::string>{"f"} : std::set<std::string>{});
  }
  umask(mask);
  close(dir);
  EXPECT_EQ(vtest::ReadFileOr(Path("sub/f")), "in sub");
  EXPECT_EQ(vtest::Mode(Path("sub/f")), 0755u);
  EXPECT_EQ(Names(), std::set<std::string>{"sub"});
}

}  // namespace
