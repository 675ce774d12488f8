// The testing library itself: what a run reports (exit, signal, output, time
// limit, a stray grandchild), temporary directories, file helpers, tree
// snapshots, and format writers that the real readers accept.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "testing/files.h"
#include "testing/formats.h"
#include "testing/program.h"
#include "updater/common/update_errors.h"
#include "updater/patch/patch.h"

namespace {

using std::chrono::steady_clock;

using vtest::Shell;

TEST(Run, ReportsExitSignalAndBothOutputs) {
  // The second script signals its own shell ($$), so the signal ends the program that Run waits
  // for: exit_code keeps its -1 and status() adds 128.
  struct Case {
    std::string script;
    int exit_code, signal, status;
    std::string out, err;
  } cases[] = {
      {"printf out; printf err >&2; exit 3", 3, 0, 3, "out", "err"},
      {"printf partial; kill -TERM $$", -1, SIGTERM, 128 + SIGTERM, "partial", ""},
      {"exit 0", 0, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    vtest::RunResult r = Shell(c.script);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
    EXPECT_EQ(r.status(), c.status) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
    EXPECT_FALSE(r.timed_out);
  }
  // The fork succeeds and only execve fails, inside the child, so a missing program shows as an
  // exit code and not as an exception.
  EXPECT_EQ(vtest::Run({"/nonexistent/program"}).exit_code, 127);
}

TEST(Run, TimeLimitKillsAndAStrayChildCannotHoldItUp) {
  vtest::RunOptions options;
  options.timeout_seconds = 1;
  auto start = steady_clock::now();
  // With exec the sleep takes over the shell's process, so the kill hits the sleeper itself and
  // leaves no orphan.
  vtest::RunResult r = Shell("echo started; exec sleep 30", options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.out, "started\n");
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r.err.rfind("<timed out>", 0), 0u);
  // Ten seconds is generous for a limit of one, yet well short of the 30 that the sleep would
  // take.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));

  // The program ends at once; its background child keeps the output open.
  start = steady_clock::now();
  // The sleep inherits the output files. Reading a file stops at its present end, where a pipe
  // would stay open until the sleep was over.
  r = Shell("sleep 30 & echo $!");
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 0);
  const pid_t stray = static_cast<pid_t>(atoi(r.out.c_str()));
  // atoi gives 0 for text that is no number, and kill with pid 0 would signal the test's own
  // process group.
  ASSERT_GT(stray, 0) << r.out;
  kill(stray, SIGKILL);
}

TEST(Run, EnvironmentWorkingDirectoryAndStackLimit) {
  vtest::TempDir dir;
  // Put into the test's own environment, which programs inherit: one variable must disappear and
  // the other must arrive once with its new value.
  setenv("VTEST_DROPPED", "x", 1);
  setenv("VTEST_REPLACED", "old", 1);
  vtest::RunOptions options;
  options.cwd = dir.path();
  // Only the first '=' ends the name, so the value of VTEST_ADDED is "a=b".
  options.set_env = {"VTEST_REPLACED=new", "VTEST_ADDED=a=b"};
  options.unset_env = {"VTEST_DROPPED"};
  // 4 MiB in bytes; ulimit -s counts in KiB and therefore prints 4096.
  options.stack_limit = 4 << 20;
  // ${NAME-unset} prints "unset" only for a variable that does not exist; an empty one would print
  // nothing.
  vtest::RunResult r = Shell(
      "echo \"${VTEST_DROPPED-unset} $VTEST_REPLACED $VTEST_ADDED $(pwd) $(ulimit -s)\"", options);
  unsetenv("VTEST_DROPPED");
  unsetenv("VTEST_REPLACED");
  EXPECT_EQ(r.out, "unset new a=b " + dir.path() + " 4096\n") << r.err;

  // Entering the directory fails in the child before the shell is started, which has its own exit
  // code.
  options.cwd = dir / "missing";
  EXPECT_EQ(Shell("true", options).exit_code, 126);
}

TEST(Child, LinesWhileItRunsThenItsEnd) {
  // The message on standard error comes between the two lines. It must not show up among them, and
  // Stderr must still return it at the end.
  vtest::Child c({"/bin/sh", "-c", "echo one; echo oops >&2; echo two; exec sleep 30"});
  std::string line;
  ASSERT_TRUE(c.ReadLine(&line, 5000));
  EXPECT_EQ(line, "one");
  ASSERT_TRUE(c.ReadLine(&line, 5000));
  EXPECT_EQ(line, "two");
  EXPECT_FALSE(c.ReadLine(&line, 100)) << "no third line yet";
  EXPECT_EQ(c.Wait(100), -1) << "still running";
  c.Kill(SIGTERM);
  EXPECT_EQ(c.Wait(5000), 128 + SIGTERM);
  EXPECT_EQ(c.Stderr(), "oops\n");

  // The program is reaped before anything is read, so ReadLine must cope with a pipe that has
  // ended and holds no line.
  vtest::Child done({"/bin/sh", "-c", "exit 4"});
  EXPECT_EQ(done.Wait(5000), 4);
  EXPECT_FALSE(done.ReadLine(&line, 1000));
}

TEST(TempDir, FreshRealAndRemovedWithReadOnlyContents) {
  // Outlives the block below, so the path can be checked after the destructor has run.
  std::string kept;
  {
    vtest::TempDir a, b;
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(vtest::Names(a.path()).empty());
    char real[PATH_MAX];
    ASSERT_NE(realpath(a.path().c_str(), real), nullptr);
    // realpath resolves every link, so equality shows that the stored path had none left, even
    // where the temporary folder is itself reached through a link.
    EXPECT_EQ(a.path(), real);
    kept = a.path();
    vtest::MakeDirs(a / "x/y/z");
    vtest::WriteFile(a / "x/y/z/f", "data", 0400);
    // The inner folder is changed first: once x has mode 0, an ordinary user can no longer reach
    // x/y. Deleting entries needs write and search permission on their folder, so the destructor
    // has to restore both.
    ASSERT_EQ(chmod((a / "x/y").c_str(), 0500), 0);
    ASSERT_EQ(chmod((a / "x").c_str(), 0), 0);
  }
  EXPECT_FALSE(vtest::Exists(kept));
}

TEST(Files, WriteReadModesAndFailures) {
  vtest::TempDir dir;
  // This mask would cut 0754 down to 0700 on creation. It belongs to the whole process and is put
  // back straight after the write.
  const mode_t saved = umask(077);
  vtest::WriteFile(dir / "f", std::string("a\0b", 3), 0754);
  umask(saved);
  EXPECT_EQ(vtest::Mode(dir / "f"), 0754u) << "exactly the mode asked for, whatever the umask";
  // The explicit length matters: built from the bare literal, the string would end at the NUL and
  // hold only "a".
  EXPECT_EQ(vtest::ReadFile(dir / "f"), std::string("a\0b", 3));
  EXPECT_EQ(vtest::ReadFileOr(dir / "none"), "<missing>");
  EXPECT_EQ(vtest::ReadFile(dir / "none"), "");
  EXPECT_EQ(vtest::Mode(dir / "none"), 0u);
  std::string out = "stale";
  // Linux lets a directory be opened for reading and fails only the read itself, so a successful
  // open proves nothing.
  EXPECT_FALSE(vtest::ReadFile(dir.path(), &out)) << "a directory is no file";
  try {
    // The parent folders are missing, and WriteFile must report that instead of creating them.
    vtest::WriteFile(dir / "no/such/f", "x");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), dir / "no/such/f" + ": No such file or directory");
  }
}

TEST(Snapshot, DescribesEveryEntryWithoutOpeningSpecialFiles) {
  vtest::TempDir dir;
  // Set by hand, here and for "d", so that the expected bits do not depend on the umask or on how
  // the folders were created.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  vtest::MakeDirs(dir / "d");
  ASSERT_EQ(chmod((dir / "d").c_str(), 0750), 0);
  vtest::WriteFile(dir / "d/f", "text", 0640);
  ASSERT_EQ(symlink("d/f", (dir / "link").c_str()), 0);
  // Opening a pipe without a writer for reading normally blocks, so a snapshot that tried it would
  // hang here.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  const std::map<std::string, std::string> files = {
      {"d/f", "0640 text"}, {"link", "-> d/f"}, {"pipe", "0600 <special>"}};
  std::map<std::string, std::string> want = files;
  want[""] = "0755 <dir>";
  want["d"] = "0750 <dir>";
  EXPECT_EQ(vtest::Snapshot(dir.path()), want);
  // Only the folders lose their bits; files and the pipe keep theirs.
  want[""] = want["d"] = "<dir>";
  EXPECT_EQ(vtest::Snapshot(dir.path(), vtest::Folders::kWithoutModes), want);
  EXPECT_EQ(vtest::Snapshot(dir.path(), vtest::Folders::kLeftOut), files);
}

TEST(Snapshot, FirstDifferenceNamesThePathAndHow) {
  const std::map<std::string, std::string> want = {
      {"", "0755 <dir>"}, {"a", "0644 abc"}, {"b", "-> a"}, {"c", "0600 <special>"}};
  struct Case {
    std::string path, desc;  // what `got` has in place of `want`'s entry; "" desc: absent
    std::string says;
  } cases[] = {
      {"a", "0755 abc", "a: got file 0755 of 3 bytes, want file 0644 of 3 bytes"},
      {"a", "0644 abd", "a: got file 0644 of 3 bytes, want file 0644 of 3 bytes (bytes differ)"},
      {"a", "", "a: got absent, want file 0644 of 3 bytes"},
      {"b", "-> c", "b: got link -> c, want link -> a"},
      {"", "0700 <dir>", ".: got folder 0700, want folder 0755"},
      {"c", "0644 <special>", "c: got special file 0644, want special file 0600"},
      {"d", "<dir>", "d: got folder, want absent"},
  };
  EXPECT_EQ(vtest::FirstDifference(want, want), "");
  // Each case alters one entry in a copy of `want`, so there is just one difference to find. An
  // empty description erases the entry, and the root's empty path is reported as ".".
  for (const Case& c : cases) {
    std::map<std::string, std::string> got = want;
    if (c.desc.empty())
      got.erase(c.path);
    else
      got[c.path] = c.desc;
    EXPECT_EQ(vtest::FirstDifference(got, want), c.says);
  }
}

TEST(Formats, Bzip2StreamAndCrc) {
  // The first half hardly shrinks and the second, a single repeated byte, shrinks to almost
  // nothing.
  const std::string data = vtest::NoisyBytes(5000, 3) + std::string(5000, 'z');
  const std::string packed = vtest::Bz2(data);
  // The spare byte lets output that is one byte too long show up as a wrong length.
  std::string back(data.size() + 1, '\0');
  unsigned int len = static_cast<unsigned>(back.size());
  ASSERT_EQ(BZ2_bzBuffToBuffDecompress(&back[0], &len, const_cast<char*>(packed.data()),
                                       static_cast<unsigned>(packed.size()), 0, 0),
            BZ_OK);
  back.resize(len);
  // Compared as a bool to keep 10000 mostly binary bytes out of a failure message.
  EXPECT_TRUE(back == data);
  EXPECT_EQ(vtest::Crc32Bzip2("123456789"), 0xFC891918u);  // the catalogue's check value
  EXPECT_EQ(vtest::Crc32Bzip2(""), 0u);
}

TEST(Formats, VarLayout) {
  // The entries take 12 + 1 + 1 = 14 and 12 + 2 + 1 = 15 bytes, together 29 or 0x1d. With 8 bytes
  // of header, 2 of data and 4 of index size that makes 43, given explicitly because the literal
  // contains NULs. The empty item's offset is 10, where the data ends.
  EXPECT_EQ(vtest::BuildVar({{"a", "xy", 0640}, {"bc", "", 0755}}),
            std::string("VAR1\0\0\0\x0a"
                        "xy"
                        "\0\0\0\x1d"
                        "\0\0\0\x08\0\0\0\x02\0\0\x01\xa0"
                        "a\0"
                        "\0\0\0\x0a\0\0\0\0\0\0\x01\xed"
                        "bc\0",
                        43));
}

// The two-step patch is what the updater's own reader and applier turn into
// the target.
TEST(Formats, SimpleVbdiff10PatchApplies) {
  // The cases cover a target longer than its source, one that is shorter and so needs no literal
  // bytes, and an empty source, where every byte is literal.
  struct Case {
    std::string source, target;
  } cases[] = {{"hello world", "hello, world!"}, {"longer source text", "short"}, {"", "new"}};
  for (const Case& c : cases) {
    const std::string patch = vtest::Vbdiff10Simple(c.source, c.target);
    FILE* in = tmpfile();
    FILE* out = tmpfile();
    ASSERT_TRUE(in && out);
    fwrite(patch.data(), 1, patch.size(), in);
    // The write left the position at the end, and C also requires a reposition between writing and
    // reading one stream.
    rewind(in);
    PatchHeader header;
    ASSERT_EQ(patch_read_header(in, &header), UPD_OK) << c.target;
    EXPECT_EQ(header.target_length, c.target.size());
    EXPECT_EQ(
        patch_apply(&header, in, reinterpret_cast<const unsigned char*>(c.source.data()), out),
        UPD_OK)
        << c.target;
    std::string got(c.target.size() + 1, '\0');
    rewind(out);
    // Shrinks the buffer to what was read; its spare byte makes surplus output fail the
    // comparison.
    got.resize(fread(&got[0], 1, got.size(), out));
    EXPECT_EQ(got, c.target);
    fclose(in);
    fclose(out);
  }
}

}  // namespace
