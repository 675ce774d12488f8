// PackageReader: inflating items into files and streams, the results for
// damaged items, and the work buffers' fallback size.
#include "updater/archive/package_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "updater/archive/var_test_util.h"
#include "updater/common/update_errors.h"

namespace {

using vartest::BE32;
using vartest::BuildRawVar;
using vartest::BuildVar;
using vartest::Bz2;
using vartest::Item;
using vartest::RawEntry;
using vartest::TempDir;

class PackageReaderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    reader_.Close();
    PackageReaderTestHooks::SetAllocator(nullptr);
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ / name;
    vartest::WriteFile(path, bytes);
    return path;
  }
  TempDir dir_;
  PackageReader reader_;
};

TEST_F(PackageReaderTest, ExtractsSmallLargeAndEmptyItems) {
  std::string text = "line one\nline two\n";
  std::string large = vartest::NoisyBytes(700000);  // inflates and stores above 262144
  std::string repetitive(3000000, 'r');             // one small input, many output blocks
  std::string archive = BuildVar({{"text", Bz2(text), 0640},
                                  {"large", Bz2(large), 0755},
                                  {"repetitive", Bz2(repetitive), 0600},
                                  {"empty", Bz2(""), 0644}});
  ASSERT_EQ(reader_.Open(Write("update.var", archive).c_str()), UPD_OK);
  mode_t old = umask(022);
  struct {
    const char* name;
    const std::string& content;
    mode_t mode;
  } cases[] = {{"text", text, 0640},
               {"large", large, 0755},
               {"repetitive", repetitive, 0600},
               {"empty", std::string(), 0644}};
  for (const auto& c : cases) {
    std::string dest = dir_ / (std::string("out-") + c.name);
    EXPECT_EQ(reader_.ExtractToFile(c.name, dest.c_str()), UPD_OK) << c.name;
    EXPECT_TRUE(vartest::ReadFileOr(dest) == c.content) << c.name;
    EXPECT_EQ(vartest::ModeOf(dest), c.mode) << c.name;
  }
  umask(old);
}

TEST_F(PackageReaderTest, ExistingDestinationIsTruncatedAndKeepsItsMode) {
  ASSERT_EQ(reader_.Open(Write("u.var", BuildVar({{"f", Bz2("new"), 0755}})).c_str()), UPD_OK);
  std::string dest = dir_ / "dest";
  vartest::WriteFile(dest, "a much longer old content", 0600);
  EXPECT_EQ(reader_.ExtractToFile("f", dest.c_str()), UPD_OK);
  EXPECT_EQ(vartest::ReadFileOr(dest), "new");
  EXPECT_EQ(vartest::ModeOf(dest), mode_t(0600));
}

TEST_F(PackageReaderTest, ExtractToStreamAppendsAtThePosition) {
  ASSERT_EQ(reader_.Open(Write("u.var", BuildVar({{"p", Bz2("patch bytes")}})).c_str()), UPD_OK);
  std::string dest = dir_ / "0.patch";
  FILE* fp = fopen(dest.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  fputs("head:", fp);
  EXPECT_EQ(reader_.ExtractToStream("p", fp), UPD_OK);
  EXPECT_EQ(reader_.ExtractToStream("missing", fp), UPD_ERR_READ);
  fclose(fp);
  EXPECT_EQ(vartest::ReadFileOr(dest), "head:patch bytes");
}

TEST_F(PackageReaderTest, DamagedItemsGiveTheirCodes) {
  std::string good = Bz2(vartest::NoisyBytes(5000));
  std::string big = Bz2(vartest::NoisyBytes(600000));
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x55;
  std::string bad_crc = good;
  bad_crc[good.size() - 3] ^= 0x01;  // inside the stream's combined CRC
  // The index comes first so that the last item can run into the end of the
  // file: "truncated" holds only the first half of a stream.
  std::string truncated = big.substr(0, big.size() / 2);
  std::vector<std::string> names = {"good",
                                    "zero-length",
                                    "cut-stream",
                                    "one-byte",
                                    "cut-big-stream",
                                    "corrupt",
                                    "bad-crc",
                                    "not-bzip2",
                                    "offset-past-eof",
                                    "truncated-at-eof",
                                    "length-past-eof",
                                    "offset-2^31",
                                    "length-2^31",
                                    "length-all-ones"};
  uint32_t base = 12;
  for (const std::string& name : names) base += 13 + uint32_t(name.size());
  std::string data = good + flipped + bad_crc + "not bzip2 at all" + big + truncated;
  uint32_t g = base, f = g + uint32_t(good.size()), c = f + uint32_t(flipped.size()),
           n = c + uint32_t(bad_crc.size()), b = n + 16, t = b + uint32_t(big.size()),
           end = t + uint32_t(truncated.size());
  uint32_t glen = uint32_t(good.size());
  std::vector<RawEntry> entries = {
      {g, glen, 0644, "good"},
      {g, 0, 0644, "zero-length"},
      {g, glen - 10, 0644, "cut-stream"},
      {g, 1, 0644, "one-byte"},
      {b, uint32_t(big.size()) - 1000, 0644, "cut-big-stream"},
      {f, glen, 0644, "corrupt"},
      {c, glen, 0644, "bad-crc"},
      {n, 16, 0644, "not-bzip2"},
      {end + 5000000, 100, 0644, "offset-past-eof"},
      {t, uint32_t(big.size()), 0644, "truncated-at-eof"},
      // Past the good stream come the bytes of "corrupt": a second stream
      // that fails its checks.
      {g, end, 0644, "length-past-eof"},
      {0x80000000u, glen, 0644, "offset-2^31"},
      {g, 0x80000000u, 0644, "length-2^31"},
      {g, 0xffffffffu, 0644, "length-all-ones"},
  };
  std::string index;
  for (const RawEntry& e : entries) index += vartest::EntryBytes(e);
  ASSERT_EQ(index.size() + 12, base);
  std::string archive = "VAR1" + BE32(8) + BE32(uint32_t(index.size())) + index + data;
  ASSERT_EQ(reader_.Open(Write("u.var", archive).c_str()), UPD_OK);
  // What the destination holds afterwards: a failed extraction leaves the
  // file as far as it was written.
  enum Dest {
    kAbsent,  // never created
    kEmpty,   // created, nothing inflated
    kWhole,   // all of the item's content
    kPrefix,  // a beginning of it, up to all of it: what calls before the
              // failing one inflated (the failing call's output is dropped)
  };
  const std::string small = vartest::NoisyBytes(5000), large = vartest::NoisyBytes(600000);
  struct {
    const char* name;
    int code;
    Dest dest;
    const std::string* content;
  } cases[] = {
      {"good", UPD_OK, kWhole, &small},
      {"zero-length", UPD_ERR_UNEXPECTED, kEmpty, nullptr},
      {"cut-stream", UPD_ERR_UNEXPECTED, kPrefix, &small},
      {"one-byte", UPD_ERR_UNEXPECTED, kEmpty, nullptr},
      {"cut-big-stream", UPD_ERR_UNEXPECTED, kPrefix, &large},
      // Both small items fit one call, which finds the damage (a block, or
      // only the stream's own checksum, that does not add up) after it
      // decoded everything, and so writes nothing.
      {"corrupt", UPD_ERR_UNEXPECTED, kEmpty, nullptr},
      {"bad-crc", UPD_ERR_UNEXPECTED, kEmpty, nullptr},
      {"not-bzip2", UPD_ERR_UNEXPECTED, kEmpty, nullptr},
      {"offset-past-eof", UPD_ERR_READ, kEmpty, nullptr},
      {"truncated-at-eof", UPD_ERR_READ, kPrefix, &large},
      // The good stream comes out; the second one fails in a call of its own.
      {"length-past-eof", UPD_ERR_UNEXPECTED, kPrefix, &small},
      {"offset-2^31", UPD_ERR_READ, kEmpty, nullptr},
      {"length-2^31", UPD_ERR_READ, kEmpty, nullptr},
      {"length-all-ones", UPD_ERR_READ, kEmpty, nullptr},
      {"no-such-item", UPD_ERR_READ, kAbsent, nullptr},
      {"GOOD", UPD_ERR_READ, kAbsent, nullptr},
  };
  for (const auto& k : cases) {
    std::string dest = dir_ / (std::string("out-") + k.name);
    EXPECT_EQ(reader_.ExtractToFile(k.name, dest.c_str()), k.code) << k.name;
    const std::string got = vartest::ReadFileOr(dest, "<absent>");
    switch (k.dest) {
      case kAbsent:
        EXPECT_FALSE(vartest::Exists(dest)) << k.name;
        break;
      case kEmpty:
        EXPECT_TRUE(vartest::Exists(dest)) << k.name;
        EXPECT_TRUE(got.empty()) << k.name << ": " << got.size() << " bytes";
        break;
      case kWhole:
        EXPECT_TRUE(got == *k.content) << k.name << ": " << got.size() << " bytes";
        break;
      case kPrefix:
        EXPECT_TRUE(vartest::Exists(dest)) << k.name;
        EXPECT_LE(got.size(), k.content->size()) << k.name;
        EXPECT_TRUE(k.content->compare(0, got.size(), got) == 0) << k.name;
        break;
    }
  }
  // The reader stays usable after every failure.
  EXPECT_EQ(reader_.ExtractToFile("good", (dir_ / "again").c_str()), UPD_OK);
}

// Parallel compressors write one stream per block, back to back; bzip2 -d
// decodes them all. Anything after the last stream that is not a whole
// stream of its own fails the item.
TEST_F(PackageReaderTest, ConcatenatedStreamsAndWhatFollowsTheLast) {
  std::string a = vartest::NoisyBytes(300000, 3), b = "second part\n";
  std::string big = vartest::NoisyBytes(1000000, 4);  // two blocks in one stream
  std::string ab = Bz2(a) + Bz2(b, 1);
  struct {
    const char* name;
    std::string stored;
    int code;
    std::string content;  // expected when the code is UPD_OK
  } cases[] = {
      {"two", ab, UPD_OK, a + b},
      {"three-with-empty", Bz2(b) + Bz2("") + Bz2(a), UPD_OK, b + a},
      {"multi-block-then-one", Bz2(big) + Bz2(b), UPD_OK, big + b},
      {"junk-after", Bz2(b) + "trailing junk", UPD_ERR_UNEXPECTED, ""},
      {"zero-byte-after", Bz2(b) + std::string(1, '\0'), UPD_ERR_UNEXPECTED, ""},
      {"magic-only-after", Bz2(b) + "BZh9", UPD_ERR_UNEXPECTED, ""},
      {"cut-second", ab.substr(0, ab.size() - 5), UPD_ERR_UNEXPECTED, ""},
      {"corrupt-second", ab, UPD_ERR_UNEXPECTED, ""},
  };
  // The second stream's block CRC (after "BZh1" and the block magic).
  cases[7].stored[Bz2(a).size() + 11] ^= 0x10;
  std::vector<Item> items;
  for (const auto& c : cases) items.push_back({c.name, c.stored, 0644});
  ASSERT_EQ(reader_.Open(Write("u.var", BuildVar(items)).c_str()), UPD_OK);
  for (const auto& c : cases) {
    std::string dest = dir_ / (std::string("out-") + c.name);
    EXPECT_EQ(reader_.ExtractToFile(c.name, dest.c_str()), c.code) << c.name;
    if (c.code == UPD_OK) {
      EXPECT_TRUE(vartest::ReadFileOr(dest) == c.content) << c.name;
    }
  }
  // The small fallback buffers see the stream boundary mid-buffer too.
  reader_.Close();
  PackageReaderTestHooks::SetAllocator([](size_t n) { return n > 1024 ? nullptr : malloc(n); });
  ASSERT_EQ(reader_.Open((dir_ / "u.var").c_str()), UPD_OK);
  EXPECT_EQ(reader_.ExtractToFile("two", (dir_ / "small").c_str()), UPD_OK);
  EXPECT_TRUE(vartest::ReadFileOr(dir_ / "small") == a + b);
  EXPECT_EQ(reader_.ExtractToFile("junk-after", (dir_ / "small").c_str()), UPD_ERR_UNEXPECTED);
}

uint64_t LengthFromHead(const unsigned char* head, void* seen) {
  static_cast<std::string*>(seen)->assign(reinterpret_cast<const char*>(head), 4);
  return (uint64_t(head[0] - '0') * 10 + uint64_t(head[1] - '0'));
}

// A bound on the inflated bytes, fixed or read from the item's first bytes:
// an item within it comes out whole, one past it fails with no more than the
// bound written.
TEST_F(PackageReaderTest, LimitStopsTheInflation) {
  std::string big = std::string(3000000, 'z');  // many output blocks
  ASSERT_EQ(reader_.Open(Write("u.var", BuildVar({{"big", Bz2(big)},
                                                  {"head12", Bz2("12<-length!!")},
                                                  {"head11", Bz2("11<-length!!")},
                                                  {"head-long", Bz2("20" + big)}}))
                             .c_str()),
            UPD_OK);
  struct {
    const char* name;
    uint64_t max_length;
    bool from_head;
    int code;
    uint64_t max_written;
    const char* head;  // what the callback saw
  } cases[] = {
      {"big", big.size(), false, UPD_OK, big.size(), ""},
      {"big", big.size() - 1, false, UPD_ERR_UNEXPECTED, big.size() - 1, ""},
      {"big", 1000, false, UPD_ERR_UNEXPECTED, 1000, ""},
      {"head12", UINT64_MAX, true, UPD_OK, 12, "12<-"},
      {"head11", UINT64_MAX, true, UPD_ERR_UNEXPECTED, 11, "11<-"},
      {"head-long", UINT64_MAX, true, UPD_ERR_UNEXPECTED, 20, "20zz"},
  };
  for (const auto& c : cases) {
    std::string dest = dir_ / "out";
    InflateLimit limit;
    limit.max_length = c.max_length;
    std::string seen;
    if (c.from_head) {
      limit.head_size = 4;
      limit.from_head = LengthFromHead;
      limit.context = &seen;
    }
    EXPECT_EQ(reader_.ExtractToFile(c.name, dest.c_str(), &limit), c.code) << c.name;
    EXPECT_EQ(limit.exceeded, c.code != UPD_OK) << c.name;
    EXPECT_LE(vartest::ReadFileOr(dest).size(), c.max_written) << c.name;
    EXPECT_EQ(seen, c.head) << c.name;
  }
}

// Into memory: the bytes and results of streaming, with or without
// read-ahead (whose single-piece items are handed over, the others copied);
// an item past the room is given up, a bound applies as to a file.
TEST_F(PackageReaderTest, ExtractToMemoryMatchesTheFile) {
  const std::string small = "small item", large = vartest::NoisyBytes(700000, 3);
  std::string damaged = Bz2(vartest::NoisyBytes(400000, 4), 1);
  damaged[damaged.size() * 3 / 4] ^= 0x55;
  std::string archive = BuildVar(
      {{"small", Bz2(small)}, {"large", Bz2(large)}, {"empty", Bz2("")}, {"damaged", damaged}});
  std::string path = Write("u.var", archive);
  const char* names[] = {"small", "large", "empty", "damaged", "small", "large"};
  for (unsigned workers : {0u, 2u}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    PackageReader reader;
    ASSERT_EQ(reader.Open(path.c_str()), UPD_OK);
    if (workers)
      reader.StartReadAhead(std::vector<const char*>(std::begin(names), std::end(names)),
                            ReadAheadConfig{64u << 20, workers});
    for (const char* name : names) {
      std::string dest = dir_ / "out";
      int want = reader_.Open(path.c_str());
      ASSERT_EQ(want, UPD_OK);
      want = reader_.ExtractToFile(name, dest.c_str());
      unsigned char* data = nullptr;
      size_t size = 0;
      EXPECT_EQ(reader.ExtractToMemory(name, SIZE_MAX, &data, &size), want) << name;
      if (want == UPD_OK) {
        ASSERT_NE(data, nullptr) << name;
        EXPECT_TRUE(std::string(reinterpret_cast<char*>(data), size) == vartest::ReadFileOr(dest))
            << name;
      } else {
        EXPECT_EQ(data, nullptr) << name;
      }
      free(data);
    }
    // Past the room, or past a bound.
    unsigned char* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(reader.ExtractToMemory("large", large.size() - 1, &data, &size), kExtractTooLarge);
    EXPECT_EQ(data, nullptr);
    InflateLimit limit;
    limit.max_length = large.size() - 1;
    EXPECT_EQ(reader.ExtractToMemory("large", SIZE_MAX, &data, &size, &limit), UPD_ERR_UNEXPECTED);
    EXPECT_TRUE(limit.exceeded);
    EXPECT_EQ(reader.ExtractToMemory("absent", SIZE_MAX, &data, &size), UPD_ERR_READ);
  }
}

// An item the read-ahead holds ready in one piece is handed over whole, but
// only within the caller's room and the extraction's bound, as a streamed
// one.
TEST_F(PackageReaderTest, ReadyItemInMemoryKeepsTheRoomAndTheBound) {
  const std::string data = "an item inflated ahead, in one piece";
  std::string path = Write("u.var", BuildVar({{"item", Bz2(data)}}));
  struct Case {
    const char* what;
    size_t room;
    uint64_t bound;
    int want;
  } cases[] = {
      {"room and bound enough", data.size(), data.size(), UPD_OK},
      {"one byte short of the room", data.size() - 1, UINT64_MAX, kExtractTooLarge},
      {"one byte past the bound", SIZE_MAX, data.size() - 1, UPD_ERR_UNEXPECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackageReader reader;
    ASSERT_EQ(reader.Open(path.c_str()), UPD_OK);
    reader.StartReadAhead({"item"}, ReadAheadConfig{1u << 20, 1});
    ReadAhead* ahead = reader.read_ahead();
    ASSERT_NE(ahead, nullptr);
    for (int i = 0; i < 10000 && ahead->ready_now() == 0; ++i) usleep(1000);
    ASSERT_EQ(ahead->ready_now(), 1u);
    unsigned char* got = nullptr;
    size_t size = 0;
    InflateLimit limit;
    limit.max_length = c.bound;
    EXPECT_EQ(reader.ExtractToMemory("item", c.room, &got, &size, &limit), c.want);
    EXPECT_EQ(ahead->taken_ready(), 1u);
    EXPECT_EQ(limit.exceeded, c.want == UPD_ERR_UNEXPECTED);
    if (c.want == UPD_OK) {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(got), size), data);
    } else {
      EXPECT_EQ(got, nullptr);
    }
    free(got);
  }
}

TEST_F(PackageReaderTest, WriteFailures) {
  ASSERT_EQ(reader_.Open(Write("u.var", BuildVar({{"f", Bz2("content")}})).c_str()), UPD_OK);
  EXPECT_EQ(reader_.ExtractToFile("f", (dir_ / "no/such/dir/f").c_str()), UPD_ERR_WRITE);
  EXPECT_EQ(reader_.ExtractToFile("f", dir_.path().c_str()), UPD_ERR_WRITE);
  FILE* full = fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_EQ(reader_.ExtractToStream("f", full), UPD_ERR_WRITE);
  fclose(full);
}

TEST_F(PackageReaderTest, OpenResults) {
  EXPECT_EQ(reader_.Open((dir_ / "absent.var").c_str()), UPD_ERR_READ);
  EXPECT_EQ(reader_.ExtractToFile("f", (dir_ / "x").c_str()), UPD_ERR_READ);
  EXPECT_EQ(reader_.Open(Write("bad.var", "VAR1junk").c_str()), UPD_ERR_READ);
  std::string path = Write("u.var", BuildVar({{"f", Bz2("content")}}));
  EXPECT_EQ(reader_.Open(path.c_str()), UPD_OK);
  EXPECT_EQ(reader_.Open(path.c_str()), UPD_OK);
  EXPECT_EQ(reader_.ExtractToFile("f", (dir_ / "x").c_str()), UPD_OK);
  EXPECT_EQ(vartest::ReadFileOr(dir_ / "x"), "content");
  reader_.Close();
  reader_.Close();
  EXPECT_EQ(reader_.ExtractToFile("f", (dir_ / "y").c_str()), UPD_ERR_READ);
}

// Through a descriptor: read from offset 0 wherever it stands, from the file
// it was opened on even after another file took its name, and owned by the
// reader (closed on failure too).
TEST_F(PackageReaderTest, OpenFdReadsTheOpenedFile) {
  std::string path = Write("u.var", BuildVar({{"f", Bz2("the signed bytes")}}));
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
  Write("other.var", BuildVar({{"f", Bz2("other bytes")}}));
  ASSERT_EQ(rename((dir_ / "other.var").c_str(), path.c_str()), 0);
  ASSERT_EQ(reader_.OpenFd(fd), UPD_OK);
  EXPECT_EQ(reader_.ExtractToFile("f", (dir_ / "x").c_str()), UPD_OK);
  EXPECT_EQ(vartest::ReadFileOr(dir_ / "x"), "the signed bytes");
  reader_.Close();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);

  int bad = open(Write("bad.var", "VAR1junk").c_str(), O_RDONLY);
  ASSERT_GE(bad, 0);
  EXPECT_EQ(reader_.OpenFd(bad), UPD_ERR_READ);
  EXPECT_EQ(fcntl(bad, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

void* FailLarge(size_t n) { return n > 1024 ? nullptr : malloc(n); }
void* FailAll(size_t) { return nullptr; }

TEST_F(PackageReaderTest, BuffersFallBackTo1024AndStayThere) {
  std::string large = vartest::NoisyBytes(100000);
  std::string path = Write("u.var", BuildVar({{"large", Bz2(large)}}));
  PackageReaderTestHooks::SetAllocator(FailLarge);
  ASSERT_EQ(reader_.Open(path.c_str()), UPD_OK);
  EXPECT_EQ(reader_.input_buffer_size(), 1024u);
  EXPECT_EQ(reader_.output_buffer_size(), 1024u);
  EXPECT_EQ(reader_.ExtractToFile("large", (dir_ / "out").c_str()), UPD_OK);
  EXPECT_TRUE(vartest::ReadFileOr(dir_ / "out") == large);

  PackageReaderTestHooks::SetAllocator(nullptr);
  ASSERT_EQ(reader_.Open(path.c_str()), UPD_OK);
  EXPECT_EQ(reader_.input_buffer_size(), 1024u);

  reader_.Close();
  PackageReaderTestHooks::SetAllocator(FailAll);
  EXPECT_EQ(reader_.Open(path.c_str()), UPD_ERR_MEMORY);
}

// Every truncation and every single-byte change of a small archive: each
// open and extraction ends with a code (ASan and UBSan watch the reads).
TEST_F(PackageReaderTest, EveryTruncationAndByteFlipEndsCleanly) {
  std::string archive =
      BuildVar({{"a", Bz2("first item\n"), 0644}, {"d/b", Bz2(std::string(300, 'b')), 0600}});
  std::string path = dir_ / "u.var";
  std::string dest = dir_ / "out";
  auto try_all = [&](const std::string& bytes) {
    vartest::WriteFile(path, bytes);
    int rv = reader_.Open(path.c_str());
    if (rv != UPD_OK) return rv;
    int a = reader_.ExtractToFile("a", dest.c_str());
    int b = reader_.ExtractToFile("d/b", dest.c_str());
    EXPECT_TRUE(a == UPD_OK || a == UPD_ERR_READ || a == UPD_ERR_UNEXPECTED) << a;
    EXPECT_TRUE(b == UPD_OK || b == UPD_ERR_READ || b == UPD_ERR_UNEXPECTED) << b;
    return a != UPD_OK ? a : b;
  };
  ASSERT_EQ(try_all(archive), UPD_OK);
  for (size_t len = 0; len < archive.size(); ++len)
    EXPECT_NE(try_all(archive.substr(0, len)), UPD_OK) << "cut at " << len;
  int failures = 0;
  for (size_t i = 0; i < archive.size(); ++i) {
    std::string flipped = archive;
    flipped[i] ^= 0x41;
    if (try_all(flipped) != UPD_OK) ++failures;
  }
  // Nearly every change is caught by the header, the index or bzip2's CRCs;
  // a few land in bytes nothing depends on (like unused mode bits).
  EXPECT_GT(failures, int(archive.size()) * 3 / 4);
}

TEST_F(PackageReaderTest, ReaderStartsClosed) {
  PackageReader reader;
  EXPECT_EQ(reader.ExtractToFile("anything", (dir_ / "x").c_str()), UPD_ERR_READ);
  EXPECT_FALSE(vartest::Exists(dir_ / "x"));
}

}  // namespace
