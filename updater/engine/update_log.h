// update.log and update.status in the update directory, and the process-wide
// update directory text they are placed by.
#ifndef UPDATER_ENGINE_UPDATE_LOG_H_
#define UPDATER_ENGINE_UPDATE_LOG_H_

// The update directory exactly as given on the command line; set by main
// before the worker starts, read-only afterwards.
extern const char* update_dir;

void open_update_log();
void write_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void close_update_log();

// Logs the outcome and writes "succeeded\n" or "failed: %d\n" to update.status.
void store_status(int code);

#endif  // UPDATER_ENGINE_UPDATE_LOG_H_
