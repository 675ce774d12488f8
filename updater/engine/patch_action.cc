// PatchAction and PatchIfAction: the patch item is staged as a numbered work
// file in Prepare; Execute verifies the installed file before anything is
// moved, then keeps it as backup and writes the patched file with its mode.
#include "updater/engine/patch_action.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/archive/package_reader.h"
#include "updater/engine/file_ops.h"
#include "updater/engine/file_safety.h"
#include "updater/engine/next_token.h"
#include "updater/engine/update_log.h"
#include "updater/patch/crc32.h"

int next_patch_number = 0;

namespace {

void FreeSource(PatchAction* action) {
  free(action->source_data);
  action->source_data = nullptr;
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

  uint32_t crc = crc32_bzip2(action->source_data, length);
  if (crc != action->header.source_crc32) {
    write_log("LoadSourceFile: destination file crc %d does not match expected crc %d\n", (int)crc,
              (int)action->header.source_crc32);
    return UPD_ERR_CRC;
  }
  return UPD_OK;
}

PatchAction::~PatchAction() {
  if (patch_file_path[0]) remove(patch_file_path);
  FreeSource(this);
}

int PatchAction::ParseLine(char* line) {
  item_name = next_token("\"", &line);
  if (!item_name) return UPD_ERR_PARSE;
  if (!next_token("\"", &line)) return UPD_ERR_PARSE;
  path = get_valid_path(&line);
  if (!path) return UPD_ERR_PARSE;
  return UPD_OK;
}

int PatchAction::Prepare() {
  write_log("PREPARE PATCH %s\n", path);
  patch_number = next_patch_number++;
  int n = snprintf(patch_file_path, kMaxPath, "%s/%d.patch", update_dir, patch_number);
  if (n < 0 || n >= kMaxPath) {
    // A cut name could be some other file; never remove or write it.
    patch_file_path[0] = '\0';
    write_log("PatchAction: work file name too long in: %s\n", update_dir);
    return UPD_ERR_WRITE;
  }
  remove(patch_file_path);  // a leftover of an earlier run
  FILE* fp = fopen(patch_file_path, "wb");
  if (!fp) return UPD_ERR_WRITE;
  InflateLimit limit;
  limit.head_size = kPatchHeaderSize;
  limit.from_head = AnnouncedPatchLength;
  int rv = gArchiveReader.ExtractToStream(item_name, fp, &limit);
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
  fp = fopen(patch_file_path, "rb");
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

int PatchAction::Execute() {
  write_log("EXECUTE PATCH %s\n", path);

  FILE* pf = fopen(patch_file_path, "rb");
  if (!pf) return UPD_ERR_READ;

  int rv = patch_read_header(pf, &header);
  if (rv) {
    write_log("patch_read_header: bad patch for %s: %s, rv: %d\n", path, patch_file_path, rv);
    fclose(pf);
    return rv;
  }

  FILE* src = fopen(path, "rb");
  if (!src) {
    write_log("unable to open destination file: %s, err: %d\n", path, errno);
    fclose(pf);
    return UPD_ERR_READ;
  }
  rv = LoadSourceFile(this, src);
  fclose(src);
  if (rv) {
    write_log("LoadSourceFile failed\n");
    FreeSource(this);
    fclose(pf);
    return rv;
  }

  struct stat st;
  if (fs_stat(path, &st) != 0) {
    write_log("failed to read file status info: %s, err: %d\n", path, errno);
    FreeSource(this);
    fclose(pf);
    return UPD_ERR_READ;
  }

  // Everything above only read; from here the old file lives at its backup name.
  rv = backup_create(path);
  if (rv) {
    FreeSource(this);
    fclose(pf);
    return rv;
  }

  FILE* fp = fopen(path, "wb+");
  if (fp) {
    // The umask narrowed the mode fopen created; give back exactly the old one.
    struct stat now;
    if (fs_chmod(path, st.st_mode & 07777) != 0 || fstat(fileno(fp), &now) != 0 ||
        now.st_mode != st.st_mode) {
      fclose(fp);
      fp = nullptr;
    }
  }
  if (fp) posix_fallocate(fileno(fp), 0, header.target_length);
  if (!fp) {
    write_log("unable to create new file: %s, err: %d\n", path, errno);
    FreeSource(this);
    fclose(pf);
    return UPD_ERR_WRITE;
  }

  rv = patch_apply(&header, pf, source_data, fp);
  if (rv) write_log("patch_apply: failed to patch %s, rv: %d\n", path, rv);

  fclose(pf);
  // A work file that cannot be removed now is tried again when the action
  // is destroyed.
  if (remove(patch_file_path) == 0 || errno == ENOENT) patch_file_path[0] = '\0';
  FreeSource(this);
  if (rv == UPD_OK)
    rv = CompleteNewFile(fp, path);
  else
    fclose(fp);
  return rv;
}

void PatchAction::Finish(int status) {
  write_log("FINISH PATCH %s\n", path);
  undo_created_file(path, status);
  backup_conclude(path, status);
}

int PatchIfAction::ParseLine(char* line) {
  probe_path = get_valid_path(&line);
  if (!probe_path) return UPD_ERR_PARSE;
  if (!next_token("\"", &line)) return UPD_ERR_PARSE;
  return PatchAction::ParseLine(line);
}

int PatchIfAction::Prepare() {
  int e = fs_exists(probe_path);
  if (e < 0) {
    write_log("PatchIfAction: unable to test for probe: %s, err: %d\n", probe_path, errno);
    return UPD_ERR_READ;
  }
  if (e == 0) {
    probe_path = nullptr;
    return UPD_OK;
  }
  return PatchAction::Prepare();
}

int PatchIfAction::Execute() {
  if (!probe_path) return UPD_OK;
  return PatchAction::Execute();
}

void PatchIfAction::Finish(int status) {
  if (!probe_path) return;
  PatchAction::Finish(status);
}
