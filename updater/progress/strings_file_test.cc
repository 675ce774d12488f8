// The strings-file reader: line ends, comments, sections, key lines, the
// 399-byte cut and the result codes of ReadIniKeys and ReadWindowTexts.
#include "updater/progress/strings_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "testing/files.h"
#include "updater/common/update_errors.h"

namespace {

class StringsFile : public ::testing::Test {
 protected:
  std::string Path() const { return dir_ + "/updater.ini"; }
  std::string Write(const std::string& content) {
    vtest::WriteFile(Path(), content);
    return Path();
  }

  vtest::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

struct WindowCase {
  const char* what;
  std::string content;
  int rv;
  const char* title;  // checked when rv is 0
  const char* info;
};

TEST_F(StringsFile, WindowTextsFollowTheFormatRules) {
  const std::string v500(500, 'v');
  const WindowCase cases[] = {
      {"LF line ends", "[Strings]\nTitle=T\nInfo=I\n", UPD_OK, "T", "I"},
      {"CR LF line ends", "[Strings]\r\nTitle=T\r\nInfo=I\r\n", UPD_OK, "T", "I"},
      {"lone CR, last line without end", "[Strings]\rTitle=T\rInfo=I", UPD_OK, "T", "I"},
      {"empty and blank lines", "\n\n[Strings]\n\n \t \nTitle=T\r\n\r\n\nInfo=I", UPD_OK, "T", "I"},
      {"comments only", "; Title=T\n# Info=I\n", UPD_ERR_PARSE, "", ""},
      {"comments inside the section", "[Strings]\n;Title=X\nTitle=T\n#Info=X\nInfo=I\n", UPD_OK,
       "T", "I"},
      {"keys before any header", "Title=T\nInfo=I\n[Strings]\n", UPD_ERR_PARSE, "", ""},
      {"keys only in another section", "[Other]\nTitle=T\nInfo=I\n", UPD_ERR_PARSE, "", ""},
      {"other letter case", "[strings]\nTitle=T\nInfo=I\n", UPD_ERR_PARSE, "", ""},
      {"blanks inside the brackets", "[ Strings ]\nTitle=T\nInfo=I\n", UPD_ERR_PARSE, "", ""},
      {"comment after the header", "[Strings] ; texts\nTitle=T\nInfo=I\n", UPD_ERR_PARSE, "", ""},
      {"blanks after the header", "[Strings] \t\nTitle=T\nInfo=I\n", UPD_OK, "T", "I"},
      {"indented header and keys", "  [Strings]\n\tTitle=T\n  Info=I\n", UPD_OK, "T", "I"},
      {"']' right after '[' skipped", "[]]Strings]\nTitle=T\nInfo=I\n", UPD_OK, "T", "I"},
      {"header without ']'", "[Strings\nTitle=T\nInfo=I\n", UPD_OK, "T", "I"},
      {"empty header closes the section", "[Strings]\n[]\nTitle=T\nInfo=I\n", UPD_ERR_PARSE, "",
       ""},
      {"another header closes the section", "[Strings]\nTitle=T\n[Other]\nInfo=I\n", UPD_ERR_PARSE,
       "", ""},
      {"section given twice", "[Strings]\nTitle=T\n[Other]\nInfo=X\n[Strings]\nInfo=I\n", UPD_OK,
       "T", "I"},
      {"blank before '=' is part of the key", "[Strings]\nTitle =T\nInfo=I\n", UPD_ERR_PARSE, "",
       ""},
      {"value keeps blanks and further '='", "[Strings]\nTitle= a = b \nInfo==\n", UPD_OK,
       " a = b ", "="},
      {"empty value", "[Strings]\nTitle=\nInfo=I\n", UPD_OK, "", "I"},
      {"key given twice keeps the last value", "[Strings]\nTitle=a\nInfo=I\nTitle=b\n", UPD_OK, "b",
       "I"},
      {"key twice, other key missing", "[Strings]\nTitle=a\nTitle=b\n", UPD_ERR_PARSE, "", ""},
      {"key line without '='", "[Strings]\nTitle\nInfo=I\n", UPD_ERR_PARSE, "", ""},
      {"line starting with '=' matches no key", "[Strings]\n=Title=T\nInfo=I\n", UPD_ERR_PARSE, "",
       ""},
      {"keys are case-sensitive", "[Strings]\ntitle=T\nInfo=I\n", UPD_ERR_PARSE, "", ""},
      {"500-byte value cut to 399", "[Strings]\nTitle=" + v500 + "\nInfo=I\n", UPD_OK,
       nullptr /* checked below */, "I"},
      {"UTF-8 passes through", "[Strings]\nTitle=Mise \xc3\xa0 jour\nInfo=I\n", UPD_OK,
       "Mise \xc3\xa0 jour", "I"},
      {"empty file", "", UPD_ERR_READ, "", ""},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.what);
    WindowTexts texts;
    memset(&texts, 'x', sizeof(texts));
    EXPECT_EQ(ReadWindowTexts(Write(c.content).c_str(), &texts), c.rv);
    if (c.rv != UPD_OK) continue;
    if (c.title) {
      EXPECT_STREQ(texts.title, c.title);
    } else {
      EXPECT_EQ(std::string(texts.title), v500.substr(0, 399));
    }
    EXPECT_STREQ(texts.info, c.info);
  }
}

TEST_F(StringsFile, CutKeepsExactly399Bytes) {
  for (size_t len : {398u, 399u, 400u, 4000u}) {
    SCOPED_TRACE(len);
    std::string value;
    for (size_t i = 0; i < len; ++i) value += static_cast<char>('a' + i % 26);
    WindowTexts texts;
    ASSERT_EQ(ReadWindowTexts(Write("[Strings]\nInfo=i\nTitle=" + value).c_str(), &texts), UPD_OK);
    EXPECT_EQ(std::string(texts.title), value.substr(0, 399));
  }
}

TEST_F(StringsFile, UnreadableFilesAreReadErrors) {
  WindowTexts texts;
  EXPECT_EQ(ReadWindowTexts((dir_ + "/missing.ini").c_str(), &texts), UPD_ERR_READ);
  // A directory opens but cannot be read.
  EXPECT_EQ(ReadWindowTexts(dir_.c_str(), &texts), UPD_ERR_READ);
}

TEST_F(StringsFile, ReadIniKeysSectionsAndKeyCounts) {
  const std::string path =
      Write("Top=0\n[Other]\nA=1\n  ;B=2\n[Strings]\nA=s\nB=t\nC=u\n[Other]\nC=3\n");
  char slots[3][TEXT_SLOT_SIZE];
  auto reset = [&] {
    for (auto& s : slots) snprintf(s, sizeof(s), "untouched");
  };

  // Another section by name; an indented ';' starts a key, not a comment.
  reset();
  EXPECT_EQ(ReadIniKeys(path.c_str(), "A\0;B\0C\0", 3, slots, "Other"), UPD_OK);
  EXPECT_STREQ(slots[0], "1");
  EXPECT_STREQ(slots[1], "2");
  EXPECT_STREQ(slots[2], "3");

  // Null section means "Strings".
  reset();
  EXPECT_EQ(ReadIniKeys(path.c_str(), "A\0B\0C\0", 3, slots, nullptr), UPD_OK);
  EXPECT_STREQ(slots[0], "s");
  EXPECT_STREQ(slots[2], "u");

  // Only the first key_count keys are required and filled.
  reset();
  EXPECT_EQ(ReadIniKeys(path.c_str(), "B\0A\0", 1, slots, nullptr), UPD_OK);
  EXPECT_STREQ(slots[0], "t");
  EXPECT_STREQ(slots[1], "untouched");

  // A key that is missing fails the read and leaves its slot alone, while
  // the keys that were found are filled.
  reset();
  EXPECT_EQ(ReadIniKeys(path.c_str(), "A\0Missing\0C\0", 3, slots, nullptr), UPD_ERR_PARSE);
  EXPECT_STREQ(slots[0], "s");
  EXPECT_STREQ(slots[1], "untouched");
  EXPECT_STREQ(slots[2], "u");

  // The first equal name of the list wins.
  reset();
  EXPECT_EQ(ReadIniKeys(path.c_str(), "B\0B\0", 1, slots, nullptr), UPD_OK);
  EXPECT_STREQ(slots[0], "t");

  // More slots than listed keys can never all be found.
  reset();
  EXPECT_EQ(ReadIniKeys(path.c_str(), "A\0", 2, slots, nullptr), UPD_ERR_PARSE);
  EXPECT_STREQ(slots[0], "s");

  // No key list: nothing matches; with no slots there is nothing to find.
  EXPECT_EQ(ReadIniKeys(path.c_str(), nullptr, 0, slots, nullptr), UPD_OK);
  EXPECT_EQ(ReadIniKeys(path.c_str(), nullptr, 1, slots, nullptr), UPD_ERR_PARSE);
  // Lines before the first header belong to no section, not even an empty-named one.
  EXPECT_EQ(ReadIniKeys(path.c_str(), "Top\0", 1, slots, ""), UPD_ERR_PARSE);
}

}  // namespace
