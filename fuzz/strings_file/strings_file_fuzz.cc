// Fuzzes the strings-file reader with the progress window's keys and, on a
// second pass, a section and key list taken from the input itself.
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz/fuzz_util.h"
#include "updater/progress/strings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemFile file(data, size);
  if (!file.ok()) return 0;
  WindowTexts texts;
  if (ReadWindowTexts(file.path(), &texts) == 0) {
    if (strnlen(texts.title, TEXT_SLOT_SIZE) >= TEXT_SLOT_SIZE) __builtin_trap();
    if (strnlen(texts.info, TEXT_SLOT_SIZE) >= TEXT_SLOT_SIZE) __builtin_trap();
  }
  // Keys "A", "B=", the first input line as the section.
  std::string section(reinterpret_cast<const char*>(data),
                      strnlen(reinterpret_cast<const char*>(data), size < 32 ? size : 32));
  static const char kKeys[] = "A\0B\0C\0";
  char slots[3][TEXT_SLOT_SIZE];
  ReadIniKeys(file.path(), kKeys, 3, slots, section.c_str());
  return 0;
}
