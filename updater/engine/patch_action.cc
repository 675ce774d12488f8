// PatchAction and PatchIfAction: the patch item is staged in Prepare, in
// memory or as a numbered work file; Execute verifies the installed file
// before it changes anything, then keeps it as backup and writes the patched
// file with its mode. (The journal may have moved it to its backup ahead,
// with its group, once SourceAccepted passed it; it is then read there.)
#include "updater/engine/patch_action.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/archive/package_reader.h"
#include "updater/common/next_token.h"
#include "updater/common/update_budget.h"
#include "updater/engine/file_ops.h"
#include "updater/engine/file_safety.h"
#include "updater/engine/update_journal.h"
#include "updater/engine/update_log.h"
#include "updater/engine/update_run.h"
#include "updater/engine/work_ahead.h"
#include "updater/format/update_format.h"
#include "updater/patch/crc32.h"

namespace {

// The work file's name in the update directory.
void WorkName(const PatchAction* action, char* buf, size_t size) {
  snprintf(buf, size, "%d%s", action->patch_number, kPatchWorkSuffix);
}

void FreeSource(PatchAction* action) {
  free(action->source_data);
  action->source_data = nullptr;
}

// Patches held in memory from Prepare to Execute take their share of the
// run's budget (UpdateBudget::StagingRoom): a work file costs a file written,
// read back and deleted per patch, the largest part of a patch's own work.
size_t StagingRoom(const PatchAction* action) {
  return action->budget ? action->budget->StagingRoom() : 0;
}

void FreeStaged(PatchAction* action) {
  if (!action->staged) return;
  if (action->budget) action->budget->RemoveStaged(action->staged_size);
  free(action->staged);
  action->staged = nullptr;
  action->staged_size = 0;
}

void FreeAhead(PatchAction* action) {
  free(action->ahead_target);
  action->ahead_target = nullptr;
}

// The file read ahead is the one patched now: same inode, size and
// modification time. The update only ever replaces files by new ones (and
// may rename the original to its backup in between, which changes its
// ctime but not its contents); nothing else may write the application
// while it is updated.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool ReadWhole(int fd, unsigned char* buf, size_t size) {
  size_t have = 0;
  while (have < size) {
    ssize_t n = pread(fd, buf + have, size - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

bool WriteToFile(const unsigned char* data, size_t size, void* fp) {
  return fwrite(data, 1, size, static_cast<FILE*>(fp)) == size;
}

// The new file's stream is buffered: its last bytes reach the file only when
// it is flushed, and a failure there (a full disk) must not pass as success.
// A patch that produces fewer bytes than target_length would otherwise leave
// the preallocated tail as zeros at the end of the file.
int CompleteNewFile(FILE* fp, const char* path) {
  int rv = UPD_OK;
  off_t written = -1;
  if (fflush(fp) != 0 || (written = ftello(fp)) < 0 || ftruncate(fileno(fp), written) != 0) {
    write_log("PatchAction: failed to write new file: %s, err: %d\n", path, errno);
    rv = UPD_ERR_WRITE;
  }
  if (fclose(fp) != 0 && rv == UPD_OK) {
    write_log("PatchAction: failed to write new file: %s, err: %d\n", path, errno);
    rv = UPD_ERR_WRITE;
  }
  return rv;
}

// The patch item's header announces the length of the whole patch; the
// extraction may not write past it.
uint64_t AnnouncedPatchLength(const unsigned char* head, void*) {
  PatchHeader header;
  patch_parse_header(head, &header);
  return patch_file_length(&header);
}

}  // namespace

int LoadSourceFile(PatchAction* action, FILE* fp) {
  struct stat st;
  if (fstat(fileno(fp), &st) != 0) {
    write_log("LoadSourceFile: unable to stat destination file: %s, err: %d\n", action->path,
              errno);
    return UPD_ERR_READ;
  }
  const uint32_t length = action->header.source_length;
  if (st.st_size < 0 || (uint64_t)st.st_size != length) {
    write_log("LoadSourceFile: destination file size %d does not match expected size %d\n",
              (int)st.st_size, (int)length);
    return UPD_ERR_UNEXPECTED;
  }

  FreeSource(action);
  // One byte at least: malloc(0) may answer null, which is no shortage.
  action->source_data = static_cast<unsigned char*>(malloc(length ? length : 1));
  if (!action->source_data) return UPD_ERR_MEMORY;

  uint32_t have = 0;
  while (have < length) {
    size_t n = fread(action->source_data + have, 1, length - have, fp);
    if (n == 0) {
      write_log("LoadSourceFile: expected %d more bytes in destination file\n",
                (int)(length - have));
      return UPD_ERR_UNEXPECTED;
    }
    have += (uint32_t)n;
  }

  uint32_t crc = 0;
  if (patch_check_source(&action->header, action->source_data, length, &crc) != UPD_OK) {
    write_log("LoadSourceFile: destination file crc %d does not match expected crc %d\n", (int)crc,
              (int)action->header.source_crc32);
    return UPD_ERR_CRC;
  }
  return UPD_OK;
}

PatchAction::~PatchAction() {
  if (patch_file_path[0]) {
    char name[32];
    WorkName(this, name, sizeof(name));
    UpdateDir().Unlink(name);
  }
  FreeSource(this);
  FreeStaged(this);
  FreeAhead(this);
}

size_t PatchAction::ExecuteBytes() const {
  return static_cast<size_t>(header.source_length) + (staged ? header.target_length : 0);
}

size_t PatchAction::AheadBytes() const {
  if (!staged) return 0;
  return static_cast<size_t>(header.source_length) + header.target_length;
}

void PatchAction::DoWorkAhead() {
  // Whatever goes wrong here is left for Execute to find and report.
  QuietEscapes quiet;
  int fd = fs_open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  char backup[kMaxPath];
  // The transaction may have moved the file to its backup already.
  if (fd < 0 && errno == ENOENT && backup_name(path, backup))
    fd = fs_open(backup, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st;
  const size_t length = header.source_length;
  unsigned char* source = nullptr;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
            static_cast<uint64_t>(st.st_size) == length &&
            (source = static_cast<unsigned char*>(malloc(length ? length : 1))) != nullptr &&
            ReadWhole(fd, source, length);
  close(fd);
  ok = ok && patch_check_source(&header, source, length, nullptr) == UPD_OK;
  unsigned char* target = nullptr;
  if (ok) {
    target = static_cast<unsigned char*>(malloc(header.target_length ? header.target_length : 1));
    ok = target &&
         patch_apply_to_memory(&header, staged + kPatchHeaderSize, source, target) == UPD_OK;
  }
  free(source);
  if (!ok) {
    free(target);
    return;
  }
  ahead_target = target;
  ahead_source = st;
}

int PatchAction::ParseLine(char* line) {
  item_name = next_token("\"", &line);
  if (!item_name) return UPD_ERR_PARSE;
  if (!next_token("\"", &line)) return UPD_ERR_PARSE;
  path = get_valid_path(&line);
  if (!path) return UPD_ERR_PARSE;
  return UPD_OK;
}

int PatchAction::StageInMemory(UpdateRun& run, const char* work_name) {
  size_t room = StagingRoom(this);
  if (room < static_cast<size_t>(kPatchHeaderSize)) return kExtractTooLarge;
  InflateLimit limit;
  limit.head_size = kPatchHeaderSize;
  limit.from_head = AnnouncedPatchLength;
  unsigned char* data = nullptr;
  size_t size = 0;
  int rv = run.reader.ExtractToMemory(item_name, room, &data, &size, &limit);
  if (rv == kExtractTooLarge) return rv;
  if (limit.exceeded)
    write_log("PatchAction: patch item %s inflates past the length its header announces\n",
              item_name);
  if (rv) return rv;
  staged = data;
  staged_size = size;
  if (budget) budget->AddStaged(size);
  // No work file for this patch: a leftover of an earlier run under its
  // name goes all the same (whatever it is, it is not followed), and the
  // destructor has none to remove.
  UpdateDir().Unlink(work_name);
  patch_file_path[0] = '\0';
  // Checked here already, as for a work file, so that a patch that cannot
  // apply fails the update before anything in the application directory
  // changes.
  rv = patch_read_header_buffer(staged, staged_size, &header);
  if (rv) {
    write_log("patch_read_header: bad patch for %s: %s, rv: %d\n", path, item_name, rv);
    return rv;
  }
  rv = patch_check_steps_buffer(staged + kPatchHeaderSize, &header);
  if (rv) write_log("patch_check_steps: bad patch for %s: %s, rv: %d\n", path, item_name, rv);
  return rv;
}

int PatchAction::Prepare(UpdateRun& run) {
  write_log("PREPARE PATCH %s\n", path);
  // Only a regular file is patched: a link, FIFO or device at the path, or
  // a path leading outside, fails before any work file exists.
  int rv = check_file_target("PatchAction", path, false);
  if (rv) return rv;
  patch_number = run.next_patch_number++;
  int n = snprintf(patch_file_path, kMaxPath, "%s/%d%s", run.update_shown.c_str(), patch_number,
                   kPatchWorkSuffix);
  if (n < 0 || n >= kMaxPath) {
    // A cut name could be some other file; never remove or write it.
    patch_file_path[0] = '\0';
    write_log("PatchAction: work file name too long in: %s\n", run.update_shown.c_str());
    return UPD_ERR_WRITE;
  }
  char name[32];
  WorkName(this, name, sizeof(name));
  rv = StageInMemory(run, name);
  if (rv != kExtractTooLarge) return rv;

  // A new file, replacing a leftover of an earlier run (never written
  // through a link someone put there).
  int fd = UpdateDir().OpenNew(name, O_WRONLY, 0644);
  FILE* fp = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!fp) {
    if (fd >= 0) close(fd);
    return UPD_ERR_WRITE;
  }
  InflateLimit limit;
  limit.head_size = kPatchHeaderSize;
  limit.from_head = AnnouncedPatchLength;
  rv = run.reader.ExtractToStream(item_name, fp, &limit);
  if (fclose(fp) != 0 && rv == UPD_OK) {
    write_log("PatchAction: failed to write work file: %s, err: %d\n", patch_file_path, errno);
    rv = UPD_ERR_WRITE;
  }
  if (limit.exceeded)
    write_log("PatchAction: patch item %s inflates past the length its header announces\n",
              item_name);
  if (rv) return rv;

  // The header is checked here already, so that a patch that cannot apply
  // fails the update before anything in the application directory changes.
  fp = UpdateDir().Fopen(name, "rb");
  if (!fp) {
    write_log("PatchAction: unable to read work file: %s, err: %d\n", patch_file_path, errno);
    return UPD_ERR_READ;
  }
  rv = patch_read_header(fp, &header);
  if (rv) {
    write_log("patch_read_header: bad patch for %s: %s, rv: %d\n", path, item_name, rv);
  } else {
    // Also the steps: nothing may be reserved or written for a target that
    // they would not produce.
    rv = patch_check_steps(fp, &header);
    if (rv) write_log("patch_check_steps: bad patch for %s: %s, rv: %d\n", path, item_name, rv);
  }
  fclose(fp);
  return rv;
}

namespace {

// Opens the file to be patched for reading, refusing anything but a regular
// file before a byte is read: a FIFO would block, a device would answer
// anything. A link at the path is not followed. `name`: where it is read,
// the path itself or, moved there ahead of its turn, its backup name.
FILE* OpenSource(const char* path, const char* name, struct stat* st) {
  int fd = fs_open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err != EXDEV) write_log("unable to open destination file: %s, err: %d\n", path, err);
    errno = err;
    return nullptr;
  }
  if (fstat(fd, st) != 0) {
    int err = errno;
    close(fd);
    write_log("failed to read file status info: %s, err: %d\n", path, err);
    errno = err;
    return nullptr;
  }
  if (!S_ISREG(st->st_mode)) {
    close(fd);
    write_log("PatchAction: path present, but not a file: %s\n", path);
    errno = EINVAL;
    return nullptr;
  }
  FILE* fp = fdopen(fd, "rb");
  if (!fp) {
    int err = errno;
    close(fd);
    write_log("unable to open destination file: %s, err: %d\n", path, err);
    errno = err;
  }
  return fp;
}

}  // namespace

int PatchAction::Execute(UpdateRun& run) {
  write_log("EXECUTE PATCH %s\n", path);
  // A worker may be applying this patch ahead: it is done, or never starts.
  if (run.work_ahead) run.work_ahead->Claim(this);

  // A patch held in memory was checked in Prepare; a work file is read
  // (and its header checked) again.
  char name[32];
  WorkName(this, name, sizeof(name));
  FILE* pf = nullptr;
  int rv = UPD_OK;
  if (!staged) {
    pf = UpdateDir().Fopen(name, "rb");
    if (!pf) return UPD_ERR_READ;
    rv = patch_read_header(pf, &header);
    if (rv) {
      write_log("patch_read_header: bad patch for %s: %s, rv: %d\n", path, patch_file_path, rv);
      fclose(pf);
      return rv;
    }
  }
  auto drop_patch = [&] {
    if (pf) fclose(pf);
    pf = nullptr;
    FreeStaged(this);
  };

  struct stat st;
  memset(&st, 0, sizeof(st));
  char backup[kMaxPath];
  bool moved = run.transaction.MovedEarly(path) && backup_name(path, backup);
  FILE* src = OpenSource(path, moved ? backup : path, &st);
  if (!src) {
    // A link (ELOOP) or another kind of file is not what the patch was made for.
    rv = errno == EXDEV || errno == EINVAL || errno == ELOOP ? UPD_ERR_UNEXPECTED : UPD_ERR_READ;
    drop_patch();
    return rv;
  }
  // The new content made ahead stands for the checks and the application
  // only if it was made from this very file.
  bool ahead = ahead_target && SameFile(ahead_source, st);
  if (!ahead) {
    FreeAhead(this);
    rv = LoadSourceFile(this, src);
  }
  fclose(src);
  if (rv) {
    write_log("LoadSourceFile failed\n");
    FreeSource(this);
    drop_patch();
    return rv;
  }

  // Everything above only read; from here the old file lives at its backup
  // name and a new file, created here and nowhere else, takes its place.
  int fd = -1;
  rv = run.transaction.ReplaceFile(path, st.st_mode & 0777, &fd);
  if (rv) {
    FreeSource(this);
    drop_patch();
    return rv;
  }

  // The umask narrowed the mode the file was created with; give back
  // exactly the old one.
  FILE* fp = nullptr;
  struct stat now;
  if (fchmod(fd, st.st_mode & 07777) == 0 && fstat(fd, &now) == 0 && now.st_mode == st.st_mode)
    fp = fdopen(fd, "wb+");
  if (fp) {
    posix_fallocate(fd, 0, header.target_length);
  } else {
    int err = errno;
    close(fd);
    write_log("unable to create new file: %s, err: %d\n", path, err);
    FreeSource(this);
    drop_patch();
    return UPD_ERR_WRITE;
  }

  // A patch held in memory is made whole in memory and written at once,
  // whether here or ahead: the file sees the same writes either way.
  if (!ahead && staged) {
    ahead_target =
        static_cast<unsigned char*>(malloc(header.target_length ? header.target_length : 1));
    if (ahead_target) {
      rv = patch_apply_to_memory(&header, staged + kPatchHeaderSize, source_data, ahead_target);
      ahead = rv == UPD_OK;
    }
  }
  if (ahead)
    rv = WriteToFile(ahead_target, header.target_length, fp) ? UPD_OK : UPD_ERR_WRITE;
  else if (rv == UPD_OK && staged)
    rv = patch_apply_buffer(&header, staged + kPatchHeaderSize, source_data, WriteToFile, fp);
  else if (rv == UPD_OK)
    rv = patch_apply(&header, pf, source_data, fp);
  if (rv) write_log("patch_apply: failed to patch %s, rv: %d\n", path, rv);

  if (pf) {
    // A work file that cannot be removed now is tried again when the action
    // is destroyed.
    if (UpdateDir().Unlink(name) == 0 || errno == ENOENT) patch_file_path[0] = '\0';
  }
  drop_patch();
  FreeSource(this);
  FreeAhead(this);
  if (rv == UPD_OK)
    rv = CompleteNewFile(fp, path);
  else
    fclose(fp);
  return rv;
}

int PatchAction::AnnounceChanges(UpdateRun& run) {
  return run.transaction.AnnounceReplace(
      path, [this, &run](const struct stat& st) { return SourceAccepted(run, st); });
}

bool PatchAction::SourceAccepted(UpdateRun& run, const struct stat& st) {
  const uint64_t length = header.source_length;
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<uint64_t>(st.st_size) != length)
    return false;
  // A worker at it is waited for; one not started yet is not: the file is
  // read here, in pieces, and the worker still makes the new content.
  WorkAhead* pool = run.work_ahead;
  if (pool && pool->Done(this) && ahead_target && SameFile(ahead_source, st)) return true;
  QuietEscapes quiet;
  int fd = fs_open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat now;
  bool ok = fstat(fd, &now) == 0 && SameFile(now, st);
  const size_t kPiece = 256 * 1024;
  unsigned char* buf = ok ? static_cast<unsigned char*>(malloc(kPiece)) : nullptr;
  ok = buf != nullptr;
  uint32_t reg = crc32_bzip2_init();
  for (uint64_t have = 0; ok && have < length;) {
    size_t want = length - have < kPiece ? static_cast<size_t>(length - have) : kPiece;
    ssize_t n = pread(fd, buf, want, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    if (!ok) break;
    reg = crc32_bzip2_update(reg, buf, static_cast<size_t>(n));
    have += static_cast<uint64_t>(n);
  }
  free(buf);
  close(fd);
  return ok && crc32_bzip2_final(reg) == header.source_crc32;
}

void PatchAction::Finish(UpdateRun& run, int status) {
  write_log("FINISH PATCH %s\n", path);
  run.transaction.Conclude(path, status);
}
