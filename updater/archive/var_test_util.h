// The names the updater's tests have used for the testing library's VAR
// builders and file helpers (testing/formats.h, testing/files.h).
#ifndef UPDATER_ARCHIVE_VAR_TEST_UTIL_H_
#define UPDATER_ARCHIVE_VAR_TEST_UTIL_H_

#include <sys/stat.h>

#include <string>

#include "testing/files.h"
#include "testing/formats.h"

namespace vartest {

using vtest::BE32;
using vtest::BuildRawVar;
using vtest::BuildVar;
using vtest::Bz2;
using vtest::EntryBytes;
using vtest::Exists;
using vtest::Item;
using vtest::NoisyBytes;
using vtest::RawEntry;
using vtest::ReadFile;
using vtest::ReadFileOr;
using vtest::TempDir;
using vtest::WriteFile;

// The permission bits of what `path` names, a link followed; mode_t(-1) when
// it is missing.
inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return mode_t(-1);
  return st.st_mode & 07777;
}

}  // namespace vartest

#endif  // UPDATER_ARCHIVE_VAR_TEST_UTIL_H_
