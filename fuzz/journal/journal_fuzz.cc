// Fuzzes the reader of the update journal, a file in a directory others may
// write: whatever the bytes, a journal that is not refused as damaged names
// only records of the known kinds, and only paths beneath the application
// directory (relative, no "..", no NUL, shorter than a path buffer).
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "updater/common/update_errors.h"
#include "updater/engine/update_journal.h"

namespace {
bool Acceptable(const std::string& path) {
  return !path.empty() && path.size() < static_cast<size_t>(kMaxPath) && path[0] != '/' &&
         path.find("..") == std::string::npos && path.find('\0') == std::string::npos;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  JournalContents journal = ParseJournal(text);
  if (!journal.header && (!journal.records.empty() || journal.committed || journal.damaged))
    abort();  // nothing is read past a header that is not whole
  if (journal.damaged) return 0;
  for (const auto& [kind, path] : journal.records) {
    if (kind != kJournalBackup && kind != kJournalCreated && kind != kJournalDir) abort();
    if (!Acceptable(path)) abort();
  }
  for (const std::string& dir : journal.rmdirs)
    if (!Acceptable(dir)) abort();
  return 0;
}
