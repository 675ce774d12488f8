// The run's memory budget: read from the environment once per run, checked,
// and split between everything that holds memory ahead of the work (the
// read-ahead's threads and the items they inflate, patches held in memory,
// the work ahead and the patch the writing thread applies).
#ifndef UPDATER_COMMON_UPDATE_BUDGET_H_
#define UPDATER_COMMON_UPDATE_BUDGET_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// Default budget: a 32-bit process has less address space to spare.
#if UINTPTR_MAX > 0xffffffffu
constexpr size_t kReadAheadDefaultMiB = 256;
constexpr size_t kReadAheadMaxMiB = 16384;
#else
constexpr size_t kReadAheadDefaultMiB = 96;
constexpr size_t kReadAheadMaxMiB = 1024;
#endif
// Worker threads at most, whatever the machine has.
constexpr unsigned kReadAheadMaxWorkers = 8;

// Each work buffer of an inflating thread (input and output).
constexpr uint32_t kInflateBufferSize = 262144;
// What a bzip2 decoder allocates for a stream of 900k blocks (its state and
// the 3.6 MB block table), rounded up.
constexpr size_t kDecoderBytes = size_t(3840) << 10;
// A thread inflating items: two work buffers and a decoder.
constexpr size_t kInflaterBytes = 2 * size_t(kInflateBufferSize) + kDecoderBytes;
// A thread decoding one block of a large item: a decoder and the block's
// stream copy.
constexpr size_t kBlockDecoderBytes = kDecoderBytes + (size_t(1) << 20);

// One share of the budget for a pool of threads: the bytes its data may take
// and its threads (0 of either: no pool).
struct ReadAheadConfig {
  size_t budget = 0;     // bytes; 0 turns read-ahead off
  unsigned workers = 0;  // 0 turns read-ahead off
  // A large item may be inflated block by block on `workers` more threads.
  bool blocks = true;
};

class UpdateBudget {
 public:
  // `bytes` in all, `workers` asked for (the budget may allow fewer).
  UpdateBudget(size_t bytes, unsigned workers);

  // From VESK_READAHEAD_MB (MiB, 0 to kReadAheadMaxMiB) and
  // VESK_READAHEAD_THREADS (0 to kReadAheadMaxWorkers; default the CPUs this
  // process may use, less one). A value that is not a whole number in range
  // (negative, past the range or past any integer, not a number) is refused:
  // `notes` receives a line naming the variable, the value and the default
  // used instead.
  static UpdateBudget FromEnvironment(std::vector<std::string>* notes);

  size_t bytes() const { return bytes_; }
  // Read-ahead threads: as many as asked whose fixed memory (buffers and
  // decoders, theirs and the block decoders') takes at most half the budget.
  unsigned workers() const { return workers_; }
  bool blocks() const { return blocks_; }
  // The bytes left for data once the threads' own memory is counted.
  size_t data_bytes() const { return data_; }

  // Patches held in memory between the passes: at most half the data bytes.
  size_t StagingRoom() const;
  void AddStaged(size_t bytes) { staged_ += bytes; }
  void RemoveStaged(size_t bytes) { staged_ -= bytes < staged_ ? bytes : staged_; }
  size_t staged() const { return staged_; }

  // The read-ahead of the Prepare pass: the half the patches may not take.
  ReadAheadConfig PrepareReadAhead() const;
  // The Execute pass: from what the patches held leave, `own` (the most one
  // action holds while it runs: a patch's source and new content) is kept
  // for the writing thread; the read-ahead and the work ahead share the rest
  // (the read-ahead has it all when no action has work ahead).
  ReadAheadConfig ExecuteReadAhead(size_t own, bool work_ahead = true) const;
  ReadAheadConfig ExecuteWorkAhead(size_t own) const;

 private:
  size_t ExecuteShare(size_t own, bool halved) const;

  size_t bytes_;
  unsigned workers_ = 0;
  bool blocks_ = false;
  size_t data_ = 0;
  size_t staged_ = 0;
};

// The fixed memory of `workers` read-ahead threads, with block decoders or not
// (the extracting thread's own inflater for Take included).
size_t ReadAheadFixedBytes(unsigned workers, bool blocks);

#endif  // UPDATER_COMMON_UPDATE_BUDGET_H_
