// The archive library on hand-built archives: damaged headers and indexes,
// lookup, reads at the item's edges, enumeration order, writer and extractor.
#include "updater/archive/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "updater/archive/var_test_util.h"

namespace {

using vartest::BE32;
using vartest::BuildRawVar;
using vartest::BuildVar;
using vartest::Item;
using vartest::RawEntry;
using vartest::TempDir;

// The item pointers belong to the open archive, so call this before archive_close; the returned
// names are copies and outlive it. Enumeration runs in hash bucket order, hence the sort by index
// before names are compared with a case's list.
std::vector<std::string> IndexNames(Archive* archive) {
  std::vector<ArchiveItem*> items;
  archive_enum_items(
      archive,
      [](Archive*, ArchiveItem* item, void* closure) {
        static_cast<std::vector<ArchiveItem*>*>(closure)->push_back(item);
        // Zero asks archive_enum_items to go on; a nonzero value would end the walk and leave the
        // list short.
        return 0;
      },
      &items);
  std::sort(items.begin(), items.end(),
            [](ArchiveItem* a, ArchiveItem* b) { return a->index < b->index; });
  std::vector<std::string> names;
  for (ArchiveItem* it : items) names.push_back(it->name);
  return names;
}

// One input file and its expected outcome. The bytes are a std::string because headers hold NULs;
// literals with embedded NULs need an explicit length, or they would be cut at the first one.
struct OpenCase {
  const char* what;
  std::string bytes;
  bool opens;
  std::vector<std::string> names;  // in index order, when it opens
};

std::vector<OpenCase> OpenCases() {
  // Dropping the first four bytes of this readable archive leaves all but the magic, so the two
  // cases built from it fail for the magic alone.
  const std::string good = BuildVar({{"a", "xyz"}, {"dir/b", "12345"}});
  std::vector<OpenCase> cases = {
      {"empty file", "", false, {}},
      {"short magic", "VA", false, {}},
      {"wrong magic", "VAR2" + good.substr(4), false, {}},
      {"lower-case magic", "var1" + good.substr(4), false, {}},
      {"magic only", "VAR1", false, {}},
      {"short index offset", "VAR1" + std::string("\0\0", 2), false, {}},
      {"index offset past the end", "VAR1" + BE32(1000) + "data", false, {}},
      {"index offset from 2^31", "VAR1" + BE32(0x80000000u) + "data", false, {}},
      {"index offset all ones", "VAR1" + BE32(0xffffffffu) + "data", false, {}},
      {"short index size", "VAR1" + BE32(8) + std::string("\0\0", 2), false, {}},
      {"index size 0", "VAR1" + BE32(8) + BE32(0), false, {}},
      {"index size past the end", "VAR1" + BE32(8) + BE32(100) + std::string(20, 'x'), false, {}},
      {"index size all ones",
       "VAR1" + BE32(8) + BE32(0xffffffffu) + std::string(20, 'x'),
       false,
       {}},
      {"index offset into the magic", "VAR1" + BE32(0) + std::string(30, '\0'), false, {}},
      {"well formed", good, true, {"a", "dir/b"}},
      {"last name without NUL is dropped",
       BuildRawVar("abc", {{8, 3, 0644, "a"}, {8, 3, 0644, "unterminated", false}}),
       true,
       {"a"}},
      {"only entry without NUL", BuildRawVar("abc", {{8, 3, 0644, "abc", false}}), true, {}},
      {"empty name followed by an entry",
       BuildRawVar("abc", {{8, 1, 0644, ""}, {9, 2, 0644, "b"}}),
       true,
       {"", "b"}},
      {"empty name as the last entry",
       BuildRawVar("abc", {{8, 1, 0644, "a"}, {9, 2, 0644, ""}}),
       false,
       {}},
      {"one-byte name as the last entry",
       BuildRawVar("abc", {{8, 1, 0644, "a"}, {9, 2, 0644, "b"}}),
       true,
       {"a", "b"}},
      {"entry fields lie beyond the file",
       BuildRawVar("", {{0x7fffffffu, 0xffffffffu, 0xffffffffu, "x"}}),
       true,
       {"x"}},
  };
  // 1 to 13 bytes after the last whole entry make the open fail.
  for (size_t extra = 1; extra <= 13; ++extra) {
    // An entry takes 12 bytes of fields, the name and a NUL. Thirteen bytes therefore have room
    // for an empty name at most, while the 14 of a one-byte name are accepted as a last entry in
    // the table above.
    cases.push_back(
        {"leftover index bytes", BuildVar({{"a", "xyz"}}, std::string(extra, '\x01')), false, {}});
  }
  return cases;
}

TEST(ArchiveOpen, TableOfHeadersAndIndexes) {
  TempDir dir;
  int n = 0;
  for (const OpenCase& c : OpenCases()) {
    std::string path = dir / ("case" + std::to_string(n++));
    vartest::WriteFile(path, c.bytes);
    Archive* archive = archive_open(path.c_str());
    // The leftover-byte cases share one label, so the printed file size is what tells them apart.
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
    EXPECT_EQ(archive != nullptr, c.opens) << c.what << " (" << c.bytes.size() << " bytes)";
    if (archive) {
      EXPECT_EQ(IndexNames(archive), c.names) << c.what;
      archive_close(archive);
    }
  }
}

TEST(ArchiveOpen, MissingFileAndDirectory) {
  TempDir dir;
  EXPECT_EQ(archive_open((dir / "absent").c_str()), nullptr);
  // A directory can be opened read-only on POSIX systems, so a successful open of the path is no
  // proof of a usable archive.
  EXPECT_EQ(archive_open(dir.path().c_str()), nullptr);
}

TEST(ArchiveOpen, EntryFieldsAreBigEndian) {
  TempDir dir;
  std::string path = dir / "a.var";
  vartest::WriteFile(path, BuildRawVar("0123456789", {{9, 4, 0x1ed, "four"}, {8, 0, 0755, "z"}}));
  Archive* archive = archive_open(path.c_str());
  ASSERT_NE(archive, nullptr);
  ArchiveItem* four = archive_find_item(archive, "four");
  ASSERT_NE(four, nullptr);
  // Offsets count from the start of the file, header included, so 9 is the second data byte.
  // Stored as 00 00 00 09, it would come out as 0x09000000 if read in the other byte order.
  EXPECT_EQ(four->offset, 9u);
  EXPECT_EQ(four->length, 4u);
  // 0x1ed is octal 0755; it fills two bytes, so their order within the field is tested as well.
  EXPECT_EQ(four->mode, 0x1edu);
  EXPECT_EQ(four->index, 0u);
  ArchiveItem* z = archive_find_item(archive, "z");
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->index, 1u);
  archive_close(archive);
}

TEST(ArchiveFind, ExactFirstMatchAcrossCollisions) {
  TempDir dir;
  std::string path = dir / "a.var";
  // "a" and "a\x01...": many names, some sharing a bucket ("b" and "%" + ...);
  // duplicates must resolve to the earliest entry.
  std::vector<Item> items = {{"File", "1"}, {"file", "22"}, {"dup", "333"}, {"dup", "4444"}};
  // With 256 buckets, 604 entries must put at least three into some bucket, so lookups have to
  // walk chains. Each item stores its own number, which exposes a lookup that returns a neighbour.
  for (int i = 0; i < 600; ++i) items.push_back({"n/" + std::to_string(i), std::to_string(i)});
  vartest::WriteFile(path, BuildVar(items));
  Archive* archive = archive_open(path.c_str());
  ASSERT_NE(archive, nullptr);

  ArchiveItem* dup = archive_find_item(archive, "dup");
  ASSERT_NE(dup, nullptr);
  // The two "dup" items differ in length, 3 against 4, so the length shows which entry was found.
  EXPECT_EQ(dup->length, 3u);
  EXPECT_EQ(archive_find_item(archive, "File")->length, 1u);
  EXPECT_EQ(archive_find_item(archive, "file")->length, 2u);
  // Names match byte for byte: no case folding, no removal of "./", no prefix match, and no hit
  // for the empty name.
  EXPECT_EQ(archive_find_item(archive, "FILE"), nullptr);
  EXPECT_EQ(archive_find_item(archive, "./file"), nullptr);
  EXPECT_EQ(archive_find_item(archive, "fil"), nullptr);
  EXPECT_EQ(archive_find_item(archive, ""), nullptr);
  for (int i = 0; i < 600; ++i) {
    std::string name = "n/" + std::to_string(i);
    ArchiveItem* it = archive_find_item(archive, name.c_str());
    ASSERT_NE(it, nullptr) << name;
    // The longest content is three digits, so the zeroed buffer keeps a NUL behind whatever is
    // read and can be used as a C string. Asking for 16 bytes must still return just the item's
    // length.
    char buf[16] = {};
    ASSERT_EQ(archive_read(archive, it, 0, buf, sizeof(buf)), int(std::to_string(i).size()));
    EXPECT_EQ(std::string(buf), std::to_string(i));
  }
  archive_close(archive);
}

TEST(ArchiveRead, EdgesOfTheItemAndTheFile) {
  TempDir dir;
  std::string path = dir / "a.var";
  std::string data = "0123456789";
  // The data begins at byte 8, after the magic and the index offset. Entries pointing outside it
  // do not prevent the open; their limits show up when they are read.
  vartest::WriteFile(path, BuildRawVar(data, {{8, 10, 0644, "ten"},
                                              {8, 0, 0644, "empty"},
                                              {14, 100, 0644, "runs-past-end"},
                                              {5000, 4, 0644, "past-eof"},
                                              {0x80000000u, 4, 0644, "offset-2^31"},
                                              {8, 0x80000000u, 0644, "length-2^31"}}));
  Archive* archive = archive_open(path.c_str());
  ASSERT_NE(archive, nullptr);
  char buf[64];
  ArchiveItem* ten = archive_find_item(archive, "ten");
  EXPECT_EQ(archive_read(archive, ten, 0, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // Seven bytes into a ten-byte item, a request for 64 is cut to the remaining 3.
  EXPECT_EQ(archive_read(archive, ten, 7, buf, 64), 3);
  EXPECT_EQ(std::string(buf, 3), "789");
  // An offset equal to the length is the normal end and gives 0; one past it is an error. The
  // empty item follows the same rule, with its end at offset 0.
  EXPECT_EQ(archive_read(archive, ten, 10, buf, 64), 0);
  EXPECT_EQ(archive_read(archive, ten, 11, buf, 64), -1);
  EXPECT_EQ(archive_read(archive, archive_find_item(archive, "empty"), 0, buf, 64), 0);
  EXPECT_EQ(archive_read(archive, archive_find_item(archive, "empty"), 1, buf, 64), -1);
  // Only what the file holds comes back; then nothing.
  ArchiveItem* runs = archive_find_item(archive, "runs-past-end");
  int got = archive_read(archive, runs, 0, buf, 64);
  EXPECT_GT(got, 0);
  // Offset 14 is the seventh data byte, "6", and just four data bytes remain from there, so the
  // comparison covers those four.
  EXPECT_EQ(std::string(buf, 4), "6789");
  // Offset 5000 is a valid position with no bytes behind it, which reads as 0. Offsets and lengths
  // from 2^31 on do not fit the signed 32-bit range and give -1 below.
  EXPECT_EQ(archive_read(archive, archive_find_item(archive, "past-eof"), 0, buf, 64), 0);
  EXPECT_EQ(archive_read(archive, archive_find_item(archive, "offset-2^31"), 0, buf, 64), -1);
  EXPECT_EQ(archive_read(archive, archive_find_item(archive, "length-2^31"), 0, buf, 64), -1);
  archive_close(archive);
}

TEST(ArchiveEnum, BucketOrderAndEarlyStop) {
  TempDir dir;
  std::string path = dir / "a.var";
  // Buckets: "a" 97, "b" 98, "ba" (98 * 37 + 97) mod 256 = 139.
  vartest::WriteFile(path, BuildVar({{"b", "1"}, {"a", "2"}, {"ba", "3"}, {"a", "4"}}));
  Archive* archive = archive_open(path.c_str());
  ASSERT_NE(archive, nullptr);
  std::vector<std::string> seen;
  // Lambdas without captures convert to plain function pointers, so results must travel through
  // the closure argument.
  auto record = [](Archive*, ArchiveItem* item, void* closure) {
    static_cast<std::vector<std::string>*>(closure)->push_back(item->name);
    return 0;
  };
  EXPECT_EQ(archive_enum_items(archive, record, &seen), 0);
  // Both entries named "a" are visited, although a lookup by name would return just the first.
  // Index order would have been b, a, ba, a.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a", "b", "ba"}));

  int calls = 0;
  auto stop_at_second = [](Archive*, ArchiveItem*, void* closure) {
    // The first call raises the counter to 1 and returns 0; the second raises it to 2 and returns
    // 42, which ends the walk with two items unvisited and becomes the result.
    return ++*static_cast<int*>(closure) == 2 ? 42 : 0;
  };
  EXPECT_EQ(archive_enum_items(archive, stop_at_second, &calls), 42);
  EXPECT_EQ(calls, 2);
  archive_close(archive);
}

// The writer and the bulk extractor run in a scratch working directory.
class ArchiveWriteTest : public ::testing::Test {
 protected:
  // Working directory and umask belong to the whole process, so both are saved here and put back
  // in TearDown. The tests can then use short relative paths, which also become the stored names.
  void SetUp() override {
    ASSERT_NE(getcwd(old_cwd_, sizeof(old_cwd_)), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    old_umask_ = umask(022);
  }
  void TearDown() override {
    // Restored ahead of the ASSERT, which returns from the function when it fails. The chdir then
    // leaves the scratch directory before dir_ is destroyed.
    umask(old_umask_);
    ASSERT_EQ(chdir(old_cwd_), 0);
  }
  TempDir dir_;
  char old_cwd_[4096];
  mode_t old_umask_;
};

TEST_F(ArchiveWriteTest, LayoutOfAWrittenArchive) {
  vartest::WriteFile("a", "alpha", 0640);
  vartest::WriteFile("b", "", 0600);
  mkdir("d", 0755);
  // The set-user-ID bit is there to be lost: the writer keeps mode & 0777, so 04755 is expected as
  // 0755 in the index.
  vartest::WriteFile("d/c", "charlie!", 04755);
  const char* files[] = {"a", "b", "d/c"};
  ASSERT_EQ(archive_create("out.var", 3, files), 0);

  // The index starts at 21, after 8 header bytes and 13 data bytes. The empty "b" takes no room,
  // so it and "d/c" both have offset 13.
  std::string expect = "VAR1" + BE32(8 + 5 + 0 + 8) + "alpha" + "charlie!";
  std::string index = vartest::EntryBytes({8, 5, 0640, "a"}) +
                      vartest::EntryBytes({13, 0, 0600, "b"}) +
                      vartest::EntryBytes({13, 8, 0755, "d/c"});
  // The size word does not count itself: the entries take 14 + 14 + 16 = 44 bytes.
  expect += BE32(uint32_t(index.size())) + index;
  EXPECT_EQ(vartest::ReadFileOr("out.var"), expect);
}

TEST_F(ArchiveWriteTest, FailuresLeaveNoArchive) {
  vartest::WriteFile("a", "alpha");
  mkdir("somedir", 0755);
  // Nothing writes to this pipe, so opening it for reading would hang the test; the writer must
  // refuse it from its status alone.
  ASSERT_EQ(mkfifo("fifo", 0644), 0);
  // In three cases a good file comes first, so its data is already written when the next one
  // fails, and the uncommitted output must vanish. The empty list fails only at the end, at the
  // check for an empty index, and prints nothing.
  struct Case {
    const char* what;
    std::vector<const char*> files;
    const char* err;
  } cases[] = {
      {"no files", {}, ""},
      {"missing file", {"a", "absent"}, "ERROR: file not found: absent\n"},
      {"a directory", {"a", "somedir"}, "ERROR: could not read file: somedir\n"},
      {"a pipe", {"a", "fifo"}, "ERROR: could not read file: fifo\n"},
      {"a device", {"/dev/null"}, "ERROR: could not read file: /dev/null\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(archive_create("out.var", int(c.files.size()), c.files.data()), -1) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
    EXPECT_FALSE(vartest::Exists("out.var")) << c.what;
  }
  testing::internal::CaptureStderr();
  const char* one[] = {"a"};
  // This fails on opening the output, before any input is looked at, so the message names the
  // target.
  EXPECT_EQ(archive_create("no/such/dir/out.var", 1, one), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: could not create target file: no/such/dir/out.var\n");
}

TEST_F(ArchiveWriteTest, RefusesFilesBeyondTheFormatsPositions) {
  // A sparse file of 2^31 - 1 bytes: its data would end past the last
  // position the reader accepts. Refused before any byte is copied.
  int fd = open("big", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Data starts at byte 8, so this file would end at 8 + 2147483647, which is 2^31 + 7. ftruncate
  // sets the size without writing the bytes.
  ASSERT_EQ(ftruncate(fd, off_t(0x7fffffff)), 0);
  close(fd);
  const char* files[] = {"big"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(archive_create("out.var", 1, files), -1);
  // The writer has two size refusals with different wording; both name the file, so the name is
  // all that is checked.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("big"), std::string::npos);
  EXPECT_FALSE(vartest::Exists("out.var"));
}

TEST_F(ArchiveWriteTest, RoundTripThroughTheBulkExtractor) {
  // Extracted files get their stored bits less the umask; a zero mask lets source and copy modes
  // be compared directly.
  umask(0);
  mkdir("src", 0755);
  mkdir("src/d", 0755);
  mkdir("src/d/s", 0755);
  vartest::WriteFile("src/text", "hello\n", 0644);
  vartest::WriteFile("src/empty", "", 0600);
  // Larger than the 4096-byte copy block, so the writer's loop needs three rounds: 4096, 4096 and
  // 1808.
  vartest::WriteFile("src/d/s/noisy", vartest::NoisyBytes(10000), 0751);
  vartest::WriteFile("src/d/exec", "#!/bin/sh\n", 0700);
  ASSERT_EQ(chdir("src"), 0);
  // "text" is listed twice, so its second extraction meets an existing regular file and must
  // replace it without an error.
  const char* files[] = {"text", "empty", "d/s/noisy", "d/exec", "text"};
  ASSERT_EQ(archive_create("../out.var", 5, files), 0);
  ASSERT_EQ(chdir(".."), 0);

  mkdir("dst", 0755);
  ASSERT_EQ(chdir("dst"), 0);
  ASSERT_EQ(archive_extract("../out.var"), 0);
  ASSERT_EQ(chdir(".."), 0);
  for (const char* f : {"text", "empty", "d/s/noisy", "d/exec"}) {
    std::string src = std::string("src/") + f, dst = std::string("dst/") + f;
    EXPECT_EQ(vartest::ReadFileOr(dst), vartest::ReadFileOr(src)) << f;
    EXPECT_EQ(vartest::ModeOf(dst), vartest::ModeOf(src)) << f;
  }
  // Directories have no entries of their own; the extractor makes missing parents with a fixed
  // 0755, less the umask.
  EXPECT_EQ(vartest::ModeOf("dst/d"), mode_t(0755));
  EXPECT_EQ(vartest::ModeOf("dst/d/s"), mode_t(0755));
}

TEST_F(ArchiveWriteTest, ExtractorRefusesAndStops) {
  struct Case {
    const char* what;
    std::string bytes;
    int result;
    // Extraction follows bucket order and stops at the first failure. "ok" falls in bucket 118 and
    // "cut" in 200, so "ok" is already written when "cut" fails; renaming either can change what
    // is left behind.
    std::vector<const char*> created;
    // The default lets rows without a list of absent files leave it out.
    std::vector<const char*> absent = {};
  } cases[] = {
      {"absolute name", BuildVar({{"/tmp/vesk-abs", "x"}}), -1, {}},
      {"dot-dot", BuildVar({{"a/../../escape", "x"}}), -1, {}},
      {"dot-dot inside a name", BuildVar({{"a..b", "x"}}), -1, {}},
      {"cut archive",
       BuildRawVar("abc", {{8, 3, 0644, "ok"}, {9, 50, 0644, "cut"}}),
       -1,
       {"ok"},
       {"cut"}},
      {"not an archive", "garbage", -1, {}},
      {"trailing slash", BuildVar({{"dir/", "x"}}), -1, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string sub = "c" + std::to_string(n++);
    mkdir(sub.c_str(), 0755);
    vartest::WriteFile(sub + ".var", c.bytes);
    ASSERT_EQ(chdir(sub.c_str()), 0);
    EXPECT_EQ(archive_extract(("../" + sub + ".var").c_str()), c.result) << c.what;
    // These names are relative to the case's own directory, so they must be checked before the
    // chdir back.
    for (const char* f : c.created) EXPECT_TRUE(vartest::Exists(f)) << c.what << ": " << f;
    for (const char* f : c.absent) EXPECT_FALSE(vartest::Exists(f)) << c.what << ": " << f;
    ASSERT_EQ(chdir(".."), 0);
  }
  EXPECT_FALSE(vartest::Exists("/tmp/vesk-abs"));
  // From the case directory, a/../../escape would resolve to this path, one level above it.
  EXPECT_FALSE(vartest::Exists(dir_ / "escape"));
}

}  // namespace
