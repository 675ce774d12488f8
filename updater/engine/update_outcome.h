// The outcome record "update.outcome": which archive the last run that ended
// applied to which application directory, and how it ended. A run that finds
// its own archive recorded as applied to its directory has nothing to do.
// The format and its rules are described at the top of update_outcome.cc.
#ifndef UPDATER_ENGINE_UPDATE_OUTCOME_H_
#define UPDATER_ENGINE_UPDATE_OUTCOME_H_

#include <string>

// The update archive as a run knows it: its size and CRC-32/BZIP2. A copy
// of the same archive is the same; a new one of the same size is not.
struct ArchiveIdentity {
  unsigned long long size = 0;
  unsigned long crc = 0;
};

// The application directory: device and inode, so that a copy of the
// directory elsewhere is another one; and its birth time where the file
// system keeps one (else 0), so that a directory removed and made anew,
// which may get the same inode number, is another one as well.
struct AppIdentity {
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  long long born_sec = 0;
  unsigned born_nsec = 0;
};

struct UpdateOutcome {
  AppIdentity app;
  ArchiveIdentity archive;
  int status = 0;  // the update error code written to update.status
};

// Reads the archive through `fd` from its start (pread: the descriptor's
// offset is left as it is). False with errno on a read error.
bool ReadArchiveIdentity(int fd, ArchiveIdentity* id);
// The bound application directory's identity. False with errno.
bool ReadAppIdentity(AppIdentity* id);

std::string FormatOutcome(const UpdateOutcome& outcome);
// False when the text is not one whole record.
bool ParseOutcome(const std::string& text, UpdateOutcome* outcome);

// The recorded outcome. False when there is none, or it cannot be read or
// does not parse (then the run goes on as though nothing were recorded).
bool LoadOutcome(UpdateOutcome* outcome);
// Replaces the record (temporary name, synced, renamed; the directory is
// not synced here). On failure the log and standard error say so and the
// old record is removed: it no longer describes the application directory.
// Returns 0 or the errno of the failure.
int StoreOutcome(const UpdateOutcome& outcome);

// Whether `recorded` is a run of `archive` on `app` (whatever its status).
bool OutcomeIsOf(const UpdateOutcome& recorded, const ArchiveIdentity& archive,
                 const AppIdentity& app);

#endif  // UPDATER_ENGINE_UPDATE_OUTCOME_H_
