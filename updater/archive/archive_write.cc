// Writing VAR archives from a list of files, and writing every item of an
// archive back to a file of its own. Both move stored bytes unchanged.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/output_file.h"
#include "updater/archive/archive.h"
#include "updater/format/update_format.h"

namespace {

constexpr size_t kCopyBlock = 4096;

void PutBE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// The index as it is built: grows in whole 4096-byte pages.
struct IndexBuffer {
  unsigned char* data = nullptr;
  size_t used = 0;
  size_t capacity = 0;

  bool Reserve(size_t extra) {
    size_t need = used + extra;
    if (need <= capacity) return true;
    size_t grown = (need / 4096 + 1) * 4096;
    void* p = realloc(data, grown);
    if (!p) return false;
    data = static_cast<unsigned char*>(p);
    capacity = grown;
    return true;
  }
};

// Copies exactly `size` bytes of `src` to `out`. A file that turns out
// shorter or longer than its status said would leave the index and the data
// out of step, so it fails the copy.
bool CopyFile(const char* src, uint32_t size, FILE* out) {
  FILE* in = fopen(src, "rb");
  if (!in) return false;
  char buf[kCopyBlock];
  uint32_t copied = 0;
  bool ok = true;
  while (copied < size) {
    size_t want = size - copied < kCopyBlock ? size - copied : kCopyBlock;
    size_t got = fread(buf, 1, want, in);
    if (got == 0) {
      ok = false;
      break;
    }
    if (fwrite(buf, 1, got, out) != got) {
      ok = false;
      break;
    }
    copied += uint32_t(got);
  }
  if (ok && (fgetc(in) != EOF || ferror(in))) ok = false;
  fclose(in);
  return ok;
}

int ExtractStep(Archive* archive, ArchiveItem* item, void*) {
  return archive_extract_item(archive, item);
}

}  // namespace

int archive_create(const char* path, int count, const char* const* files) {
  vesk::OutputFile out;
  std::string error;
  if (!out.Open(path, &error)) {
    fprintf(stderr, "ERROR: could not create target file: %s\n", path);
    return -1;
  }
  if (archive_write(out.stream(), count, files) != 0) return -1;
  // Only a complete archive replaces what was at `path`.
  return out.Commit(vesk::OutputFile::kDefaultMode, &error) ? 0 : -1;
}

int archive_write(FILE* out, int count, const char* const* files) {
  IndexBuffer index;
  uint32_t position = 8;
  bool ok = fwrite("VAR1\0\0\0\0", 1, 8, out) == 8;

  for (int i = 0; ok && i < count; ++i) {
    const char* file = files[i];
    struct stat st;
    // Sizes from 2 GiB on do not fit the format's signed 32-bit lengths.
    if (stat(file, &st) != 0 || st.st_size > off_t(kArchiveMaxPosition)) {
      fprintf(stderr, "ERROR: file not found: %s\n", file);
      ok = false;
      break;
    }
    // Only regular files have a size that matches their bytes; a pipe would
    // also block the writer.
    if (!S_ISREG(st.st_mode)) {
      fprintf(stderr, "ERROR: could not read file: %s\n", file);
      ok = false;
      break;
    }
    uint32_t size = uint32_t(st.st_size);
    if (size > kArchiveMaxPosition - position) {
      fprintf(stderr, "ERROR: archive would exceed 2 GiB at file: %s\n", file);
      ok = false;
      break;
    }
    size_t name_len = strlen(file);
    if (!index.Reserve(13 + name_len)) {
      ok = false;
      break;
    }
    unsigned char* entry = index.data + index.used;
    PutBE32(entry, position);
    PutBE32(entry + 4, size);
    PutBE32(entry + 8, uint32_t(st.st_mode) & 0777);
    memcpy(entry + 12, file, name_len + 1);
    index.used += 13 + name_len;
    position += size;
    if (!CopyFile(file, size, out)) {
      fprintf(stderr, "ERROR: could not read file: %s\n", file);
      ok = false;
    }
  }

  if (ok) {
    // An archive without items is refused: the reader cannot open it.
    unsigned char word[4];
    PutBE32(word, uint32_t(index.used));
    ok = index.used > 0 && index.used <= kArchiveMaxPosition && fwrite(word, 1, 4, out) == 4 &&
         fwrite(index.data, 1, index.used, out) == index.used;
  }
  if (ok) {
    unsigned char word[4];
    PutBE32(word, position);
    ok = fseeko(out, 4, SEEK_SET) == 0 && fwrite(word, 1, 4, out) == 4;
  }
  free(index.data);
  if (ok && fflush(out) != 0) ok = false;
  return ok ? 0 : -1;
}

bool archive_name_allowed(const char* name) { return PathStaysBeneath(name); }

namespace {

// Opens (creating it when missing) the directory `component` inside `dir`
// without following a symbolic link; -1 with errno ELOOP when one stands
// there.
int OpenChildDir(int dir, const char* component) {
  int fd = openat(dir, component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (mkdirat(dir, component, 0755) != 0 && errno != EEXIST) return -1;
    fd = openat(dir, component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0 && errno == ENOTDIR) {
    // O_NOFOLLOW reports a link to a directory as "not a directory".
    struct stat st;
    if (fstatat(dir, component, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      errno = ELOOP;
    else
      errno = ENOTDIR;
  }
  return fd;
}

// Writes every stored byte of `item` to `out`.
int CopyItem(Archive* archive, ArchiveItem* item, vesk::OutputFile* out) {
  char buf[kCopyBlock];
  uint32_t offset = 0;
  int result = 0;
  // The item is complete only when all of its stored bytes were read; an
  // archive cut short must not pass for a complete item.
  while (offset < item->length) {
    int got = archive_read(archive, item, offset, buf, sizeof(buf));
    if (got <= 0) {
      errno = EIO;
      result = -1;
      break;
    }
    if (!out->Write(buf, size_t(got))) {
      result = -1;
      break;
    }
    offset += uint32_t(got);
  }
  return result;
}

// Extracts below the open directory `dir`: the item's bytes go to a new file
// beside their destination (an OutputFile), which is synced and renamed over
// it only when complete, so that an item cut short leaves nothing behind and
// an existing file is never written through (nor a hard link to it).
int ExtractInto(int dir, const char* last, Archive* archive, ArchiveItem* item) {
  if (!*last) {
    errno = *item->name ? EISDIR : ENOENT;
    return -1;
  }
  struct stat st;
  if (fstatat(dir, last, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return -1;
    }
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return -1;
    }
  } else if (errno != ENOENT) {
    return -1;
  }
  vesk::OutputFile out;
  std::string error;
  if (!out.OpenAt(dir, last, &error, item->mode & 0777)) return -1;
  if (CopyItem(archive, item, &out) != 0) {
    int err = errno;
    out.Discard();
    errno = err;
    return -1;
  }
  // The stored bits, less the umask, as the file was created with.
  return out.Commit(vesk::OutputFile::kDefaultMode, &error) ? 0 : -1;
}

}  // namespace

int archive_extract_item(Archive* archive, ArchiveItem* item) {
  const char* name = item->name;
  if (!archive_name_allowed(name)) {
    errno = EINVAL;
    return -1;
  }
  size_t len = strlen(name);
  char* path = static_cast<char*>(malloc(len + 1));
  if (!path) return -1;
  memcpy(path, name, len + 1);

  // Down the parent directories one component at a time, each opened
  // without following a link: nothing may land outside the working
  // directory through a link that is already there.
  int dir = AT_FDCWD;
  char* component = path;
  int result = 0;
  for (char* slash = strchr(component, '/'); slash; slash = strchr(component, '/')) {
    *slash = '\0';
    if (*component && strcmp(component, ".") != 0) {
      int child = OpenChildDir(dir, component);
      if (dir != AT_FDCWD) close(dir);
      dir = child;
      if (dir < 0) {
        result = -1;
        break;
      }
    }
    component = slash + 1;
  }
  if (result == 0) result = ExtractInto(dir, component, archive, item);
  int err = errno;
  if (dir >= 0 && dir != AT_FDCWD) close(dir);
  free(path);
  errno = err;
  return result;
}

int archive_extract(const char* path) {
  Archive* archive = archive_open(path);
  if (!archive) return -1;
  int rv = archive_enum_items(archive, ExtractStep, nullptr);
  archive_close(archive);
  return rv;
}
