// The temporary file beside the target, its commit by rename and its removal
// on every other way out.
#include "base/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace vesk {
namespace {

std::string Cause(const std::string& path, int err) { return path + ": " + strerror(err); }

// Room for the dot, the random part and the separator within a 255-byte name.
constexpr size_t kMaxBaseInTempName = 240;

std::string RandomSuffix() {
  static std::atomic<uint64_t> sequence{0};
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof(bits), 0) != static_cast<ssize_t>(sizeof(bits))) {
    // O_EXCL guards against a clash; the name need only change from try to try.
    bits = (static_cast<uint64_t>(getpid()) << 32) ^ sequence.fetch_add(1);
  }
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  for (int i = 0; i < 8; ++i, bits /= 62) s += kChars[bits % 62];
  return s;
}

}  // namespace

bool OutputFile::Open(const std::string& path, std::string* error) {
  return OpenAt(AT_FDCWD, path, error);
}

bool OutputFile::OpenAt(int dir_fd, const std::string& path, std::string* error,
                        unsigned create_mode) {
  Discard();
  dir_fd_ = dir_fd;
  path_ = path;
  write_errno_ = 0;
  struct stat st;
  if (fstatat(dir_fd_, path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
    *error = Cause(path, EISDIR);
    return false;
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp_ = dir + "." + base.substr(0, kMaxBaseInTempName) + "." + RandomSuffix();
    // Created as any new file would be, so that its bits show what the umask
    // allows; then private until the commit gives it its final bits.
    fd = openat(dir_fd_, temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                static_cast<mode_t>(create_mode & 07777));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int err = errno;
    temp_.clear();
    *error = Cause(path, err);
    return false;
  }
  if (fstat(fd, &st) == 0) default_mode_ = st.st_mode & 0777;
  fp_ = fdopen(fd, "wb+");
  if (fp_ == nullptr || fchmod(fd, 0600) != 0) {
    const int err = errno;
    if (fp_ == nullptr) close(fd);
    Discard();
    *error = Cause(path, err);
    return false;
  }
  return true;
}

bool OutputFile::Write(const void* data, size_t size) {
  if (fp_ == nullptr) return false;
  if (write_errno_ == 0 && size > 0 && fwrite(data, 1, size, fp_) != size)
    write_errno_ = errno != 0 ? errno : EIO;
  return write_errno_ == 0;
}

bool OutputFile::Commit(unsigned mode, std::string* error) {
  if (fp_ == nullptr) {
    *error = Cause(path_, EBADF);
    return false;
  }
  int err = write_errno_;
  if (err == 0 && (ferror(fp_) || fflush(fp_) != 0)) err = errno != 0 ? errno : EIO;
  const unsigned bits = mode == kDefaultMode ? default_mode_ : (mode & 07777);
  if (err == 0 && (fchmod(fileno(fp_), bits) != 0 || fsync(fileno(fp_)) != 0)) err = errno;
  if (err == 0) {
    const int rc = fclose(fp_);
    fp_ = nullptr;
    if (rc != 0) err = errno;
  }
  if (err == 0 && renameat(dir_fd_, temp_.c_str(), dir_fd_, path_.c_str()) != 0) err = errno;
  if (err != 0) {
    Discard();
    *error = Cause(path_, err);
    return false;
  }
  temp_.clear();
  return true;
}

void OutputFile::Discard() {
  if (fp_ != nullptr) {
    fclose(fp_);
    fp_ = nullptr;
  }
  if (!temp_.empty()) {
    unlinkat(dir_fd_, temp_.c_str(), 0);
    temp_.clear();
  }
}

bool WriteFileAtomically(const std::string& path, const void* data, size_t size, unsigned mode,
                         std::string* error) {
  OutputFile out;
  if (!out.Open(path, error)) return false;
  out.Write(data, size);
  return out.Commit(mode, error);
}

}  // namespace vesk
