// Fuzzes the manifest reader: the text becomes an action queue, nothing is
// prepared or executed. The first byte picks the channel-change flag.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "updater/engine/action.h"
#include "updater/engine/file_ops.h"
#include "updater/engine/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // "rmrfdir" lines walk directories and complete updates read "precomplete":
  // give them an empty working directory.
  static bool in_empty_dir = [] {
    char tmpl[] = "/tmp/manifest-fuzz-XXXXXX";
    return mkdtemp(tmpl) && chdir(tmpl) == 0 && AppDir().Bind(".") == 0;
  }();
  if (!in_empty_dir || size == 0) return 0;
  bool channel_change = data[0] & 1;
  char* text = static_cast<char*>(malloc(size));
  memcpy(text, data + 1, size - 1);
  text[size - 1] = '\0';
  {
    ActionQueue queue;
    ParseManifest(text, &queue, channel_change);
  }
  free(text);
  return 0;
}
