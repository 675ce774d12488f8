// The run's memory budget and its shares (see update_budget.h).
#include "updater/common/update_budget.h"

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <thread>

namespace {

// A whole number from 0 to `max` in decimal digits only: no sign, space or
// suffix (strtoul would take "-1" for ULONG_MAX and " 7" for 7).
bool ParseSetting(const char* text, unsigned long long max, unsigned long long* value) {
  unsigned long long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + unsigned(*p - '0');
    if (v > max) return false;
  }
  *value = v;
  return true;
}

// The setting `name` when it is a whole number from 0 to `max`; `fallback`
// when it is unset or empty, and when it is refused, with a note.
unsigned long long Setting(const char* name, unsigned long long max, unsigned long long fallback,
                           std::vector<std::string>* notes) {
  const char* text = getenv(name);
  if (!text || !*text) return fallback;
  unsigned long long v = 0;
  if (ParseSetting(text, max, &v)) return v;
  if (notes)
    notes->push_back(std::string("UpdateBudget: ") + name + "=" + text +
                     " is not a whole number from 0 to " + std::to_string(max) + "; using " +
                     std::to_string(fallback));
  return fallback;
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

size_t ReadAheadFixedBytes(unsigned workers, bool blocks) {
  if (workers == 0) return 0;
  size_t fixed = (size_t(workers) + 1) * kInflaterBytes;
  if (blocks) fixed += size_t(workers) * kBlockDecoderBytes;
  return fixed;
}

UpdateBudget::UpdateBudget(size_t bytes, unsigned workers) : bytes_(bytes) {
  workers = std::min(workers, kReadAheadMaxWorkers);
  // The threads' own memory may take half the budget; the data the rest.
  while (workers > 0 && ReadAheadFixedBytes(workers, false) > bytes / 2) --workers;
  if (bytes == 0) workers = 0;
  workers_ = workers;
  blocks_ = workers >= 2 && ReadAheadFixedBytes(workers, true) <= bytes / 2;
  data_ = bytes - ReadAheadFixedBytes(workers_, blocks_);
}

UpdateBudget UpdateBudget::FromEnvironment(std::vector<std::string>* notes) {
  unsigned long long mib =
      Setting("VESK_READAHEAD_MB", kReadAheadMaxMiB, kReadAheadDefaultMiB, notes);
  unsigned fallback = std::min(UsableCpus() - 1, kReadAheadMaxWorkers);
  unsigned long long workers =
      Setting("VESK_READAHEAD_THREADS", kReadAheadMaxWorkers, fallback, notes);
  return UpdateBudget(static_cast<size_t>(mib) << 20, static_cast<unsigned>(workers));
}

size_t UpdateBudget::StagingRoom() const {
  size_t limit = data_ / 2;
  return limit > staged_ ? limit - staged_ : 0;
}

ReadAheadConfig UpdateBudget::PrepareReadAhead() const {
  ReadAheadConfig config;
  config.budget = data_ - data_ / 2;
  config.workers = workers_;
  config.blocks = blocks_;
  return config;
}

size_t UpdateBudget::ExecuteShare(size_t own, bool halved) const {
  size_t left = data_ > staged_ ? data_ - staged_ : 0;
  left = left > own ? left - own : 0;
  return halved ? left / 2 : left;
}

ReadAheadConfig UpdateBudget::ExecuteReadAhead(size_t own, bool work_ahead) const {
  ReadAheadConfig config;
  config.budget = ExecuteShare(own, work_ahead);
  config.workers = workers_;
  config.blocks = blocks_;
  return config;
}

ReadAheadConfig UpdateBudget::ExecuteWorkAhead(size_t own) const {
  ReadAheadConfig config;
  config.budget = ExecuteShare(own, true);
  config.workers = workers_;
  config.blocks = false;
  return config;
}
