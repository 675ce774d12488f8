// Reads the runtime's list of dependent libraries and reports each in order.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "TandrilDependentLibs.h"

namespace {

// Reads the list file line by line, strips blanks and line ends, splits each line into a mark and
// a name, and passes the resulting path to the callback in file order. Bad lines go to stderr with
// their number and reading carries on.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void TandrilGlueLoadDependentLibs(const char* aDir, DependentLibsCallback aCallback) {
  if (!aDir || !aCallback) return;
  std::string listPath = std::string(aDir) + "/" TANDRIL_DEPENDENT_LIBS_FILE;
  FILE* list = fopen(listPath.c_str(), "r");
  if (!list) return;

  char* line = nullptr;
  size_t capacity = 0;
  ssize_t got;
  unsigned lineNo = 0;
  while ((got = getline(&line, &capacity, list)) >= 0) {
    ++lineNo;
    size_t end = static_cast<size_t>(got);
    // A zero byte would cut the name short and name some other file.
    if (memchr(line, '\0', end)) {
      fprintf(stderr, "TandrilGlueLoadDependentLibs: %s:%u: zero byte in line\n", listPath.c_str(),
              lineNo);
      continue;
    }
    // Only the end is stripped, so blanks inside a name stay: "load lib with space.so" gives the
    // mark "load" and the name "lib with space.so".
    while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r' || IsBlank(line[end - 1])))
      --end;
    line[end] = '\0';
    size_t pos = 0;
    while (IsBlank(line[pos])) ++pos;
    if (line[pos] == '\0' || line[pos] == '#') continue;

    size_t markStart = pos;
    while (line[pos] != '\0' && !IsBlank(line[pos])) ++pos;
    std::string mark(line + markStart, pos - markStart);
    while (IsBlank(line[pos])) ++pos;
    const char* name = line + pos;

    bool preload;
    if (mark == "preload") {
      preload = true;
    } else if (mark == "load") {
      preload = false;
    } else {
      fprintf(stderr, "TandrilGlueLoadDependentLibs: %s:%u: unknown mark \"%s\"\n",
              listPath.c_str(), lineNo, mark.c_str());
      continue;
    }
    if (*name == '\0') {
      fprintf(stderr, "TandrilGlueLoadDependentLibs: %s:%u: no library named\n", listPath.c_str(),
              lineNo);
      continue;
    }
    // A name starting with "/" is used as it is. The path is a local string, so the callback must
    // copy it to keep it.
    std::string path = name[0] == '/' ? std::string(name) : std::string(aDir) + "/" + name;
    aCallback(path.c_str(), preload);
  }
  // getline reuses and grows this one buffer for the whole loop, so it is freed once, at the end.
  free(line);
  fclose(list);
}
