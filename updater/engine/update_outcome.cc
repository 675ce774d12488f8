// The outcome record "update.outcome" in the update directory.
//
// Why: an application may start the updater a second time on the same
// update.var (it lost power before it read update.status, a launcher
// retries). Once a run has ended and removed its journal, nothing but this
// record tells that the update is already in place; a partial update run
// again over its own result fails on the patched files' checksums and
// would report a failure for an application that updated fine.
//
// The file, all text, four lines:
//   "vesk update outcome 1\n"
//   "app <st_dev> <st_ino> <birth s> <ns>\n"  the application directory
//                                    (birth time 0 0 where none is kept)
//   "update <size> <crc32>\n"        update.var (CRC-32/BZIP2), as the journal
//   "status <code>\n"                the code written to update.status
// Anything else (cut short, extra bytes, another magic line) is no record.
//
// Written: at the end of every run that could read its archive, after
// update.status; and by the recovery of a killed run that had committed,
// for that run's archive, before the recovery removes its journal. Each
// time to "update.outcome.new", synced, renamed over the name; the update
// directory is synced before a journal is removed, so that on every file
// system the record is on disk before the journal that stood in for it is
// gone. A record that cannot be written is removed instead.
//
// What it promises: whenever the update directory holds no journal, a
// record with status 0 means the application directory with that device,
// inode and birth time holds what that archive made of it (the updater changes the
// directory only under a journal, and a run that fails undoes its changes
// before it ends). A run whose archive and directory match such a record
// changes nothing and reports "succeeded"; any other run (another archive,
// a copy of the directory elsewhere, a recorded failure) is applied as
// usual. Only the last run that ended is recorded; a failure that rolled
// back replaces the success before it, so the earlier update run again is
// applied again. A record that does not parse counts as none: in doubt the
// update runs. Like the journal, the record lies in a directory others may
// write; a forged one can make a run skip its update and say "succeeded",
// never change the application directory.
#include "updater/engine/update_outcome.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/engine/file_ops.h"
#include "updater/engine/update_log.h"
#include "updater/format/update_format.h"
#include "updater/patch/crc32.h"

namespace {

const char kMagic[] = "vesk update outcome 1";
// A record is a few dozen bytes; anything much longer is not one.
const size_t kMaxRecord = 512;

}  // namespace

bool ReadArchiveIdentity(int fd, ArchiveIdentity* id) {
  static unsigned char buf[65536];
  uint32_t reg = crc32_bzip2_init();
  unsigned long long size = 0;
  for (;;) {
    ssize_t got = pread(fd, buf, sizeof(buf), static_cast<off_t>(size));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    reg = crc32_bzip2_update(reg, buf, static_cast<size_t>(got));
    size += static_cast<unsigned long long>(got);
  }
  id->size = size;
  id->crc = crc32_bzip2_final(reg);
  return true;
}

bool ReadAppIdentity(AppIdentity* id) {
  if (!AppDir().bound()) {
    errno = EBADF;
    return false;
  }
  struct stat st;
  if (fstat(AppDir().fd(), &st) != 0) return false;
  id->dev = static_cast<unsigned long long>(st.st_dev);
  id->ino = static_cast<unsigned long long>(st.st_ino);
  id->born_sec = 0;
  id->born_nsec = 0;
  struct statx stx;
  if (statx(AppDir().fd(), "", AT_EMPTY_PATH, STATX_BTIME, &stx) == 0 &&
      (stx.stx_mask & STATX_BTIME)) {
    id->born_sec = static_cast<long long>(stx.stx_btime.tv_sec);
    id->born_nsec = stx.stx_btime.tv_nsec;
  }
  return true;
}

std::string FormatOutcome(const UpdateOutcome& o) {
  char text[256];
  snprintf(text, sizeof(text), "%s\napp %llu %llu %lld %u\nupdate %llu %lu\nstatus %d\n", kMagic,
           o.app.dev, o.app.ino, o.app.born_sec, o.app.born_nsec, o.archive.size, o.archive.crc,
           o.status);
  return text;
}

bool ParseOutcome(const std::string& text, UpdateOutcome* out) {
  if (text.size() > kMaxRecord || text.find('\0') != std::string::npos) return false;
  UpdateOutcome o;
  int used = -1;
  // Every field is read back from the text it was written as: the same
  // record formatted again must give the same bytes.
  char magic[32];
  if (sscanf(text.c_str(), "%31[^\n]\napp %llu %llu %lld %u\nupdate %llu %lu\nstatus %d\n%n", magic,
             &o.app.dev, &o.app.ino, &o.app.born_sec, &o.app.born_nsec, &o.archive.size,
             &o.archive.crc, &o.status, &used) != 8 ||
      used < 0 || strcmp(magic, kMagic) != 0 || FormatOutcome(o) != text)
    return false;
  *out = o;
  return true;
}

bool LoadOutcome(UpdateOutcome* outcome) {
  int fd = UpdateDir().Open(kOutcomeFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT)
      write_log("LoadOutcome: unable to read %s/%s, err: %d; taken as no record\n", update_dir,
                kOutcomeFile, errno);
    return false;
  }
  std::string text;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[kMaxRecord + 1];
  while (ok && text.size() <= kMaxRecord) {
    ssize_t got = read(fd, buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    text.append(buf, static_cast<size_t>(got));
  }
  close(fd);
  if (ok && ParseOutcome(text, outcome)) return true;
  write_log("LoadOutcome: %s/%s is not a whole outcome record; taken as no record\n", update_dir,
            kOutcomeFile);
  return false;
}

int StoreOutcome(const UpdateOutcome& outcome) {
  std::string text = FormatOutcome(outcome);
  int err = WriteWholeFile(kOutcomeFile, kOutcomeNewFile, text.data(), text.size());
  if (err == 0) return 0;
  // A record that may be stale must not stay: it would take a later run of
  // its archive for one already applied.
  UpdateDir().Unlink(kOutcomeFile);
  write_log("StoreOutcome: failed to write %s/%s, err: %d\n", update_dir, kOutcomeFile, err);
  fprintf(stderr, "updater: cannot write the outcome record %s/%s: %s\n", update_dir, kOutcomeFile,
          strerror(err));
  return err;
}

bool OutcomeIsOf(const UpdateOutcome& recorded, const ArchiveIdentity& archive,
                 const AppIdentity& app) {
  return recorded.archive.size == archive.size && recorded.archive.crc == archive.crc &&
         recorded.app.dev == app.dev && recorded.app.ino == app.ino &&
         recorded.app.born_sec == app.born_sec && recorded.app.born_nsec == app.born_nsec;
}
