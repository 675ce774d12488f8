/* Changes a directory through every kind of call the recorder watches (plain,
 * *at, raw syscall(), stdio), from two threads at once, for the recorder's
 * test: the recorded calls replayed must give the tree this leaves.
 *   trace_record_probe DIR */
#define _GNU_SOURCE 1
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

static int g_dir;

static void must(int ok, const char* what) {
  if (!ok) {
    perror(what);
    exit(1);
  }
}

/* A second thread writes its own file in many small pieces and renames it
 * while the main thread works elsewhere in the same tree. */
static void* writer(void* arg) {
  (void)arg;
  int fd = openat(g_dir, "t/log.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  must(fd >= 0, "openat t/log.tmp");
  for (int i = 0; i < 200; ++i) {
    char line[32];
    int n = snprintf(line, sizeof line, "line %d\n", i);
    must(write(fd, line, (size_t)n) == n, "write t/log.tmp");
  }
  must(fdatasync(fd) == 0, "fdatasync");
  must(close(fd) == 0, "close");
  must(renameat(g_dir, "t/log.tmp", g_dir, "t/log") == 0, "renameat");
  return NULL;
}

int main(int argc, char** argv) {
  must(argc == 2, "usage: trace_record_probe DIR");
  must(chdir(argv[1]) == 0, "chdir");
  g_dir = open(".", O_RDONLY | O_DIRECTORY);
  must(g_dir >= 0, "open .");
  must(mkdirat(g_dir, "t", 0755) == 0, "mkdirat t");

  pthread_t thread;
  must(pthread_create(&thread, NULL, writer, NULL) == 0, "pthread_create");

  /* Raw openat2, relative to a directory descriptor. */
  struct {
    uint64_t flags, mode, resolve;
  } how = {O_WRONLY | O_CREAT | O_TRUNC, 0640, 0};
  int fd = (int)syscall(SYS_openat2, g_dir, "raw.bin", &how, sizeof how);
  if (fd < 0) fd = openat(g_dir, "raw.bin", O_WRONLY | O_CREAT | O_TRUNC, 0640);
  must(fd >= 0, "openat2 raw.bin");
  struct iovec iov[2] = {{"abc", 3}, {"defgh", 5}};
  must(writev(fd, iov, 2) == 8, "writev");
  must(pwrite(fd, "XY", 2, 1) == 2, "pwrite");
  must(posix_fallocate(fd, 0, 64) == 0, "posix_fallocate");
  must(ftruncate(fd, 20) == 0, "ftruncate");
  must(fsync(fd) == 0, "fsync");
  must(close(fd) == 0, "close raw.bin");

  /* An existing file truncated and rewritten through stdio, with a seek back. */
  FILE* f = fopen("old.txt", "w+");
  must(f != NULL, "fopen old.txt");
  fprintf(f, "first %d\n", 1);
  must(fwrite("second\n", 1, 7, f) == 7, "fwrite");
  must(fseek(f, 0, SEEK_SET) == 0, "fseek");
  fputs("FIRST", f);
  must(fclose(f) == 0, "fclose");
  f = fopen("appended.txt", "a");
  must(f != NULL, "fopen appended.txt");
  fputc('+', f);
  must(fclose(f) == 0, "fclose appended.txt");

  /* Names: the plain calls and the *at ones. */
  must(rename("gone.txt", "t/moved.txt") == 0, "rename");
  must(linkat(g_dir, "t/moved.txt", g_dir, "hard.txt", 0) == 0, "linkat");
  must(symlinkat("t/moved.txt", g_dir, "sym") == 0, "symlinkat");
  must(unlinkat(g_dir, "sub/one", 0) == 0, "unlinkat");
  must(unlinkat(g_dir, "sub", AT_REMOVEDIR) == 0, "unlinkat sub");
  must(fchmodat(g_dir, "raw.bin", 0604, 0) == 0, "fchmodat");
  must(mkdir("made", 0700) == 0, "mkdir");
  must(remove("drop.txt") == 0, "remove");
  must(rename("with space.txt", "t/\xc3\xa9t\xc3\xa9 100%\n.txt") == 0, "rename to an odd name");
  must(syscall(SYS_renameat2, g_dir, "hard.txt", g_dir, "made/hard.txt", 1 /* NOREPLACE */) == 0,
       "renameat2");
  /* A file written before it has a name, then linked in. */
  fd = openat(g_dir, "t", O_TMPFILE | O_WRONLY, 0644);
  if (fd >= 0) {
    must(write(fd, "unnamed", 7) == 7, "write unnamed");
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    must(linkat(AT_FDCWD, self, g_dir, "t/named", AT_SYMLINK_FOLLOW) == 0, "linkat tmpfile");
    must(close(fd) == 0, "close tmpfile");
  }
  must(syncfs(g_dir) == 0, "syncfs");

  must(pthread_join(thread, NULL) == 0, "pthread_join");
  close(g_dir);
  return 0;
}
