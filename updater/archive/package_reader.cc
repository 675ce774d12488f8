// The package reader: inflates bzip2-compressed archive items into files and
// streams through two work buffers of its own.
#include "updater/archive/package_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/common/update_errors.h"

namespace {

// Extracts named archive items to files, descriptors, streams or memory. Both InflateItem and
// ExtractToMemory end in InflateInto, which pushes the bytes piece by piece into a sink, either
// from a finished read-ahead or by inflating them on the spot. Each sink asks OutputBound before
// it stores a piece, so a refused piece leaves nothing behind. An open must succeed first; until
// then extractions return UPD_ERR_READ. Extractions share the reader's work buffers and decoder
// memory, so one reader runs them one at a time.
constexpr uint32_t kFullBufferSize = 262144;
constexpr uint32_t kFallbackBufferSize = 1024;

void* (*g_alloc)(size_t) = malloc;

// A work buffer of *size bytes, or of the fallback size (which then stays)
// when that cannot be had.
bool EnsureBuffer(char** buf, uint32_t* size) {
  if (*buf) return true;
  *buf = static_cast<char*>(g_alloc(*size));
  if (*buf) return true;
  *size = kFallbackBufferSize;
  *buf = static_cast<char*>(g_alloc(*size));
  return *buf != nullptr;
}

}  // namespace

// Affects only buffers allocated later. FreeBuffers releases them with free, so a replacement must
// return memory that free accepts.
void PackageReaderTestHooks::SetAllocator(void* (*alloc)(size_t)) {
  g_alloc = alloc ? alloc : malloc;
}

// The sizes are set to full only here; FreeBuffers leaves them alone, which is why a fallback to
// 1024 outlasts Close and a new Open.
PackageReader::PackageReader() : in_size_(kFullBufferSize), out_size_(kFullBufferSize) {}

void PackageReader::FreeBuffers() {
  free(in_buf_);
  free(out_buf_);
  in_buf_ = nullptr;
  out_buf_ = nullptr;
}

int PackageReader::Open(const char* path) {
  // After a failed open archive_ is null but the buffers remain, so the next Open skips Close and
  // EnsureBuffer keeps them.
  if (archive_) Close();
  if (!EnsureBuffer(&in_buf_, &in_size_)) return UPD_ERR_MEMORY;
  if (!EnsureBuffer(&out_buf_, &out_size_)) return UPD_ERR_MEMORY;
  archive_ = archive_open(path);
  if (!archive_) return UPD_ERR_READ;
  return UPD_OK;
}

int PackageReader::OpenFd(int fd) {
  if (archive_) Close();
  if (!EnsureBuffer(&in_buf_, &in_size_) || !EnsureBuffer(&out_buf_, &out_size_)) {
    // The reader owns the descriptor even on failure, and archive_open_fd has not received it yet.
    close(fd);
    return UPD_ERR_MEMORY;
  }
  archive_ = archive_open_fd(fd);
  if (!archive_) return UPD_ERR_READ;
  return UPD_OK;
}

void PackageReader::Close() {
  // The read-ahead was built on archive_, so its workers must stop before the archive is closed.
  StopReadAhead();
  decoder_memory_.reset();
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
  // The stored mode counts only when the file is created, and the umask still applies: 0666 under
  // umask 022 gives 0644. The file exists before inflation starts, so a damaged item leaves it
  // empty or partly written.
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
    // Every path closes the descriptor: directly until fdopen succeeds, through fclose afterwards.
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

// Hands out the mode unmasked, while ExtractToFile keeps only its 0777 bits. On failure *mode is
// untouched.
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
    // The head may arrive over several calls: with head_size 4 and pieces of 3 and 10 bytes, the
    // second call adds 1 byte and runs the callback, before those 10 bytes are checked. The first
    // 3 were admitted under the earlier bound. An item shorter than head_size never runs the
    // callback.
    if (limit_->from_head && have_ < limit_->head_size) {
      size_t take = limit_->head_size - have_;
      if (take > produced) take = produced;
      memcpy(head_ + have_, out, take);
      have_ += take;
      if (have_ == limit_->head_size)
        limit_->max_length = limit_->from_head(head_, limit_->context);
    }
    // The first test keeps the subtraction from wrapping. With max_length 11, a first piece of 12
    // is refused whole; after 8 admitted bytes, a piece of 3 passes and one of 4 does not.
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

namespace {

struct StreamSink {
  OutputBound* bound;
  FILE* fp;
};

int WriteToStream(const char* data, size_t size, void* context) {
  StreamSink* sink = static_cast<StreamSink*>(context);
  if (!sink->bound->Admits(data, size)) return UPD_ERR_UNEXPECTED;
  if (fwrite(data, 1, size, sink->fp) != size) return UPD_ERR_WRITE;
  return UPD_OK;
}

}  // namespace

int PackageReader::InflateInto(ArchiveItem* item, InflateSink sink, void* context,
                               bool (*take)(InflatedItem* ready, void* context)) {
  // Created at the first extraction and kept until Close, so later items reuse the decoder's
  // blocks.
  if (!decoder_memory_) decoder_memory_ = std::make_unique<DecoderMemory>();
  InflatedItem ready;
  if (read_ahead_ && read_ahead_->Take(item, &ready) == ReadAhead::kReady) {
    if (take && take(&ready, context)) {
      read_ahead_->Release(&ready);
      return UPD_OK;
    }
    // The same bytes, bound and writes as streaming, then the inflation's
    // own result.
    int rv = UPD_OK;
    for (const auto& piece : ready.pieces) {
      rv = sink(piece.first, piece.second, context);
      if (rv != UPD_OK) break;
    }
    // A damaged item's pieces reach the sink before its error is returned, and an error from the
    // sink takes precedence.
    if (rv == UPD_OK) rv = ready.result;
    read_ahead_->Release(&ready);
    return rv;
  }
  int rv = InflateArchiveItem(archive_, item, in_buf_, in_size_, out_buf_, out_size_, sink, context,
                              decoder_memory_.get());
  return rv == kInflateNoDecoder ? UPD_ERR_UNEXPECTED : rv;
}

int PackageReader::InflateItem(ArchiveItem* item, FILE* fp, InflateLimit* limit) {
  if (!archive_ || !in_buf_ || !out_buf_) return UPD_ERR_READ;
  // OutputBound copies the head into an array of kMaxHeadSize bytes without checking, so larger
  // sizes must be stopped here.
  if (limit && limit->from_head && (limit->head_size == 0 || limit->head_size > kMaxHeadSize))
    return UPD_ERR_UNEXPECTED;
  OutputBound bound(limit);
  StreamSink sink{&bound, fp};
  return InflateInto(item, WriteToStream, &sink);
}

namespace {

struct MemorySink {
  OutputBound* bound;
  size_t max_bytes;
  unsigned char* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
  bool too_large = false;
};

int WriteToMemory(const char* data, size_t size, void* context) {
  MemorySink* sink = static_cast<MemorySink*>(context);
  if (!sink->bound->Admits(data, size)) return UPD_ERR_UNEXPECTED;
  // size never exceeds max_bytes, so the subtraction cannot wrap.
  if (size > sink->max_bytes - sink->size) {
    sink->too_large = true;
    return kExtractTooLarge;
  }
  if (sink->size + size > sink->capacity) {
    // Doubling keeps the copies few; never past what may be held.
    size_t want = sink->capacity < 65536 ? 65536 : sink->capacity;
    while (want < sink->size + size && want <= SIZE_MAX / 2) want *= 2;
    if (want < sink->size + size) want = sink->size + size;
    // The clamped size still fits the piece, as the check against max_bytes has passed. A first
    // piece of 100000 bytes doubles 65536 to 131072; with max_bytes 100500, 100500 is allocated.
    if (want > sink->max_bytes) want = sink->max_bytes;
    unsigned char* grown = static_cast<unsigned char*>(realloc(sink->data, want ? want : 1));
    // A failed realloc leaves the old block in sink->data, and ExtractToMemory frees it.
    if (!grown) return UPD_ERR_MEMORY;
    sink->data = grown;
    sink->capacity = want;
  }
  memcpy(sink->data + sink->size, data, size);
  sink->size += size;
  return UPD_OK;
}

// A ready item of one piece becomes the caller's block: no copy, no fresh
// pages.
bool TakeWhole(InflatedItem* ready, void* context) {
  MemorySink* sink = static_cast<MemorySink*>(context);
  // Admits comes last because it counts the bytes it accepts. Were a later test to refuse the
  // item, InflateInto would send the same piece through the sink and count it twice.
  if (ready->pieces.size() != 1 || ready->result != UPD_OK || ready->bytes > sink->max_bytes ||
      !sink->bound->Admits(ready->pieces[0].first, ready->bytes))
    return false;
  sink->data = reinterpret_cast<unsigned char*>(ready->pieces[0].first);
  sink->size = sink->capacity = ready->bytes;
  // Ownership has moved to the sink; clearing the pointer keeps the Release that follows from
  // reaching the block.
  ready->pieces[0].first = nullptr;
  return true;
}

}  // namespace

int PackageReader::ExtractToMemory(const char* name, size_t max_bytes, unsigned char** data,
                                   size_t* size, InflateLimit* limit) {
  *data = nullptr;
  *size = 0;
  if (!archive_ || !in_buf_ || !out_buf_) return UPD_ERR_READ;
  ArchiveItem* item = archive_find_item(archive_, name);
  if (!item) return UPD_ERR_READ;
  if (limit && limit->from_head && (limit->head_size == 0 || limit->head_size > kMaxHeadSize))
    return UPD_ERR_UNEXPECTED;
  OutputBound bound(limit);
  MemorySink sink{&bound, max_bytes};
  int rv = InflateInto(item, WriteToMemory, &sink, TakeWhole);
  if (sink.too_large) rv = kExtractTooLarge;
  // An empty item may leave the sink without a block; the caller still gets a pointer it can free,
  // with size 0.
  if (rv == UPD_OK && !sink.data) {
    sink.data = static_cast<unsigned char*>(malloc(1));
    if (!sink.data) rv = UPD_ERR_MEMORY;
  }
  if (rv != UPD_OK) {
    free(sink.data);
    return rv;
  }
  *data = sink.data;
  *size = sink.size;
  return UPD_OK;
}

void PackageReader::StartReadAhead(const std::vector<const char*>& names,
                                   const ReadAheadConfig& config) {
  // Comes before the checks, so even a call with a zero budget or no known names ends the earlier
  // read-ahead.
  StopReadAhead();
  if (!archive_ || config.budget == 0 || config.workers == 0) return;
  std::vector<ArchiveItem*> items;
  items.reserve(names.size());
  for (const char* name : names) {
    ArchiveItem* item = name ? archive_find_item(archive_, name) : nullptr;
    if (item) items.push_back(item);
  }
  if (items.empty()) return;
  read_ahead_ = std::make_unique<ReadAhead>(archive_, std::move(items), config);
}

void PackageReader::StopReadAhead() { read_ahead_.reset(); }
