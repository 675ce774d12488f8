// Entry of the updater: command line, working directory, optional wait, the
// lock, the log, the worker thread with the progress window, and the callback
// program.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "updater/engine/do_update.h"
#include "updater/engine/file_ops.h"
#include "updater/engine/update_log.h"
#include "updater/progress/progress_ui.h"

namespace {

void* UpdateThread(void*) {
  DoUpdate();
  return nullptr;
}

// putenv keeps the strings themselves in the environment: static storage.
char kNoRestart[] = "NO_EM_RESTART=";
char kLaunchedChild[] = "VESK_LAUNCHED_CHILD=1";

const char kUsage[] =
    "Usage: updater update-dir apply-to-dir [wait-pid [callback-working-dir callback-path "
    "args...]]\n";

// Takes the exclusive lock of one directory without waiting. False when
// another updater holds it. A file system without locks is said on standard
// error and the run goes on: refusing would leave such an application never
// updated.
bool LockDirectory(int fd, const char* what, const char* path) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) {
    fprintf(stderr, "updater: another updater is working on the %s %s; nothing done\n", what, path);
    return false;
  }
  fprintf(stderr, "updater: warning: cannot lock the %s %s: %s\n", what, path, strerror(errno));
  return true;
}

// Two updaters on one application directory, or with one update directory,
// would mix their changes, logs and journals: the second stops before it
// touches anything. The locks go with the process (and with exec, the
// descriptors being close-on-exec).
bool LockDirectories(const char* update_path, const char* app_path) {
  if (!LockDirectory(AppDir().fd(), "application directory", app_path)) return false;
  if (!UpdateDir().bound()) return true;  // nothing there to protect
  struct stat app, upd;
  if (fstat(AppDir().fd(), &app) == 0 && fstat(UpdateDir().fd(), &upd) == 0 &&
      app.st_dev == upd.st_dev && app.st_ino == upd.st_ino)
    return true;  // one directory, locked already
  return LockDirectory(UpdateDir().fd(), "update directory", update_path);
}

}  // namespace

int main(int argc, char** argv) {
  PrepareProgressUI(&argc, &argv);

  if (argc < 3 || argv[1][0] == '\0') {
    if (argc >= 3) fprintf(stderr, "updater: the update directory must not be empty\n");
    fputs(kUsage, stderr);
    return 1;
  }

  // Everything the manifest names is relative to the application directory;
  // a relative update directory is too.
  if (chdir(argv[2]) != 0) return 1;

  if (argc > 3) {
    pid_t pid = atoi(argv[3]);
    if (pid != 0) waitpid(pid, nullptr, 0);
  }

  update_dir = argv[1];

  // Every file operation of the run resolves beneath these two.
  if (AppDir().Bind(".") != 0) {
    fprintf(stderr, "updater: cannot open the application directory %s: %s\n", argv[2],
            strerror(errno));
    return 1;
  }
  // A missing update directory is reported when the log cannot be opened.
  UpdateDir().Bind(update_dir);
  if (!LockDirectories(argv[1], argv[2])) return 1;

  open_update_log();
  write_log("SOURCE DIRECTORY %s\n", argv[1]);
  write_log("DESTINATION DIRECTORY %s\n", argv[2]);

  pthread_t worker;
  if (pthread_create(&worker, nullptr, UpdateThread, nullptr) == 0) {
    RunProgressUI();
    pthread_join(worker, nullptr);
  }

  close_update_log();

  // Five arguments name a working directory but no program: nothing to start.
  if (argc > 5) {
    putenv(kNoRestart);
    putenv(kLaunchedChild);
    // The log is closed by now, so the warning goes to standard error; the
    // callback is started from the application directory all the same.
    if (chdir(argv[4]) != 0) fprintf(stderr, "Warning: chdir failed\n");
    execv(argv[5], argv + 5);
    fprintf(stderr, "updater: cannot start the callback %s: %s\n", argv[5], strerror(errno));
  }
  return 0;
}
