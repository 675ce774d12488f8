// Reader of the progress window's strings file: a minimal INI-style reader
// that picks a fixed list of keys out of one section and ignores the rest.
#include "updater/progress/strings_file.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "updater/common/next_token.h"
#include "updater/common/update_errors.h"

namespace {

const char kBlanks[] = " \t";

// Reads the whole file into a NUL-terminated heap buffer.
int LoadWholeFile(const char* path, char** out) {
  FILE* fp = fopen(path, "rb");
  if (!fp) return UPD_ERR_READ;
  // A directory opens and "seeks" to an absurd size; it cannot be read anyway.
  struct stat st;
  if (fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode) || fseeko(fp, 0, SEEK_END) != 0) {
    fclose(fp);
    return UPD_ERR_READ;
  }
  off_t size = ftello(fp);
  if (size <= 0) {
    fclose(fp);
    return UPD_ERR_READ;
  }
  if (static_cast<uint64_t>(size) >= SIZE_MAX) {
    fclose(fp);
    return UPD_ERR_MEMORY;
  }
  char* buf = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
  if (!buf) {
    fclose(fp);
    return UPD_ERR_MEMORY;
  }
  if (fseeko(fp, 0, SEEK_SET) != 0 ||
      fread(buf, 1, static_cast<size_t>(size), fp) != static_cast<size_t>(size)) {
    free(buf);
    fclose(fp);
    return UPD_ERR_READ;
  }
  buf[size] = '\0';
  fclose(fp);
  *out = buf;
  return UPD_OK;
}

// A header line (starting at its "["): true when it names `section`.
bool HeaderOpensSection(char* line, const char* section) {
  char* name = line + 1;
  name += strspn(name, "]");
  char* close = strchr(name, ']');
  if (close) {
    *close = '\0';
    char* rest = close + 1;
    rest += strspn(rest, kBlanks);
    if (*rest) return false;
  }
  return *name && strcmp(name, section) == 0;
}

// Index of `key` in the key list, or -1.
long FindKey(const char* keys, const char* key) {
  if (!keys) return -1;
  long index = 0;
  for (const char* k = keys; *k; k += strlen(k) + 1, ++index) {
    if (strcmp(k, key) == 0) return index;
  }
  return -1;
}

}  // namespace

int ReadIniKeys(const char* path, const char* keys, unsigned key_count,
                char (*results)[TEXT_SLOT_SIZE], const char* section) {
  if (!section) section = "Strings";
  char* text = nullptr;
  int rv = LoadWholeFile(path, &text);
  if (rv != UPD_OK) return rv;

  bool* found = static_cast<bool*>(calloc(key_count ? key_count : 1, sizeof(bool)));
  if (!found) {
    free(text);
    return UPD_ERR_MEMORY;
  }

  bool in_section = false;
  char* cursor = text;
  while (char* line = next_token("\r\n", &cursor)) {
    if (line[0] == ';' || line[0] == '#') continue;
    line += strspn(line, kBlanks);
    if (!*line) continue;
    if (*line == '[') {
      in_section = HeaderOpensSection(line, section);
      continue;
    }
    if (!in_section) continue;
    // next_token would skip a leading "=", turning "=Title=x" into key "Title";
    // such a line has an empty key and matches nothing.
    if (*line == '=' || !strchr(line, '=')) continue;
    char* value = line;
    const char* key = next_token("=", &value);
    if (!key || !value) continue;
    long index = FindKey(keys, key);
    if (index < 0 || static_cast<unsigned long>(index) >= key_count) continue;
    size_t len = strnlen(value, TEXT_SLOT_SIZE - 1);
    memcpy(results[index], value, len);
    results[index][len] = '\0';
    found[index] = true;
  }

  rv = UPD_OK;
  for (unsigned i = 0; i < key_count; ++i) {
    if (!found[i]) {
      rv = UPD_ERR_PARSE;
      break;
    }
  }
  free(found);
  free(text);
  return rv;
}

int ReadWindowTexts(const char* path, WindowTexts* strings) {
  static const char kWindowKeys[] = "Title\0Info\0";
  char slots[2][TEXT_SLOT_SIZE] = {};
  int rv = ReadIniKeys(path, kWindowKeys, 2, slots, nullptr);
  snprintf(strings->title, sizeof(strings->title), "%s", slots[0]);
  snprintf(strings->info, sizeof(strings->info), "%s", slots[1]);
  return rv;
}
