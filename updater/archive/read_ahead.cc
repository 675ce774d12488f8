// The inflating core shared by the package reader and its read-ahead, and the
// read-ahead's worker pool with its byte budget.
#include "updater/archive/read_ahead.h"

#include <bzlib.h>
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
constexpr uint32_t kWorkerBufferSize = kInflateBufferSize;

// Items stored in at least this many bytes are inflated block by block on
// several threads: below it, finding the blocks and starting threads costs
// more than the parallel decoding saves.
constexpr uint32_t kInBlocksMinStored = 256 * 1024;

// An item inflated block by block may take at most this many times its
// stored size of the budget for its output.
constexpr size_t kInBlocksMaxRatio = 16;

// What InflateInBlocks returns when the item is to be inflated as a stream.
constexpr int kNotInBlocks = -4;

}  // namespace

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
  blocks_ = config.blocks;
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

// Reserves `size` bytes of work memory for the slot (not its data), waiting
// while the budget is spent unless the slot is first in line.
bool ReadAhead::ReserveScratch(size_t index, size_t size, std::unique_lock<std::mutex>* lock) {
  for (;;) {
    if (stop_ || slots_[index].drop || size > budget_) return false;
    if (used_ + size <= budget_) {
      used_ += size;
      peak_ = std::max(peak_, used_);
      return true;
    }
    if (index <= taken_) return false;
    cv_.wait(*lock);
  }
}

// A large item, inflated on as many threads as the pool has workers (the one
// item is then what holds the writer up). A damaged or unusual item is left
// to the streaming inflation, which reports its failure exactly. The copy of
// its stored bytes and its output count against the budget before they are
// made: the output may take what is free once the copy is counted (up to
// kInBlocksMaxRatio times the stored size), and an item that would inflate
// past that is streamed instead.
int ReadAhead::InflateInBlocks(size_t index, ArchiveItem* item) {
  if (!blocks_ || pool_ < 2 || item->length < kInBlocksMinStored || item->length > budget_)
    return kNotInBlocks;
  if (blocks_busy_.exchange(true)) return kNotInBlocks;
  size_t room = 0;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!ReserveScratch(index, item->length, &lock)) {
      blocks_busy_ = false;
      return kNotInBlocks;
    }
    // The output may take what is free, up to a bound past which the item
    // is more likely a bomb than a program: the other workers keep the rest.
    room = std::min(budget_ - used_, size_t(item->length) * kInBlocksMaxRatio);
    // Less room than the stored bytes: this item would likely not fit.
    if (room < item->length) {
      used_ -= item->length;
      blocks_busy_ = false;
      cv_.notify_all();
      return kNotInBlocks;
    }
    used_ += room;
    peak_ = std::max(peak_, used_);
  }
  bool ok = true;
  std::vector<unsigned char> stored;
  try {
    stored.resize(item->length);
    while (block_decoders_.size() < pool_) block_decoders_.emplace_back(new BlockDecoder);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  uint32_t have = 0;
  while (ok && have < item->length) {
    int got = archive_read(archive_, item, have, reinterpret_cast<char*>(stored.data()) + have,
                           item->length - have);
    if (got <= 0) ok = false;
    have += got > 0 ? uint32_t(got) : 0;
  }
  std::vector<BlockDecoder*> decoders;
  for (auto& decoder : block_decoders_) decoders.push_back(decoder.get());
  InflatedPieces pieces;
  ok = ok && decoders.size() >= pool_ &&
       InflateBlocksParallel(stored.data(), have, pool_, room, &pieces, decoders.data());
  std::vector<unsigned char>().swap(stored);
  blocks_busy_ = false;
  size_t bytes = 0;
  for (const auto& piece : pieces) bytes += piece.second;
  std::unique_lock<std::mutex> lock(mu_);
  // The copy is gone; of the room, the output keeps what it holds.
  used_ -= item->length + room - (ok ? bytes : 0);
  cv_.notify_all();
  if (!ok) return kNotInBlocks;
  if (stop_ || slots_[index].drop) {
    used_ -= bytes;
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
