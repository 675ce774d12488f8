// Manifest and precomplete parsing into an ActionQueue, and reading a file
// whole, without running any pass.
#include "updater/engine/manifest.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/files.h"
#include "updater/common/update_errors.h"
#include "updater/common/update_limits.h"
#include "updater/engine/actions.h"
#include "updater/engine/engine_fixture.h"

namespace {

using namespace std::string_literals;
using engine_test::EngineTest;
using vtest::WriteFile;

// One queued action described as "<kind> <path>[ <probe>]".
std::vector<std::string> Describe(const ActionQueue& queue) {
  std::vector<std::string> out;
  // The first cast that matches names the action, so order matters where one kind derives from
  // another: a cast to a base class also succeeds for its subclasses. A kind without a branch
  // becomes "?", so it still shows up in the comparison instead of vanishing.
  for (UpdateAction* a = queue.head; a; a = a->next) {
    if (auto* add_if = dynamic_cast<AddIfAction*>(a))
      out.push_back(std::string("add-if ") + add_if->path + " " + add_if->probe_path);
    else if (auto* add = dynamic_cast<AddAction*>(a))
      out.push_back(std::string("add ") + add->path);
    else if (auto* rm = dynamic_cast<RemoveAction*>(a))
      out.push_back(std::string("remove ") + rm->path);
    else if (auto* rd = dynamic_cast<RmdirAction*>(a))
      out.push_back(std::string("rmdir ") + rd->path);
    else
      out.push_back("?");
  }
  return out;
}

class ManifestTest : public EngineTest {
 protected:
  // Parses a copy kept in texts_, since tokenising writes into the text. The channel flag goes
  // through channel_ because ParseManifest takes it by reference and may turn it off, which tests
  // check afterwards.
  int Parse(const std::string& text, bool channel = false) {
    texts_.push_back(text);
    channel_ = channel;
    return ParseManifest(texts_.back().data(), &queue_, channel_);
  }
  // Declared before queue_ and so destroyed after it: the queued actions hold pointers into these
  // strings.
  std::vector<std::string> texts_;
  ActionQueue queue_;
  bool channel_ = false;
};

TEST_F(ManifestTest, ReadsEveryKindOfLine) {
  // A growing vector would move its strings, and the characters of a short string can lie inside
  // the string object itself, so pointers held by queued actions would dangle. Reserving first
  // keeps every string where it is.
  texts_.reserve(4);
  ASSERT_EQ(Parse("# comment\n"
                  "add \"a\"\r\n"
                  "\tadd-if \"probe\" \"b/c\"  trailing words\n"
                  "remove \"r\"\n"
                  "rmdir \"d/\"\n"
                  "add \"x y\"\n"),
            UPD_OK);
  // The add-if line names its probe first and its path second, while Describe prints the path
  // first. Words after the closing quote are ignored, and the directory loses its trailing slash.
  EXPECT_EQ(Describe(queue_), (std::vector<std::string>{"add a", "add-if b/c probe", "remove r",
                                                        "rmdir d", "add x y"}));
  EXPECT_EQ(Log(), "");
}

// The keyword ends at the first blank, so the second one stays in front of the quote. The text up
// to that quote, a single blank, becomes the path: "add " plus " " gives the expected "add  ".
TEST_F(ManifestTest, TwoBlanksMakeTheArgumentABlank) {
  texts_.reserve(1);
  ASSERT_EQ(Parse("add  \"a\"\n"), UPD_OK);
  EXPECT_EQ(Describe(queue_), (std::vector<std::string>{"add  "}));
}

TEST_F(ManifestTest, CompleteUpdatePutsPrecompleteFirst) {
  texts_.reserve(1);
  WriteFile("precomplete", "remove \"p1\"\r\nremove-cc \"p2\"\nrmdir \"pd/\"\n");
  ASSERT_EQ(Parse("type \"complete\"\nadd \"m\"\nadd-cc \"cc\"\n", true), UPD_OK);
  EXPECT_TRUE(channel_);
  // The precomplete file is read while the type line is handled, so its removals are queued ahead
  // of whatever the later manifest lines add.
  EXPECT_EQ(Describe(queue_),
            (std::vector<std::string>{"remove p1", "remove p2", "rmdir pd", "add m", "add cc"}));
  EXPECT_EQ(Log(), "UPDATE TYPE complete\n");
}

// Skipped cc lines are dropped after their keyword, with their arguments unread. The add-cc line
// is accepted at all only because the type is complete.
TEST_F(ManifestTest, CcLinesIgnoredWithoutChannelChange) {
  texts_.reserve(1);
  WriteFile("precomplete", "remove-cc \"p2\"\nremove \"p1\"\n");
  ASSERT_EQ(Parse("type \"complete\"\nadd-cc \"cc\"\nadd \"m\"\n"), UPD_OK);
  EXPECT_EQ(Describe(queue_), (std::vector<std::string>{"remove p1", "add m"}));
}

TEST_F(ManifestTest, PartialTypeCancelsChannelChange) {
  texts_.reserve(1);
  ASSERT_EQ(Parse("type \"partial\"\nadd \"m\"\n", true), UPD_OK);
  EXPECT_FALSE(channel_);
  EXPECT_EQ(Log(),
            "UPDATE TYPE partial\n"
            "DoUpdate: unable to change channel with a partial update\n");
}

TEST_F(ManifestTest, MissingPrecompleteCancelsChannelChange) {
  texts_.reserve(1);
  // The update still counts as complete without the file, so add-cc is skipped because the channel
  // flag is now off, not refused as it would be in a partial update.
  ASSERT_EQ(Parse("type \"complete\"\nadd \"m\"\nadd-cc \"cc\"\n", true), UPD_OK);
  EXPECT_FALSE(channel_);
  EXPECT_EQ(Describe(queue_), (std::vector<std::string>{"add m"}));
  EXPECT_EQ(Log(),
            "UPDATE TYPE complete\n"
            "GetManifestContents: error opening manifest file: precomplete\n"
            "AddPreCompleteActions: error getting contents of precomplete manifest\n");
}

// A null precomplete means that no such file is written. An empty log means the line is refused
// without a message.
struct BadLine {
  const char* manifest;
  const char* precomplete;
  int code;
  const char* log;
};

class BadManifestTest : public ManifestTest, public ::testing::WithParamInterface<BadLine> {};

TEST_P(BadManifestTest, IsRefused) {
  texts_.reserve(1);
  if (GetParam().precomplete) WriteFile("precomplete", GetParam().precomplete);
  EXPECT_EQ(Parse(GetParam().manifest, true), GetParam().code);
  EXPECT_EQ(Log(), GetParam().log);
}

// Empty lines are passed over, but a line of blanks has no keyword and is an error. "type" is
// known only as the first line that is not a comment; later it is an unknown token. The two add-if
// cases differ by one blank: without it nothing follows the probe and parsing stops silently, with
// it the path is looked for and its absence logged. rmrfdir needs an argument ending in a slash.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadManifestTest,
    ::testing::Values(
        BadLine{"add \"a\"\n \t \n", nullptr, UPD_ERR_PARSE,
                "DoUpdate: token not found in manifest\n"},
        BadLine{"add \"a\"\ntype \"complete\"\n", nullptr, UPD_ERR_PARSE,
                "DoUpdate: unknown token: type\n"},
        BadLine{"remove-cc \"a\"\n", nullptr, UPD_ERR_PARSE,
                "DoUpdate: unknown token: remove-cc\n"},
        BadLine{"patch-ish \"a\"\n", nullptr, UPD_ERR_PARSE,
                "DoUpdate: unknown token: patch-ish\n"},
        BadLine{"add-cc \"a\"\n", nullptr, UPD_ERR_PARSE, ""},
        BadLine{"rmrfdir \"d\"\n", nullptr, UPD_ERR_PARSE, ""},
        BadLine{"rmrfdir\n", nullptr, UPD_ERR_PARSE, ""},
        BadLine{"add-if \"p\"\n", nullptr, UPD_ERR_PARSE, ""},
        BadLine{"add-if \"p\" \n", nullptr, UPD_ERR_PARSE,
                "get_valid_path: unable to determine path: \n"},
        BadLine{"type \"complete\"\n", "\n  \n", UPD_ERR_PARSE,
                "UPDATE TYPE complete\nAddPreCompleteActions: token not found in manifest\n"},
        BadLine{"type \"complete\"\n", "add \"x\"\n", UPD_ERR_PARSE,
                "UPDATE TYPE complete\nAddPreCompleteActions: unknown token: add\n"},
        BadLine{"type \"complete\"\n", "remove \"/x\"\n", UPD_ERR_PARSE,
                "UPDATE TYPE complete\nget_valid_path: path must be relative: /x\n"}));

TEST_F(ManifestTest, GetManifestContentsReadsWholeFiles) {
  std::string data(100000, 'x');
  WriteFile("big", data);
  char* text = GetManifestContents("big");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text, data.size()), data);
  EXPECT_EQ(text[data.size()], '\0');
  free(text);

  // An empty file is a valid, empty text, distinct from the null that stands for failure.
  WriteFile("empty", "");
  text = GetManifestContents("empty");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  free(text);

  EXPECT_EQ(GetManifestContents("."), nullptr);  // a directory cannot be read
  EXPECT_EQ(GetManifestContents("missing"), nullptr);
  // The directory leaves no log line: it can be opened, and is then refused by its file type.
  EXPECT_EQ(Log(), "GetManifestContents: error opening manifest file: missing\n");
}

// A NUL would end the text early, dropping every line after it; a file past
// the limit is refused before anything is allocated or read. Both are
// refusals (UPD_ERR_PARSE), unlike files that cannot be read.
TEST_F(ManifestTest, GetManifestContentsRefusesNulAndOversize) {
  // A failed ASSERT inside the lambda returns from the lambda only, not from the test.
  auto sized = [](const char* name, off_t size) {
    int fd = open(name, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);  // sparse: reads as NULs
    close(fd);
  };
  // The s suffix keeps the whole literal; converted from a plain pointer, it would stop at the
  // first NUL. The line before the later NULs is 8 bytes long, hence offset 8 in the log.
  WriteFile("nul-first", "\0add \"a\"\n"s);
  WriteFile("nul-inside", "add \"a\"\n\0add \"b\"\n"s);
  WriteFile("nul-last", "add \"a\"\n\0"s);
  sized("at-limit", off_t(kMaxManifestSize));
  sized("past-limit", off_t(kMaxManifestSize) + 1);
  struct {
    const char* name;
    int err;
  } cases[] = {{"nul-first", EILSEQ},
               {"nul-inside", EILSEQ},
               {"nul-last", EILSEQ},
               {"at-limit", EILSEQ},  // read whole: its first byte is a NUL
               {"past-limit", EFBIG}};
  for (const auto& c : cases) {
    // Cleared so that a value left by the previous case cannot pass for this one.
    errno = 0;
    EXPECT_EQ(GetManifestContents(c.name), nullptr) << c.name;
    EXPECT_EQ(errno, c.err) << c.name;
    EXPECT_EQ(ManifestReadFailure(errno), UPD_ERR_PARSE) << c.name;
  }
  // AddPreCompleteActions handles ENOENT itself, so this mapping does not apply to an absent
  // precomplete file.
  EXPECT_EQ(ManifestReadFailure(ENOENT), UPD_ERR_READ);
  EXPECT_EQ(ManifestReadFailure(EIO), UPD_ERR_READ);
  EXPECT_EQ(Log(),
            "GetManifestContents: NUL byte at offset 0 in manifest file: nul-first\n"
            "GetManifestContents: NUL byte at offset 8 in manifest file: nul-inside\n"
            "GetManifestContents: NUL byte at offset 8 in manifest file: nul-last\n"
            "GetManifestContents: NUL byte at offset 0 in manifest file: at-limit\n"
            "GetManifestContents: manifest file larger than 67108864 bytes: past-limit\n");
}

// A precomplete file that is refused fails the update; only one that is
// absent lets it go on without removals.
TEST_F(ManifestTest, RefusedPrecompleteFailsTheParse) {
  texts_.reserve(1);
  // The first line takes 12 bytes with its newline, so the NUL is at offset 12. The check runs
  // before any line is parsed, so p1 is not queued either.
  WriteFile("precomplete", "remove \"p1\"\n\0remove \"p2\"\n"s);
  EXPECT_EQ(Parse("type \"complete\"\nadd \"m\"\n", true), UPD_ERR_PARSE);
  EXPECT_EQ(Log(),
            "UPDATE TYPE complete\n"
            "GetManifestContents: NUL byte at offset 12 in manifest file: precomplete\n"
            "AddPreCompleteActions: error reading precomplete manifest, err: " +
                std::to_string(EILSEQ) + "\n");
}

}  // namespace
