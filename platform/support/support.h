// Stand-in of the messaging project's support library: debug log, GUID text,
// configuration loading and data blobs, as the messaging clients call them.
#ifndef VESK_PLATFORM_SUPPORT_SUPPORT_H
#define VESK_PLATFORM_SUPPORT_SUPPORT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <talloc.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Debug log -----------------------------------------------------------
// One level per debug class; a message of level L in class C is written when
// DEBUGLEVEL_CLASS[C] >= L. Class 0 is the "all" class.
#define DBGC_ALL 0
#define DBGC_MAX_CLASSES 16
extern int DEBUGLEVEL_CLASS[DBGC_MAX_CLASSES];

// Starts a message: writes its header line to the log and returns true when
// the message should be written. Messages go to standard error.
bool dbghdrclass(int level, int cls, const char* location, const char* func);
// Writes message text after a successful dbghdrclass.
bool dbgtext(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Sets the level of every class.
void debug_set_level(int level);

#define SUPPORT_STRINGIFY_(x) #x
#define SUPPORT_STRINGIFY(x) SUPPORT_STRINGIFY_(x)
#ifndef __location__
#define __location__ __FILE__ ":" SUPPORT_STRINGIFY(__LINE__)
#endif

#define DEBUGC(cls, level, body)                 \
  (void)((DEBUGLEVEL_CLASS[(cls)] >= (level)) && \
         dbghdrclass((level), (cls), __location__, __func__) && (dbgtext body))
#define DEBUG(level, body) DEBUGC(DBGC_ALL, level, body)

// ---- GUID ----------------------------------------------------------------
struct GUID {
  uint32_t time_low;
  uint16_t time_mid;
  uint16_t time_hi_and_version;
  uint8_t clock_seq[2];
  uint8_t node[6];
};

// Text form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx in lower case, under mem_ctx.
char* GUID_string(TALLOC_CTX* mem_ctx, const struct GUID* guid);
// Reads the 16-byte little-endian wire form; false when fewer than 16 bytes.
bool GUID_from_wire(const uint8_t* data, size_t length, struct GUID* guid);
// Writes the 16-byte wire form.
void GUID_to_wire(const struct GUID* guid, uint8_t out[16]);
// Parses the text form (braces allowed); false on anything else.
bool GUID_from_string(const char* text, struct GUID* guid);

// ---- Configuration ---------------------------------------------------------
struct loadparm_context;
// A configuration with built-in defaults, under mem_ctx.
struct loadparm_context* loadparm_init(TALLOC_CTX* mem_ctx);
// Loads the default configuration file: $OSTREL_CONFIG, else
// /etc/ostrel/ostrel.conf; a missing file leaves the defaults and is no
// failure. Returns false when a present file cannot be read.
bool lpcfg_load_default(struct loadparm_context* lp_ctx);
// Value of "name = value" from the loaded file, or null.
const char* lpcfg_get(struct loadparm_context* lp_ctx, const char* name);

// ---- Data blobs ------------------------------------------------------------
typedef struct datablob {
  uint8_t* data;
  size_t length;
} DATA_BLOB;

// Copies length bytes of p (or zero bytes when p is null) into a new talloc
// block under mem_ctx with the given name.
DATA_BLOB data_blob_talloc_named(TALLOC_CTX* mem_ctx, const void* p, size_t length,
                                 const char* name);

#ifdef __cplusplus
}
#endif

#endif
