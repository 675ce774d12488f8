// bzip2 item writer for mkupdate (block size 900k, the best ratio).
#include "tools/mkupdate/bzip.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mkupdate {

// Streams bytes through libbz2 into a file and deletes that file if the job stops partway. The
// calls go Open, any number of Writes, then Finish once; Write and Finish both drive Pump, which
// carries the output through out_. A non-null fp_ marks an incomplete file and started_ a live
// compressor, so error returns after Open succeeds leave the cleanup to the destructor.
BzipWriter::~BzipWriter() {
  if (started_) BZ2_bzCompressEnd(&strm_);
  if (fp_ != nullptr) {
    fclose(fp_);
    unlink(path_.c_str());
  }
}

bool BzipWriter::Open(const std::string& path, std::string* error) {
  path_ = path;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  fp_ = fdopen(fd, "wb");
  if (fp_ == nullptr) {
    *error = path + ": " + strerror(errno);
    close(fd);
    return false;
  }
  if (BZ2_bzCompressInit(&strm_, 9, 0, 0) != BZ_OK) {
    *error = path + ": cannot start the bzip2 compressor (out of memory)";
    return false;
  }
  started_ = true;
  return true;
}

bool BzipWriter::Pump(int action) {
  for (;;) {
    strm_.next_out = out_;
    // A fresh window each pass, so one call can yield more than 64 KiB.
    strm_.avail_out = sizeof(out_);
    const int rc = BZ2_bzCompress(&strm_, action);
    const size_t produced = sizeof(out_) - strm_.avail_out;
    if (produced > 0 && fwrite(out_, 1, produced, fp_) != produced) return false;
    written_ += produced;
    if (action == BZ_RUN) {
      if (rc != BZ_RUN_OK) return false;
      if (strm_.avail_in == 0) return true;
    } else {
      if (rc == BZ_STREAM_END) return true;
      // BZ_FINISH_OK means output is still pending, so the loop goes round until BZ_STREAM_END.
      if (rc != BZ_FINISH_OK) return false;
    }
  }
}

bool BzipWriter::Write(const uint8_t* data, size_t size) {
  // An empty buffer never reaches Pump: libbz2 reports BZ_RUN without input as an error. Finish
  // still writes a valid empty stream.
  while (!failed_ && size > 0) {
    // avail_in is 32-bit; feed large buffers in slices.
    const size_t slice = size < (1u << 30) ? size : (1u << 30);
    strm_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
    strm_.avail_in = static_cast<unsigned>(slice);
    if (!Pump(BZ_RUN)) failed_ = true;
    data += slice;
    size -= slice;
  }
  return !failed_;
}

bool BzipWriter::Finish(unsigned mode, uint64_t* size, std::string* error) {
  if (failed_ || !Pump(BZ_FINISH)) {
    *error = path_ + ": " + (errno != 0 ? strerror(errno) : "compression failed");
    return false;
  }
  BZ2_bzCompressEnd(&strm_);
  started_ = false;
  // fchmod sets the bits exactly, untouched by the umask; the mask drops setuid, setgid and
  // sticky.
  if (fflush(fp_) != 0 || fchmod(fileno(fp_), mode & 0777) != 0) {
    *error = path_ + ": " + strerror(errno);
    return false;
  }
  FILE* fp = fp_;
  // fclose ends the stream even when it fails, so the destructor must not see it again; the
  // failure branch therefore unlinks the file itself.
  fp_ = nullptr;
  if (fclose(fp) != 0) {
    *error = path_ + ": " + strerror(errno);
    unlink(path_.c_str());
    return false;
  }
  *size = written_;
  return true;
}

bool CompressToFile(const uint8_t* data, size_t size, const std::string& path, unsigned mode,
                    uint64_t* compressed, std::string* error) {
  BzipWriter writer;
  if (!writer.Open(path, error)) return false;
  if (!writer.Write(data, size)) {
    *error = path + ": " + (errno != 0 ? strerror(errno) : "compression failed");
    return false;
  }
  return writer.Finish(mode, compressed, error);
}

}  // namespace mkupdate
