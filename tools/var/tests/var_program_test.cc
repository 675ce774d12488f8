// The built var tool run in temporary directories: round trips with
// permission bits, the listing in index order, and every failure's message
// and exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/formats.h"
#include "testing/program.h"

namespace {

using vtest::BuildRawVar;
using vtest::BuildVar;
using vtest::Exists;
using vtest::Mode;
using vtest::ReadFileOr;
using vtest::RunOptions;
using vtest::RunResult;
using vtest::TempDir;

// Runs the built var program as a child process inside a temporary directory, then checks its exit
// status, its output and the files it leaves behind. Each test either has var write an archive
// with -c or writes one itself through BuildVar or BuildRawVar, the latter for item tables that do
// not fit the data. Var() puts the program path in front of the arguments and starts it in root_,
// so relative archive names resolve there. The expected statuses are 0 for success, 1 for an
// operation that failed and 2 for a command line that makes no sense.
class VarProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    var_ = vtest::Program("var");
    ASSERT_TRUE(Exists(var_)) << var_;
    // The children inherit it: extracted modes are exactly the stored ones.
    old_umask_ = umask(0);
  }
  void TearDown() override { umask(old_umask_); }

  // Takes args by value because the program path is inserted at the front. An empty cwd means
  // root_. The exit status is not checked here, so callers have to look at it themselves.
  RunResult Var(std::vector<std::string> args, const std::string& cwd = "") {
    args.insert(args.begin(), var_);
    RunOptions opt;
    opt.cwd = cwd.empty() ? root_.path() : cwd;
    return vtest::Run(args, opt);
  }

  TempDir root_;
  std::string var_;
  mode_t old_umask_;
};

struct SourceFile {
  const char* name;
  std::string content;
  mode_t mode;
};

// The round trip calls this once to write the files and again to compare, so it must return the
// same bytes each time. The explicit length 11 for bin/private keeps both nul bytes; without it
// the string would end after "nul". The other entries cover nested folders, an empty read-only
// file, and a name with a space whose mode 0571 no usual default would produce.
std::vector<SourceFile> Sources() {
  return {
      {"readme.txt", "plain text\n", 0644},
      {"bin/tool", "#!/bin/sh\necho hi\n", 0755},
      {"bin/private", std::string("nul\0inside\0", 11), 0600},
      {"lib/deep/er/blob.dat", vtest::NoisyBytes(70000, 7), 0640},
      {"empty", "", 0444},
      {"odd mode", "x", 0571},
  };
}

TEST_F(VarProgramTest, CreateThenExtractReproducesFilesAndModes) {
  std::string src = root_ / "src", dst = root_ / "dst";
  mkdir(src.c_str(), 0755);
  // mkdir makes one level at a time, so each parent has to come before its children in this list.
  for (const char* d : {"bin", "lib", "lib/deep", "lib/deep/er"})
    mkdir((src + "/" + d).c_str(), 0755);
  // The archive path is relative to the directory var runs in. From src, and later from dst,
  // ../a.var is the same file in root_.
  std::vector<std::string> args = {"-c", "../a.var"};
  for (const SourceFile& f : Sources()) {
    vtest::WriteFile(src + "/" + f.name, f.content, f.mode);
    args.push_back(f.name);
  }
  // Running inside src lets the arguments double as item names: bin/tool is stored without the
  // temporary directory in front of it.
  RunResult c = Var(args, src);
  ASSERT_EQ(c.exit_code, 0) << c.err;
  EXPECT_EQ(c.out + c.err, "");

  mkdir(dst.c_str(), 0755);
  RunResult x = Var({"-x", "../a.var"}, dst);
  ASSERT_EQ(x.exit_code, 0) << x.err;
  EXPECT_EQ(x.out + x.err, "");
  for (const SourceFile& f : Sources()) {
    std::string out = dst + "/" + f.name;
    // Comparing inside EXPECT_TRUE keeps the 70000 noisy bytes of blob.dat out of a failure
    // message; only the name is printed.
    EXPECT_TRUE(ReadFileOr(out) == f.content) << f.name;
    EXPECT_EQ(Mode(out), f.mode) << f.name;
  }
  // Only files were given to -c, so this folder was made by the extraction. With the umask at 0,
  // the mode seen is the one the program asked for.
  EXPECT_EQ(Mode(dst + "/lib/deep/er"), mode_t(0755));

  // -C extracts elsewhere, the archive path staying relative to where var runs.
  std::string other = root_ / "other";
  mkdir(other.c_str(), 0755);
  RunResult xc = Var({"-x", "a.var", "-C", "other"});
  ASSERT_EQ(xc.exit_code, 0) << xc.err;
  EXPECT_EQ(ReadFileOr(other + "/bin/tool"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(Mode(other + "/odd mode"), mode_t(0571));
}

TEST_F(VarProgramTest, ListsTheIndexInOrder) {
  // Index order differs from the library's bucket order ("b" before "a").
  vtest::WriteFile(root_ / "l.var", BuildVar({{"b", "12345", 0755},
                                              {"a", "", 0600},
                                              {"dir/with space", "xy", 0644},
                                              {"b", "9", 0400}}));
  // Each line is size, octal mode in four digits, then name: "12345" with mode 0755 gives "5 0755
  // b". The name b is in the index twice and has to appear twice, each time with its own size and
  // mode.
  RunResult t = Var({"-t", "l.var"});
  EXPECT_EQ(t.exit_code, 0) << t.err;
  EXPECT_EQ(t.out, "5 0755 b\n0 0600 a\n2 0644 dir/with space\n1 0400 b\n");
  EXPECT_EQ(t.err, "");

  // An archive written by var itself lists its files in command-line order,
  // names exactly as given; a name extraction would refuse draws a warning.
  vtest::WriteFile(root_ / "z", "zz", 0640);
  vtest::WriteFile(root_ / "y", "yyy", 0600);
  mkdir((root_ / "sub").c_str(), 0755);
  // The sub folder must exist for sub/../z to open as a path. It then reads the same file as z,
  // but is stored as a separate item under the name as typed, and the warning does not change the
  // exit status.
  RunResult c = Var({"-c", "w.var", "z", "y", "sub/../z"});
  ASSERT_EQ(c.exit_code, 0) << c.err;
  EXPECT_EQ(c.err,
            "var: warning: item name sub/../z begins with '/' or contains '..'; extraction will "
            "refuse it\n");
  EXPECT_EQ(Var({"-t", "w.var"}).out, "2 0640 z\n3 0600 y\n2 0640 sub/../z\n");
}

TEST_F(VarProgramTest, HelpAndUsageErrors) {
  RunResult help = Var({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("var -c ARCHIVE FILE..."), std::string::npos);
  EXPECT_NE(help.out.find("var -x ARCHIVE [-C DIR]"), std::string::npos);
  EXPECT_EQ(help.err, "");

  struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "one of -c, -t or -x"},
      {{"-q", "a.var"}, "unknown option -q"},
      {{"-c", "a.var"}, "-c needs at least one FILE"},
      {{"-t"}, "no ARCHIVE"},
      {{"-t", "a.var", "extra"}, "unexpected argument extra"},
      {{"-x", "a.var", "-C"}, "-C needs a directory"},
      {{"-t", "a.var", "-C", "d"}, "-C is only for -x"},
      {{"-c", "-x", "a.var"}, "only one of"},
  };
  // Status 2 sets a wrong command line apart from the status 1 of a failed operation. The message
  // must also point to var --help.
  for (const auto& c : cases) {
    RunResult r = Var(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("var --help"), std::string::npos) << r.err;
  }
  // Several cases name a.var after -c or -x; a rejected command line must stop before any archive
  // is created.
  EXPECT_FALSE(Exists(root_ / "a.var"));
}

TEST_F(VarProgramTest, FailuresNameTheFileAndTheCause) {
  vtest::WriteFile(root_ / "present", "data");
  vtest::WriteFile(root_ / "junk.var", "this is not an archive");
  vtest::WriteFile(root_ / "evil.var", BuildVar({{"ok", "fine"}, {"../escape", "bad"}}));
  vtest::WriteFile(root_ / "abs.var", BuildVar({{"/tmp/vesk-var-abs", "bad"}}));
  // The items are offset, size, mode and name, and the content starts at offset 8. "whole" covers
  // all of "abc", while "cut" starts at the last byte, offset 10, and claims 4000 bytes that the
  // file does not have.
  vtest::WriteFile(root_ / "cut.var",
                   BuildRawVar("abc", {{8, 3, 0644, "whole"}, {10, 4000, 0644, "cut"}}));
  mkdir((root_ / "out").c_str(), 0755);
  struct {
    std::vector<std::string> args;
    std::vector<std::string> says;
  } cases[] = {
      {{"-c", "new.var", "present", "missing"},
       {"ERROR: file not found: missing\n", "could not create archive new.var"}},
      {{"-c", "no/dir/new.var", "present"},
       {"ERROR: could not create target file: no/dir/new.var\n"}},
      {{"-t", "absent.var"}, {"absent.var", "No such file or directory"}},
      {{"-t", "out"}, {"out", "Is a directory"}},
      {{"-t", "junk.var"}, {"junk.var", "not a VAR archive"}},
      {{"-x", "junk.var"}, {"junk.var", "not a VAR archive"}},
      {{"-x", "evil.var", "-C", "out"}, {"../escape", "evil.var", "refusing"}},
      {{"-x", "abs.var", "-C", "out"}, {"/tmp/vesk-var-abs", "refusing"}},
      {{"-x", "cut.var", "-C", "out"}, {"cut", "ends inside the item"}},
      {{"-x", "evil.var", "-C", "no-such-dir"}, {"no-such-dir", "No such file or directory"}},
  };
  for (const auto& c : cases) {
    RunResult r = Var(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    // Every listed piece must occur somewhere in stderr, in no particular order, so the wording
    // between them is free to change.
    for (const std::string& s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
  }
  // The file "present" was readable, so this shows that a failure on a later argument also leaves
  // no archive.
  EXPECT_FALSE(Exists(root_ / "new.var"));
  // Seen from out, ../escape would land directly in root_, which is why the check is made here and
  // not inside out.
  EXPECT_FALSE(Exists(root_ / "escape"));
  EXPECT_FALSE(Exists("/tmp/vesk-var-abs"));
  EXPECT_EQ(ReadFileOr(root_ / "out/ok"), "fine");  // items before the refused one stay
}

// An archive is replaced only by a complete one: a failed -c leaves the old
// file byte for byte, and nothing beside it.
TEST_F(VarProgramTest, FailedCreateKeepsTheOldArchive) {
  const std::string old_archive = BuildVar({{"kept", "old content"}});
  vtest::WriteFile(root_ / "a.var", old_archive);
  vtest::WriteFile(root_ / "present", "data");
  // The readable file comes first, so the failure arrives when var has already accepted some input
  // for the new archive.
  RunResult r = Var({"-c", "a.var", "present", "missing"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(ReadFileOr(root_ / "a.var") == old_archive);
  // Comparing the complete set of names catches a leftover temporary file whatever it is called.
  EXPECT_EQ(vtest::Names(root_.path()), (std::set<std::string>{"a.var", "present"}));
}

// Extraction never goes through a symbolic link already in the target
// directory, and never leaves part of an item: whatever was there before
// stays as it was.
TEST_F(VarProgramTest, ExtractionRefusesLinksAndLeavesNoPartialFile) {
  std::string out = root_ / "out", outside = root_ / "outside";
  struct Case {
    const char* name;
    std::string archive;
    const char* says;  // after "var: "
  } cases[] = {
      {"link as a folder", BuildVar({{"ok", "fine"}, {"ld/victim", "evil"}}),
       "refusing item ld/victim of a.var: ld is a symbolic link\n"},
      {"link deeper down", BuildVar({{"sub/ld/x/new", "evil"}}),
       "refusing item sub/ld/x/new of a.var: sub/ld is a symbolic link\n"},
      {"link as the file", BuildVar({{"lf", "evil"}}),
       "refusing item lf of a.var: lf is a symbolic link\n"},
      {"dangling link as the file", BuildVar({{"dangling", "evil"}}),
       "refusing item dangling of a.var: dangling is a symbolic link\n"},
      {"link within the folder", BuildVar({{"inner/file", "evil"}}),
       "refusing item inner/file of a.var: inner is a symbolic link\n"},
      {"item cut short over a file",
       BuildRawVar("abc", {{8, 3, 0644, "ok"}, {9, 50, 0644, "kept"}}),
       "cannot extract kept from a.var: the archive ends inside the item\n"},
      {"item cut short", BuildRawVar("abc", {{9, 50, 0644, "fresh"}}),
       "cannot extract fresh from a.var: the archive ends inside the item\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees are rebuilt for each case, so that a file written by one case can't satisfy or
    // spoil the checks of the next.
    vtest::RemoveTree(out);
    vtest::RemoveTree(outside);
    mkdir(out.c_str(), 0755);
    mkdir((out + "/sub").c_str(), 0755);
    mkdir((out + "/real").c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    vtest::WriteFile(outside + "/victim", "keep", 0644);
    vtest::WriteFile(out + "/kept", "old content", 0644);
    // A link target is resolved from the folder that holds the link: ../outside from out, but
    // ../../outside from out/sub, one level deeper.
    ASSERT_EQ(symlink("../outside", (out + "/ld").c_str()), 0);
    ASSERT_EQ(symlink("../../outside", (out + "/sub/ld").c_str()), 0);
    ASSERT_EQ(symlink("../outside/victim", (out + "/lf").c_str()), 0);
    // Its target does not exist. Opening the item's path for writing would follow the link and
    // create outside/created, which is checked below.
    ASSERT_EQ(symlink("../outside/created", (out + "/dangling").c_str()), 0);
    // This link stays inside the target folder, and the item is still refused: the rule is about
    // links as such, not about where they lead.
    ASSERT_EQ(symlink("real", (out + "/inner").c_str()), 0);
    vtest::WriteFile(root_ / "a.var", c.archive);

    RunResult r = Var({"-x", "a.var", "-C", "out"});
    EXPECT_EQ(r.exit_code, 1);
    // The whole of stderr is compared, so a second message or a different wording fails the test.
    EXPECT_EQ(r.err, std::string("var: ") + c.says);
    EXPECT_EQ(ReadFileOr(outside + "/victim"), "keep");
    EXPECT_FALSE(Exists(outside + "/created"));
    EXPECT_FALSE(Exists(outside + "/x"));
    EXPECT_FALSE(Exists(out + "/real/file"));
    EXPECT_FALSE(Exists(out + "/fresh"));
    // For the cut item named kept, this shows that the old file is not touched before the new
    // content has been read in full.
    EXPECT_EQ(ReadFileOr(out + "/kept"), "old content");
    // No piece of a refused or cut item anywhere.
    for (const auto& entry : vtest::Snapshot(out))
      EXPECT_EQ(entry.first.find(".var-part"), std::string::npos) << entry.first;
  }
}

// A file already there is replaced, not written into: another name for the
// same file (a hard link) keeps the old bytes.
TEST_F(VarProgramTest, ExtractionReplacesFilesWithoutWritingThroughThem) {
  std::string out = root_ / "out";
  mkdir(out.c_str(), 0755);
  vtest::WriteFile(root_ / "elsewhere", "original", 0600);
  // After this, elsewhere and out/f are two names for one file. Truncating and rewriting f in
  // place would change elsewhere too; only putting a new file under the name f leaves it alone.
  ASSERT_EQ(link((root_ / "elsewhere").c_str(), (out + "/f").c_str()), 0);
  vtest::WriteFile(root_ / "a.var", BuildVar({{"f", "replaced", 0640}}));
  RunResult r = Var({"-x", "a.var", "-C", "out"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFileOr(out + "/f"), "replaced");
  // The mode is the archive's 0640, not the 0600 of the file that was replaced.
  EXPECT_EQ(Mode(out + "/f"), mode_t(0640));
  EXPECT_EQ(ReadFileOr(root_ / "elsewhere"), "original");
}

// Names are listed one per line whatever bytes they hold, escaped as ls -b
// escapes them; characters the locale can print stay as they are.
TEST_F(VarProgramTest, ListingEscapesUnprintableBytes) {
  // Items without a mode get 0644, as the listings below show. Backslash is itself escaped, so a
  // name holding a real backslash and n can't be mistaken for one with a newline.
  vtest::WriteFile(root_ / "n.var", BuildVar({{"two\nlines", "1"},
                                              {"tab\there", "2"},
                                              {"back\\slash", "3"},
                                              {"bell\a\x7f\x1b", "4"},
                                              {"bytes\xff\x80", "5"},
                                              {"caf\xc3\xa9", "6"},
                                              {"plain name", "7"}}));
  // Unprintable bytes without a short form become three octal digits: 0x7f is \177 and 0x1b is
  // \033. The bytes c3 a9 are one printable character in UTF-8 and stay, but in the C locale they
  // become \303\251. The bytes ff 80 are not valid UTF-8, so they are escaped in both.
  struct {
    const char* locale;
    const char* listing;
  } cases[] = {
      {"LC_ALL=C.UTF-8",
       "1 0644 two\\nlines\n1 0644 tab\\there\n1 0644 back\\\\slash\n1 0644 bell\\a\\177\\033\n"
       "1 0644 bytes\\377\\200\n1 0644 caf\xc3\xa9\n1 0644 plain name\n"},
      {"LC_ALL=C",
       "1 0644 two\\nlines\n1 0644 tab\\there\n1 0644 back\\\\slash\n1 0644 bell\\a\\177\\033\n"
       "1 0644 bytes\\377\\200\n1 0644 caf\\303\\251\n1 0644 plain name\n"},
  };
  for (const auto& c : cases) {
    RunOptions opt;
    opt.cwd = root_.path();
    opt.set_env = {c.locale};
    // Calls vtest::Run directly because Var() offers no way to set the child's environment.
    RunResult t = vtest::Run({var_, "-t", "n.var"}, opt);
    EXPECT_EQ(t.exit_code, 0) << c.locale;
    EXPECT_EQ(t.out, c.listing) << c.locale;
  }
  // Refusals name the item the same way.
  vtest::WriteFile(root_ / "e.var", BuildVar({{"../x\ny", "bad"}}));
  RunResult x = Var({"-x", "e.var", "-C", "."});
  EXPECT_EQ(x.exit_code, 1);
  // The newline in the name is printed as a backslash and an n, which keeps the refusal on one
  // line.
  EXPECT_EQ(x.err, "var: refusing item ../x\\ny of e.var: absolute name or '..' in it\n");
}

}  // namespace
