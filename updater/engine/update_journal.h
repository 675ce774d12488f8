// The run's transaction: every change an update makes to the application
// directory goes through one object, which records it before it is made
// (in memory, to undo the run exactly, and ahead in the file
// "update.journal" of the update directory, so that a run killed at any
// point is undone, or finished, by the next run), and which makes the
// changes final or undoes them. The normal run and the recovery of a killed
// one use the same steps. The design is described at the top of
// update_journal.cc.
//
// A run, in order:
//   Recover  (a journal left by a killed run)    DoUpdate, first
//   Begin                                         after the Prepare pass
//   CreateFile / ReplaceFile / CreateLink /
//   RemoveFile / RemoveDirAtCommit                actions' Execute
//   Commit                                        after the Execute pass
//   Conclude / ConcludeDir                        actions' Finish
//   End                                           after the Finish pass
//   Close                                         after update.status
#ifndef UPDATER_ENGINE_UPDATE_JOURNAL_H_
#define UPDATER_ENGINE_UPDATE_JOURNAL_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "updater/engine/update_outcome.h"

// Kinds of journal records.
enum : char {
  kJournalBackup = 'B',   // the file at the path is (about to be) moved to its backup
  kJournalCreated = 'N',  // the path was absent; what stands there now is this update's
  kJournalDir = 'D',      // the directory is (about to be) created by this update
  kJournalRmdir = 'R',    // the directory is removed when the update is final
};

// Whether the original found at a path (its status: `st`) is one its action
// will accept; asked before the original moves early, so that a file the
// action refuses is never moved (update_journal.cc).
using OriginalCheck = std::function<bool(const struct stat& st)>;

// What a journal file says, as recovery reads it. A damaged journal (a
// record that does not parse, of an unknown kind, or whose path is absolute,
// holds ".." or a NUL byte) is acted on in no part.
struct JournalContents {
  bool header = false;  // the three header lines are whole
  unsigned long long app_dev = 0, app_ino = 0;
  unsigned long long update_size = 0;
  unsigned long update_crc = 0;
  std::vector<std::pair<char, std::string>> records;  // B, N and D, in file order
  std::vector<std::string> rmdirs;                    // R
  bool committed = false;
  bool damaged = false;
};
JournalContents ParseJournal(const std::string& text);

class UpdateTransaction {
 public:
  // --- The run -----------------------------------------------------------

  // At the start of a run: if the update directory holds the journal of an
  // interrupted run, undoes that run (no commit record) or finishes it
  // (commit record). *already_applied is set when the finished run applied
  // this very update archive: the run then has nothing left to do and has
  // succeeded. A journal whose header or records do not parse, that names a
  // path leading out of the application directory or that belongs to another
  // application directory is damaged: nothing is touched and the result is
  // UPD_ERR_UNEXPECTED. Non-zero whenever nothing else may run.
  // `archive`: the update archive's identity when the caller has read it
  // (else update.var is read here when needed). A finished run's outcome is
  // recorded (update_outcome.h) before its journal is removed.
  int Recover(bool* already_applied, const ArchiveIdentity* archive = nullptr);

  // Creates the journal for the Execute pass that follows (identifying the
  // application directory and the update archive) and forgets any earlier
  // pass. Nothing in the application directory has changed when it fails.
  // `archive` as for Recover.
  int Begin(const ArchiveIdentity* archive = nullptr);

  // Ends the Execute pass. With status 0 it first moves back any original
  // moved early whose change never came (after a failure the Finish pass
  // restores them like every backup), and this is the commit point: the file
  // system is synced and a commit record written; from then on the update is
  // final, and a run that is killed is finished by the next. Returns the
  // status the Finish pass is to conclude with (UPD_ERR_WRITE when the
  // commit record cannot be written).
  int Commit(int status);

  // After the Finish pass: a failed run removes the directories it created,
  // as far as they are empty again; if a step of the Finish pass did not do
  // its work, the journal's own pass is repeated once. The journal file is
  // closed; it stays, for the next run, when the application directory still
  // is not consistent.
  void End(int status);

  // After update.status and the outcome record are written: syncs the update
  // directory and removes the journal of a run that ended consistent. Until
  // then a killed run is recognised as applied (or undone).
  void Close();

  // --- Changes, made by the actions' Execute -------------------------------
  // Each is recorded before it is made; a record that cannot be written
  // fails the change (UPD_ERR_WRITE) before anything moved. Paths point into
  // modifiable text (parent directories are created by cutting it).

  // A new regular file at `path`, created with O_EXCL (mode `mode`, less the
  // umask) and never through a link: whatever stands there, a file or a link
  // (taken as itself), moves to its backup first; a missing path gets its
  // parent directories. Anything else there (a directory, a FIFO, a device)
  // fails with UPD_ERR_UNEXPECTED. *fd: the new file, open for writing.
  int CreateFile(char* path, mode_t mode, int* fd);
  // The same for a path that must hold a regular file now (a patch); the new
  // file is open for reading and writing.
  int ReplaceFile(char* path, mode_t mode, int* fd);
  // A new symbolic link at `path` holding `target` (stored as given): what
  // stands there is cleared as for CreateFile, a missing path gets its
  // parent directories.
  int CreateLink(char* path, const char* target);
  // The file (or link) at `path` moves to its backup until the Finish pass;
  // an absent path is left as it is.
  int RemoveFile(char* path);
  // The directory is removed by a successful Finish pass (ConcludeDir),
  // also by the next run if this one is killed after its commit.
  void RemoveDirAtCommit(const char* path);

  // --- Grouped syncs ----------------------------------------------------------
  // Before a group of changes is made, each action announces the changes it
  // is about to make; the records they will need are worked out from the
  // directory as it will stand once the changes announced so far are made,
  // and written together with one sync (WriteAnnounced). A record the change
  // then asks for is found written and costs nothing; one that was not
  // foreseen is written and synced on its own, as without announcements. An
  // announced record whose change never happens is harmless to undo; one
  // contradicted by a later record of the same path (B then N, or N then B)
  // is superseded by it in recovery.
  //
  // Groups overlap by one: while group k is made, group k+1 is announced.
  // BeginAnnounce makes the group written last (k) the one at work and moves
  // the originals it replaces to their backups ahead of their actions (early
  // moves: their B records are on disk); the next WriteAnnounced writes
  // group k+1's records, and its one sync makes those moves durable too, so
  // that the new files of group k take their names with no sync of their
  // own. An early move is made only where nothing before its action in the
  // group can tell (see the design note), and only of an original that its
  // action accepts (the check announced with it); anything it cannot do
  // cleanly is left to the action's turn. An action that finds its original
  // moved early goes on as if it had moved it itself; one whose change never
  // comes (the pass, or the action, failed before it) has its original moved
  // back, like any backup, by the Finish pass of the failed run.

  // Starts announcing a group; see above.
  void BeginAnnounce();
  // The path of a CreateFile, ReplaceFile, CreateLink or RemoveFile to come.
  // Each returns the number of records it announced.
  int AnnounceCreate(const char* path);
  // A replacement's original moves early only once `check` accepted it.
  int AnnounceReplace(const char* path, OriginalCheck check = nullptr);
  int AnnounceRemove(const char* path);
  // A path an action of the group only looks at (a directory to remove at
  // the commit): no original is moved early that it could see.
  void AnnounceLookup(const char* path);
  // An action of the group whose paths are not all announced: no original
  // is moved early for an action after it in the group.
  void AnnounceBarrier();
  // Writes the group's records and syncs once; with no record to write, a
  // sync is made only when early moves wait for one. 0, or a failure code
  // (logged; nothing may change after it).
  int WriteAnnounced();
  // The original at `path` was moved to its backup early and its action has
  // not taken its turn yet: it is read at the backup name.
  bool MovedEarly(const char* path) const { return early_pending_.count(path) != 0; }
  // Number of journal syncs so far in this run (for tests and benchmarks).
  long syncs() const { return syncs_; }
  // Number of directory syncs so far that made moves to backups durable
  // where no journal sync came after them (for tests and benchmarks).
  long backup_syncs() const { return backup_syncs_; }

  // --- Made final or undone, by the actions' Finish ------------------------

  // Status 0 makes the change at `path` final (its backup goes); anything
  // else undoes it: what this run created there goes, the backup this run
  // made comes back. A backup this run did not make is never touched.
  void Conclude(char* path, int status);
  // With status 0, removes the directory of RemoveDirAtCommit if it is empty
  // by now (logging why not otherwise); nothing on failure.
  void ConcludeDir(const char* path, int status);

  // --- State, for the actions and tests --------------------------------------

  // Forgets every record in memory (the file, if any, is left alone).
  void Reset();
  // The state `path` had before the update is already kept (a backup was
  // made, or the path was absent): what stands there now is this update's.
  bool HasPath(const char* path) const;
  // The path was absent before the update.
  bool CreatedPath(const char* path) const;
  // The file at the path was moved to its backup by this run.
  bool BackedUpPath(const char* path) const;

  // A step of the Finish pass did not do its work (Conclude notes its own);
  // End then repeats the journal's pass.
  void NoteProblem() { problem_ = true; }

  // Writes a record (file first when recording, then memory). Kinds B and N
  // are kept once per path: the first tells the path's state before the run.
  int Record(char kind, const char* path);

 private:
  struct Entry {
    char kind;
    std::string path;
  };
  enum class Op { kCreate, kReplace, kRemove };
  static std::vector<Entry> EffectiveRecords(
      const std::vector<std::pair<char, std::string>>& records);
  int Announce(const char* path, Op op, OriginalCheck check = nullptr);
  int WriteSynced(const std::string& text);
  int MakeWay(char* path, bool must_be_file, const char* op);
  int MoveToBackup(char* path);
  int SettleBackup(const char* path);
  bool UndoEntries(std::vector<Entry> entries);
  bool FinishEntries(const std::vector<Entry>& entries, const std::vector<std::string>& rmdirs);
  void RemoveCreatedDirs();
  void RemoveJournalFile();

  std::vector<Entry> entries_;              // B, N and D, in the order made
  std::map<std::string, char> path_kinds_;  // first B or N per path
  std::vector<std::string> rmdirs_;         // R, written with the commit
  std::set<std::string> unsynced_backups_;  // moved to their backups since the last sync
  bool problem_ = false;                    // a Finish step did not do its work
  int fd_ = -1;                             // the journal file, while a run writes it
  bool recording_ = false;
  bool remove_pending_ = false;  // the run is over, its journal no longer needed
  long syncs_ = 0;

  // A group's announcements: records written ahead (or about to be), the
  // state its paths and directories will have once its changes are made,
  // and what its early moves depend on.
  struct Group {
    std::set<std::pair<char, std::string>> records;  // announced, not yet used
    std::string text;                                // not yet written
    std::map<std::string, bool> files;               // path -> present after its change
    std::map<std::string, char> kinds;               // B or N announced per path
    std::set<std::string> dirs;                      // directories to be created
    std::set<std::string> unknown;                   // paths whose state was not foreseen
    // Early moves: the originals to move, with the file each was and its
    // action's check, and the names (and backup names) the group's actions
    // use, so far.
    struct Early {
      std::string path;
      dev_t dev;
      ino_t ino;
      OriginalCheck check;
    };
    std::vector<Early> early;
    std::set<std::string> named;
    bool barrier = false;  // nothing after this point of the group moves early
    bool written = false;
  };
  // Whether the path stands (1), does not (0), or cannot be told (-1), as it
  // will be once the changes announced so far are made.
  int PlannedPresence(const std::string& path);
  // The same from the two groups' plans alone; 2 when neither names it.
  int PlannedFile(const std::string& path);
  bool PlannedDir(const std::string& path) const;
  bool PlannedKind(const std::string& path) const;
  int PlanCreation(const std::string& path, std::string* text, int* count);
  bool PlainDirsAbove(const std::string& path);
  bool MayMoveEarly(const std::string& path);
  void NoteNamed(const std::string& path);
  void MoveEarly();
  bool TakeBackEarlyMoves();

  // The group at work (written) and the group being announced.
  Group at_work_, announcing_;
  std::set<std::string> early_pending_;     // moved early, their actions still to come
  std::string last_early_;                  // the latest early move
  std::map<std::string, bool> plain_dirs_;  // directory (no link) as found, per prefix
  long backup_syncs_ = 0;
};

// The process's transaction (the worker thread's, like everything of a run).
UpdateTransaction& Transaction();

#endif  // UPDATER_ENGINE_UPDATE_JOURNAL_H_
