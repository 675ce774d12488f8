// Fixtures for the engine's tests: a scratch application directory that is the
// working directory, an update directory with the log, and small file helpers.
#ifndef UPDATER_ENGINE_ENGINE_TEST_UTIL_H_
#define UPDATER_ENGINE_ENGINE_TEST_UTIL_H_

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "updater/engine/file_ops.h"
#include "updater/engine/update_journal.h"
#include "updater/engine/update_log.h"

namespace engine_test {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  chmod(path.c_str(), mode);
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline mode_t Mode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  chmod(path, 0700);
  return remove(path);
}

inline void RemoveTree(const std::string& path) {
  // Directories first made writable so read-only test trees can go.
  nftw(
      path.c_str(),
      [](const char* p, const struct stat* st, int type, struct FTW*) {
        if (type == FTW_D) chmod(p, 0700);
        (void)st;
        return 0;
      },
      16, FTW_PHYS);
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// A description of a tree: relative path -> mode and content ("<dir>" for a
// directory, "-> target" for a symbolic link), to compare before and after.
inline std::map<std::string, std::string>& SnapshotSink() {
  static std::map<std::string, std::string> sink;
  return sink;
}

inline std::map<std::string, std::string> Snapshot(const std::string& root) {
  SnapshotSink().clear();
  static size_t root_len;
  root_len = root.size();
  nftw(
      root.c_str(),
      [](const char* p, const struct stat* st, int type, struct FTW*) {
        std::string rel = std::string(p).substr(root_len);
        char mode[16];
        snprintf(mode, sizeof(mode), "%04o ", st->st_mode & 07777);
        std::string desc = mode;
        if (type == FTW_D || type == FTW_DNR) {
          desc += "<dir>";
        } else if (type == FTW_SL || type == FTW_SLN) {
          char target[4096];
          ssize_t n = readlink(p, target, sizeof(target) - 1);
          desc = "-> " + std::string(target, n > 0 ? n : 0);
        } else if (S_ISREG(st->st_mode)) {
          desc += ReadFile(p);
        } else {
          desc += "<special>";  // a FIFO would block a read
        }
        SnapshotSink()[rel] = desc;
        return 0;
      },
      16, FTW_PHYS);
  return SnapshotSink();
}

// Scratch directories: <tmp>/app is the working directory, <tmp>/upd the
// update directory holding update.log.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/engine-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    app_ = root_ + "/app";
    upd_ = root_ + "/upd";
    ASSERT_EQ(mkdir(app_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(upd_.c_str(), 0755), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(app_.c_str()), 0);
    update_dir = upd_.c_str();
    ASSERT_EQ(AppDir().Bind("."), 0);
    ASSERT_EQ(UpdateDir().Bind(upd_.c_str()), 0);
    Transaction().Reset();
    open_update_log();
  }

  void TearDown() override {
    close_update_log();
    AppDir().Unbind();
    UpdateDir().Unbind();
    if (chdir(old_cwd_.c_str()) != 0) ADD_FAILURE() << "chdir back";
    RemoveTree(root_);
  }

  // Closes the log and returns its text; later lines are dropped.
  std::string Log() {
    close_update_log();
    return ReadFile(upd_ + "/update.log");
  }

  std::string root_, app_, upd_, old_cwd_;
};

}  // namespace engine_test

#endif  // UPDATER_ENGINE_ENGINE_TEST_UTIL_H_
