// The only way actions touch the application directory: path validation,
// parent directories, moves, and a backup of every file replaced or removed
// so that the Finish pass can make a change final or undo it.
#ifndef UPDATER_ENGINE_FILE_SAFETY_H_
#define UPDATER_ENGINE_FILE_SAFETY_H_

#include "updater/engine/update_journal.h"

// Suffix of the backup kept beside a replaced or removed file.
#define BACKUP_EXT ".vesk-backup"

// Reads the next quoted argument of a manifest line at *line and checks it:
// relative, no "..", and for a directory a trailing "/" (which is cut off).
// Returns the path (inside the line) or null after logging why.
char* get_valid_path(char** line, bool is_dir = false);

// Adds the owner-write bit when it is missing; failures are ignored.
void make_owner_writable(const char* path);

// Removes a file or an empty directory, writable or not. The result of
// remove(): 0, or -1 after logging.
int ensure_remove(const char* path);

// Creates every missing ancestor of `path` (never `path` itself). Writes into
// the text temporarily and restores it before returning.
int ensure_parent_dir(char* path);

// Moves the regular file `src` to `dst`, replacing whatever file is there.
int rename_file(const char* src, char* dst);

// Formats the backup name of `path` into `buf` (kMaxPath bytes). False when it
// does not fit: a cut name could denote some other file.
bool backup_name(const char* path, char* buf);

// Moves the file at `path` to its backup. An existing backup is never
// overwritten (it may hold the only copy of an original): the update fails
// instead. The move is recorded in the run journal before it is made.
int backup_create(char* path);
// Moves the backup back over `path`; logs and succeeds when there is none.
int backup_restore(char* path);
// The same without a word when there is no backup (recovery passes).
int backup_restore_if_present(char* path);
// Deletes the backup if there is one.
int backup_delete(const char* path);
// status 0 deletes the backup, anything else moves it back. A failure is
// noted in the run journal, which then repeats the step at the end of the run.
void backup_conclude(char* path, int status);

// After a failed update (status non-zero): removes what stands at `path` if
// the path was absent before the update, whole or partly written, whichever
// action of the update wrote it. Anything else is replaced by its backup.
void undo_created_file(const char* path, int status);

#endif  // UPDATER_ENGINE_FILE_SAFETY_H_
