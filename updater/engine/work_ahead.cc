// The Execute pass's pool of workers for the read-only work of coming
// actions; see work_ahead.h.
#include "updater/engine/work_ahead.h"

#include <algorithm>
#include <system_error>

#include "updater/engine/action.h"

WorkAhead::WorkAhead(UpdateAction* head, const ReadAheadConfig& config) : budget_(config.budget) {
  if (budget_ == 0 || config.workers == 0) return;
  for (UpdateAction* action = head; action; action = action->next) {
    size_t bytes = action->AheadBytes();
    // Work that could never fit the budget is left to the action.
    if (bytes == 0 || bytes > budget_) continue;
    where_[action] = slots_.size();
    slots_.push_back(Slot{action, bytes});
  }
  if (slots_.empty()) return;
  unsigned want = static_cast<unsigned>(std::min<size_t>(config.workers, slots_.size()));
  for (unsigned i = 0; i < want; ++i) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;  // what no worker does, the actions do themselves
    }
  }
}

WorkAhead::~WorkAhead() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool WorkAhead::Claim(const UpdateAction* action) {
  std::unique_lock<std::mutex> lock(mu_);
  auto found = where_.find(action);
  if (found == where_.end()) return false;
  Slot& slot = slots_[found->second];
  cv_.wait(lock, [&] { return slot.state != State::kWorking; });
  bool done = slot.state == State::kDone;
  slot.state = State::kTaken;
  return done;
}

bool WorkAhead::Done(const UpdateAction* action) {
  std::unique_lock<std::mutex> lock(mu_);
  auto found = where_.find(action);
  if (found == where_.end()) return false;
  Slot& slot = slots_[found->second];
  cv_.wait(lock, [&] { return slot.state != State::kWorking; });
  return slot.state == State::kDone;
}

void WorkAhead::Passed(const UpdateAction* action) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = where_.find(action);
    if (found == where_.end()) return;
    Slot& slot = slots_[found->second];
    if (slot.reserved) {
      used_ -= slot.bytes;
      slot.reserved = false;
    }
    slot.state = State::kTaken;
  }
  cv_.notify_all();
}

void WorkAhead::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // In order: the next queued slot, once its bytes fit beside the work
    // done and not yet passed.
    cv_.wait(lock, [&] {
      while (next_ < slots_.size() && slots_[next_].state != State::kQueued) ++next_;
      return stop_ || next_ >= slots_.size() || used_ + slots_[next_].bytes <= budget_;
    });
    if (stop_ || next_ >= slots_.size()) return;
    Slot& slot = slots_[next_++];
    slot.state = State::kWorking;
    slot.reserved = true;
    used_ += slot.bytes;
    lock.unlock();
    slot.action->DoWorkAhead();
    lock.lock();
    slot.state = State::kDone;
    cv_.notify_all();
  }
}
