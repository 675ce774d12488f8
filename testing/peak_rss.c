/* Runs a program and tells its peak resident memory. A test process that
 * holds its fixtures cannot measure a child itself: a forked child's peak
 * includes the pages it shares with its parent until it execs. This small
 * process forks the program from its own fresh image instead.
 *
 *   peak_rss OUT PROGRAM [ARGS...]
 *
 * writes the program's peak in KiB (wait4's ru_maxrss) to the file OUT and
 * exits with the program's status (128 + N for a signal N). */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: peak_rss OUT PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    execv(argv[2], argv + 2);
    perror(argv[2]);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return 2;
  FILE* out = fopen(argv[1], "w");
  if (!out || fprintf(out, "%ld\n", usage.ru_maxrss) < 0 || fclose(out) != 0) return 2;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
