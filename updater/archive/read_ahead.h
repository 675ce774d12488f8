// Read-ahead of archive items: worker threads inflate the items an update is
// about to extract, in the order it will extract them, into memory within a
// byte budget, while the extracting thread writes the ones before them (and,
// rather than wait for an item a worker is still inflating, inflates a small
// one further on itself).
#ifndef UPDATER_ARCHIVE_READ_AHEAD_H_
#define UPDATER_ARCHIVE_READ_AHEAD_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "updater/archive/archive.h"
#include "updater/archive/bzip2_blocks.h"
#include "updater/archive/decoder_memory.h"
#include "updater/common/update_budget.h"

// Receives inflated bytes; UPD_OK to go on, anything else stops the
// inflation with that result.
typedef int (*InflateSink)(const char* data, size_t size, void* context);

// What InflateArchiveItem returns when the decompressor cannot be set up
// (short of memory): the streaming reader reports UPD_ERR_UNEXPECTED, a
// read-ahead worker leaves the item to be streamed.
constexpr int kInflateNoDecoder = -2;

// Inflates `item` (one bzip2 stream or several back to back) through the
// given work buffers into `sink`. 0 or an update error code, as the package
// reader's extraction, or kInflateNoDecoder, or what the sink returned.
// `memory` (may be null) serves the decoder's allocations.
int InflateArchiveItem(Archive* archive, ArchiveItem* item, char* in_buf, uint32_t in_size,
                       char* out_buf, uint32_t out_size, InflateSink sink, void* context,
                       DecoderMemory* memory = nullptr);

// An item inflated ahead: its bytes in the pieces they came in, and the
// result of the inflation after the last of them (an error code when the
// item is damaged or cannot be read; the bytes before the failure are kept
// so that the extraction writes exactly what streaming would have written).
struct InflatedItem {
  std::vector<std::pair<char*, size_t>> pieces;
  size_t bytes = 0;
  int result = 0;
};

class ReadAhead {
 public:
  // Starts the workers on `items`, which the caller will take in this order
  // (it may pass some by). Fewer threads than asked when they cannot start.
  // Everything inflated ahead counts against config.budget, the copy and the
  // output of an item inflated block by block included.
  ReadAhead(Archive* archive, std::vector<ArchiveItem*> items, const ReadAheadConfig& config);
  // Stops and joins the workers and frees what was not taken.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  enum Taken { kStream, kReady };
  // The next scheduled occurrence of `item`: items scheduled before it are
  // passed by and dropped. kReady: *out holds it (give it back with Release
  // once written). kStream: the caller inflates it itself (not scheduled,
  // not started yet, larger than the budget, or short of memory); no worker
  // touches it any more. While a worker is inflating `item`, the calling
  // thread inflates queued items after it into memory, one at a time (the
  // smallest stored of the next few), and looks again after each.
  Taken Take(ArchiveItem* item, InflatedItem* out);
  void Release(InflatedItem* item);

  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }
  // Bytes held at most at one time, for tests.
  size_t peak() const {
    std::lock_guard<std::mutex> lock(mu_);
    return peak_;
  }
  // Items inflated block by block on several threads, for tests.
  size_t items_in_blocks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return in_blocks_;
  }
  // Items the calling thread inflated into memory inside Take, for tests.
  size_t caller_inflated() const {
    std::lock_guard<std::mutex> lock(mu_);
    return caller_inflated_;
  }
  // Items Take handed out ready, and items ready and not taken now, for
  // tests.
  size_t taken_ready() const {
    std::lock_guard<std::mutex> lock(mu_);
    return taken_ready_;
  }
  size_t ready_now() const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const Slot& slot : slots_) n += slot.state == State::kReady;
    return n;
  }

 private:
  enum class State { kQueued, kWorking, kReady, kStream, kDropped };
  struct Slot {
    ArchiveItem* item = nullptr;
    State state = State::kQueued;
    bool drop = false;  // passed by while a worker inflated it
    InflatedItem data;
  };
  struct Store {
    ReadAhead* self;
    size_t slot;
    bool caller;  // the thread in Take, which must not wait for the budget
  };
  // A thread's means to inflate: work buffers and the decoder's blocks.
  struct Inflater {
    char* in_buf = nullptr;
    char* out_buf = nullptr;
    DecoderMemory memory;
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    bool usable() const { return in_buf && out_buf; }
  };

  void Work();
  size_t FirstQueued();
  size_t ClaimForCaller();
  void InflateSlot(size_t index, bool caller, Inflater* inflater,
                   std::unique_lock<std::mutex>* lock);
  int InflateInBlocks(size_t slot, ArchiveItem* item);
  static int StorePiece(const char* data, size_t size, void* context);
  bool Reserve(size_t slot, size_t size, bool may_wait, std::unique_lock<std::mutex>* lock);
  bool ReserveScratch(size_t slot, size_t size, std::unique_lock<std::mutex>* lock);
  void FreeData(InflatedItem* data);

  Archive* archive_;
  size_t budget_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;
  std::unordered_map<ArchiveItem*, std::vector<size_t>> where_;
  size_t claim_ = 0;  // slots before it are no longer queued
  size_t taken_ = 0;  // slots before it are taken or dropped
  size_t used_ = 0;   // bytes held
  size_t peak_ = 0;
  size_t in_blocks_ = 0;
  unsigned pool_ = 0;  // workers asked for; threads for one item's blocks
  bool blocks_ = false;
  // One item at a time is inflated in blocks: its threads come on top of the
  // workers, each with a decoder's memory.
  std::atomic<bool> blocks_busy_{false};
  // Made at first use, kept for the next large item (fresh pages cost a fault
  // each).
  std::vector<std::unique_ptr<BlockDecoder>> block_decoders_;
  size_t caller_inflated_ = 0;
  size_t taken_ready_ = 0;
  bool stop_ = false;
  std::unique_ptr<Inflater> caller_;  // made when Take first has to wait
  std::vector<std::thread> threads_;
};

// For tests: `hook` (null: none) is called with the slot's position in the
// schedule each time a thread has claimed a slot to inflate into memory,
// before it reads the item; `caller` tells the thread in Take from a worker.
// Set it while no read-ahead runs.
struct ReadAheadTestHooks {
  static void SetClaimHook(void (*hook)(size_t slot, bool caller, void* context), void* context);
};

#endif  // UPDATER_ARCHIVE_READ_AHEAD_H_
