// Read-ahead of the package reader: extractions give exactly what streaming
// gives (bytes and result) whatever the budget and the number of workers,
// items are passed by and taken again, the budget holds, and the extracting
// thread inflates later items itself while a worker has the one it takes.
#include "updater/archive/read_ahead.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "updater/archive/package_reader.h"
#include "updater/archive/var_test_util.h"
#include "updater/common/update_errors.h"

namespace {

using vartest::BuildVar;
using vartest::Bz2;
using vartest::Item;
using vartest::NoisyBytes;
using vartest::TempDir;

struct Extracted {
  int rv;
  std::string bytes;
};

// Extracts `name` into a memory stream.
Extracted Extract(PackageReader* reader, const char* name, InflateLimit* limit = nullptr) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* fp = open_memstream(&buf, &size);
  Extracted out;
  out.rv = reader->ExtractToStream(name, fp, limit);
  fclose(fp);
  out.bytes.assign(buf, size);
  free(buf);
  return out;
}

// A valid bzip2 stream with one byte of its compressed data changed: the
// decoder produces some blocks, then fails its check.
std::string Damaged(const std::string& data) {
  std::string z = Bz2(data, 1);
  z[z.size() * 3 / 4] ^= 0x55;
  return z;
}

class ReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Small and large items, the large ones above the smaller budgets; one
    // damaged item, one cut short, and an item twice in the schedule.
    for (int i = 0; i < 24; ++i) {
      size_t size = i % 6 == 5 ? 1500000 + 1000 * i : 100 + 5000 * i;
      std::string name = "f" + std::to_string(i);
      std::string data = NoisyBytes(size, i + 1);
      contents_[name] = data;
      items_.push_back({name, Bz2(data, 1)});
    }
    contents_["bad"] = NoisyBytes(400000, 99);
    items_.push_back({"bad", Damaged(contents_["bad"])});
    std::string cut = Bz2(NoisyBytes(300000, 7), 1);
    items_.push_back({"cut", cut.substr(0, cut.size() / 2)});
    path_ = dir_ / "update.var";
    vartest::WriteFile(path_, BuildVar(items_));
  }

  // The results of extracting every item without read-ahead.
  std::vector<Extracted> Streamed() {
    PackageReader reader;
    EXPECT_EQ(reader.Open(path_.c_str()), UPD_OK);
    std::vector<Extracted> out;
    for (const Item& item : items_) out.push_back(Extract(&reader, item.name.c_str()));
    return out;
  }

  TempDir dir_;
  std::string path_;
  std::vector<Item> items_;
  std::map<std::string, std::string> contents_;
};

TEST_F(ReadAheadTest, ExtractionsEqualStreamingForEveryBudgetAndWorkerCount) {
  std::vector<Extracted> expected = Streamed();
  ASSERT_EQ(expected[0].rv, UPD_OK);
  ASSERT_EQ(expected[0].bytes, contents_["f0"]);
  // The damaged items fail as they do when streamed, after the same bytes.
  size_t bad = items_.size() - 2, cut = items_.size() - 1;
  ASSERT_EQ(expected[bad].rv, UPD_ERR_UNEXPECTED);
  ASSERT_EQ(expected[cut].rv, UPD_ERR_UNEXPECTED);

  struct {
    size_t budget;
    unsigned workers;
  } cases[] = {{1, 3}, {300000, 1}, {300000, 4}, {1 << 20, 2}, {64u << 20, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE("budget " + std::to_string(c.budget) + ", workers " + std::to_string(c.workers));
    PackageReader reader;
    ASSERT_EQ(reader.Open(path_.c_str()), UPD_OK);
    std::vector<const char*> names;
    for (const Item& item : items_) names.push_back(item.name.c_str());
    reader.StartReadAhead(names, ReadAheadConfig{c.budget, c.workers});
    ASSERT_NE(reader.read_ahead(), nullptr);
    EXPECT_EQ(reader.read_ahead()->workers(), c.workers);
    for (size_t i = 0; i < items_.size(); ++i) {
      Extracted got = Extract(&reader, items_[i].name.c_str());
      EXPECT_EQ(got.rv, expected[i].rv) << items_[i].name;
      EXPECT_TRUE(got.bytes == expected[i].bytes) << items_[i].name;
    }
    EXPECT_LE(reader.read_ahead()->peak(), c.budget);
  }
}

TEST_F(ReadAheadTest, PassedByItemsAreDroppedAndUnscheduledOnesStream) {
  PackageReader reader;
  ASSERT_EQ(reader.Open(path_.c_str()), UPD_OK);
  // f3 is scheduled twice; f5 not at all.
  std::vector<const char*> names = {"f0", "f1", "f2", "f3", "f4", "f3", "f6", "f7", "bad"};
  reader.StartReadAhead(names, ReadAheadConfig{8u << 20, 3});
  for (const char* name : {"f0", "f3", "f5", "f3", "f7", "f0", "f6"}) {
    Extracted got = Extract(&reader, name);
    EXPECT_EQ(got.rv, UPD_OK) << name;
    EXPECT_TRUE(got.bytes == contents_[name]) << name;
  }
  // The damaged item, passed by above, still fails when taken.
  EXPECT_EQ(Extract(&reader, "bad").rv, UPD_ERR_UNEXPECTED);
  reader.StopReadAhead();
  EXPECT_EQ(reader.read_ahead(), nullptr);
  EXPECT_TRUE(Extract(&reader, "f2").bytes == contents_["f2"]);
}

TEST_F(ReadAheadTest, BoundOfTheExtractionAppliesToReadyBytes) {
  PackageReader reader;
  ASSERT_EQ(reader.Open(path_.c_str()), UPD_OK);
  reader.StartReadAhead({"f1", "f2"}, ReadAheadConfig{8u << 20, 2});
  InflateLimit limit;
  limit.max_length = contents_["f1"].size() - 1;
  Extracted got = Extract(&reader, "f1", &limit);
  EXPECT_EQ(got.rv, UPD_ERR_UNEXPECTED);
  EXPECT_TRUE(limit.exceeded);
  EXPECT_LE(got.bytes.size(), limit.max_length);
  InflateLimit enough;
  enough.max_length = contents_["f2"].size();
  got = Extract(&reader, "f2", &enough);
  EXPECT_EQ(got.rv, UPD_OK);
  EXPECT_FALSE(enough.exceeded);
}

// Polls `done` for up to ten seconds; false if it never held.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// A worker that finds the budget spent waits for room rather than give its
// item up, and never holds more than the budget: with room for two items,
// an extraction that takes its items slowly gets every one of them ready.
// (One worker: with several, the one first in line may rightly give way.)
TEST(ReadAheadBudgetTest, WorkersWaitForRoomAndStayWithinTheBudget) {
  TempDir dir;
  std::vector<Item> items;
  std::map<std::string, std::string> contents;
  for (int i = 0; i < 6; ++i) {
    std::string name = "item" + std::to_string(i);
    contents[name] = NoisyBytes(100000, 40 + i);
    items.push_back({name, Bz2(contents[name], 1)});
  }
  const std::string path = dir / "update.var";
  vartest::WriteFile(path, BuildVar(items));
  const size_t budget = 250000;
  {
    PackageReader reader;
    ASSERT_EQ(reader.Open(path.c_str()), UPD_OK);
    std::vector<const char*> names;
    for (const Item& item : items) names.push_back(item.name.c_str());
    reader.StartReadAhead(names, ReadAheadConfig{budget, 1});
    ReadAhead* ahead = reader.read_ahead();
    ASSERT_NE(ahead, nullptr);
    for (size_t i = 0; i < items.size(); ++i) {
      // Two items fit; the next one waits until one is written.
      size_t want = std::min<size_t>(2, items.size() - i);
      ASSERT_TRUE(Eventually([&] { return ahead->ready_now() >= want; })) << i;
      // Time for a worker that does not wait to go past the budget.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_LE(ahead->peak(), budget);
      Extracted got = Extract(&reader, items[i].name.c_str());
      EXPECT_EQ(got.rv, UPD_OK);
      EXPECT_TRUE(got.bytes == contents[items[i].name]) << i;
    }
    EXPECT_EQ(ahead->taken_ready(), items.size());
    EXPECT_LE(ahead->peak(), budget);
  }
}

// Holds the first worker inside the first item it claims until the thread in
// Take claims one, and records every claim (slot, by the caller).
class ClaimGate {
 public:
  ClaimGate() { ReadAheadTestHooks::SetClaimHook(Hook, this); }
  ~ClaimGate() { ReadAheadTestHooks::SetClaimHook(nullptr, nullptr); }

  void WaitForHeldWorker() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  std::vector<std::pair<size_t, bool>> claims() {
    std::lock_guard<std::mutex> lock(mu_);
    return claims_;
  }

 private:
  static void Hook(size_t slot, bool caller, void* context) {
    ClaimGate* self = static_cast<ClaimGate*>(context);
    std::unique_lock<std::mutex> lock(self->mu_);
    self->claims_.emplace_back(slot, caller);
    if (caller) {
      self->released_ = true;
      self->cv_.notify_all();
    } else if (!self->held_) {
      self->held_ = true;
      self->cv_.notify_all();
      // Released by the caller's claim; the bound only turns a caller that
      // never claims into failed expectations instead of a hang.
      self->cv_.wait_for(lock, std::chrono::seconds(60), [&] { return self->released_; });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
  std::vector<std::pair<size_t, bool>> claims_;
};

int AppendTo(const char* data, size_t size, void* context) {
  static_cast<std::string*>(context)->append(data, size);
  return UPD_OK;
}

TEST_F(ReadAheadTest, TakingThreadInflatesLaterItemsWhileAWorkerHasItsItem) {
  std::vector<Extracted> streamed = Streamed();
  std::map<std::string, Extracted> expected;
  for (size_t i = 0; i < items_.size(); ++i) expected[items_[i].name] = streamed[i];
  ASSERT_EQ(expected["bad"].rv, UPD_ERR_UNEXPECTED);
  ASSERT_EQ(expected["cut"].rv, UPD_ERR_UNEXPECTED);

  // The worker is held in the first item; the taking thread then claims the
  // smallest stored of the queued items after it (the damaged ones are
  // smaller than the 1.5 MB items beside them), which must come out as
  // streaming gives it, failure included, and fail nothing else. An item
  // larger than the budget is given up and streamed at its turn.
  struct {
    std::vector<std::string> schedule;
    size_t budget;
    std::string first_by_caller;
    bool fits;
  } cases[] = {
      {{"f4", "f17", "f1", "f2", "f3", "f11", "f0"}, 8u << 20, "f0", true},
      {{"f4", "f5", "bad", "f11", "f2"}, 8u << 20, "f2", true},
      {{"f4", "f5", "bad", "f11"}, 8u << 20, "bad", true},
      {{"f4", "f17", "cut", "f23"}, 8u << 20, "cut", true},
      {{"f4", "f5", "f2"}, 300000, "f2", true},
      {{"f4", "f5"}, 300000, "f5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("first taken by the caller: " + c.first_by_caller + ", budget " +
                 std::to_string(c.budget));
    Archive* archive = archive_open(path_.c_str());
    ASSERT_NE(archive, nullptr);
    std::vector<ArchiveItem*> items;
    for (const std::string& name : c.schedule) {
      items.push_back(archive_find_item(archive, name.c_str()));
      ASSERT_NE(items.back(), nullptr);
    }
    std::vector<std::pair<size_t, bool>> claims;
    size_t caller_inflated = 0;
    {
      ClaimGate gate;
      ReadAhead ahead(archive, items, ReadAheadConfig{c.budget, 1});
      gate.WaitForHeldWorker();
      std::vector<bool> ready(items.size());
      for (size_t i = 0; i < items.size(); ++i) {
        InflatedItem got;
        Extracted bytes;
        if (ahead.Take(items[i], &got) == ReadAhead::kReady) {
          ready[i] = true;
          for (const auto& piece : got.pieces) bytes.bytes.append(piece.first, piece.second);
          bytes.rv = got.result;
          ahead.Release(&got);
        } else {
          // Streamed as the reader does it, with buffers of its sizes (a
          // damaged item's bytes before the failure depend on them).
          PackageReader sizes;
          std::vector<char> in(sizes.input_buffer_size());
          std::vector<char> out(sizes.output_buffer_size());
          bytes.rv = InflateArchiveItem(archive, items[i], in.data(), uint32_t(in.size()),
                                        out.data(), uint32_t(out.size()), AppendTo, &bytes.bytes);
        }
        EXPECT_EQ(bytes.rv, expected[c.schedule[i]].rv) << c.schedule[i];
        EXPECT_TRUE(bytes.bytes == expected[c.schedule[i]].bytes) << c.schedule[i];
      }
      claims = gate.claims();
      caller_inflated = ahead.caller_inflated();
      // What the caller claimed is taken ready, except what did not fit in
      // the budget: that is streamed at its turn.
      size_t all = 0;
      for (const std::string& name : c.schedule) all += contents_[name].size();
      size_t ready_by_caller = 0;
      for (const auto& claim : claims) {
        if (!claim.second) continue;
        if (ready[claim.first]) ++ready_by_caller;
        if (all <= c.budget) {
          EXPECT_TRUE(ready[claim.first]) << c.schedule[claim.first];
        }
      }
      size_t first = 0;
      while (first < claims.size() && !claims[first].second) ++first;
      ASSERT_LT(first, claims.size());
      EXPECT_EQ(c.schedule[claims[first].first], c.first_by_caller);
      EXPECT_EQ(ready[claims[first].first], c.fits);
      EXPECT_EQ(caller_inflated, ready_by_caller);
      EXPECT_LE(ahead.peak(), c.budget);
    }
    archive_close(archive);
    EXPECT_EQ(claims[0], std::make_pair(size_t(0), false));
    EXPECT_EQ(caller_inflated > 0, c.fits);
  }
}

// Items stored in 256 KiB and more are inflated block by block on several
// threads; damaged ones are left to streaming and fail exactly as it fails.
TEST(ReadAheadBlocksTest, LargeItemsInflateInBlocksAndDamagedOnesFailAsStreamed) {
  TempDir dir;
  const std::string big = NoisyBytes(2500000, 11), mid = NoisyBytes(1000000, 12);
  std::string cut = Bz2(mid, 1);
  cut.resize(cut.size() / 2);
  std::vector<Item> items = {
      {"big", Bz2(big, 1)},
      {"small", Bz2("small item", 9)},
      {"two", Bz2(mid, 1) + Bz2(big, 9)},
      {"damaged", Damaged(mid)},
      {"cut", cut},
      {"junk", Bz2(mid, 2) + "junk"},
  };
  for (const Item& item : {items[0], items[2], items[3], items[4], items[5]})
    ASSERT_GE(item.stored.size(), 256u * 1024) << item.name;
  const std::string path = dir / "update.var";
  vartest::WriteFile(path, BuildVar(items));

  std::vector<Extracted> expected;
  PackageReader streaming;
  ASSERT_EQ(streaming.Open(path.c_str()), UPD_OK);
  for (const Item& item : items) expected.push_back(Extract(&streaming, item.name.c_str()));
  ASSERT_TRUE(expected[0].rv == UPD_OK && expected[0].bytes == big);
  ASSERT_TRUE(expected[2].rv == UPD_OK && expected[2].bytes == mid + big);
  for (size_t i = 3; i < items.size(); ++i) ASSERT_EQ(expected[i].rv, UPD_ERR_UNEXPECTED);

  PackageReader reader;
  ASSERT_EQ(reader.Open(path.c_str()), UPD_OK);
  std::vector<const char*> names;
  for (const Item& item : items) names.push_back(item.name.c_str());
  reader.StartReadAhead(names, ReadAheadConfig{64u << 20, 4});
  // Nothing is taken before both good large items are held, so that neither
  // is taken before a worker has started it.
  while (reader.read_ahead()->peak() < 2 * big.size() + mid.size()) std::this_thread::yield();
  for (size_t i = 0; i < items.size(); ++i) {
    Extracted got = Extract(&reader, items[i].name.c_str());
    EXPECT_EQ(got.rv, expected[i].rv) << items[i].name;
    EXPECT_TRUE(got.bytes == expected[i].bytes) << items[i].name;
  }
  // "big" goes first, to the first worker; "two" streams when its worker
  // finds another item's blocks still in hand.
  EXPECT_GE(reader.read_ahead()->items_in_blocks(), 1u);
  EXPECT_LE(reader.read_ahead()->items_in_blocks(), 2u);
}

}  // namespace
