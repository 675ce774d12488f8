// Fuzzes the VAR index parser: open the bytes as an archive, then find and
// read every item it lists.
#include <stdint.h>

#include <vector>

#include "fuzz/fuzz_util.h"
#include "updater/archive/archive.h"

namespace {
int ReadItem(Archive* archive, ArchiveItem* item, void*) {
  if (archive_find_item(archive, item->name) == nullptr) __builtin_trap();
  char buf[512];
  uint32_t offset = 0;
  for (int i = 0; i < 64; ++i) {
    int n = archive_read(archive, item, offset, buf, sizeof(buf));
    if (n <= 0) break;
    offset += static_cast<uint32_t>(n);
  }
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemFile file(data, size);
  if (!file.ok()) return 0;
  Archive* archive = archive_open(file.path());
  if (!archive) return 0;
  archive_enum_items(archive, ReadItem, nullptr);
  archive_close(archive);
  return 0;
}
