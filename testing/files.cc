// Temporary directories, whole-file I/O and tree descriptions for tests.
#include "testing/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace vtest {
namespace {

[[noreturn]] void Fail(const std::string& path, int err) {
  throw std::runtime_error(path + ": " + strerror(err));
}

std::string Octal(mode_t mode) {
  char text[8];
  snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

void Describe(const std::string& root, const std::string& rel,
              std::map<std::string, std::string>* out) {
  const std::string path = root + rel;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  std::string& desc = (*out)[rel];
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof(target));
    desc = "-> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  } else if (S_ISDIR(st.st_mode)) {
    desc = Octal(st.st_mode) + " <dir>";
    for (const std::string& name : Names(path)) Describe(root, rel + "/" + name, out);
  } else if (S_ISREG(st.st_mode)) {
    desc = Octal(st.st_mode) + " " + ReadFile(path);
  } else {
    // Never opened: a pipe would block the reader.
    desc = Octal(st.st_mode) + " <special>";
  }
}

}  // namespace

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vesk-test-XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) Fail(tmpl, errno);
  // The real path: programs that resolve their own paths name it so too.
  char real[PATH_MAX];
  path_ = realpath(tmpl.c_str(), real) != nullptr ? real : tmpl;
}

TempDir::~TempDir() { RemoveTree(path_); }

bool ReadFile(const std::string& path, std::string* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out->append(buf, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

std::string ReadFile(const std::string& path) {
  std::string s;
  return ReadFile(path, &s) ? s : "";
}

std::string ReadFileOr(const std::string& path, const std::string& missing) {
  std::string s;
  return ReadFile(path, &s) ? s : missing;
}

void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail(path, errno);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      close(fd);
      Fail(path, err);
    }
    done += static_cast<size_t>(n);
  }
  const int err = fchmod(fd, mode) != 0 ? errno : 0;
  close(fd);
  if (err != 0) Fail(path, err);
}

void MakeDirs(const std::string& path, mode_t mode) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && mkdir(part.c_str(), mode) != 0 && errno != EEXIST) Fail(part, errno);
    if (slash == std::string::npos) break;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) Fail(path, ENOTDIR);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t Mode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void RemoveTree(const std::string& path) {
  struct stat st;
  if (path.empty() || lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // Writable and searchable first, or a read-only test tree would stay.
    chmod(path.c_str(), 0700);
    for (const std::string& name : Names(path)) RemoveTree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
  }
  closedir(d);
  return names;
}

std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  Describe(root, "", &out);
  return out;
}

}  // namespace vtest
