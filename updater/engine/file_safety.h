// The only way actions touch the application directory: path validation,
// parent directories, moves, and a backup of every file replaced or removed
// so that the Finish pass can make a change final or undo it.
#ifndef UPDATER_ENGINE_FILE_SAFETY_H_
#define UPDATER_ENGINE_FILE_SAFETY_H_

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

int backup_create(char* path);
int backup_restore(char* path);
int backup_delete(const char* path);
// status 0 deletes the backup, anything else moves it back. Result dropped.
void backup_conclude(char* path, int status);

// Journal of one Execute pass, used only to undo it exactly.
// Forget everything: called when an Execute pass starts.
void run_journal_reset();
// The state `path` had before the update is already kept (a backup was made,
// or the path was absent). Whatever a later action then finds at the path was
// put there by this update and is not backed up again.
void run_journal_note_path(const char* path);
bool run_journal_has_path(const char* path);
// After a failed update: removes the directories ensure_parent_dir created in
// this run, newest first, as far as they are empty again.
void run_journal_remove_created_dirs();

#endif  // UPDATER_ENGINE_FILE_SAFETY_H_
