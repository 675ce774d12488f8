// The inflating core shared by the package reader and its read-ahead, and the
// read-ahead's worker pool with its byte budget.
#include "updater/archive/read_ahead.h"

#include <bzlib.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <system_error>

#include "updater/common/update_errors.h"

namespace {

// What a worker's sink returns to give an item up (it is then streamed).
constexpr int kGiveUp = -3;

// Per-worker work buffers, as large as the reader's own.
constexpr uint32_t kWorkerBufferSize = 262144;

// Items stored in at least this many bytes are inflated block by block on
// several threads: below it, finding the blocks and starting threads costs
// more than the parallel decoding saves.
constexpr uint32_t kInBlocksMinStored = 256 * 1024;

// The copy of an item's stored bytes is kept for the next item up to this size.
constexpr size_t kInBlocksKeepStored = size_t(8) << 20;

// What InflateInBlocks returns when the item is to be inflated as a stream.
constexpr int kNotInBlocks = -4;

bool ParseCount(const char* text, unsigned long* value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  unsigned long v = strtoul(text, &end, 10);
  if (*end != '\0') return false;
  *value = v;
  return true;
}

unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace

size_t ReadAheadBudgetFromEnv() {
  unsigned long mib = kReadAheadDefaultMiB;
  unsigned long v = 0;
  if (ParseCount(getenv("VESK_READAHEAD_MB"), &v)) mib = std::min<unsigned long>(v, SIZE_MAX >> 21);
  return static_cast<size_t>(mib) << 20;
}

ReadAheadConfig ReadAheadConfigFromEnv() {
  ReadAheadConfig config;
  config.budget = ReadAheadBudgetFromEnv();
  unsigned long v = 0;
  unsigned workers = UsableCpus() - 1;
  if (ParseCount(getenv("VESK_READAHEAD_THREADS"), &v)) workers = static_cast<unsigned>(v);
  config.workers = std::min(workers, kReadAheadMaxWorkers);
  return config;
}

namespace {
// A decoder whose allocations `memory` serves, when there is one.
int StartDecoder(bz_stream* strm, DecoderMemory* memory) {
  memset(strm, 0, sizeof(*strm));
  if (memory) {
    strm->bzalloc = DecoderMemory::Alloc;
    strm->bzfree = DecoderMemory::Free;
    strm->opaque = memory;
  }
  return BZ2_bzDecompressInit(strm, 0, 0);
}
}  // namespace

int InflateArchiveItem(Archive* archive, ArchiveItem* item, char* in_buf, uint32_t in_size,
                       char* out_buf, uint32_t out_size, InflateSink sink, void* context,
                       DecoderMemory* memory) {
  bz_stream strm;
  if (StartDecoder(&strm, memory) != BZ_OK) return kInflateNoDecoder;
  bool live = true;

  int rv = UPD_OK;
  uint32_t pos = 0;
  if (item->length == 0) rv = UPD_ERR_UNEXPECTED;
  while (rv == UPD_OK) {
    if (pos < item->length && strm.avail_in == 0) {
      int got = archive_read(archive, item, pos, in_buf, in_size);
      if (got <= 0) {
        rv = UPD_ERR_READ;
        break;
      }
      strm.next_in = in_buf;
      strm.avail_in = unsigned(got);
      pos += uint32_t(got);
    }
    unsigned avail_in_before = strm.avail_in;
    strm.next_out = out_buf;
    strm.avail_out = out_size;
    int bz = BZ2_bzDecompress(&strm);
    if (bz != BZ_OK && bz != BZ_STREAM_END) {
      rv = UPD_ERR_UNEXPECTED;
      break;
    }
    size_t produced = out_size - strm.avail_out;
    if (produced) {
      rv = sink(out_buf, produced, context);
      if (rv != UPD_OK) break;
    }
    if (bz == BZ_STREAM_END) {
      if (strm.avail_in == 0 && pos >= item->length) break;
      // More bytes follow the stream: they must form another whole stream,
      // decoded by a fresh decompressor (whose magic check refuses junk).
      char* next_in = strm.next_in;
      unsigned avail_in = strm.avail_in;
      BZ2_bzDecompressEnd(&strm);
      if (StartDecoder(&strm, memory) != BZ_OK) {
        live = false;
        rv = kInflateNoDecoder;
        break;
      }
      strm.next_in = next_in;
      strm.avail_in = avail_in;
      continue;
    }
    // No output and no input taken: the item ended inside its bzip2 stream
    // (or the decoder is stuck); either way this item cannot complete.
    if (produced == 0 &&
        ((pos >= item->length && strm.avail_in == 0) || strm.avail_in == avail_in_before)) {
      rv = UPD_ERR_UNEXPECTED;
      break;
    }
  }
  if (live) BZ2_bzDecompressEnd(&strm);
  return rv;
}

namespace {

// How many queued items the thread in Take chooses among: the smallest stored
// of them keeps the item it waits for waiting the least.
constexpr int kCallerChoice = 8;

void (*g_claim_hook)(size_t, bool, void*) = nullptr;
void* g_claim_hook_context = nullptr;

void NoteClaim(size_t slot, bool caller) {
  if (g_claim_hook) g_claim_hook(slot, caller, g_claim_hook_context);
}

}  // namespace

void ReadAheadTestHooks::SetClaimHook(void (*hook)(size_t, bool, void*), void* context) {
  g_claim_hook = hook;
  g_claim_hook_context = context;
}

ReadAhead::Inflater::Inflater()
    : in_buf(static_cast<char*>(malloc(kWorkerBufferSize))),
      out_buf(static_cast<char*>(malloc(kWorkerBufferSize))) {}

ReadAhead::Inflater::~Inflater() {
  free(in_buf);
  free(out_buf);
}

ReadAhead::ReadAhead(Archive* archive, std::vector<ArchiveItem*> items,
                     const ReadAheadConfig& config)
    : archive_(archive), budget_(config.budget) {
  slots_.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    Slot slot;
    slot.item = items[i];
    slots_.push_back(std::move(slot));
    where_[items[i]].push_back(i);
  }
  if (budget_ == 0 || slots_.empty()) return;
  pool_ = config.workers;
  unsigned want = std::min<size_t>(config.workers, slots_.size());
  for (unsigned i = 0; i < want; ++i) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;  // the items left are streamed by the caller
    }
  }
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
  for (Slot& slot : slots_) FreeData(&slot.data);
}

void ReadAhead::FreeData(InflatedItem* data) {
  for (auto& piece : data->pieces) free(piece.first);
  data->pieces.clear();
  data->bytes = 0;
}

ReadAhead::Taken ReadAhead::Take(ArchiveItem* item, InflatedItem* out) {
  std::unique_lock<std::mutex> lock(mu_);
  auto found = where_.find(item);
  if (found == where_.end()) return kStream;
  auto at = std::lower_bound(found->second.begin(), found->second.end(), taken_);
  if (at == found->second.end()) return kStream;
  size_t k = *at;
  // Whatever is passed by is not wanted any more.
  for (size_t i = taken_; i < k; ++i) {
    Slot& skipped = slots_[i];
    if (skipped.state == State::kWorking) {
      skipped.drop = true;
    } else {
      used_ -= skipped.data.bytes;
      FreeData(&skipped.data);
      skipped.state = State::kDropped;
    }
  }
  taken_ = k + 1;
  Slot& slot = slots_[k];
  if (slot.state == State::kQueued) slot.state = State::kStream;
  // The slot now first in line may have to give way (see Reserve).
  cv_.notify_all();
  // A worker has the item: rather than wait, inflate one that comes later.
  // Only a worker can be inflating it (this thread finishes what it claims
  // before it looks again), so it ends whatever this thread does.
  while (slot.state == State::kWorking) {
    size_t next = ClaimForCaller();
    if (next == slots_.size()) {
      cv_.wait(lock);
      continue;
    }
    InflateSlot(next, true, caller_.get(), &lock);
    if (slots_[next].state == State::kReady) ++caller_inflated_;
  }
  if (slot.state != State::kReady) return kStream;
  *out = std::move(slot.data);
  slot.data = InflatedItem();
  slot.state = State::kDropped;
  ++taken_ready_;
  return kReady;
}

void ReadAhead::Release(InflatedItem* item) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    used_ -= item->bytes;
  }
  FreeData(item);
  cv_.notify_all();
}

int ReadAhead::StorePiece(const char* data, size_t size, void* context) {
  Store* store = static_cast<Store*>(context);
  ReadAhead* self = store->self;
  {
    std::unique_lock<std::mutex> lock(self->mu_);
    if (!self->Reserve(store->slot, size, !store->caller, &lock)) return kGiveUp;
  }
  char* copy = static_cast<char*>(malloc(size));
  if (copy) memcpy(copy, data, size);
  std::lock_guard<std::mutex> lock(self->mu_);
  if (!copy) {
    self->used_ -= size;
    return kGiveUp;
  }
  Slot& slot = self->slots_[store->slot];
  slot.data.pieces.emplace_back(copy, size);
  slot.data.bytes += size;
  return UPD_OK;
}

// Reserves `size` more bytes for the slot, waiting while the budget is spent.
// The slot first in line never waits: the bytes are held by slots after it,
// which cannot be written before it is, so it gives up and is streamed. Nor
// does the thread in Take (`may_wait` false): only it frees what is held.
bool ReadAhead::Reserve(size_t index, size_t size, bool may_wait,
                        std::unique_lock<std::mutex>* lock) {
  Slot& slot = slots_[index];
  for (;;) {
    if (stop_ || slot.drop || slot.data.bytes + size > budget_) return false;
    if (used_ + size <= budget_) {
      used_ += size;
      peak_ = std::max(peak_, used_);
      return true;
    }
    if (!may_wait || index <= taken_) return false;
    cv_.wait(*lock);
  }
}

// A large item, inflated on as many threads as the pool has workers (the one
// item is then what holds the writer up). A damaged or unusual item is left
// to the streaming inflation, which reports its failure exactly.
int ReadAhead::InflateInBlocks(size_t index, ArchiveItem* item) {
  if (pool_ < 2 || item->length < kInBlocksMinStored || item->length > budget_) return kNotInBlocks;
  if (blocks_busy_.exchange(true)) return kNotInBlocks;
  bool ok = true;
  try {
    if (block_stored_.size() < item->length) block_stored_.resize(item->length);
    while (block_decoders_.size() < pool_) block_decoders_.emplace_back(new BlockDecoder);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  unsigned char* stored = block_stored_.data();
  uint32_t have = 0;
  while (ok && have < item->length) {
    int got = archive_read(archive_, item, have, reinterpret_cast<char*>(stored) + have,
                           item->length - have);
    if (got <= 0) ok = false;
    have += got > 0 ? uint32_t(got) : 0;
  }
  std::vector<BlockDecoder*> decoders;
  for (auto& decoder : block_decoders_) decoders.push_back(decoder.get());
  InflatedPieces pieces;
  ok = ok && decoders.size() >= pool_ &&
       InflateBlocksParallel(stored, have, pool_, budget_, &pieces, decoders.data());
  if (block_stored_.size() > kInBlocksKeepStored) std::vector<unsigned char>().swap(block_stored_);
  blocks_busy_ = false;
  if (!ok) return kNotInBlocks;
  size_t bytes = 0;
  for (const auto& piece : pieces) bytes += piece.second;
  std::unique_lock<std::mutex> lock(mu_);
  if (!Reserve(index, bytes, true, &lock)) {
    lock.unlock();
    FreeInflatedPieces(&pieces);
    return kGiveUp;
  }
  InflatedItem& data = slots_[index].data;
  data.pieces = std::move(pieces);
  data.bytes = bytes;
  ++in_blocks_;
  return UPD_OK;
}

// The first slot no one has claimed, taken or passed by, or slots_.size().
size_t ReadAhead::FirstQueued() {
  while (claim_ < slots_.size() && slots_[claim_].state != State::kQueued) ++claim_;
  return claim_;
}

// A queued slot for the thread in Take to inflate, claimed; slots_.size()
// when there is none, no room in the budget, or no buffers for it.
size_t ReadAhead::ClaimForCaller() {
  size_t none = slots_.size();
  if (stop_ || used_ >= budget_) return none;
  if (!caller_) caller_ = std::make_unique<Inflater>();
  if (!caller_->usable()) return none;
  size_t best = none;
  int seen = 0;
  for (size_t i = FirstQueued(); i < slots_.size() && seen < kCallerChoice; ++i) {
    if (slots_[i].state != State::kQueued) continue;
    ++seen;
    if (best == none || slots_[i].item->length < slots_[best].item->length) best = i;
  }
  if (best != none) slots_[best].state = State::kWorking;
  return best;
}

// Inflates the claimed slot into memory with the lock released, and settles
// its state: ready (with the inflation's result), or to be streamed when it
// did not fit or had no decoder, or dropped when passed by meanwhile.
void ReadAhead::InflateSlot(size_t index, bool caller, Inflater* inflater,
                            std::unique_lock<std::mutex>* lock) {
  ArchiveItem* item = slots_[index].item;
  lock->unlock();
  NoteClaim(index, caller);
  Store store{this, index, caller};
  // A worker takes a large item's blocks onto several threads; the thread in
  // Take inflates only small items.
  int rv = caller ? kNotInBlocks : InflateInBlocks(index, item);
  if (rv == kNotInBlocks)
    rv = InflateArchiveItem(archive_, item, inflater->in_buf, kWorkerBufferSize, inflater->out_buf,
                            kWorkerBufferSize, StorePiece, &store, &inflater->memory);
  lock->lock();
  Slot& slot = slots_[index];
  if (slot.drop) {
    slot.state = State::kDropped;
  } else if (rv == kGiveUp || rv == kInflateNoDecoder) {
    slot.state = State::kStream;
  } else {
    slot.data.result = rv;
    slot.state = State::kReady;
  }
  if (slot.state != State::kReady) {
    used_ -= slot.data.bytes;
    FreeData(&slot.data);
  }
  cv_.notify_all();
}

void ReadAhead::Work() {
  Inflater inflater;
  std::unique_lock<std::mutex> lock(mu_);
  while (inflater.usable()) {
    cv_.wait(lock, [&] { return stop_ || FirstQueued() >= slots_.size() || used_ < budget_; });
    if (stop_ || claim_ >= slots_.size()) break;
    size_t index = claim_++;
    slots_[index].state = State::kWorking;
    InflateSlot(index, false, &inflater, &lock);
  }
}
