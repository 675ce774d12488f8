// The file operations of an update under their own names: path validation,
// parent directories, moves and backups. They act on the application
// directory through the seam of file_ops.h (a path that leads out of it
// fails with UPD_ERR_UNEXPECTED) and keep no record themselves: the run's
// transaction (update_journal.h) records each change before it makes it.
#ifndef UPDATER_ENGINE_FILE_SAFETY_H_
#define UPDATER_ENGINE_FILE_SAFETY_H_

// Called with each directory ensure_parent_dir is about to create; a
// non-zero result is returned instead of creating it.
typedef int (*DirHook)(const char* dir);

// Reads the next quoted argument of a manifest line at *line and checks it
// by the manifest path rule (updater/format/update_format.h); a directory's
// trailing "/" is cut off. Returns the path (inside the line) or null after
// logging why.
char* get_valid_path(char** line, bool is_dir = false);

// Checks, without changing anything, the target of an action that writes a
// new file at `path`: a path leading out of the application directory fails
// with UPD_ERR_UNEXPECTED (logged by the seam), and so does anything at the
// path but a regular file or, with `link_ok`, a link (a directory, a FIFO,
// a device, a socket), with "<op>: path present, but not a file: <path>".
// An absent path, or one whose parent is still to be created, is fine.
int check_file_target(const char* op, const char* path, bool link_ok);

// Adds the owner-write bit when it is missing; failures are ignored, and a
// link is left alone (its target is not ours to change).
void make_owner_writable(const char* path);

// Removes a file, a link or an empty directory, writable or not. The result:
// 0, or -1 after logging.
int ensure_remove(const char* path);

// Creates every missing ancestor of `path` (never `path` itself). Writes into
// the text temporarily and restores it before returning.
int ensure_parent_dir(char* path, DirHook before_mkdir = nullptr);

// Moves the regular file `src` to `dst`, replacing whatever file is there.
int rename_file(const char* src, char* dst);

// Formats the backup name of `path` into `buf` (kMaxPath bytes). False when it
// does not fit: a cut name could denote some other file.
bool backup_name(const char* path, char* buf);

// Moves what stands at `path` (a regular file, or a link, moved as itself)
// to its backup. An existing backup is never overwritten (it may hold the
// only copy of an original): UPD_ERR_WRITE instead.
int backup_create(char* path);
// Moves the backup back over `path`; logs and succeeds when there is none.
// Missing parent directories are created (and reported to the hook first).
int backup_restore(char* path, DirHook before_mkdir = nullptr);
// The same without a word when there is no backup (recovery passes).
int backup_restore_if_present(char* path, DirHook before_mkdir = nullptr);
// Deletes the backup if there is one.
int backup_delete(const char* path);

#endif  // UPDATER_ENGINE_FILE_SAFETY_H_
