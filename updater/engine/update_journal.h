// The run journal: what one Execute pass changes in the application directory,
// kept in memory to undo the pass exactly, and written ahead to the file
// "update.journal" in the update directory so that a run killed at any point
// is undone, or finished, by the next run. The design is described at the top
// of update_journal.cc.
#ifndef UPDATER_ENGINE_UPDATE_JOURNAL_H_
#define UPDATER_ENGINE_UPDATE_JOURNAL_H_

// Name of the journal file in the update directory.
#define JOURNAL_NAME "update.journal"

// Kinds of journal records.
enum : char {
  kJournalBackup = 'B',   // the file at the path is (about to be) moved to its backup
  kJournalCreated = 'N',  // the path was absent; what stands there now is this update's
  kJournalDir = 'D',      // the directory is (about to be) created by this update
  kJournalRmdir = 'R',    // the directory is removed when the update is final
};

// --- In memory; always on -------------------------------------------------

// Forgets everything: called when an Execute pass starts. The file, if any,
// is left alone.
void run_journal_reset();

// Notes a change that is about to be made: writes the record to the journal
// file first (when one is open for this run), then keeps it in memory. A
// record that cannot be written fails with UPD_ERR_WRITE after logging, and
// the change must then not be made. Records of kJournalBackup and
// kJournalCreated are kept once per path: the first tells the path's state
// before the update.
int run_journal_record(char kind, const char* path);

// The state `path` had before the update is already kept (a backup was made,
// or the path was absent). Whatever a later action then finds at the path was
// put there by this update and is not backed up again.
bool run_journal_has_path(const char* path);
// The path was absent before the update: whatever stands there now goes when
// the update is undone.
bool run_journal_created_path(const char* path);

// A directory that a successful update removes in its Finish pass; written to
// the file when the update is committed.
void run_journal_note_rmdir(const char* path);

// After a failed update: removes the directories ensure_parent_dir created in
// this run, newest first, as far as they are empty again.
void run_journal_remove_created_dirs();

// A step of the Finish pass did not do its work (a backup not restored or not
// deleted, a file not removed). The journal then repeats its own pass once
// at the end of the run.
void run_journal_note_problem();

// --- The journal file; used by DoUpdate ------------------------------------

// Creates the journal for the Execute pass that follows: identifies the
// application directory and the update archive, and starts writing records.
// Nothing in the application directory has changed yet when it fails.
int update_journal_begin();

// Ends the Execute pass. With status 0 this is the commit point: the file
// system is synced and a commit record written; from then on the update is
// final, and a run that is killed is finished by the next. Returns the status
// the Finish pass is to conclude with (UPD_ERR_WRITE when the commit record
// cannot be written).
int update_journal_seal(int status);

// After the Finish pass: repeats the journal's own pass if the Finish pass
// noted a problem, and closes the journal. It stays, for the next run, when
// the application directory still is not consistent.
void update_journal_end(int status);

// After update.status is written: removes the journal of a run that ended
// consistent. Until then a killed run is recognised as applied (or undone).
void update_journal_remove();

// At the start of a run: if the update directory holds the journal of an
// interrupted run, undoes that run (no commit record) or finishes it (commit
// record). *already_applied is set when the finished run applied this very
// update archive: the run then has nothing left to do and has succeeded.
// Non-zero when the journal cannot be read or acted on; nothing else may run
// then.
int RecoverInterruptedUpdate(bool* already_applied);

#endif  // UPDATER_ENGINE_UPDATE_JOURNAL_H_
