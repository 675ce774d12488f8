// The engine's in-process test fixture: a fresh application directory that is
// the working directory, and an update directory holding the log, both bound
// as the engine binds them, and the run over them. Files and trees are the
// testing library's.
#ifndef UPDATER_ENGINE_ENGINE_FIXTURE_H_
#define UPDATER_ENGINE_ENGINE_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "testing/files.h"
#include "updater/engine/file_ops.h"
#include "updater/engine/update_journal.h"
#include "updater/engine/update_log.h"
#include "updater/engine/update_run.h"

namespace engine_test {

// <tmp>/app is the working directory, <tmp>/upd the update directory.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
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
    run_ = std::make_unique<UpdateRun>(AppDir(), UpdateDir(), upd_.c_str(), Transaction());
    open_update_log();
  }

  void TearDown() override {
    run_.reset();
    close_update_log();
    AppDir().Unbind();
    UpdateDir().Unbind();
    if (chdir(old_cwd_.c_str()) != 0) ADD_FAILURE() << "chdir back";
  }

  // Closes the log and returns its text; later lines are dropped.
  std::string Log() {
    close_update_log();
    return vtest::ReadFile(upd_ + "/update.log");
  }

  vtest::TempDir dir_;
  std::string root_, app_, upd_, old_cwd_;
  // The run the actions and passes are given, as DoUpdate makes it.
  std::unique_ptr<UpdateRun> run_;
};

}  // namespace engine_test

#endif  // UPDATER_ENGINE_ENGINE_FIXTURE_H_
