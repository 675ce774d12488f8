// In-place token splitter: manifests and strings files are read whole and cut
// into tokens by writing NULs, so no line or path is ever copied.
#include "updater/common/next_token.h"

#include <string.h>

char* next_token(const char* delims, char** cursor) {
  char* p = *cursor;
  if (!p || !*p) return nullptr;
  p += strspn(p, delims);
  if (!*p) {
    *cursor = p;
    return nullptr;
  }
  char* token = p;
  p += strcspn(p, delims);
  if (*p) {
    *p = '\0';
    *cursor = p + 1;
  } else {
    *cursor = nullptr;
  }
  return token;
}
