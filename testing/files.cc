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

// Takes the error as an argument, so callers can save errno before cleanup calls such as close
// overwrite it.
[[noreturn]] void Fail(const std::string& path, int err) {
  throw std::runtime_error(path + ": " + strerror(err));
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits: 0100644 becomes
// "0644".
std::string Octal(mode_t mode) {
  char text[8];
  snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Adds one entry per path, keyed relative to root, with root itself under the empty key. lstat
// keeps links from being followed, so a link to a parent folder cannot cause endless recursion.
void Describe(const std::string& root, const std::string& rel, Folders folders,
              std::map<std::string, std::string>* out) {
  const std::string path = rel.empty() ? root : root + "/" + rel;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (folders == Folders::kWithModes) (*out)[rel] = Octal(st.st_mode) + " <dir>";
    if (folders == Folders::kWithoutModes) (*out)[rel] = "<dir>";
    for (const std::string& name : Names(path))
      Describe(root, rel.empty() ? name : rel + "/" + name, folders, out);
  } else if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t n = readlink(path.c_str(), target, sizeof(target));
    (*out)[rel] = "-> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  } else if (S_ISREG(st.st_mode)) {
    (*out)[rel] = Octal(st.st_mode) + " " + ReadFile(path);
  } else {
    // Never opened: a pipe would block the reader.
    (*out)[rel] = Octal(st.st_mode) + " <special>";
  }
}

// What a snapshot's entry is, for messages: its kind, bits and size.
std::string Summary(const std::map<std::string, std::string>& snapshot, const std::string& path) {
  const auto it = snapshot.find(path);
  if (it == snapshot.end()) return "absent";
  const std::string& desc = it->second;
  if (desc.rfind("-> ", 0) == 0) return "link " + desc;
  // Must come before the split below, because this form has no mode digits in front.
  if (desc == "<dir>") return "folder";
  // Four mode digits and a space precede the content: "0644 hello" leaves "hello", 5 bytes. An
  // empty file is just "0644 ", which the size test turns into an empty rest.
  const std::string bits = desc.substr(0, 4), rest = desc.size() > 5 ? desc.substr(5) : "";
  if (rest == "<dir>") return "folder " + bits;
  if (rest == "<special>") return "special file " + bits;
  return "file " + bits + " of " + std::to_string(rest.size()) + " bytes";
}

}  // namespace

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // mkdtemp replaces the X characters in place, so it needs this writable string.
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vesk-test-XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) Fail(tmpl, errno);
  // The real path: programs that resolve their own paths name it so too.
  char real[PATH_MAX];
  path_ = realpath(tmpl.c_str(), real) != nullptr ? real : tmpl;
}

TempDir::~TempDir() { RemoveTree(path_); }

// Returns false both when the file cannot be opened and when reading fails midway. In the first
// case out is untouched; in the second it holds the part already read.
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

// A missing file and an empty one both give an empty string; use ReadFileOr where the difference
// matters.
std::string ReadFile(const std::string& path) {
  std::string s;
  return ReadFile(path, &s) ? s : "";
}

std::string ReadFileOr(const std::string& path, const std::string& missing) {
  std::string s;
  return ReadFile(path, &s) ? s : missing;
}

void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  // A new file is created with owner write access, and the requested mode is set only after
  // writing. That fchmod also makes the final bits independent of the umask.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail(path, errno);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    // An interrupted write is retried from the same offset, and a short write continues after the
    // bytes already accepted.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write returning 0 sets no errno, so EIO stands in for it.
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
  // Creates each prefix in turn, starting the search at 1 to step over a leading slash: "/a/b"
  // makes "/a" and then "/a/b", where npos selects the whole path.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && mkdir(part.c_str(), mode) != 0 && errno != EEXIST) Fail(part, errno);
    if (slash == std::string::npos) break;
  }
  struct stat st;
  // EEXIST is accepted above even when the name is a plain file, so this confirms that the result
  // is a directory. stat follows links, so a link to a directory passes.
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) Fail(path, ENOTDIR);
}

// Looks at the link itself, so a dangling link exists.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t Mode(const std::string& path) {
  struct stat st;
  // A missing path gives 0, the same as a file with no permission bits.
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void RemoveTree(const std::string& path) {
  struct stat st;
  // lstat makes a link to a directory go to the unlink branch, leaving its target alone.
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

// The set sorts the names, so walks do not depend on directory order. A folder that cannot be
// opened gives an empty set.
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

std::map<std::string, std::string> Snapshot(const std::string& root, Folders folders) {
  std::map<std::string, std::string> out;
  Describe(root, "", folders, &out);
  return out;
}

std::string FirstDifference(const std::map<std::string, std::string>& got,
                            const std::map<std::string, std::string>& want) {
  // Joins the paths of both sides, so entries present on only one are found too; the sorted order
  // makes the reported difference repeatable.
  std::set<std::string> paths;
  for (const auto& entry : got) paths.insert(entry.first);
  for (const auto& entry : want) paths.insert(entry.first);
  for (const std::string& path : paths) {
    const auto g = got.find(path);
    const auto w = want.find(path);
    if (g != got.end() && w != want.end() && g->second == w->second) continue;
    std::string how = "got " + Summary(got, path) + ", want " + Summary(want, path);
    // Equal kind, bits and size would print identical text on both sides, so the message says that
    // the content differs.
    if (g != got.end() && w != want.end() && Summary(got, path) == Summary(want, path))
      how += " (bytes differ)";
    return (path.empty() ? "." : path) + ": " + how;
  }
  // An empty result means that the two snapshots are equal.
  return "";
}

}  // namespace vtest
