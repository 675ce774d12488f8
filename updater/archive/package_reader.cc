// The package reader: inflates bzip2-compressed archive items into files and
// streams through two process-wide work buffers.
#include "updater/archive/package_reader.h"

#include <bzlib.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/common/update_errors.h"

PackageReader gArchiveReader;

namespace {

constexpr uint32_t kFullBufferSize = 262144;
constexpr uint32_t kFallbackBufferSize = 1024;

// Shared by every reader of the process; one extraction runs at a time. A size
// lowered to the fallback stays lowered.
char* g_in_buf = nullptr;
char* g_out_buf = nullptr;
uint32_t g_in_size = kFullBufferSize;
uint32_t g_out_size = kFullBufferSize;

void* (*g_alloc)(size_t) = malloc;

bool EnsureBuffer(char** buf, uint32_t* size) {
  if (*buf) return true;
  *buf = static_cast<char*>(g_alloc(*size));
  if (*buf) return true;
  *size = kFallbackBufferSize;
  *buf = static_cast<char*>(g_alloc(*size));
  return *buf != nullptr;
}

void FreeBuffers() {
  free(g_in_buf);
  free(g_out_buf);
  g_in_buf = nullptr;
  g_out_buf = nullptr;
}

}  // namespace

void PackageReaderTestHooks::SetAllocator(void* (*alloc)(size_t)) {
  g_alloc = alloc ? alloc : malloc;
}

uint32_t PackageReaderTestHooks::InputBufferSize() { return g_in_size; }
uint32_t PackageReaderTestHooks::OutputBufferSize() { return g_out_size; }

void PackageReaderTestHooks::ResetBufferSizes() {
  FreeBuffers();
  g_in_size = kFullBufferSize;
  g_out_size = kFullBufferSize;
}

int PackageReader::Open(const char* path) {
  if (archive_) Close();
  if (!EnsureBuffer(&g_in_buf, &g_in_size)) return UPD_ERR_MEMORY;
  if (!EnsureBuffer(&g_out_buf, &g_out_size)) return UPD_ERR_MEMORY;
  archive_ = archive_open(path);
  if (!archive_) return UPD_ERR_READ;
  return UPD_OK;
}

int PackageReader::OpenFd(int fd) {
  if (archive_) Close();
  if (!EnsureBuffer(&g_in_buf, &g_in_size) || !EnsureBuffer(&g_out_buf, &g_out_size)) {
    close(fd);
    return UPD_ERR_MEMORY;
  }
  archive_ = archive_open_fd(fd);
  if (!archive_) return UPD_ERR_READ;
  return UPD_OK;
}

void PackageReader::Close() {
  if (archive_) {
    archive_close(archive_);
    archive_ = nullptr;
  }
  FreeBuffers();
}

int PackageReader::ExtractToFile(const char* name, const char* dest_path, InflateLimit* limit) {
  if (!archive_) return UPD_ERR_READ;
  ArchiveItem* item = archive_find_item(archive_, name);
  if (!item) return UPD_ERR_READ;
  int fd = open(dest_path, O_CREAT | O_TRUNC | O_WRONLY, mode_t(item->mode & 0777));
  if (fd < 0) return UPD_ERR_WRITE;
  FILE* fp = fdopen(fd, "wb");
  if (!fp) {
    close(fd);
    return UPD_ERR_WRITE;
  }
  int rv = InflateItem(item, fp, limit);
  // Buffered bytes are written at the close; losing them is a failed write.
  if (fclose(fp) != 0 && rv == UPD_OK) rv = UPD_ERR_WRITE;
  return rv;
}

int PackageReader::ExtractToDescriptor(const char* name, int fd, InflateLimit* limit) {
  ArchiveItem* item = archive_ ? archive_find_item(archive_, name) : nullptr;
  if (!item) {
    close(fd);
    return UPD_ERR_READ;
  }
  FILE* fp = fdopen(fd, "wb");
  if (!fp) {
    close(fd);
    return UPD_ERR_WRITE;
  }
  int rv = InflateItem(item, fp, limit);
  if (fclose(fp) != 0 && rv == UPD_OK) rv = UPD_ERR_WRITE;
  return rv;
}

int PackageReader::ItemMode(const char* name, uint32_t* mode) {
  ArchiveItem* item = archive_ ? archive_find_item(archive_, name) : nullptr;
  if (!item) return UPD_ERR_READ;
  *mode = item->mode;
  return UPD_OK;
}

int PackageReader::ExtractToStream(const char* name, FILE* fp, InflateLimit* limit) {
  if (!archive_) return UPD_ERR_READ;
  ArchiveItem* item = archive_find_item(archive_, name);
  if (!item) return UPD_ERR_READ;
  return InflateItem(item, fp, limit);
}

namespace {

// Largest header an InflateLimit may ask to see.
constexpr size_t kMaxHeadSize = 64;

// Keeps the first bytes of the output for the limit's header callback and
// tells whether `produced` more bytes still fit under the bound.
class OutputBound {
 public:
  explicit OutputBound(InflateLimit* limit) : limit_(limit) {}

  bool Admits(const char* out, size_t produced) {
    if (!limit_) return true;
    if (limit_->from_head && have_ < limit_->head_size) {
      size_t take = limit_->head_size - have_;
      if (take > produced) take = produced;
      memcpy(head_ + have_, out, take);
      have_ += take;
      if (have_ == limit_->head_size)
        limit_->max_length = limit_->from_head(head_, limit_->context);
    }
    if (produced > limit_->max_length || written_ > limit_->max_length - produced) {
      limit_->exceeded = true;
      return false;
    }
    written_ += produced;
    return true;
  }

 private:
  InflateLimit* limit_;
  unsigned char head_[kMaxHeadSize];
  size_t have_ = 0;
  uint64_t written_ = 0;
};

}  // namespace

int PackageReader::InflateItem(ArchiveItem* item, FILE* fp, InflateLimit* limit) {
  if (!archive_ || !g_in_buf || !g_out_buf) return UPD_ERR_READ;
  if (limit && limit->from_head && (limit->head_size == 0 || limit->head_size > kMaxHeadSize))
    return UPD_ERR_UNEXPECTED;
  bz_stream strm;
  memset(&strm, 0, sizeof(strm));
  if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) return UPD_ERR_UNEXPECTED;
  bool live = true;
  OutputBound bound(limit);

  int rv = UPD_OK;
  uint32_t pos = 0;
  if (item->length == 0) rv = UPD_ERR_UNEXPECTED;
  while (rv == UPD_OK) {
    if (pos < item->length && strm.avail_in == 0) {
      int got = archive_read(archive_, item, pos, g_in_buf, g_in_size);
      if (got <= 0) {
        rv = UPD_ERR_READ;
        break;
      }
      strm.next_in = g_in_buf;
      strm.avail_in = unsigned(got);
      pos += uint32_t(got);
    }
    unsigned avail_in_before = strm.avail_in;
    strm.next_out = g_out_buf;
    strm.avail_out = g_out_size;
    int bz = BZ2_bzDecompress(&strm);
    if (bz != BZ_OK && bz != BZ_STREAM_END) {
      rv = UPD_ERR_UNEXPECTED;
      break;
    }
    size_t produced = g_out_size - strm.avail_out;
    if (produced && !bound.Admits(g_out_buf, produced)) {
      rv = UPD_ERR_UNEXPECTED;
      break;
    }
    if (produced && fwrite(g_out_buf, 1, produced, fp) != produced) {
      rv = UPD_ERR_WRITE;
      break;
    }
    if (bz == BZ_STREAM_END) {
      if (strm.avail_in == 0 && pos >= item->length) break;
      // More bytes follow the stream: they must form another whole stream,
      // decoded by a fresh decompressor (whose magic check refuses junk).
      char* next_in = strm.next_in;
      unsigned avail_in = strm.avail_in;
      BZ2_bzDecompressEnd(&strm);
      memset(&strm, 0, sizeof(strm));
      if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) {
        live = false;
        rv = UPD_ERR_UNEXPECTED;
        break;
      }
      strm.next_in = next_in;
      strm.avail_in = avail_in;
      continue;
    }
    // No output and no input taken: the item ended inside its bzip2 stream
    // (or the decoder is stuck); either way this item cannot complete.
    if (produced == 0 &&
        ((pos >= item->length && strm.avail_in == 0) || strm.avail_in == avail_in_before)) {
      rv = UPD_ERR_UNEXPECTED;
      break;
    }
  }
  if (live) BZ2_bzDecompressEnd(&strm);
  return rv;
}
