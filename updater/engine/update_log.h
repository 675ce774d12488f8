// update.log and update.status in the update directory, and the process-wide
// update directory text they are placed by.
#ifndef UPDATER_ENGINE_UPDATE_LOG_H_
#define UPDATER_ENGINE_UPDATE_LOG_H_

#include <stddef.h>

// The update directory exactly as given on the command line; set by main
// before the worker starts, read-only afterwards.
extern const char* update_dir;

void open_update_log();
void write_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void close_update_log();

// Logs the outcome and writes "succeeded\n" or "failed: %d\n" to update.status.
void store_status(int code);

// Makes `data` the whole content of the file `name` in the update directory:
// written to a new file `temp` (never through a link), synced, then renamed
// over `name`. 0, or the errno of the failure; `temp` is not left behind.
// The rename itself is durable only once the directory is synced.
int WriteWholeFile(const char* name, const char* temp, const char* data, size_t len);
// fsync of the update directory: the renames and removals made in it so far
// are on disk. 0 or -1 with errno.
int SyncUpdateDir();

#endif  // UPDATER_ENGINE_UPDATE_LOG_H_
