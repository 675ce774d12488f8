// Support library stand-in: debug log on standard error, GUID text, a small
// key = value configuration file, and talloc data blobs.
#include "support.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Provides a levelled log on standard error, GUID conversion, configuration lookup and talloc
// buffers. The levels here start at 0, so level 0 messages print at once and higher ones only
// after the level is raised. DEBUG calls dbghdrclass for the header and then dbgtext for the body.
// A configuration starts empty from loadparm_init, is filled by lpcfg_load_default and is searched
// by lpcfg_get, whose results point into memory owned by the context.
int DEBUGLEVEL_CLASS[DBGC_MAX_CLASSES] = {0};

bool dbghdrclass(int level, int cls, const char* location, const char* func) {
  if (cls < 0 || cls >= DBGC_MAX_CLASSES || DEBUGLEVEL_CLASS[cls] < level) return false;
  fprintf(stderr, "[%d] %s(%s)\n  ", level, location ? location : "", func ? func : "");
  return true;
}

// Tests no level itself. The constant true result only lets the call stand in the && chain of
// DEBUGC.
bool dbgtext(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fflush(stderr);
  return true;
}

void debug_set_level(int level) {
  for (int& l : DEBUGLEVEL_CLASS) l = level;
}

char* GUID_string(TALLOC_CTX* mem_ctx, const struct GUID* guid) {
  if (guid == nullptr) return nullptr;
  return talloc_asprintf(mem_ctx, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                         guid->time_low, guid->time_mid, guid->time_hi_and_version,
                         guid->clock_seq[0], guid->clock_seq[1], guid->node[0], guid->node[1],
                         guid->node[2], guid->node[3], guid->node[4], guid->node[5]);
}

// The first three fields are little-endian on the wire and the last eight bytes keep their order:
// 78 56 34 12 at the start gives time_low 0x12345678.
bool GUID_from_wire(const uint8_t* d, size_t length, struct GUID* guid) {
  if (d == nullptr || length < 16 || guid == nullptr) return false;
  guid->time_low =
      (uint32_t)d[0] | (uint32_t)d[1] << 8 | (uint32_t)d[2] << 16 | (uint32_t)d[3] << 24;
  guid->time_mid = (uint16_t)(d[4] | d[5] << 8);
  guid->time_hi_and_version = (uint16_t)(d[6] | d[7] << 8);
  memcpy(guid->clock_seq, d + 8, 2);
  memcpy(guid->node, d + 10, 6);
  return true;
}

// Exact inverse of GUID_from_wire; change the two together.
void GUID_to_wire(const struct GUID* g, uint8_t out[16]) {
  for (int i = 0; i < 4; i++) out[i] = (uint8_t)(g->time_low >> (8 * i));
  out[4] = (uint8_t)g->time_mid;
  out[5] = (uint8_t)(g->time_mid >> 8);
  out[6] = (uint8_t)g->time_hi_and_version;
  out[7] = (uint8_t)(g->time_hi_and_version >> 8);
  memcpy(out + 8, g->clock_seq, 2);
  memcpy(out + 10, g->node, 6);
}

static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool GUID_from_string(const char* text, struct GUID* guid) {
  if (text == nullptr || guid == nullptr) return false;
  size_t n = strlen(text);
  // Braces count only as a pair around 36 characters; a single one fails the length test below.
  bool braces = n == 38 && text[0] == '{' && text[37] == '}';
  if (braces) {
    text++;
    n = 36;
  }
  if (n != 36) return false;
  uint8_t b[16];
  int bi = 0;
  for (size_t i = 0; i < 36;) {
    // The dashes split the text into groups of 8, 4, 4, 4 and 12 digits. All are even, so the
    // pairs read below never straddle a dash and exactly 16 bytes are filled.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      i++;
      continue;
    }
    int hi = hexval(text[i]), lo = hexval(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    b[bi++] = (uint8_t)(hi << 4 | lo);
    i += 2;
  }
  // Text has the highest digits first, so these fields are assembled big-endian, unlike in
  // GUID_from_wire.
  guid->time_low = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
  guid->time_mid = (uint16_t)(b[4] << 8 | b[5]);
  guid->time_hi_and_version = (uint16_t)(b[6] << 8 | b[7]);
  memcpy(guid->clock_seq, b + 8, 2);
  memcpy(guid->node, b + 10, 6);
  return true;
}

struct lp_entry {
  char* name;
  char* value;
};

struct loadparm_context {
  struct lp_entry* entries;
  size_t count;
};

// Zeroed memory means null entries and count 0, which lets the first talloc_realloc act as a plain
// allocation.
struct loadparm_context* loadparm_init(TALLOC_CTX* mem_ctx) {
  return talloc_zero(mem_ctx, struct loadparm_context);
}

static char* trim(char* s) {
  while (*s == ' ' || *s == '\t') s++;
  // Cuts trailing blanks and line ends in place and returns a pointer into the caller's buffer, so
  // the result lasts only as long as that buffer.
  size_t n = strlen(s);
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n' || s[n - 1] == '\r'))
    s[--n] = '\0';
  return s;
}

bool lpcfg_load_default(struct loadparm_context* lp) {
  if (lp == nullptr) return false;
  const char* path = getenv("OSTREL_CONFIG");
  if (path == nullptr || *path == '\0') path = "/etc/ostrel/ostrel.conf";
  FILE* f = fopen(path, "r");
  if (f == nullptr) {
    if (errno == ENOENT) return true;
    DEBUG(1, ("lpcfg_load_default: cannot open %s: %s\n", path, strerror(errno)));
    return false;
  }
  char line[4096];
  while (fgets(line, sizeof line, f) != nullptr) {
    char* s = trim(line);
    // Section headers are skipped like comments, so names from all sections share one list.
    if (*s == '\0' || *s == '#' || *s == ';' || *s == '[') continue;
    // Splits at the first equals sign, so a value may contain more: "a = b=c" stores "b=c".
    char* eq = strchr(s, '=');
    if (eq == nullptr) continue;
    *eq = '\0';
    // The result goes to a separate pointer because a failed realloc leaves the old array valid.
    // Strings allocated under the array stay its children when it moves.
    struct lp_entry* grown =
        talloc_realloc(lp, lp->entries, struct lp_entry, (unsigned)(lp->count + 1));
    if (grown == nullptr) break;
    lp->entries = grown;
    lp->entries[lp->count].name = talloc_strdup(lp->entries, trim(s));
    lp->entries[lp->count].value = talloc_strdup(lp->entries, trim(eq + 1));
    lp->count++;
  }
  fclose(f);
  return true;
}

const char* lpcfg_get(struct loadparm_context* lp, const char* name) {
  if (lp == nullptr || name == nullptr) return nullptr;
  // Searches from the end, so the last of several entries with the same name wins; case is
  // ignored.
  for (size_t i = lp->count; i > 0; i--)
    if (strcasecmp(lp->entries[i - 1].name, name) == 0) return lp->entries[i - 1].value;
  return nullptr;
}

DATA_BLOB data_blob_talloc_named(TALLOC_CTX* mem_ctx, const void* p, size_t length,
                                 const char* name) {
  DATA_BLOB blob = {nullptr, 0};
  // An empty request gives null data, as a failed allocation does; callers tell them apart by the
  // length they asked for.
  if (length == 0) return blob;
  // talloc keeps the name pointer without copying it, so name must outlive the block.
  blob.data = (uint8_t*)talloc_named_const(mem_ctx, length, name ? name : "DATA_BLOB");
  if (blob.data == nullptr) return blob;
  if (p != nullptr)
    memcpy(blob.data, p, length);
  else
    memset(blob.data, 0, length);
  blob.length = length;
  return blob;
}
