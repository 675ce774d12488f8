// The Dunlin stand-in library: command names, parametric options, the debug
// log, the allocator switch and plug-in registration.
#include "dunlin/dunlin.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "dunlin/server.h"
#include "testing/files.h"

namespace {

// One file, alone in a fresh directory.
class TempFile {
 public:
  explicit TempFile(const std::string& text = std::string()) : path_(dir_ / "file") {
    vtest::WriteFile(path_, text);
  }
  const std::string& path() const { return path_; }
  std::string Read() const { return vtest::ReadFile(path_); }

 private:
  // Must stay declared before path_: members are initialized in declaration order, and path_ is
  // computed from this directory.
  vtest::TempDir dir_;
  std::string path_;
};

TEST(SmbFnName, NamesFromTheCommandTable) {
  // The codes sit on both sides of gaps in the table, such as 0x14 and 0x15 or 0x19 and 0x1A,
  // where a shifted entry would show. The last two lie just outside the byte range.
  const struct {
    int op;
    const char* name;
  } cases[] = {
      {0x00, "SMB_COM_CREATE_DIRECTORY"},
      {0x04, "SMB_COM_CLOSE"},
      {0x14, "SMB_COM_WRITE_AND_UNLOCK"},
      {0x15, "SMBunknown_0x15"},
      {0x19, "SMBunknown_0x19"},
      {0x1A, "SMB_COM_READ_RAW"},
      {0x25, "SMB_COM_TRANSACTION"},
      {0x2E, "SMB_COM_READ_ANDX"},
      {0x32, "SMB_COM_TRANSACTION2"},
      {0x35, "SMB_COM_FIND_NOTIFY_CLOSE"},
      {0x36, "SMBunknown_0x36"},
      {0x72, "SMB_COM_NEGOTIATE"},
      {0x73, "SMB_COM_SESSION_SETUP_ANDX"},
      {0x75, "SMB_COM_TREE_CONNECT_ANDX"},
      {0x7D, "SMB_COM_QUERY_INFORMATION_DISK"},
      {0x83, "SMB_COM_FIND_CLOSE"},
      {0xA2, "SMB_COM_NT_CREATE_ANDX"},
      {0xA3, "SMBunknown_0xA3"},
      {0xA5, "SMB_COM_NT_RENAME"},
      {0xC3, "SMB_COM_GET_PRINT_QUEUE"},
      {0xDA, "SMB_COM_WRITE_BULK_DATA"},
      {0xFE, "SMB_COM_INVALID"},
      {0xFF, "SMB_COM_NO_ANDX_COMMAND"},
      {-1, "SMBunknown"},
      {256, "SMBunknown"},
  };
  for (const auto& c : cases) EXPECT_STREQ(smb_fn_name(c.op), c.name) << c.op;
  int named = 0;
  // Sweeps the whole byte range: 75 codes carry a table name and the other 181 a fallback text.
  // Adding or dropping a table entry means changing the expected total below.
  for (int op = 0; op < 256; ++op) {
    ASSERT_NE(smb_fn_name(op), nullptr);
    // Fallback texts start with "SMBunknown_", so they differ from this 8-character prefix at the
    // fourth character and are not counted.
    named += strncmp(smb_fn_name(op), "SMB_COM_", 8) == 0 ? 1 : 0;
  }
  EXPECT_EQ(named, 75);
}

TEST(LpParmInt, ParametricOptionsFromTheFile) {
  // Covers options ahead of any section, mixed case and blanks, hex and negative numbers, a
  // continued line, and a section that is reopened later. The zero byte is added as a std::string
  // because a plain literal would be cut off at it.
  TempFile conf(
      "# comment\n"
      "; another comment\n"
      "top:level = 9\n"
      "[global]\n"
      "   PC_Test : Count = 12   \n"
      "   hex:value = 0x20\n"
      "   neg:value = -3\n"
      "   bad:value = 12abc\n"
      "   long:value = 1\\\n"
      "2\n"
      "   huge:value = 99999999999\n"
      "   nul:value = 12" +
      std::string(1, '\0') +
      "3\n"
      "[share one]\n"
      "   pc_test:count = 5\n"
      "[Share Two]\n"
      "   only:here = 7\n"
      "[SHARE ONE]\n"
      "   more:here = 8\n");
  char err[256] = "";
  ASSERT_EQ(dunlin_server_load_config(conf.path().c_str(), err, sizeof err), 0) << err;
  // Shares are numbered by first appearance, so "share one" is 0, "Share Two" is 1, and the later
  // "SHARE ONE" adds to 0. -1 asks for the global values, which also answer for a share that lacks
  // the option (1) or does not exist (7). The continued "1" and "2" join to 12, while "12abc",
  // 99999999999 and the value with a zero byte give the default.
  const struct {
    int snum;
    const char* type;
    const char* option;
    int want;
  } cases[] = {
      {-1, "pc_test", "count", 12}, {0, "pc_test", "count", 5},   {1, "pc_test", "count", 12},
      {7, "pc_test", "count", 12},  {-1, "PC_TEST", "COUNT", 12}, {-1, "top", "level", 9},
      {-1, "hex", "value", 32},     {-1, "neg", "value", -3},     {-1, "bad", "value", -100},
      {-1, "long", "value", 12},    {-1, "huge", "value", -100},  {-1, "none", "value", -100},
      {-1, "nul", "value", -100},   {1, "only", "here", 7},       {0, "only", "here", -100},
      {0, "more", "here", 8},
  };
  // The default of -100 appears nowhere in the file, so getting it back means no usable value was
  // found.
  for (const auto& c : cases) {
    EXPECT_EQ(lp_parm_int(c.snum, c.type, c.option, -100), c.want)
        << c.snum << " " << c.type << ":" << c.option;
  }
  // The configuration outlives the loading call, so it is cleared for later tests; the option that
  // gave 5 for share 0 now yields the caller's default.
  dunlin_server_clear_config();
  EXPECT_EQ(lp_parm_int(0, "pc_test", "count", 50), 50);
}

TEST(LpParmInt, FaultyFilesAreRefusedAndKeepTheOldConfiguration) {
  // An option without a section header counts as global, which is why share 0 can read it below
  // although no share is defined.
  TempFile good("pc_test:count = 3\n");
  char err[256] = "";
  ASSERT_EQ(dunlin_server_load_config(good.path().c_str(), err, sizeof err), 0) << err;
  // The number in each message is the line holding the fault: the second line for the stray words
  // and the empty name, the first for the bad headers.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"[global]\njust words\n", ":2: expected '[section]' or 'name = value'"},
      {"[global\n", ":1: malformed section header"},
      {"[]\n", ":1: malformed section header"},
      {"ok = 1\n = 4\n", ":2: expected"},
  };
  // Reading 3 after each refusal shows that a failed load leaves the earlier settings whole;
  // neither an emptied nor a half-loaded configuration would pass.
  for (const auto& c : cases) {
    TempFile bad(c.text);
    EXPECT_EQ(dunlin_server_load_config(bad.path().c_str(), err, sizeof err), -1);
    EXPECT_NE(std::string(err).find(bad.path() + c.message), std::string::npos) << err;
    EXPECT_EQ(lp_parm_int(0, "pc_test", "count", 50), 3);
  }
  EXPECT_EQ(dunlin_server_load_config("/nonexistent/smb.conf", err, sizeof err), -1);
  EXPECT_NE(std::string(err).find("/nonexistent/smb.conf: No such file"), std::string::npos) << err;
  dunlin_server_clear_config();
}

TEST(DebugLog, HeaderLinePerMessageAndLevels) {
  TempFile log;
  ASSERT_EQ(dunlin_server_set_log_file(log.path().c_str()), 0);
  // A message is written when its level is at most the set level, so 0 and 1 pass and 2 is
  // dropped.
  dunlin_server_set_debug_level(1);
  DEBUG(0, ("first %d\n", 1));
  DEBUG(1, ("second\nwith two lines\n"));
  DEBUG(2, ("not written\n"));
  DEBUG(1001, ("never written\n"));
  EXPECT_FALSE(dbghdrclass(5, DBGC_ALL, "here", "there"));
  // Level and log destination are shared by the whole process, so both are put back before the
  // file is checked.
  dunlin_server_set_debug_level(0);
  ASSERT_EQ(dunlin_server_set_log_file(nullptr), 0);
  // The match must cover the entire file, so a dropped message that slipped through would fail it.
  // The two-line message has one header, not one per line. Line breaks inside the raw string are
  // part of the pattern, so its lines must not be indented.
  std::regex want(
      R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6},  0, pid=\d+\] platform/dunlin/tests/dunlin_test\.cc:\d+\(TestBody\)
first 1
\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6},  1, pid=\d+\] platform/dunlin/tests/dunlin_test\.cc:\d+\(TestBody\)
second
with two lines
)");
  EXPECT_TRUE(std::regex_match(log.Read(), want)) << log.Read();
  EXPECT_EQ(dunlin_server_set_log_file("/nonexistent/dir/log"), -1);
}

TEST(Malloc, ChosenAllocationsFail) {
  // The skip comes first and the count second: two allocations succeed, one fails, and then they
  // succeed again. With the arguments swapped, b and c would be the ones to fail.
  dunlin_server_fail_allocs(2, 1);
  void* a = malloc_(8);
  void* b = malloc_(8);
  void* c = malloc_(8);
  void* d = malloc_(8);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  free(a);
  free(b);
  free(d);
}

void NoOp(smb_perfcount_data*) {}

// Refused registrations come first, so the zero count proves that none of them left an entry. That
// count also relies on no earlier test in the process having registered a counter.
TEST(Registration, VersionsNamesAndDuplicates) {
  smb_perfcount_handlers handlers{};
  handlers.perfcount_start = NoOp;
  vfs_fn_pointers fns{};
  EXPECT_TRUE(
      NT_STATUS_EQUAL(smb_register_perfcounter(2, "x", &handlers), NT_STATUS_OBJECT_TYPE_MISMATCH));
  EXPECT_TRUE(NT_STATUS_EQUAL(smb_register_vfs(28, "x", &fns), NT_STATUS_OBJECT_TYPE_MISMATCH));
  EXPECT_TRUE(
      NT_STATUS_EQUAL(smb_register_perfcounter(1, "", &handlers), NT_STATUS_INVALID_PARAMETER));
  EXPECT_TRUE(NT_STATUS_EQUAL(smb_register_vfs(29, "x", nullptr), NT_STATUS_INVALID_PARAMETER));
  EXPECT_EQ(dunlin_server_perfcounter_count(), 0);
  EXPECT_TRUE(NT_STATUS_IS_OK(smb_register_perfcounter(1, "x", &handlers)));
  EXPECT_TRUE(NT_STATUS_IS_OK(smb_register_vfs(29, "x", &fns)));
  // The name is already taken, so the second attempt is refused and the count stays at 1.
  EXPECT_TRUE(NT_STATUS_EQUAL(smb_register_perfcounter(1, "x", &handlers),
                              NT_STATUS_OBJECT_NAME_COLLISION));
  EXPECT_EQ(dunlin_server_perfcounter_count(), 1);
  EXPECT_STREQ(dunlin_server_perfcounter_name(0), "x");
  EXPECT_EQ(dunlin_server_perfcounter_name(1), nullptr);
  // Compares addresses: the lookup returns the registered record itself, not a copy.
  EXPECT_EQ(dunlin_server_find_perfcounter("x"), &handlers);
  EXPECT_EQ(dunlin_server_find_perfcounter("y"), nullptr);
  EXPECT_EQ(dunlin_server_vfs_count(), 1);
  EXPECT_EQ(dunlin_server_find_vfs("x"), &fns);
}

// The text set by the build (DUNLIN_VERSION_TEXT), the same on every call.
TEST(Version, TextIsTheBuildsText) {
  EXPECT_STREQ(dunlin_version_string(), "Dunlin 4.2.1-vesk");
  // Comparing char pointers with EXPECT_EQ checks the address, not the text.
  EXPECT_EQ(dunlin_version_string(), dunlin_version_string());
}

}  // namespace
