// Tests of flowprobe's parser callbacks called directly: dump lines, and the
// cellar set on streams that are out of order or malformed.
#include "callbacks.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "testing/files.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Feeds the callbacks hand-made sequences of markers and properties, without a parser, and
// compares what they print and what the store writes to disk. The cellar tests share a fixture
// that sets up a new store in a temporary directory for each test, so they can name ids and files
// outright. Because a row is written only by the marker after it, a sequence ends with a marker
// before files are read. Output is captured before the callbacks run and fetched through Out(),
// whose flush moves buffered text into the capture.
std::string Out() {
  fflush(stdout);
  return GetCapturedStdout();
}

// Keeps only the pointer, so the text has to outlive the property; the callers pass literals.
SPropValue Str(uint32_t tag, const char* s) {
  SPropValue p{};
  p.ulPropTag = tag;
  p.value.lpszW = s;
  return p;
}

TEST(DumpCallbacks, Lines) {
  CaptureStdout();
  dump_marker(PidTagStartTopFld, nullptr);
  dump_delprop(PidTagContainerContents, nullptr);
  dump_property(Str(PidTagDisplayName, "Inbox"), nullptr);
  MAPINAMEID id{};
  GUID_from_string("00020329-0000-0000-c000-000000000046", &id.lpguid);
  id.ulKind = MNID_STRING;
  id.kind.lpwstr.Name = "Keywords";
  dump_namedprop(0x8000101f, id, nullptr);
  id.ulKind = MNID_ID;
  id.kind.lid = 0x8580;
  dump_namedprop(0x80010003, id, nullptr);
  id.ulKind = 7;  // neither kind: the line stays open
  dump_namedprop(0x80020003, id, nullptr);
  // Comes straight after the open line, so the expected text has "Marker:" directly behind "and ".
  dump_marker(PidTagEndFolder, nullptr);
  EXPECT_EQ(
      "Marker: PidTagStartTopFld (0x40090003)\n"
      "DelProps: 0x360f000d (PidTagContainerContents)\n"
      "\tPidTagDisplayName: Inbox\n"
      "Named Property: 0x8000101f has GUID 00020329-0000-0000-c000-000000000046 and name "
      "Keywords\n"
      "Named Property: 0x80010003 has GUID 00020329-0000-0000-c000-000000000046 and dispId "
      "0x00008580\n"
      "Named Property: 0x80020003 has GUID 00020329-0000-0000-c000-000000000046 and "
      "Marker: PidTagEndFolder (0x400b0003)\n",
      Out());
}

class CellarCallbacks : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // Parent for the store and its parameters, so that TearDown has just this one context to free.
    mem_ = talloc_new(nullptr);
    ASSERT_EQ(CELLAR_SUCCESS, cellar_set_mapping_path(dir_.c_str()));
    ctx_ = {};
    // As in flowprobe, both ids start as the root's, so the first row counts as the root's even
    // without a top folder marker.
    ctx_.root_fid = ctx_.current_id = 0x10001;
    ctx_.mstore_ctx = cellar_init(mem_, loadparm_init(mem_), nullptr);
    ASSERT_NE(nullptr, ctx_.mstore_ctx);
    // Names the root folder's directory with the id as 16 hex digits; File() reads below the same
    // directory.
    std::string uri = "fspelt://" + dir_ + "/0x0000000000010001";
    ASSERT_EQ(CELLAR_SUCCESS, cellar_add_context(ctx_.mstore_ctx, "ostrel", uri.c_str(), 0x10001,
                                                 &ctx_.cellar_context_id, &ctx_.root_folder));
  }
  void TearDown() override { talloc_free(mem_); }
  std::string File(const std::string& rel) {
    return vtest::ReadFileOr(dir_ + "/0x0000000000010001/" + rel, "(missing)");
  }
  vtest::TempDir tmp_;
  std::string dir_;
  TALLOC_CTX* mem_ = nullptr;
  cellar_output_ctx ctx_;
};

TEST_F(CellarCallbacks, FirstTopFolderMarkerPrintsNothingAndTheNextOneTheStack) {
  CaptureStdout();
  cellar_marker(PidTagStartTopFld, &ctx_);
  EXPECT_EQ("", Out());
  CaptureStdout();
  cellar_property(Str(PidTagDisplayName, "Top"), &ctx_);
  cellar_marker(PidTagEndFolder, &ctx_);
  // The end marker prints the stack before popping it, so the root's id is still listed.
  EXPECT_EQ("parent_fids: 0x0000000000010001,\n", Out());
  // The first two lines are added by the PidTagStartTopFld case itself; only the name comes from
  // this test.
  EXPECT_EQ("0x67480014 = 0x10001\n0x36010003 = 0x1\n0x3001001f = Top\n", File("folder.props"));
  EXPECT_EQ(nullptr, ctx_.proplist);
}

TEST_F(CellarCallbacks, EndFolderOnAnEmptyStackIsIgnored) {
  // Before any top folder, and once more than were opened.
  CaptureStdout();
  CaptureStderr();
  cellar_marker(PidTagEndFolder, &ctx_);
  cellar_marker(PidTagStartTopFld, &ctx_);
  cellar_marker(PidTagEndFolder, &ctx_);  // hands over the top row, pops the root
  cellar_marker(PidTagEndFolder, &ctx_);
  cellar_marker(PidTagEndFolder, &ctx_);
  std::string err = GetCapturedStderr();
  // Only one row was ever pending, so the later end markers print no further list.
  EXPECT_EQ("parent_fids: 0x0000000000010001,\n", Out());
  size_t count = 0;
  for (size_t at = 0;
       (at = err.find("PidTagEndFolder without an open folder", at)) != std::string::npos; at++)
    count++;
  // Of the four end markers only the second finds an open folder, which leaves three notes. The
  // search steps on by one character after a hit so that it finds the next one.
  EXPECT_EQ(3u, count) << err;
  // The sentinel is still there and still last.
  ASSERT_NE(nullptr, ctx_.parent_fids);
  EXPECT_EQ(nullptr, ctx_.parent_fids->next);
  EXPECT_EQ(0u, ctx_.parent_fids->fid);
}

TEST_F(CellarCallbacks, PropertyWithoutARowIsDroppedWithANote) {
  CaptureStdout();
  CaptureStderr();
  cellar_property(Str(PidTagSubject, "stray"), &ctx_);
  std::string err = GetCapturedStderr();
  EXPECT_EQ("", Out());
  EXPECT_NE(std::string::npos, err.find("cellar_property: PidTagSubject (0x0037001f) outside"))
      << err;
  EXPECT_EQ(nullptr, ctx_.proplist);
}

// A stream that does not open with PidTagStartTopFld: its first folder row
// describes the root, and what follows lands in the root.
TEST_F(CellarCallbacks, StreamWithoutTopFolderWritesIntoTheRoot) {
  CaptureStdout();
  CaptureStderr();
  cellar_marker(PidTagStartSubFld, &ctx_);
  cellar_property(Str(PidTagDisplayName, "Orphan"), &ctx_);
  cellar_marker(PidTagStartMessage, &ctx_);
  cellar_property(Str(PidTagSubject, "inside"), &ctx_);
  cellar_marker(PidTagEndMessage, &ctx_);
  cellar_marker(PidTagEndFolder, &ctx_);
  std::string err = GetCapturedStderr();
  // The folder row is written at PidTagStartMessage and the message row at PidTagEndMessage, both
  // with no stack, hence two empty lists.
  EXPECT_EQ("parent_fids: \nparent_fids: \n", Out());
  // The first row was taken as the root's and pushed no entry, so the end marker has nothing to
  // close.
  EXPECT_NE(std::string::npos, err.find("PidTagEndFolder without an open folder")) << err;
  EXPECT_EQ("0x3001001f = Orphan\n", File("folder.props"));
  EXPECT_EQ("0x0037001f = inside\n", File("0000000001.msg"));
}

TEST_F(CellarCallbacks, NestedFoldersAndSameNamesStayApart) {
  CaptureStdout();
  cellar_marker(PidTagStartTopFld, &ctx_);
  for (int i = 0; i < 2; i++) {
    cellar_marker(PidTagStartSubFld, &ctx_);
    cellar_property(Str(PidTagDisplayName, "Same/Name"), &ctx_);
    cellar_marker(PidTagStartSubFld, &ctx_);
    cellar_property(Str(PidTagDisplayName, ".hidden"), &ctx_);
    cellar_marker(PidTagEndFolder, &ctx_);
    cellar_marker(PidTagEndFolder, &ctx_);
  }
  // Neither this marker nor the next touches the stack: the first is accepted silently, the second
  // reaches the default branch. The last end marker therefore closes the top folder.
  cellar_marker(PidTagNewAttach, &ctx_);
  cellar_marker(PidTagIncrSyncEnd, &ctx_);
  cellar_marker(PidTagEndFolder, &ctx_);
  std::string out = Out();
  // Ids follow the order of creation: the outer folders get 0x10002 and 0x10004, and the number
  // between them goes to the first .hidden folder. Each list is printed before the inner folder is
  // created, so it shows only the outer folder and the root.
  EXPECT_NE(std::string::npos, out.find("parent_fids: 0x0000000000010002,0x0000000000010001,\n"));
  EXPECT_NE(std::string::npos, out.find("parent_fids: 0x0000000000010004,0x0000000000010001,\n"));
  EXPECT_NE(std::string::npos,
            out.find("***unhandled *** TODO: Marker: PidTagIncrSyncEnd (0x40140003)\n"));
  // The slash and the leading dot become underscores in directory names, while the stored property
  // keeps its text. The second folder of the same name gets " (2)".
  EXPECT_EQ("0x3001001f = .hidden\n", File("Same_Name/_hidden/folder.props"));
  EXPECT_EQ("0x3001001f = .hidden\n", File("Same_Name (2)/_hidden/folder.props"));
  EXPECT_EQ(nullptr, ctx_.parent_fids->next);
}

}  // namespace
