// Manifest and precomplete parsing into an ActionQueue, and reading a file
// whole, without running any pass.
#include "updater/engine/manifest.h"

#include <string>
#include <vector>

#include "updater/engine/actions.h"
#include "updater/engine/engine_test_util.h"
#include "updater/engine/update_errors.h"

namespace {

using engine_test::EngineTest;
using engine_test::WriteFile;

// One queued action described as "<kind> <path>[ <probe>]".
std::vector<std::string> Describe(const ActionQueue& queue) {
  std::vector<std::string> out;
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
  int Parse(const std::string& text, bool channel = false) {
    texts_.push_back(text);
    channel_ = channel;
    return ParseManifest(texts_.back().data(), &queue_, channel_);
  }
  std::vector<std::string> texts_;
  ActionQueue queue_;
  bool channel_ = false;
};

TEST_F(ManifestTest, ReadsEveryKindOfLine) {
  texts_.reserve(4);
  ASSERT_EQ(Parse("# comment\n"
                  "add \"a\"\r\n"
                  "\tadd-if \"probe\" \"b/c\"  trailing words\n"
                  "remove \"r\"\n"
                  "rmdir \"d/\"\n"
                  "add \"x y\"\n"),
            UPD_OK);
  EXPECT_EQ(Describe(queue_), (std::vector<std::string>{"add a", "add-if b/c probe", "remove r",
                                                        "rmdir d", "add x y"}));
  EXPECT_EQ(Log(), "");
}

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
  EXPECT_EQ(Describe(queue_),
            (std::vector<std::string>{"remove p1", "remove p2", "rmdir pd", "add m", "add cc"}));
  EXPECT_EQ(Log(), "UPDATE TYPE complete\n");
}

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
  ASSERT_EQ(Parse("type \"complete\"\nadd \"m\"\nadd-cc \"cc\"\n", true), UPD_OK);
  EXPECT_FALSE(channel_);
  EXPECT_EQ(Describe(queue_), (std::vector<std::string>{"add m"}));
  EXPECT_EQ(Log(),
            "UPDATE TYPE complete\n"
            "GetManifestContents: error opening manifest file: precomplete\n"
            "AddPreCompleteActions: error getting contents of precomplete manifest\n");
}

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
  data[5] = '\0';  // embedded NULs are kept; the text simply ends there
  WriteFile("big", data);
  char* text = GetManifestContents("big");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text, data.size()), data);
  EXPECT_EQ(text[data.size()], '\0');
  free(text);

  WriteFile("empty", "");
  text = GetManifestContents("empty");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  free(text);

  EXPECT_EQ(GetManifestContents("."), nullptr);  // a directory cannot be read
  EXPECT_EQ(GetManifestContents("missing"), nullptr);
  EXPECT_EQ(Log(), "GetManifestContents: error opening manifest file: missing\n");
}

}  // namespace
