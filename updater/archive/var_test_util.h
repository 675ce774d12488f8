// Test helpers for VAR archives: hand-built archive bytes (also broken ones),
// bzip2 compression, temporary directories and whole-file I/O.
#ifndef UPDATER_ARCHIVE_VAR_TEST_UTIL_H_
#define UPDATER_ARCHIVE_VAR_TEST_UTIL_H_

#include <bzlib.h>
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vartest {

inline std::string BE32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = char(v >> 24);
  s[1] = char(v >> 16);
  s[2] = char(v >> 8);
  s[3] = char(v);
  return s;
}

inline std::string Bz2(const std::string& data, int block = 9) {
  unsigned int cap = unsigned(data.size() + data.size() / 100 + 600);
  std::string out(cap, '\0');
  int rv = BZ2_bzBuffToBuffCompress(&out[0], &cap, const_cast<char*>(data.data()),
                                    unsigned(data.size()), block, 0, 0);
  if (rv != BZ_OK) throw std::runtime_error("bzip2 compression failed");
  out.resize(cap);
  return out;
}

// Deterministic bytes that bzip2 cannot shrink much.
inline std::string NoisyBytes(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = char(x);
  }
  return s;
}

// One raw index entry; every field is written as given, so entries may lie.
struct RawEntry {
  uint32_t offset;
  uint32_t length;
  uint32_t mode;
  std::string name;
  bool nul = true;
};

inline std::string EntryBytes(const RawEntry& e) {
  std::string s = BE32(e.offset) + BE32(e.length) + BE32(e.mode) + e.name;
  if (e.nul) s.push_back('\0');
  return s;
}

// An item of a well-formed archive: stored bytes as given.
struct Item {
  std::string name;
  std::string stored;
  uint32_t mode = 0644;
};

// A well-formed archive holding `items` in order; `index_extra` is appended
// to the index bytes (and counted in index_size).
inline std::string BuildVar(const std::vector<Item>& items, const std::string& index_extra = "") {
  std::string data;
  std::string index;
  uint32_t pos = 8;
  for (const Item& it : items) {
    index += EntryBytes({pos, uint32_t(it.stored.size()), it.mode, it.name});
    data += it.stored;
    pos += uint32_t(it.stored.size());
  }
  index += index_extra;
  return "VAR1" + BE32(pos) + data + BE32(uint32_t(index.size())) + index;
}

// An archive with the given data area and raw index entries.
inline std::string BuildRawVar(const std::string& data, const std::vector<RawEntry>& entries) {
  std::string index;
  for (const RawEntry& e : entries) index += EntryBytes(e);
  return "VAR1" + BE32(uint32_t(8 + data.size())) + data + BE32(uint32_t(index.size())) + index;
}

inline void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path);
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    fclose(f);
    throw std::runtime_error("cannot write " + path);
  }
  fclose(f);
  chmod(path.c_str(), mode);
}

inline bool ReadFile(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->append(buf, n);
  fclose(f);
  return true;
}

inline std::string ReadFileOr(const std::string& path, const std::string& missing = "<missing>") {
  std::string s;
  return ReadFile(path, &s) ? s : missing;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return mode_t(-1);
  return st.st_mode & 07777;
}

// Removes `path` with everything below it; links are removed, not followed.
inline void RemoveTree(const std::string& path) {
  nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int flag, struct FTW*) {
        if (flag == FTW_DP)
          rmdir(p);
        else
          unlink(p);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

// Every path from `root` down, one a line; links are not followed.
inline std::string ListTree(const std::string& root) {
  static std::string* sink;
  std::string out;
  sink = &out;
  nftw(
      root.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        *sink += p;
        *sink += '\n';
        return 0;
      },
      16, FTW_PHYS);
  return out;
}

// A fresh directory under TMPDIR, removed with its contents on destruction.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vesk-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
  }
  ~TempDir() { RemoveTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vartest

#endif  // UPDATER_ARCHIVE_VAR_TEST_UTIL_H_
