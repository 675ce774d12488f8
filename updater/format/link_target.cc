// Lexical check of a symbolic link's target against the application
// directory.
#include "updater/format/link_target.h"

#include <string.h>

#include "updater/common/update_errors.h"

namespace {

// Counts the directories of `text` up to `end`: every non-empty component
// other than "." (`path` holds no "..", checked by the caller's path rules).
long CountDirs(const char* text, const char* end) {
  long depth = 0;
  const char* p = text;
  while (p < end) {
    const char* slash = static_cast<const char*>(memchr(p, '/', static_cast<size_t>(end - p)));
    const char* stop = slash ? slash : end;
    size_t len = static_cast<size_t>(stop - p);
    if (len > 0 && !(len == 1 && p[0] == '.')) ++depth;
    p = slash ? slash + 1 : end;
  }
  return depth;
}

}  // namespace

const char* link_target_problem(const char* path, const char* target) {
  const char* last_slash = strrchr(path, '/');
  return link_target_problem_at(last_slash ? CountDirs(path, last_slash) : 0, target);
}

const char* link_target_problem_at(long depth, const char* target) {
  if (target[0] == '\0') return "link target is empty";
  if (target[0] == '/') return "link target is absolute";
  // The kernel would refuse it when the link is made, half-way through the
  // update.
  if (strlen(target) >= static_cast<size_t>(kMaxPath)) return "link target is too long";
  const char* p = target;
  for (;;) {
    const char* slash = strchr(p, '/');
    size_t len = slash ? static_cast<size_t>(slash - p) : strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') {
      if (--depth < 0) return "link target leads out of the application directory";
    } else if (len > 0 && !(len == 1 && p[0] == '.')) {
      ++depth;
    }
    if (!slash) break;
    p = slash + 1;
  }
  return nullptr;
}
