// Fuzzes libquire's incremental FastTransfer stream parser: the bytes go in
// as one half-buffer and then byte by byte, with no-op callbacks.
#include <stddef.h>
#include <stdint.h>

#include "quire/quire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fxparser_fuzz_one(data, size);
  return 0;
}
