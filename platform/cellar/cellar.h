// Stand-in of the cellar storage library: writes folders and messages into a
// local store directory in the mailbox store format of libquire.
#ifndef VESK_PLATFORM_CELLAR_CELLAR_H
#define VESK_PLATFORM_CELLAR_CELLAR_H

#include <stdint.h>
#include <talloc.h>

#include "quire/quire.h"
#include "support/support.h"

#ifdef __cplusplus
extern "C" {
#endif

enum cellar_error {
  CELLAR_SUCCESS = 0,
  CELLAR_ERROR = 1,
  CELLAR_ERR_NO_MEMORY = 2,
  CELLAR_ERR_NOT_INITIALIZED = 3,
  CELLAR_ERR_INVALID_PARAMETER = 4,
  CELLAR_ERR_NOT_FOUND = 5,
  CELLAR_ERR_BACKEND_INIT = 6,
  CELLAR_ERR_CONTEXT_FAILED = 7,
  CELLAR_ERR_IO = 8,
};

struct cellar_context;

// Directory under which every store directory must lie; created if missing.
enum cellar_error cellar_set_mapping_path(const char* path);
// A store context under mem_ctx; path overrides the mapping path when not null.
struct cellar_context* cellar_init(TALLOC_CTX* mem_ctx, struct loadparm_context* lp_ctx,
                                   const char* path);
// Opens (creating if needed) the store directory named by uri, of the form
// "fspelt://" followed by an absolute directory below the mapping path, as
// the folder fid; gives its context id and root folder object.
enum cellar_error cellar_add_context(struct cellar_context* ctx, const char* owner, const char* uri,
                                     uint64_t fid, uint32_t* context_id, void** root_folder);
enum cellar_error cellar_del_context(struct cellar_context* ctx, uint32_t context_id);
enum cellar_error cellar_release(struct cellar_context* ctx);
const char* cellar_errstr(enum cellar_error error);

// Replaces the properties of an existing folder of the context (the root).
enum cellar_error cellar_folder_set_properties(struct cellar_context* ctx, uint32_t context_id,
                                               uint64_t fid, struct SRow* row);
// Creates a folder below parent_fid with the row's properties; *fid gets the
// new folder's identifier. The directory is named after PidTagDisplayName.
enum cellar_error cellar_folder_create(struct cellar_context* ctx, uint32_t context_id,
                                       uint64_t parent_fid, struct SRow* row, uint64_t* fid);
// Writes a message with the row's properties into folder parent_fid; *mid
// gets its identifier.
enum cellar_error cellar_message_create(struct cellar_context* ctx, uint32_t context_id,
                                        uint64_t parent_fid, struct SRow* row, uint64_t* mid);

#ifdef __cplusplus
}
#endif

#endif
