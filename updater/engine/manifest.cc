// The manifest and precomplete formats: lines cut at CR/LF, "#" comments, a
// keyword, then quoted arguments that each action reads itself.
#include "updater/engine/manifest.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <new>

#include "updater/common/next_token.h"
#include "updater/common/update_errors.h"
#include "updater/common/update_limits.h"
#include "updater/engine/actions.h"
#include "updater/engine/file_ops.h"
#include "updater/engine/patch_action.h"
#include "updater/engine/update_log.h"
#include "updater/format/update_format.h"

namespace {

template <class T>
UpdateAction* Create() {
  return new (std::nothrow) T();
}

struct ActionKeyword {
  const char* keyword;
  UpdateAction* (*create)();
};

// Manifest keywords whose line is simply handed to a new action. Further
// action kinds are registered here. "type", "add-cc" and "rmrfdir" depend on
// the run's state and are handled in ParseManifest.
const ActionKeyword kManifestActions[] = {
    {manifest_keyword::kAdd, Create<AddAction>},
    {manifest_keyword::kAddIf, Create<AddIfAction>},
    {manifest_keyword::kAddLink, Create<AddLinkAction>},
    {manifest_keyword::kPatch, Create<PatchAction>},
    {manifest_keyword::kPatchIf, Create<PatchIfAction>},
    {manifest_keyword::kPatchRefs, Create<PatchAction>},
    {manifest_keyword::kPatchRefsIf, Create<PatchIfAction>},
    {manifest_keyword::kRemove, Create<RemoveAction>},
    {manifest_keyword::kRmdir, Create<RmdirAction>},
};

// Keywords of the precomplete file; "remove-cc" is handled in
// AddPreCompleteActions.
const ActionKeyword kPrecompleteActions[] = {
    {manifest_keyword::kRemove, Create<RemoveAction>},
    {manifest_keyword::kRmdir, Create<RmdirAction>},
};

template <size_t N>
const ActionKeyword* Lookup(const ActionKeyword (&table)[N], const char* keyword) {
  for (const ActionKeyword& entry : table)
    if (strcmp(entry.keyword, keyword) == 0) return &entry;
  return nullptr;
}

// Creates the action, lets it read the rest of its line and queues it.
int QueueAction(UpdateAction* (*create)(), char* line, ActionQueue* queue) {
  UpdateAction* action = create();
  if (!action) return UPD_ERR_MEMORY;
  int rv = action->ParseLine(line);
  if (rv) {
    delete action;
    return rv;
  }
  queue->Append(action);
  return UPD_OK;
}

}  // namespace

char* GetManifestContents(const char* path) { return GetManifestContentsIn(AppDir(), path, path); }

char* GetManifestContentsIn(BoundDir& dir, const char* name, const char* path) {
  // Every failure leaves errno as the failing call set it: a precomplete
  // file that is absent is not the same as one that cannot be read.
  FILE* fp = dir.Fopen(name, "rb");
  if (!fp) {
    int err = errno;
    write_log("GetManifestContents: error opening manifest file: %s\n", path);
    errno = err;
    return nullptr;
  }
  struct stat st;
  if (fstat(fileno(fp), &st) != 0) {
    int err = errno;
    write_log("GetManifestContents: error stating manifest file: %s\n", path);
    fclose(fp);
    errno = err;
    return nullptr;
  }
  // Only a regular file is read: a FIFO would block, a device never end.
  if (!S_ISREG(st.st_mode)) {
    fclose(fp);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return nullptr;
  }
  // Checked before anything is allocated: the whole text is held in memory.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxManifestSize ||
      static_cast<uint64_t>(st.st_size) >= SIZE_MAX) {
    write_log("GetManifestContents: manifest file larger than %llu bytes: %s\n",
              static_cast<unsigned long long>(kMaxManifestSize), path);
    fclose(fp);
    errno = EFBIG;
    return nullptr;
  }
  size_t size = static_cast<size_t>(st.st_size);
  char* text = static_cast<char*>(malloc(size + 1));
  if (!text) {
    fclose(fp);
    errno = ENOMEM;
    return nullptr;
  }
  size_t done = 0;
  while (done < size) {
    size_t want = size - done;
    if (want > INT32_MAX) want = INT32_MAX;
    size_t got = fread(text + done, 1, want, fp);
    if (got == 0) {
      int err = ferror(fp) && errno ? errno : EIO;
      free(text);
      fclose(fp);
      errno = err;
      return nullptr;
    }
    done += got;
  }
  text[size] = '\0';
  fclose(fp);
  // The text is cut into lines at NULs: one inside would silently end it
  // there and drop every later line.
  if (const void* nul = memchr(text, '\0', size)) {
    write_log("GetManifestContents: NUL byte at offset %lld in manifest file: %s\n",
              static_cast<long long>(static_cast<const char*>(nul) - text), path);
    free(text);
    errno = EILSEQ;
    return nullptr;
  }
  return text;
}

int ManifestReadFailure(int err) {
  if (err == EXDEV) return UPD_ERR_UNEXPECTED;  // a link leading out; logged by the seam
  return err == EFBIG || err == EILSEQ ? UPD_ERR_PARSE : UPD_ERR_READ;
}

int AddPreCompleteActions(ActionQueue* queue, bool& channel_change) {
  char* text = retain_text(GetManifestContents(kPrecompleteFile));
  if (!text && errno != ENOENT && errno != ENOTDIR) {
    // A precomplete file that is there but cannot be read: going on without
    // its removals would leave the old version's files behind.
    int err = errno;
    write_log("AddPreCompleteActions: error reading precomplete manifest, err: %d\n", err);
    return ManifestReadFailure(err);
  }
  if (!text) {
    write_log("AddPreCompleteActions: error getting contents of precomplete manifest\n");
    channel_change = false;
    return UPD_OK;
  }

  char* rest = text;
  while (char* line = next_token("\r\n", &rest)) {
    if (line[0] == '#') continue;
    char* keyword = next_token(" \t", &line);
    if (!keyword) {
      write_log("AddPreCompleteActions: token not found in manifest\n");
      return UPD_ERR_PARSE;
    }
    if (strcmp(keyword, manifest_keyword::kRemoveCc) == 0) {
      if (!channel_change) continue;
      int rv = QueueAction(Create<RemoveAction>, line, queue);
      if (rv) return rv;
      continue;
    }
    const ActionKeyword* entry = Lookup(kPrecompleteActions, keyword);
    if (!entry) {
      write_log("AddPreCompleteActions: unknown token: %s\n", keyword);
      return UPD_ERR_PARSE;
    }
    int rv = QueueAction(entry->create, line, queue);
    if (rv) return rv;
  }
  return UPD_OK;
}

int ParseManifest(char* text, ActionQueue* queue, bool& channel_change) {
  bool first_line = true;
  bool complete = false;
  char* rest = text;
  while (char* line = next_token("\r\n", &rest)) {
    if (line[0] == '#') continue;
    char* keyword = next_token(" \t", &line);
    if (!keyword) {
      write_log("DoUpdate: token not found in manifest\n");
      return UPD_ERR_PARSE;
    }
    bool was_first_line = first_line;
    first_line = false;

    if (was_first_line && strcmp(keyword, manifest_keyword::kType) == 0) {
      // A "type" without a value is taken as an update that is not complete.
      char* value = next_token("\"", &line);
      if (value && !line) {
        write_log("DoUpdate: unterminated quote in type: %s\n", value);
        return UPD_ERR_PARSE;
      }
      write_log("UPDATE TYPE %s\n", value ? value : "");
      if (value && strcmp(value, kUpdateTypeComplete) == 0) {
        int rv = AddPreCompleteActions(queue, channel_change);
        if (rv) return rv;
        complete = true;
      } else if (channel_change) {
        write_log("DoUpdate: unable to change channel with a partial update\n");
        channel_change = false;
      }
      continue;
    }

    int rv;
    if (strcmp(keyword, manifest_keyword::kAddCc) == 0) {
      if (!complete) return UPD_ERR_PARSE;
      if (!channel_change) continue;
      rv = QueueAction(Create<AddAction>, line, queue);
    } else if (strcmp(keyword, manifest_keyword::kRmrfdir) == 0) {
      char* dir = next_token("\"", &line);
      if (!dir || dir[strlen(dir) - 1] != '/') return UPD_ERR_PARSE;
      if (!line) {
        write_log("DoUpdate: unterminated quote in path: %s\n", dir);
        return UPD_ERR_PARSE;
      }
      rv = add_dir_entries(dir, queue);
    } else {
      const ActionKeyword* entry = Lookup(kManifestActions, keyword);
      if (!entry) {
        write_log("DoUpdate: unknown token: %s\n", keyword);
        return UPD_ERR_PARSE;
      }
      rv = QueueAction(entry->create, line, queue);
    }
    if (rv) return rv;
  }
  return UPD_OK;
}
