// The run's transaction: the journal in memory and as the file
// "update.journal" in the update directory, the journalled changes the
// actions make, and the recovery of a run that was killed.
//
// Why: a run that dies (kill -9, power loss) in its Execute or Finish pass
// leaves the application directory half old, half new, with originals parked
// at their backup names. Without a record of what was done, the next run
// cannot tell an original's backup from a stale file, nor a file this update
// created from one that was always there. And an action that changes the
// directory without the record is one a rollback cannot undo: so the actions
// never move, create or remove anything themselves, they ask this object.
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
// was never followed by its change and is ignored. A path is checked like a
// manifest path (relative, no "..", no NUL): the journal lies in a directory
// others may write, and one naming any other path is refused whole.
//
// The records, per path the first one only:
//   B path  the file is moved to "path.vesk-backup" (never over an existing
//           backup, so a backup is always ours);
//   N path  the path was absent, whatever stands there is this update's;
//   D dir   the directory is created;
//   R dir   (written with the commit) the directory an "rmdir" removes.
// A symbolic link is a file to the journal: one that an action replaces or
// removes is moved to its backup as the link itself (B), one that an action
// creates stands where nothing stood (N) or where the original was moved
// away. Undoing removes the link and moves the backup back; finishing only
// deletes the backup. Its target needs no record: the link is made before
// the commit and synced with everything else.
//
// Syncs. Records are not synced one by one: the actions of a group of up to
// 64 changes announce them first, and they are written with one fdatasync
// before the first of those changes (update_journal.h). The header goes with
// the first group's records; only the journal's directory entry is synced on
// its own, at Begin, so that a journal is found after any change. A new file
// may take the name of one moved to its backup only once that move is on
// disk (a file system may write one directory's metadata changes out of
// order: the new name could survive a power cut without the move, and the
// original would be lost); a journal sync after the move settles it, and
// else SettleBackup syncs the directory before the new file is created,
// one sync per file.
//
// Early moves keep that rule without a sync per file. The groups overlap:
// when group k is about to be made, its B records were synced with the
// previous group's sync, so the originals it replaces may move to their
// backups at once (MoveEarly); group k+1 is announced next, and the one sync
// that writes its records makes those moves durable too. Group k's new
// files then take their names with no sync of their own, and a run of n
// groups costs about n+1 syncs. The last group, with no records to write
// after it, syncs the directory of its latest move instead. Group k+1 is
// announced from the state the directory will have after group k (both
// groups' plans are kept until group k is made).
// An early move is safe because nothing before the original's action in
// its group can tell: it is made only for a regular file that a new file
// replaces (add, patch), whose directories are directories (no link on the
// way, so no other spelling reaches it), where no earlier action of the
// group names the path, its backup name, a directory above them or a path
// below them, and no earlier action of the group might look elsewhere (a
// link it makes, or an action the queue cannot tell about: a barrier). From
// the action's turn on, everything is as if it had moved the original
// itself. The move is silent: what it cannot do cleanly (a backup name in
// use, an error) is left to the action's turn, which logs and fails as it
// always did. A patch's original moves only once its size and CRC passed
// the checks the patch makes (the work ahead's result, or a read of the
// file): a file the patch refuses is never renamed, and nothing after it in
// the group moves, since the pass fails there. A patch whose original moved
// reads it at the backup name and checks it again. Originals moved early
// whose action never came (the pass failed first) are backups of the run
// like any other: the Finish pass moves them back. Recovery needs nothing
// new: each early move has its B record on disk before it, like any move.
//
// The commit point is the commit record. Commit writes it after a successful
// Execute pass, once syncfs has put every new file on disk. Before it, the
// update is undone: in reverse order, each backup is moved back over its
// path, each created path removed, each created directory removed when
// empty. After it, the update is final: backups are deleted and the "rmdir"
// directories removed when empty. Both passes are idempotent, so a run
// killed while it recovers is recovered again by the next.
//
// A run: Recover at its very start acts on a journal left behind (undo, or
// finish; a finished run of this very archive ends the run as succeeded
// without applying anything again); the journal is created after the Prepare
// pass (Begin), filled during Execute, committed, closed after the Finish
// pass (End) and removed only once update.status and the outcome record
// (update_outcome.cc) are written and the update directory synced (Close):
// a run killed before then is recognised by the next through its journal,
// one killed after through the record, as already applied instead of being
// applied once more over its own result. A recovery that finishes a
// committed run records that run's outcome the same way before it removes
// the journal. Should a
// step of the Finish pass fail (a backup that cannot be restored or
// deleted), End repeats the pass from the journal; if the directory is still
// not consistent the journal stays for the next run.
#include "updater/engine/update_journal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/common/update_errors.h"
#include "updater/common/update_limits.h"
#include "updater/engine/bounded_file.h"
#include "updater/engine/file_ops.h"
#include "updater/engine/file_safety.h"
#include "updater/engine/update_log.h"
#include "updater/engine/update_outcome.h"
#include "updater/format/update_format.h"

namespace {

const char kMagic[] = "vesk update journal 1";

// "<update_dir>/update.journal", as log lines name it.
std::string JournalShown() { return std::string(update_dir) + "/" + std::string(kJournalFile); }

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

// Size and CRC-32 of the update archive, when the caller does not know
// them: opened as the run opens it, without following a link.
bool ReadUpdateIdentity(const ArchiveIdentity* known, ArchiveIdentity* id) {
  if (known) {
    *id = *known;
    return true;
  }
  int fd = UpdateDir().Open(kUpdateArchiveFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  bool ok = ReadArchiveIdentity(fd, id);
  int err = errno;
  close(fd);
  errno = err;
  return ok;
}

// A journal path must name something beneath the application directory, as
// a manifest path does.
bool AcceptablePath(const std::string& path) {
  return !path.empty() && path.find('\0') == std::string::npos && PathStaysBeneath(path);
}

int RecordDirHook(const char* dir) { return Transaction().Record(kJournalDir, dir); }

// Takes the next line that ends in "\n"; false at the end or before a line
// cut short.
bool NextLine(const std::string& text, size_t* pos, std::string* line) {
  size_t nl = text.find('\n', *pos);
  if (nl == std::string::npos) return false;
  *line = text.substr(*pos, nl - *pos);
  *pos = nl + 1;
  return true;
}

}  // namespace

std::vector<UpdateTransaction::Entry> UpdateTransaction::EffectiveRecords(
    const std::vector<std::pair<char, std::string>>& records) {
  // Of a path's B and N records the last one tells: an announced record that
  // a later one of the other kind contradicts was never followed by its
  // change (the change that did happen was recorded after it), and undoing
  // both would first bring the original back, then remove it.
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < records.size(); ++i) {
    char kind = records[i].first;
    if (kind == kJournalBackup || kind == kJournalCreated) last[records[i].second] = i;
  }
  std::vector<Entry> entries;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& [kind, path] = records[i];
    if ((kind == kJournalBackup || kind == kJournalCreated) && records[last[path]].first != kind)
      continue;
    entries.push_back({kind, path});
  }
  return entries;
}

JournalContents ParseJournal(const std::string& text) {
  JournalContents parsed;
  JournalContents* out = &parsed;
  size_t pos = 0;
  std::string line;
  if (!NextLine(text, &pos, &line) || line != kMagic) return parsed;
  if (!NextLine(text, &pos, &line) ||
      sscanf(line.c_str(), "app %llu %llu", &out->app_dev, &out->app_ino) != 2)
    return parsed;
  if (!NextLine(text, &pos, &line) ||
      sscanf(line.c_str(), "update %llu %lu", &out->update_size, &out->update_crc) != 2)
    return parsed;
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
    if (*num < '0' || *num > '9') {
      // A record cut short at the very end was never followed by its change.
      if (*num != '\0' || pos + 2 < text.size()) out->damaged = true;
      break;
    }
    unsigned long long len = strtoull(num, &end, 10);
    if (*end != ' ') {
      if (*end != '\0' || static_cast<size_t>(end - text.c_str()) < text.size())
        out->damaged = true;
      break;
    }
    size_t start = static_cast<size_t>(end - text.c_str()) + 1;
    if (len >= kMaxPath) {
      out->damaged = true;
      break;
    }
    if (start + len >= text.size()) break;  // cut short
    if (text[start + len] != '\n') {
      out->damaged = true;
      break;
    }
    std::string path = text.substr(start, static_cast<size_t>(len));
    pos = start + static_cast<size_t>(len) + 1;
    if (!AcceptablePath(path)) {
      out->damaged = true;
      break;
    }
    if (kind == kJournalRmdir) {
      out->rmdirs.push_back(path);
    } else if (kind == kJournalBackup || kind == kJournalCreated || kind == kJournalDir) {
      out->records.emplace_back(kind, path);
    } else {
      out->damaged = true;
      break;
    }
  }
  return parsed;
}

UpdateTransaction& Transaction() {
  static UpdateTransaction transaction;
  return transaction;
}

void UpdateTransaction::Reset() {
  unsynced_backups_.clear();
  entries_.clear();
  path_kinds_.clear();
  rmdirs_.clear();
  problem_ = false;
  at_work_ = Group();
  announcing_ = Group();
  early_pending_.clear();
  last_early_.clear();
  plain_dirs_.clear();
  backup_syncs_ = 0;
}

int UpdateTransaction::Record(char kind, const char* path) {
  bool per_path = kind == kJournalBackup || kind == kJournalCreated;
  if (per_path && path_kinds_.count(path)) return UPD_OK;
  if (recording_) {
    // Either group's announced records are on disk: the one at work was
    // written before it, the next one before any of its changes is made.
    std::pair<char, std::string> key(kind, path);
    if (announcing_.records.erase(key) == 0 && at_work_.records.erase(key) == 0) {
      std::string text;
      AppendRecord(&text, kind, path);
      // Its sync (WriteSynced) settles the moves to backups before it; a
      // record of the group was synced before them.
      if (WriteSynced(text) != UPD_OK) return UPD_ERR_WRITE;
    }
  }
  entries_.push_back({kind, path});
  if (per_path) path_kinds_.emplace(path, kind);
  return UPD_OK;
}

int UpdateTransaction::WriteSynced(const std::string& text) {
  off_t at = lseek(fd_, 0, SEEK_CUR);
  if (at < 0 || static_cast<uint64_t>(at) + text.size() > kMaxJournalSize) {
    write_log("update_journal: journal would grow past %llu bytes: %s\n",
              static_cast<unsigned long long>(kMaxJournalSize), JournalShown().c_str());
    recording_ = false;
    return UPD_ERR_WRITE;
  }
  if (WriteAll(fd_, text.data(), text.size()) != 0 || fdatasync(fd_) != 0) {
    write_log("update_journal: failed to write journal: %s, err: %d\n", JournalShown().c_str(),
              errno);
    // A record cut short may stand at the end now; nothing may follow it.
    recording_ = false;
    return UPD_ERR_WRITE;
  }
  ++syncs_;
  // This sync made every earlier change durable, moves to backups included.
  unsynced_backups_.clear();
  return UPD_OK;
}

namespace {

// The path without empty and "." components: one name per entry where no
// link stands on the way.
std::string Normalised(const std::string& path) {
  std::string out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
    pos = end + 1;
  }
  return out;
}

// Every directory above `path`, outermost first.
std::vector<std::string> Parents(const std::string& path) {
  std::vector<std::string> parents;
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    parents.push_back(path.substr(0, slash));
  return parents;
}

}  // namespace

void UpdateTransaction::BeginAnnounce() {
  if (announcing_.written) {
    // The group written last is made next; what the one before it announced
    // and no change used stays in the file, harmless, and a later record of
    // its path is written anew, after it.
    at_work_ = std::move(announcing_);
    MoveEarly();
  } else {
    at_work_ = Group();
  }
  announcing_ = Group();
}

int UpdateTransaction::PlannedFile(const std::string& path) {
  for (const Group* g : {&announcing_, &at_work_}) {
    if (g->unknown.count(path)) return -1;
    auto it = g->files.find(path);
    if (it != g->files.end()) return it->second ? 1 : 0;
  }
  return 2;
}

bool UpdateTransaction::PlannedDir(const std::string& path) const {
  return announcing_.dirs.count(path) || at_work_.dirs.count(path);
}

bool UpdateTransaction::PlannedKind(const std::string& path) const {
  return announcing_.kinds.count(path) || at_work_.kinds.count(path);
}

int UpdateTransaction::PlannedPresence(const std::string& path) {
  int planned = PlannedFile(path);
  if (planned != 2) return planned;
  // Beneath a directory still to be created, or beneath a file of a group
  // (gone, or in the way: ENOTDIR), nothing stands.
  for (const std::string& dir : Parents(path)) {
    if (PlannedDir(dir)) return 0;
    int file = PlannedFile(dir);
    if (file == -1) return -1;
    if (file != 2) return 0;
  }
  struct stat st;
  if (fs_lstat(path.c_str(), &st) == 0) return 1;
  return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

// The parent directories a creation at `path` will make, as ensure_parent_dir
// makes them (outermost first), appended to *text and counted. The deepest
// parent is looked at first: where it stands, so do all above it. -1 when
// the creation cannot be foreseen (it fails at its turn, or a test failed).
int UpdateTransaction::PlanCreation(const std::string& path, std::string* text, int* count) {
  std::vector<std::string> parents = Parents(path);
  // Parents below a planned-absent file are absent too.
  size_t absent_from = parents.size();
  for (size_t i = 0; i < parents.size(); ++i) {
    if (PlannedDir(parents[i])) continue;
    int file = PlannedFile(parents[i]);
    if (file == 1 || file == -1) return -1;  // a file in the way: the change fails
    if (file == 0 && absent_from == parents.size()) absent_from = i;
  }
  size_t create_from = absent_from;
  for (size_t i = absent_from; i-- > 0;) {
    if (PlannedDir(parents[i])) continue;
    struct stat st;
    if (fs_stat(parents[i].c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return -1;
      break;
    }
    if (errno != ENOENT && errno != ENOTDIR) return -1;
    create_from = i;
  }
  for (size_t i = create_from; i < parents.size(); ++i) {
    const std::string& dir = parents[i];
    if (PlannedDir(dir)) continue;
    AppendRecord(text, kJournalDir, dir);
    announcing_.records.insert({kJournalDir, dir});
    announcing_.dirs.insert(dir);
    ++*count;
  }
  return 0;
}

// Whether every directory above `path` (normalised) is a directory itself,
// not a link, or is missing (then made by this update): two names of a
// group then never reach one entry. Found plain directories stay plain for
// the run (an action neither moves nor removes a directory before the
// Finish pass); anything else is asked again.
bool UpdateTransaction::PlainDirsAbove(const std::string& path) {
  for (const std::string& dir : Parents(path)) {
    auto it = plain_dirs_.find(dir);
    if (it != plain_dirs_.end()) {
      if (it->second) continue;
      return false;
    }
    struct stat st;
    if (fs_lstat(dir.c_str(), &st) != 0) {
      // Missing: so is everything below it.
      return errno == ENOENT || errno == ENOTDIR;
    }
    bool plain = S_ISDIR(st.st_mode);
    plain_dirs_.emplace(dir, plain);
    if (!plain) return false;
  }
  return true;
}

// An early move of the original at `path` (normalised) is safe when no
// action of the group before it could tell: each of them names other
// entries than the path and its backup name, none of them below the other,
// with no link on the way that could make two names one.
bool UpdateTransaction::MayMoveEarly(const std::string& path) {
  const Group& g = announcing_;
  if (g.barrier || !PlainDirsAbove(path)) return false;
  for (const std::string& name : {path, path + kBackupSuffix}) {
    if (g.named.count(name)) return false;
    std::string below = name + "/";
    auto it = g.named.lower_bound(below);
    if (it != g.named.end() && it->compare(0, below.size(), below) == 0) return false;
    for (const std::string& dir : Parents(name))
      if (g.named.count(dir)) return false;
  }
  return true;
}

void UpdateTransaction::NoteNamed(const std::string& path) {
  Group& g = announcing_;
  if (g.barrier) return;  // nothing after it moves early
  if (!PlainDirsAbove(path)) {
    g.barrier = true;
    return;
  }
  g.named.insert(path);
  g.named.insert(path + kBackupSuffix);
}

void UpdateTransaction::AnnounceLookup(const char* path) {
  QuietEscapes quiet;
  NoteNamed(Normalised(path));
}

void UpdateTransaction::AnnounceBarrier() { announcing_.barrier = true; }

// Mirrors MakeWay and ensure_parent_dir: which records the change at `path`
// will ask for, given the changes announced before it. Anything it cannot
// tell (an error, an unexpected kind of file, a backup name in use) is left
// unannounced: the change then records it on its own, or fails as it would.
int UpdateTransaction::Announce(const char* path_text, Op op, OriginalCheck check) {
  if (!recording_) return 0;
  // A path that leads out is reported by the change itself, at its turn.
  QuietEscapes quiet;
  Group& g = announcing_;
  std::string path = path_text;
  std::string named = Normalised(path);
  auto unforeseen = [&]() {
    g.unknown.insert(path);
    NoteNamed(named);
    return 0;
  };
  bool ours = path_kinds_.count(path) || PlannedKind(path);
  int present = PlannedPresence(path);
  if (present < 0) return unforeseen();
  std::string text;
  int count = 0;
  if (!ours && present) {
    struct stat st;
    bool known = PlannedFile(path) == 2 && fs_lstat(path.c_str(), &st) == 0;
    if (!known) return unforeseen();
    bool allowed = S_ISREG(st.st_mode) || (op != Op::kReplace && S_ISLNK(st.st_mode));
    char backup[kMaxPath];
    if (!allowed || !backup_name(path.c_str(), backup) || PlannedPresence(backup) != 0)
      return unforeseen();
    AppendRecord(&text, kJournalBackup, path);
    g.records.insert({kJournalBackup, path});
    g.kinds[path] = kJournalBackup;
    ++count;
    // A new file takes the name: its original may move ahead, with the
    // group's sync, instead of with a sync of its own at its turn.
    if (op != Op::kRemove && S_ISREG(st.st_mode) && MayMoveEarly(named))
      g.early.push_back({path, st.st_dev, st.st_ino, std::move(check)});
  } else if (!present && op == Op::kCreate) {
    if (PlanCreation(path, &text, &count) != 0) return unforeseen();
    if (!ours) {
      AppendRecord(&text, kJournalCreated, path);
      g.records.insert({kJournalCreated, path});
      g.kinds[path] = kJournalCreated;
      ++count;
    }
  } else if (!present && op == Op::kReplace) {
    return unforeseen();  // fails at its turn: the file to be replaced is gone
  }
  g.files[path] = op != Op::kRemove;
  g.text += text;
  NoteNamed(named);
  return count;
}

int UpdateTransaction::AnnounceCreate(const char* path) { return Announce(path, Op::kCreate); }
int UpdateTransaction::AnnounceReplace(const char* path, OriginalCheck check) {
  return Announce(path, Op::kReplace, std::move(check));
}
int UpdateTransaction::AnnounceRemove(const char* path) { return Announce(path, Op::kRemove); }

int UpdateTransaction::WriteAnnounced() {
  announcing_.written = true;
  if (!recording_) return UPD_OK;
  if (announcing_.text.empty()) {
    // Nothing to write; the early moves still need their sync.
    if (last_early_.empty() || !unsynced_backups_.count(last_early_)) return UPD_OK;
    return SettleBackup(last_early_.c_str());
  }
  std::string text;
  text.swap(announcing_.text);
  if (WriteSynced(text) != UPD_OK) {
    announcing_.records.clear();
    return UPD_ERR_WRITE;
  }
  return UPD_OK;
}

// Moves to their backups the originals the group at work replaces, where it
// was found safe when the group was announced (MayMoveEarly) and the
// directory still holds the file seen then, and its action accepts it.
// Silent: a move not made here is made, or fails, at its action's turn,
// which logs it.
void UpdateTransaction::MoveEarly() {
  if (!recording_) return;
  QuietEscapes quiet;
  for (const Group::Early& early : at_work_.early) {
    const std::string& path = early.path;
    if (!at_work_.records.count({kJournalBackup, path}) || path_kinds_.count(path)) continue;
    struct stat st;
    if (fs_lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != early.dev ||
        st.st_ino != early.ino)
      continue;
    char backup[kMaxPath];
    if (!backup_name(path.c_str(), backup) || fs_lexists(backup) != 0) continue;
    // A file its action refuses (a patch's source of another size or CRC)
    // stays as it is, unrenamed: the action fails at its turn, and with it
    // the pass, so no original after it moves either.
    if (early.check && !early.check(st)) break;
    if (fs_rename(path.c_str(), backup) != 0) continue;
    // Found written with the group before it: no I/O, and so no failure.
    Record(kJournalBackup, path.c_str());
    unsynced_backups_.insert(path);
    early_pending_.insert(path);
    last_early_ = path;
  }
}

// Originals moved early whose actions never came to make their change in a
// pass that succeeded all the same go back to their paths, as if they had
// never moved. False when one could not be moved back (it is left to the
// Finish pass).
bool UpdateTransaction::TakeBackEarlyMoves() {
  bool ok = true;
  char buf[kMaxPath];
  for (const std::string& path : early_pending_) {
    if (path.size() >= sizeof(buf)) continue;  // never moved
    memcpy(buf, path.c_str(), path.size() + 1);
    if (backup_restore_if_present(buf, RecordDirHook) == UPD_OK)
      path_kinds_.erase(path);
    else
      ok = false;
  }
  early_pending_.clear();
  return ok;
}

bool UpdateTransaction::HasPath(const char* path) const { return path_kinds_.count(path) != 0; }

bool UpdateTransaction::CreatedPath(const char* path) const {
  auto it = path_kinds_.find(path);
  return it != path_kinds_.end() && it->second == kJournalCreated;
}

bool UpdateTransaction::BackedUpPath(const char* path) const {
  auto it = path_kinds_.find(path);
  return it != path_kinds_.end() && it->second == kJournalBackup;
}

int UpdateTransaction::MoveToBackup(char* path) {
  char backup[kMaxPath];
  if (!backup_name(path, backup)) {
    write_log("backup_create: backup name too long: %s\n", path);
    return UPD_ERR_WRITE;
  }
  // Tested before the record is written: a record of a backup that is not
  // ours would let a recovery move a stranger's file over the path.
  int e = fs_lexists(backup);
  if (e > 0) {
    write_log("backup_create: backup file already exists: %s\n", backup);
    return UPD_ERR_WRITE;
  }
  if (e < 0) {
    int err = errno;
    write_log("backup_create: unable to test for backup file: %s, err: %d\n", backup, err);
    errno = err;
    return fs_error_code(UPD_ERR_READ);
  }
  if (Record(kJournalBackup, path) != UPD_OK) return UPD_ERR_WRITE;
  int rv = backup_create(path);
  if (rv == UPD_OK)
    unsynced_backups_.insert(path);
  else
    path_kinds_.erase(path);  // the file stayed where it was: no backup to conclude
  return rv;
}

// Before a new file takes the name of one just moved to its backup: the
// move must be on disk first. A file system may write the metadata changes
// of one directory out of order; a crash could then keep the new file's
// name without the move before it, and the original would be lost. Every
// record written since already synced it (a sync commits all metadata
// before it); otherwise the directory is synced now, once.
int UpdateTransaction::SettleBackup(const char* path) {
  if (!unsynced_backups_.count(path)) return UPD_OK;
  const char* slash = strrchr(path, '/');
  std::string dir = slash ? std::string(path, static_cast<size_t>(slash - path)) : ".";
  // The directory the move was made in: a link on the way (inside, as the
  // seam allows) is followed as the move followed it.
  int fd = dir == "." ? -1 : AppDir().Open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  int rv = fd >= 0 || dir == "." ? fsync(fd >= 0 ? fd : AppDir().fd()) : -1;
  int err = errno;
  if (fd >= 0) close(fd);
  if (rv != 0) {
    write_log("backup_create: failed to sync the directory of the backup: %s, err: %d\n", path,
              err);
    errno = err;
    return fs_error_code(UPD_ERR_WRITE);
  }
  unsynced_backups_.clear();
  ++backup_syncs_;
  return UPD_OK;
}

// Clears `path` for a new file, or (must_be_file false, no new file) for its
// removal. What stands there is taken as itself: a link is moved, never
// followed.
int UpdateTransaction::MakeWay(char* path, bool must_be_file, const char* op) {
  struct stat st;
  if (fs_lstat(path, &st) != 0) {
    int err = errno;
    if (err == EXDEV) return UPD_ERR_UNEXPECTED;
    if (err != ENOENT && err != ENOTDIR) {
      write_log("%s: unable to test for file: %s, err: %d\n", op, path, err);
      return UPD_ERR_READ;
    }
    // Moved early: the original waits at its backup name, recorded, and the
    // move is on disk.
    if (early_pending_.erase(path)) return UPD_OK;
    if (must_be_file) {
      write_log("%s: file to be replaced is gone: %s\n", op, path);
      return UPD_ERR_READ;
    }
    return 1;  // absent
  }
  bool allowed = S_ISREG(st.st_mode) || (!must_be_file && S_ISLNK(st.st_mode));
  if (!allowed) {
    write_log("%s: path present, but not a file: %s\n", op, path);
    return UPD_ERR_UNEXPECTED;
  }
  early_pending_.erase(path);  // moved early, and something stands there again
  if (HasPath(path)) {
    // An earlier action of this update already keeps the original state;
    // what stands here now is this update's own work and needs no backup.
    // Moving it would overwrite the backup of the original.
    return ensure_remove(path) == 0 ? UPD_OK : fs_error_code(UPD_ERR_WRITE);
  }
  return MoveToBackup(path);
}

namespace {
int OpenNewFile(const char* op, const char* path, int flags, mode_t mode, int* fd) {
  *fd = fs_open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (*fd >= 0) return UPD_OK;
  int err = errno;
  write_log("%s: failed to create file: %s, err: %d\n", op, path, err);
  errno = err;
  return fs_error_code(UPD_ERR_WRITE);
}
}  // namespace

int UpdateTransaction::CreateFile(char* path, mode_t mode, int* fd) {
  *fd = -1;
  int rv = MakeWay(path, false, "create_file");
  if (rv == 1) {
    rv = ensure_parent_dir(path, RecordDirHook);
    // Absent before the update: whatever comes to stand here is this
    // update's, removed when it is undone and never taken by a later action
    // for an original worth keeping.
    if (rv == UPD_OK) rv = Record(kJournalCreated, path);
  }
  if (rv == UPD_OK) rv = SettleBackup(path);
  if (rv != UPD_OK) return rv;
  return OpenNewFile("create_file", path, O_WRONLY, mode, fd);
}

int UpdateTransaction::ReplaceFile(char* path, mode_t mode, int* fd) {
  *fd = -1;
  int rv = MakeWay(path, true, "replace_file");
  if (rv == UPD_OK) rv = SettleBackup(path);
  if (rv != UPD_OK) return rv;
  return OpenNewFile("replace_file", path, O_RDWR, mode, fd);
}

int UpdateTransaction::CreateLink(char* path, const char* target) {
  int rv = MakeWay(path, false, "create_link");
  if (rv == 1) {
    rv = ensure_parent_dir(path, RecordDirHook);
    if (rv == UPD_OK) rv = Record(kJournalCreated, path);
  }
  if (rv == UPD_OK) rv = SettleBackup(path);
  if (rv != UPD_OK) return rv;
  if (fs_symlink(target, path) != 0) {
    int err = errno;
    write_log("create_link: failed to create link: %s -> %s, err: %d\n", path, target, err);
    errno = err;
    return fs_error_code(UPD_ERR_WRITE);
  }
  return UPD_OK;
}

int UpdateTransaction::RemoveFile(char* path) {
  int rv = MakeWay(path, false, "remove_file");
  return rv == 1 ? UPD_OK : rv;
}

void UpdateTransaction::RemoveDirAtCommit(const char* path) { rmdirs_.push_back(path); }

void UpdateTransaction::Conclude(char* path, int status) {
  if (status != UPD_OK && CreatedPath(path)) {
    // Absent before the update: whatever stands here, whole or partly
    // written, whichever action of the update wrote it, goes.
    int e = fs_lexists(path);
    if (e != 0 && !(e > 0 && fs_remove(path) == 0)) {
      write_log("undo_created_file: failed to remove file: %s, err: %d\n", path, errno);
      problem_ = true;
    }
  }
  if (!BackedUpPath(path)) {
    // No backup of this run: one found at the backup name belongs to
    // someone else (MoveToBackup refused to overwrite it) and is neither
    // moved over the path nor deleted. After a failure the log says the
    // backup does not exist: the action never moved its file (it failed
    // first, or never came). An original moved ahead and restored is a
    // backup of this run and never reaches this line.
    if (status != UPD_OK) {
      char backup[kMaxPath];
      backup_name(path, backup);
      write_log("backup_restore: backup file doesn't exist: %s\n", backup);
    }
    return;
  }
  int rv = status == UPD_OK ? backup_delete(path) : backup_restore(path, RecordDirHook);
  if (rv != UPD_OK) problem_ = true;
  // Restored: a later action of the same path (a removal, then an add) finds
  // no backup of this run left, rather than one gone missing.
  if (rv == UPD_OK && status != UPD_OK) path_kinds_.erase(path);
}

void UpdateTransaction::ConcludeDir(const char* path, int status) {
  if (status != UPD_OK) return;
  // A failed test goes on to rmdir, whose own result tells.
  if (fs_exists(path) == 0) {
    write_log("directory no longer exists; skipping\n");
    return;
  }
  int rv = fs_rmdir(path);
  if (rv != 0) {
    int err = errno;
    write_log("non-fatal error removing directory: %s/, rv: %d, err: %d\n", path, rv, err);
    // A directory that still holds something stays; any other failure is
    // tried once more from the journal.
    if (err != ENOTEMPTY && err != EEXIST && err != ENOENT) problem_ = true;
  }
}

void UpdateTransaction::RemoveCreatedDirs() {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->kind != kJournalDir) continue;
    // Only empty directories go; one that still holds anything stays.
    const char* dir = it->path.c_str();
    if (fs_rmdir(dir) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST &&
        errno != ENOTDIR) {
      write_log("rollback: failed to remove created directory: %s, err: %d\n", dir, errno);
      problem_ = true;
    }
  }
}

// Undoes the entries, newest first. True when every change is undone. The
// entries are a copy: a restore may note a directory it had to create.
bool UpdateTransaction::UndoEntries(std::vector<Entry> entries) {
  bool ok = true;
  char buf[kMaxPath];
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->path.size() >= sizeof(buf)) continue;  // never recorded
    memcpy(buf, it->path.c_str(), it->path.size() + 1);
    switch (it->kind) {
      case kJournalBackup:
        if (backup_restore_if_present(buf, RecordDirHook) != UPD_OK) ok = false;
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
bool UpdateTransaction::FinishEntries(const std::vector<Entry>& entries,
                                      const std::vector<std::string>& rmdirs) {
  bool ok = true;
  for (const Entry& e : entries) {
    if (e.kind != kJournalBackup) continue;
    if (backup_delete(e.path.c_str()) != UPD_OK) ok = false;
  }
  for (const std::string& dir : rmdirs) {
    if (fs_rmdir(dir.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
      write_log("update_journal: non-fatal error removing directory: %s/, err: %d\n", dir.c_str(),
                errno);
  }
  return ok;
}

// Removes the journal file. A journal that cannot be removed is emptied: an
// empty journal is discarded by the next run, a stale full one would be
// acted on again.
void UpdateTransaction::RemoveJournalFile() {
  if (UpdateDir().Unlink(kJournalFile) == 0 || errno == ENOENT) return;
  int err = errno;
  if (UpdateDir().Unlink(kJournalFile) == 0 || errno == ENOENT) return;
  write_log("update_journal: failed to remove journal: %s, err: %d\n", JournalShown().c_str(), err);
  int fd = UpdateDir().Open(kJournalFile, O_WRONLY | O_TRUNC | O_NOFOLLOW);
  if (fd >= 0) close(fd);
}

int UpdateTransaction::Begin(const ArchiveIdentity* archive) {
  Reset();
  AppIdentity app;
  if (!ReadAppIdentity(&app)) {
    write_log("update_journal_begin: failed to read directory status info: ., err: %d\n", errno);
    return UPD_ERR_READ;
  }
  ArchiveIdentity id;
  if (!ReadUpdateIdentity(archive, &id)) {
    write_log("update_journal_begin: failed to read the update archive, err: %d\n", errno);
    return UPD_ERR_READ;
  }
  // A new file: never one a link or another name leads to.
  int fd = UpdateDir().OpenNew(kJournalFile, O_WRONLY, 0644);
  if (fd < 0) {
    write_log("update_journal_begin: failed to create journal: %s, err: %d\n",
              JournalShown().c_str(), errno);
    return UPD_ERR_WRITE;
  }
  char header[256];
  int n = snprintf(header, sizeof(header), "%s\napp %llu %llu\nupdate %llu %lu\n", kMagic, app.dev,
                   app.ino, id.size, id.crc);
  // The header reaches the disk with the first records: nothing changes
  // before a record is synced, and a header found cut short means nothing
  // did.
  if (WriteAll(fd, header, static_cast<size_t>(n)) != 0) {
    write_log("update_journal_begin: failed to write journal: %s, err: %d\n",
              JournalShown().c_str(), errno);
    close(fd);
    RemoveJournalFile();
    return UPD_ERR_WRITE;
  }
  // Best effort: the directory entry matters only for a power loss. It is
  // on disk before the first change: the journal must be found after one.
  fsync(UpdateDir().fd());
  syncs_ = 1;
  fd_ = fd;
  recording_ = true;
  return UPD_OK;
}

int UpdateTransaction::Commit(int status) {
  // An original moved early and never replaced must not be taken for a
  // change made: it goes back before the update is final or undone, so that
  // the Finish pass and its log see what a run without early moves leaves.
  if (!TakeBackEarlyMoves() && status == UPD_OK) status = UPD_ERR_WRITE;
  bool was_recording = recording_;
  recording_ = false;
  if (fd_ < 0 || status != UPD_OK) return status;
  if (!was_recording) return UPD_ERR_WRITE;  // a record was lost: nothing to commit on

  // Everything the Execute pass wrote must be on disk before the commit
  // record says it is.
  AppDir().SyncFs();
  off_t before = lseek(fd_, 0, SEEK_CUR);
  std::string text;
  for (const std::string& dir : rmdirs_) AppendRecord(&text, kJournalRmdir, dir);
  text += "C\n";
  syncs_ += 2;
  if (WriteAll(fd_, text.data(), text.size()) == 0 && fdatasync(fd_) == 0) return UPD_OK;
  write_log("update_journal_seal: failed to commit journal: %s, err: %d\n", JournalShown().c_str(),
            errno);
  // Take back whatever part of the commit reached the file; if that is not
  // possible, the record may stand and the update is final after all.
  if (before < 0 || ftruncate(fd_, before) != 0 || fdatasync(fd_) != 0) {
    write_log("update_journal_seal: commit record may stand; the update is final\n");
    return UPD_OK;
  }
  return UPD_ERR_WRITE;
}

void UpdateTransaction::End(int status) {
  recording_ = false;
  if (status != UPD_OK) RemoveCreatedDirs();
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  remove_pending_ = true;
  if (problem_) {
    problem_ = false;
    bool ok = status == UPD_OK ? FinishEntries(entries_, rmdirs_) : UndoEntries(entries_);
    if (!ok) {
      write_log("update_journal_end: application directory not consistent; journal kept: %s\n",
                JournalShown().c_str());
      remove_pending_ = false;
    }
  }
}

void UpdateTransaction::Close() {
  if (!remove_pending_) return;
  remove_pending_ = false;
  // update.status and the outcome record were just renamed into place; they
  // stand in for the journal and must reach the disk before it goes, also
  // where metadata changes in one directory may reach it out of order.
  if (SyncUpdateDir() != 0)
    write_log("update_journal_close: failed to sync the update directory: %s, err: %d\n",
              update_dir, errno);
  RemoveJournalFile();
}

int UpdateTransaction::Recover(bool* already_applied, const ArchiveIdentity* archive) {
  *already_applied = false;
  std::string shown = JournalShown();
  const char* path = shown.c_str();
  // Never through a link: a journal planted as a link is refused, not read.
  int fd = UpdateDir().Open(kJournalFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // No update directory at all is no journal either; the run fails later.
    if (errno == ENOENT || errno == ENOTDIR) return UPD_OK;
    write_log("RecoverInterruptedUpdate: failed to open journal: %s, err: %d\n", path, errno);
    return UPD_ERR_READ;
  }
  // Only a regular file, and only as large as a run lets its journal grow: a
  // FIFO, a device or a huge sparse file planted there is refused unread.
  std::string text;
  int err = ReadBoundedFile(fd, kMaxJournalSize, &text);
  close(fd);
  if (err == EFBIG) {
    write_log("RecoverInterruptedUpdate: journal larger than %llu bytes, nothing done: %s\n",
              static_cast<unsigned long long>(kMaxJournalSize), path);
    return UPD_ERR_UNEXPECTED;
  }
  if (err != 0) {
    write_log("RecoverInterruptedUpdate: failed to read journal: %s, err: %d\n", path, err);
    return UPD_ERR_READ;
  }

  JournalContents journal = ParseJournal(text);
  if (!journal.header) {
    // The run died before it changed anything.
    write_log("RecoverInterruptedUpdate: discarding unfinished journal: %s\n", path);
    RemoveJournalFile();
    return UPD_OK;
  }
  if (journal.damaged) {
    write_log("RecoverInterruptedUpdate: journal damaged, nothing done: %s\n", path);
    return UPD_ERR_UNEXPECTED;
  }
  AppIdentity app;
  if (!ReadAppIdentity(&app)) {
    write_log("RecoverInterruptedUpdate: failed to read directory status info: ., err: %d\n",
              errno);
    return UPD_ERR_READ;
  }
  if (app.dev != journal.app_dev || app.ino != journal.app_ino) {
    write_log("RecoverInterruptedUpdate: journal of another application directory: %s\n", path);
    return UPD_ERR_UNEXPECTED;
  }

  Reset();
  std::vector<Entry> entries = EffectiveRecords(journal.records);
  if (!journal.committed) {
    write_log("RecoverInterruptedUpdate: undoing an interrupted update\n");
    if (!UndoEntries(entries)) {
      write_log("RecoverInterruptedUpdate: undo incomplete; journal kept: %s\n", path);
      return UPD_ERR_WRITE;
    }
    RemoveJournalFile();
    return UPD_OK;
  }

  write_log("RecoverInterruptedUpdate: finishing an interrupted update\n");
  ArchiveIdentity id;
  if (!ReadUpdateIdentity(archive, &id)) {
    // Without the archive there is no telling whether it is the update just
    // finished; running it again over its own result would fail.
    write_log("RecoverInterruptedUpdate: failed to read the update archive, err: %d\n", errno);
    return UPD_ERR_READ;
  }
  bool same = id.size == journal.update_size && id.crc == journal.update_crc;
  if (!FinishEntries(entries, journal.rmdirs)) {
    write_log("RecoverInterruptedUpdate: backups left; journal kept: %s\n", path);
    // The update itself is in place; only its backups wait for the next run.
    if (same) *already_applied = true;
    return same ? UPD_OK : UPD_ERR_WRITE;
  }
  // The finished run ends here: its outcome is recorded, and on disk, before
  // its journal goes, so that a later run of its archive is known as applied.
  UpdateOutcome outcome;
  outcome.app = app;
  outcome.archive.size = journal.update_size;
  outcome.archive.crc = journal.update_crc;
  outcome.status = UPD_OK;
  StoreOutcome(outcome);
  if (SyncUpdateDir() != 0)
    write_log("RecoverInterruptedUpdate: failed to sync the update directory: %s, err: %d\n",
              update_dir, errno);
  RemoveJournalFile();
  if (same) {
    write_log("RecoverInterruptedUpdate: this update was already applied\n");
    *already_applied = true;
  }
  return UPD_OK;
}
