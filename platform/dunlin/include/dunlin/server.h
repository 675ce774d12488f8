/* The server side of the Dunlin stand-in: what the server process (our host
 * program) uses to configure the library and to reach registered plug-ins. */
#ifndef DUNLIN_SERVER_H
#define DUNLIN_SERVER_H

#include <stddef.h>

#include "dunlin/dunlin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads an smb.conf-style file: "[section]" headers, "name = value" lines,
 * comments starting with '#' or ';', a trailing backslash continuing a line.
 * Replaces the configuration only when the whole file reads; otherwise
 * returns -1 with a message naming the file (and line) in `err`. */
DUNLIN_PUBLIC int dunlin_server_load_config(const char* path, char* err, size_t errlen);

/* Drops the configuration: every lp_parm_* call answers its default. */
DUNLIN_PUBLIC void dunlin_server_clear_config(void);

/* Sends the debug log to `path` (appending), or to standard error for null.
 * Returns -1 with errno set when the file cannot be opened; the log then
 * stays where it was. */
DUNLIN_PUBLIC int dunlin_server_set_log_file(const char* path);

/* Sets the level of every debug class. */
DUNLIN_PUBLIC void dunlin_server_set_debug_level(int level);

/* Lets the next `skip` calls of malloc_ succeed and makes the `n` after them
 * fail, so that plug-ins' handling of an exhausted allocator can be
 * exercised. n = 0 switches failures off. */
DUNLIN_PUBLIC void dunlin_server_fail_allocs(int skip, int n);

/* Registered plug-ins: how many, the name of entry `i`, lookup by name. */
DUNLIN_PUBLIC int dunlin_server_perfcounter_count(void);
DUNLIN_PUBLIC const char* dunlin_server_perfcounter_name(int i);
DUNLIN_PUBLIC const struct smb_perfcount_handlers* dunlin_server_find_perfcounter(const char* name);
DUNLIN_PUBLIC int dunlin_server_vfs_count(void);
DUNLIN_PUBLIC const char* dunlin_server_vfs_name(int i);
DUNLIN_PUBLIC const struct vfs_fn_pointers* dunlin_server_find_vfs(const char* name);

#ifdef __cplusplus
}
#endif

#endif /* DUNLIN_SERVER_H */
