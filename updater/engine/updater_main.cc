// Entry of the updater: command line, working directory, optional wait, the
// log, the worker thread with the progress window, and the callback program.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "updater/engine/do_update.h"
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

}  // namespace

int main(int argc, char** argv) {
  PrepareProgressUI(&argc, &argv);

  if (argc < 3) {
    fprintf(stderr,
            "Usage: updater update-dir apply-to-dir "
            "[wait-pid [callback-working-dir callback-path args...]]\n");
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
  }
  return 0;
}
