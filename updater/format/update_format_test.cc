// The manifest path rule over a table of paths at its edges, and manifest
// lines read back with the updater's own token splitter.
#include "updater/format/update_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater/common/next_token.h"

namespace {

// Pins down the manifest path rule and the line writer at their edges. PathCases supplies paths
// with the fault each must give, and one test runs them all through ManifestPathFault. For the
// writer, ReadLine splits a written line again with next_token, so that writing and reading are
// checked against each other. The remaining tests tie the length limit to the buffer size, the
// faults to their words, and PathStaysBeneath to its narrower rule.
struct PathCase {
  // A std::string rather than a C string, because one case holds a NUL in the middle and needs its
  // length of 3 kept.
  std::string path;
  bool is_dir;
  PathFault want;
};

// Where a path breaks the rule, `want` is the first fault in test order. The cases around
// `longest` come in pairs: 4083 bytes pass and 4084 fail, for a directory counted without its
// trailing slash.
std::vector<PathCase> PathCases() {
  const std::string longest(kMaxManifestPathLength, 'a');
  return {
      {"a", false, PathFault::kNone},
      {"dir/sub/file.txt", false, PathFault::kNone},
      {"./a", false, PathFault::kNone},
      {"a//b", false, PathFault::kNone},
      {"a.b.c", false, PathFault::kNone},
      {"x.vesk-backupz", false, PathFault::kNone},
      {"x.vesk-backup.txt/y", false, PathFault::kNone},
      {"with space\tand tab", false, PathFault::kNone},
      {"", false, PathFault::kEmpty},
      {"a\"b", false, PathFault::kUnquotable},
      {"a\nb", false, PathFault::kUnquotable},
      {"a\rb", false, PathFault::kUnquotable},
      {std::string("a\0b", 3), false, PathFault::kUnquotable},
      {"/etc/passwd", false, PathFault::kAbsolute},
      {"/d/", true, PathFault::kAbsolute},
      {"d", true, PathFault::kNoTrailingSlash},
      {"d/", true, PathFault::kNone},
      {"../up", false, PathFault::kDotDot},
      {"a/../b", false, PathFault::kDotDot},
      {"a..b", false, PathFault::kDotDot},
      {"d/../", true, PathFault::kDotDot},
      {"x.vesk-backup", false, PathFault::kBackupName},
      {".vesk-backup", false, PathFault::kBackupName},
      {"x.vesk-backup/inner", false, PathFault::kBackupName},
      {"d/x.vesk-backup/", true, PathFault::kBackupName},
      {longest, false, PathFault::kNone},
      {longest + "a", false, PathFault::kTooLong},
      {longest + "/", true, PathFault::kNone},
      {longest + "a/", true, PathFault::kTooLong},
  };
}

TEST(ManifestPathFault, TableOfEdges) {
  for (const PathCase& c : PathCases()) {
    EXPECT_EQ(ManifestPathFault(c.path, c.is_dir), c.want)
        << "path \"" << c.path << "\" (" << c.path.size() << " bytes) dir " << c.is_dir;
  }
}

TEST(ManifestPathFault, LongestPathsBackupNameFitsItsBuffer) {
  std::string backup = std::string(kMaxManifestPathLength, 'a') + kBackupSuffix;
  // 4083 bytes of path, 12 of suffix and 1 for the NUL fill the 4096-byte buffer exactly.
  EXPECT_EQ(backup.size() + 1, size_t(kMaxPath));
}

TEST(ManifestPathFault, EveryFaultHasWordsAndNoneHasNone) {
  EXPECT_STREQ(PathFaultText(PathFault::kNone), "");
  // The faults are listed by hand, so a new enumerator is covered only once it is added here.
  for (PathFault f : {PathFault::kEmpty, PathFault::kUnquotable, PathFault::kAbsolute,
                      PathFault::kNoTrailingSlash, PathFault::kDotDot, PathFault::kBackupName,
                      PathFault::kTooLong})
    EXPECT_STRNE(PathFaultText(f), "");
  EXPECT_STREQ(PathFaultText(PathFault::kBackupName), "paths must not end in .vesk-backup");
}

TEST(PathStaysBeneath, AbsoluteAndDotDotLeave) {
  EXPECT_TRUE(PathStaysBeneath("a/b"));
  // Accepted here although ManifestPathFault refuses it: this rule asks only whether a path can
  // leave the directory.
  EXPECT_TRUE(PathStaysBeneath("x.vesk-backup"));
  EXPECT_FALSE(PathStaysBeneath("/a"));
  EXPECT_FALSE(PathStaysBeneath("a/../b"));
  // Climbs nowhere, yet is refused, because any two dots in a row count.
  EXPECT_FALSE(PathStaysBeneath("a..b"));
}

// Reads a line as the updater does: the keyword up to one blank or tab, then
// each quoted argument, the characters between two arguments thrown away.
std::vector<std::string> ReadLine(std::string line) {
  std::vector<std::string> words;
  // next_token takes a pointer to a mutable string, so the line is copied and given its own NUL.
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  char* rest = buf.data();
  char* text = next_token("\r\n", &rest);
  if (!text) return words;
  char* keyword = next_token(" \t", &text);
  if (!keyword) return words;
  words.push_back(keyword);
  for (bool first = true;; first = false) {
    // The first argument follows the keyword's blank directly. Before each later one, the blank
    // between the closing and the opening quote comes back as a token of its own and is dropped;
    // when none is left, the line is done.
    if (!first && !next_token("\"", &text)) break;
    char* arg = next_token("\"", &text);
    if (!arg) break;
    words.push_back(arg);
  }
  return words;
}

TEST(AppendManifestLine, ReadsBackAsWritten) {
  // Both lines go into the same string, which shows that the writer appends rather than replaces.
  std::string text;
  ASSERT_TRUE(AppendManifestLine(&text, manifest_keyword::kPatchIf,
                                 {"probe file", "bin/app.patch", "bin/app"}));
  EXPECT_EQ(text, "patch-if \"probe file\" \"bin/app.patch\" \"bin/app\"\n");
  EXPECT_EQ(ReadLine(text),
            (std::vector<std::string>{"patch-if", "probe file", "bin/app.patch", "bin/app"}));
  ASSERT_TRUE(AppendManifestLine(&text, manifest_keyword::kType, {kUpdateTypeComplete}));
  // Looks past the first newline, at the second line alone.
  EXPECT_EQ(text.substr(text.find('\n') + 1), "type \"complete\"\n");
}

TEST(AppendManifestLine, RefusesWhatCannotBeQuotedAndAppendsNothing) {
  // The same kinds of argument that the writer must refuse: empty, a double quote, LF, CR and NUL.
  // The last needs its explicit length, or it would be just "a".
  for (std::string_view bad :
       {std::string_view(""), std::string_view("a\"b"), std::string_view("a\nb"),
        std::string_view("a\rb"), std::string_view("a\0b", 3)}) {
    std::string text = "kept\n";
    // The good argument stands before the bad one, so a writer that checked while appending would
    // leave half a line behind and fail the comparison with "kept\n".
    EXPECT_FALSE(AppendManifestLine(&text, manifest_keyword::kAdd, {"fine", bad}))
        << "argument of " << bad.size() << " bytes";
    EXPECT_EQ(text, "kept\n");
  }
}

}  // namespace
