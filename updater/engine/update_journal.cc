// The run journal, in memory and as the file "update.journal" in the update
// directory, and the recovery of a run that was killed.
//
// Why: a run that dies (kill -9, power loss) in its Execute or Finish pass
// leaves the application directory half old, half new, with originals parked
// at their backup names. Without a record of what was done, the next run
// cannot tell an original's backup from a stale file, nor a file this update
// created from one that was always there.
//
// The file. Written ahead: every record is on disk (fdatasync) before the
// change it announces is made, so after a kill everything that may have
// changed is listed, and a listed change that never happened is harmless to
// undo. Layout, all text:
//   "vesk update journal 1\n"
//   "app <st_dev> <st_ino>\n"           the application directory
//   "update <size> <crc32>\n"           the update archive (CRC-32/BZIP2)
// then records "<kind> <length> <path>\n" (the length makes any byte of a
// path safe) of the kinds in update_journal.h, and finally "C\n", the commit
// record. A header that is not complete means the run died before its first
// change: the file is discarded. A record cut short at the end of the file
// was never followed by its change and is ignored.
//
// The records, per path the first one only:
//   B path  the file is moved to "path.vesk-backup" (never over an existing
//           backup: backup_create refuses one, so a backup is always ours);
//   N path  the path was absent, whatever stands there is this update's;
//   D dir   the directory is created;
//   R dir   (written with the commit) the directory an "rmdir" removes.
//
// The commit point is the commit record. update_journal_seal writes it after
// a successful Execute pass, once syncfs has put every new file on disk.
// Before it, the update is undone: in reverse order, each backup is moved
// back over its path, each created path removed, each created directory
// removed when empty. After it, the update is final: backups are deleted and
// the "rmdir" directories removed when empty. Both passes are idempotent, so
// a run killed while it recovers is recovered again by the next.
//
// A run: RecoverInterruptedUpdate at its very start acts on a journal left
// behind (undo, or finish; a finished run of this very archive ends the run
// as succeeded without applying anything again); the journal is created
// after the Prepare pass (update_journal_begin), filled during Execute,
// sealed, closed after the Finish pass (update_journal_end) and removed only
// once update.status is written (update_journal_remove): a run killed before
// its status exists is recognised by the next as already applied instead of
// being applied once more over its own result. Should a step of the Finish
// pass fail (a backup that cannot be restored or deleted), update_journal_end
// repeats the pass from the journal; if the directory is still not
// consistent the journal stays for the next run.
#include "updater/engine/update_journal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "updater/engine/file_ops.h"
#include "updater/engine/file_safety.h"
#include "updater/engine/update_errors.h"
#include "updater/engine/update_log.h"
#include "updater/patch/crc32.h"

namespace {

struct Record {
  char kind;
  std::string path;
};

// Worker thread only, like everything else of a run.
struct RunJournal {
  std::vector<Record> records;             // B, N and D, in the order made
  std::map<std::string, char> path_kinds;  // first B or N record per path
  std::vector<std::string> rmdirs;         // R, written with the commit
  bool problem = false;
  int fd = -1;  // the file, while a run writes it
  bool recording = false;
  bool remove_pending = false;  // the run is over, its journal no longer needed
  char path[kMaxPath] = "";
};

RunJournal& Journal() {
  static RunJournal journal;
  return journal;
}

const char kMagic[] = "vesk update journal 1";

bool JournalPath(char* buf) {
  int n = snprintf(buf, kMaxPath, "%s/" JOURNAL_NAME, update_dir);
  return n >= 0 && n < kMaxPath;
}

int WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

void AppendRecord(std::string* out, char kind, const std::string& path) {
  char head[32];
  snprintf(head, sizeof(head), "%c %zu ", kind, path.size());
  *out += head;
  *out += path;
  *out += '\n';
}

struct UpdateIdentity {
  unsigned long long size = 0;
  unsigned long crc = 0;
};

// Size and CRC-32 of the update archive: the same archive, even when copied
// again, is recognised; a new one with the same size is not mistaken for it.
bool ReadUpdateIdentity(UpdateIdentity* id) {
  char path[kMaxPath];
  int n = snprintf(path, sizeof(path), "%s/update.var", update_dir);
  if (n < 0 || n >= kMaxPath) {
    errno = ENAMETOOLONG;
    return false;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static unsigned char buf[65536];
  uint32_t reg = crc32_bzip2_init();
  unsigned long long size = 0;
  for (;;) {
    ssize_t got = read(fd, buf, sizeof(buf));
    if (got < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      errno = err;
      return false;
    }
    if (got == 0) break;
    reg = crc32_bzip2_update(reg, buf, static_cast<size_t>(got));
    size += static_cast<unsigned long long>(got);
  }
  close(fd);
  id->size = size;
  id->crc = crc32_bzip2_final(reg);
  return true;
}

bool ReadAppIdentity(struct stat* st) { return fs_stat(".", st) == 0; }

// Best effort: what follows must not rely on either for a kill, only for a
// power loss.
void SyncDirectoryOf(const char* dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

void SyncAppFileSystem() {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  syncfs(fd);
  close(fd);
}

// Removes the journal file. A journal that cannot be removed is emptied: an
// empty journal is discarded by the next run, a stale full one would be
// acted on again.
void RemoveJournalFile(const char* path) {
  if (unlink(path) == 0 || errno == ENOENT) return;
  int err = errno;
  if (unlink(path) == 0 || errno == ENOENT) return;
  write_log("update_journal: failed to remove journal: %s, err: %d\n", path, err);
  int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

// Undoes the records, newest first. True when every change is undone.
bool UndoRecords(const std::vector<Record>& records) {
  bool ok = true;
  char buf[kMaxPath];
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->path.size() >= sizeof(buf)) continue;  // never recorded
    memcpy(buf, it->path.c_str(), it->path.size() + 1);
    switch (it->kind) {
      case kJournalBackup:
        if (backup_restore_if_present(buf) != UPD_OK) ok = false;
        break;
      case kJournalCreated: {
        int e = fs_lexists(buf);
        if (e < 0) {
          write_log("update_journal: unable to test for created file: %s, err: %d\n", buf, errno);
          ok = false;
        } else if (e > 0 && ensure_remove(buf) != 0) {
          ok = false;
        }
        break;
      }
      case kJournalDir:
        // Only an empty directory goes; one that holds anything stays.
        if (fs_rmdir(buf) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST &&
            errno != ENOTDIR) {
          write_log("update_journal: failed to remove created directory: %s, err: %d\n", buf,
                    errno);
          ok = false;
        }
        break;
      default:
        break;
    }
  }
  return ok;
}

// Makes a committed update final. True when no backup is left; directories
// that cannot be removed are not fatal, as in the Finish pass.
bool FinishRecords(const std::vector<Record>& records, const std::vector<std::string>& rmdirs) {
  bool ok = true;
  for (const Record& r : records) {
    if (r.kind != kJournalBackup) continue;
    if (backup_delete(r.path.c_str()) != UPD_OK) ok = false;
  }
  for (const std::string& dir : rmdirs) {
    if (fs_rmdir(dir.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
      write_log("update_journal: non-fatal error removing directory: %s/, err: %d\n", dir.c_str(),
                errno);
  }
  return ok;
}

struct ParsedJournal {
  bool header = false;
  unsigned long long app_dev = 0, app_ino = 0;
  UpdateIdentity update;
  std::vector<Record> records;
  std::vector<std::string> rmdirs;
  bool committed = false;
  bool corrupt = false;
};

// Takes the next line that ends in "\n"; false at the end or before a line
// cut short.
bool NextLine(const std::string& text, size_t* pos, std::string* line) {
  size_t nl = text.find('\n', *pos);
  if (nl == std::string::npos) return false;
  *line = text.substr(*pos, nl - *pos);
  *pos = nl + 1;
  return true;
}

void ParseJournal(const std::string& text, ParsedJournal* out) {
  size_t pos = 0;
  std::string line;
  if (!NextLine(text, &pos, &line) || line != kMagic) return;
  if (!NextLine(text, &pos, &line) ||
      sscanf(line.c_str(), "app %llu %llu", &out->app_dev, &out->app_ino) != 2)
    return;
  if (!NextLine(text, &pos, &line) ||
      sscanf(line.c_str(), "update %llu %lu", &out->update.size, &out->update.crc) != 2)
    return;
  out->header = true;
  while (pos < text.size()) {
    if (text.compare(pos, 2, "C\n") == 0) {
      out->committed = true;
      pos += 2;
      continue;
    }
    // "<kind> <length> <path>\n"
    if (pos + 2 > text.size() || text[pos + 1] != ' ') break;
    char kind = text[pos];
    char* end = nullptr;
    const char* num = text.c_str() + pos + 2;
    unsigned long long len = strtoull(num, &end, 10);
    if (end == num || *end != ' ') {
      // A record cut short at the very end was never followed by its change.
      if (*end != '\0') out->corrupt = true;
      break;
    }
    size_t start = static_cast<size_t>(end - text.c_str()) + 1;
    if (len >= kMaxPath || start + len >= text.size()) break;  // cut short
    if (text[start + len] != '\n') {
      out->corrupt = true;
      break;
    }
    std::string path = text.substr(start, static_cast<size_t>(len));
    pos = start + static_cast<size_t>(len) + 1;
    if (kind == kJournalRmdir) {
      out->rmdirs.push_back(path);
    } else if (kind == kJournalBackup || kind == kJournalCreated || kind == kJournalDir) {
      out->records.push_back({kind, path});
    } else {
      out->corrupt = true;
      break;
    }
  }
}

bool ReadWholeFile(int fd, std::string* text) {
  char buf[8192];
  for (;;) {
    ssize_t got = read(fd, buf, sizeof(buf));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    text->append(buf, static_cast<size_t>(got));
  }
}

}  // namespace

void run_journal_reset() {
  RunJournal& j = Journal();
  j.records.clear();
  j.path_kinds.clear();
  j.rmdirs.clear();
  j.problem = false;
}

int run_journal_record(char kind, const char* path) {
  RunJournal& j = Journal();
  bool per_path = kind == kJournalBackup || kind == kJournalCreated;
  if (per_path && j.path_kinds.count(path)) return UPD_OK;
  if (j.recording) {
    std::string text;
    AppendRecord(&text, kind, path);
    if (WriteAll(j.fd, text.data(), text.size()) != 0 || fdatasync(j.fd) != 0) {
      write_log("update_journal: failed to write journal: %s, err: %d\n", j.path, errno);
      // A record cut short may stand at the end now; nothing may follow it.
      j.recording = false;
      return UPD_ERR_WRITE;
    }
  }
  j.records.push_back({kind, path});
  if (per_path) j.path_kinds.emplace(path, kind);
  return UPD_OK;
}

bool run_journal_has_path(const char* path) { return Journal().path_kinds.count(path) != 0; }

bool run_journal_created_path(const char* path) {
  auto& kinds = Journal().path_kinds;
  auto it = kinds.find(path);
  return it != kinds.end() && it->second == kJournalCreated;
}

void run_journal_note_rmdir(const char* path) { Journal().rmdirs.push_back(path); }

void run_journal_remove_created_dirs() {
  const std::vector<Record>& records = Journal().records;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->kind != kJournalDir) continue;
    // Only empty directories go; one that still holds anything stays.
    const char* dir = it->path.c_str();
    if (fs_rmdir(dir) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST &&
        errno != ENOTDIR) {
      write_log("rollback: failed to remove created directory: %s, err: %d\n", dir, errno);
      run_journal_note_problem();
    }
  }
}

void run_journal_note_problem() { Journal().problem = true; }

int update_journal_begin() {
  RunJournal& j = Journal();
  if (!JournalPath(j.path)) {
    write_log("update_journal_begin: journal name too long in: %s\n", update_dir);
    return UPD_ERR_WRITE;
  }
  struct stat app;
  if (!ReadAppIdentity(&app)) {
    write_log("update_journal_begin: failed to read directory status info: ., err: %d\n", errno);
    return UPD_ERR_READ;
  }
  UpdateIdentity id;
  if (!ReadUpdateIdentity(&id)) {
    write_log("update_journal_begin: failed to read the update archive, err: %d\n", errno);
    return UPD_ERR_READ;
  }
  int fd = open(j.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    write_log("update_journal_begin: failed to create journal: %s, err: %d\n", j.path, errno);
    return UPD_ERR_WRITE;
  }
  char header[256];
  int n = snprintf(header, sizeof(header), "%s\napp %llu %llu\nupdate %llu %lu\n", kMagic,
                   static_cast<unsigned long long>(app.st_dev),
                   static_cast<unsigned long long>(app.st_ino), id.size, id.crc);
  if (WriteAll(fd, header, static_cast<size_t>(n)) != 0 || fdatasync(fd) != 0) {
    write_log("update_journal_begin: failed to write journal: %s, err: %d\n", j.path, errno);
    close(fd);
    RemoveJournalFile(j.path);
    return UPD_ERR_WRITE;
  }
  SyncDirectoryOf(update_dir);
  j.fd = fd;
  j.recording = true;
  return UPD_OK;
}

int update_journal_seal(int status) {
  RunJournal& j = Journal();
  bool was_recording = j.recording;
  j.recording = false;
  if (j.fd < 0 || status != UPD_OK) return status;
  if (!was_recording) return UPD_ERR_WRITE;  // a record was lost: nothing to commit on

  // Everything the Execute pass wrote must be on disk before the commit
  // record says it is.
  SyncAppFileSystem();
  off_t before = lseek(j.fd, 0, SEEK_CUR);
  std::string text;
  for (const std::string& dir : j.rmdirs) AppendRecord(&text, kJournalRmdir, dir);
  text += "C\n";
  if (WriteAll(j.fd, text.data(), text.size()) == 0 && fdatasync(j.fd) == 0) return UPD_OK;
  write_log("update_journal_seal: failed to commit journal: %s, err: %d\n", j.path, errno);
  // Take back whatever part of the commit reached the file; if that is not
  // possible, the record may stand and the update is final after all.
  if (before < 0 || ftruncate(j.fd, before) != 0 || fdatasync(j.fd) != 0) {
    write_log("update_journal_seal: commit record may stand; the update is final\n");
    return UPD_OK;
  }
  return UPD_ERR_WRITE;
}

void update_journal_end(int status) {
  RunJournal& j = Journal();
  j.recording = false;
  if (j.fd < 0) return;
  close(j.fd);
  j.fd = -1;
  j.remove_pending = true;
  if (j.problem) {
    j.problem = false;
    bool ok = status == UPD_OK ? FinishRecords(j.records, j.rmdirs) : UndoRecords(j.records);
    if (!ok) {
      write_log("update_journal_end: application directory not consistent; journal kept: %s\n",
                j.path);
      j.remove_pending = false;
    }
  }
}

void update_journal_remove() {
  RunJournal& j = Journal();
  if (!j.remove_pending) return;
  j.remove_pending = false;
  RemoveJournalFile(j.path);
}

int RecoverInterruptedUpdate(bool* already_applied) {
  *already_applied = false;
  char path[kMaxPath];
  if (!JournalPath(path)) return UPD_OK;  // no journal can have been written
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return UPD_OK;
    write_log("RecoverInterruptedUpdate: failed to open journal: %s, err: %d\n", path, errno);
    return UPD_ERR_READ;
  }
  std::string text;
  bool read_ok = ReadWholeFile(fd, &text);
  int err = errno;
  close(fd);
  if (!read_ok) {
    write_log("RecoverInterruptedUpdate: failed to read journal: %s, err: %d\n", path, err);
    return UPD_ERR_READ;
  }

  ParsedJournal journal;
  ParseJournal(text, &journal);
  if (!journal.header) {
    // The run died before it changed anything.
    write_log("RecoverInterruptedUpdate: discarding unfinished journal: %s\n", path);
    RemoveJournalFile(path);
    return UPD_OK;
  }
  if (journal.corrupt) {
    write_log("RecoverInterruptedUpdate: journal damaged, nothing done: %s\n", path);
    return UPD_ERR_UNEXPECTED;
  }
  struct stat app;
  if (!ReadAppIdentity(&app)) {
    write_log("RecoverInterruptedUpdate: failed to read directory status info: ., err: %d\n",
              errno);
    return UPD_ERR_READ;
  }
  if (static_cast<unsigned long long>(app.st_dev) != journal.app_dev ||
      static_cast<unsigned long long>(app.st_ino) != journal.app_ino) {
    write_log("RecoverInterruptedUpdate: journal of another application directory: %s\n", path);
    return UPD_ERR_UNEXPECTED;
  }

  if (!journal.committed) {
    write_log("RecoverInterruptedUpdate: undoing an interrupted update\n");
    if (!UndoRecords(journal.records)) {
      write_log("RecoverInterruptedUpdate: undo incomplete; journal kept: %s\n", path);
      return UPD_ERR_WRITE;
    }
    RemoveJournalFile(path);
    return UPD_OK;
  }

  write_log("RecoverInterruptedUpdate: finishing an interrupted update\n");
  UpdateIdentity id;
  if (!ReadUpdateIdentity(&id)) {
    // Without the archive there is no telling whether it is the update just
    // finished; running it again over its own result would fail.
    write_log("RecoverInterruptedUpdate: failed to read the update archive, err: %d\n", errno);
    return UPD_ERR_READ;
  }
  bool same = id.size == journal.update.size && id.crc == journal.update.crc;
  if (!FinishRecords(journal.records, journal.rmdirs)) {
    write_log("RecoverInterruptedUpdate: backups left; journal kept: %s\n", path);
    // The update itself is in place; only its backups wait for the next run.
    if (same) *already_applied = true;
    return same ? UPD_OK : UPD_ERR_WRITE;
  }
  RemoveJournalFile(path);
  if (same) {
    write_log("RecoverInterruptedUpdate: this update was already applied\n");
    *already_applied = true;
  }
  return UPD_OK;
}
