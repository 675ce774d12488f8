/* LD_PRELOAD library for fault and kill sweeps over the updater: counts the
 * file operations made by the worker thread and fails, or SIGKILLs the process
 * at, the N-th of them.
 *
 * Environment:
 *   VESK_FAULT_MODE   count | fail | kill
 *   VESK_FAULT_AT     N, 1-based index of the operation to fail or kill at
 *   VESK_FAULT_ERRNO  ENOSPC | EIO | EACCES (or a number), for fail mode
 *   VESK_FAULT_LOG    file that receives "<ops> <mutating ops> <call> <path>" at
 *                     exit, naming the operation that was failed or killed at
 * fail mode counts every file operation, kill mode only mutating ones (kill
 * happens before the operation runs). Operations on update.log and
 * update.status (and the status's temporary "update.status.new") are left
 * alone: they are the channel the sweep reads.
 * Besides the path calls of the C library, the *at calls the updater resolves
 * paths with are counted (openat, syscall(SYS_openat2), fstatat, readlinkat,
 * symlinkat, mkdirat, unlinkat, renameat, fchmodat, faccessat, fdopendir, readdir,
 * syncfs); for them the log names the path relative to the directory
 * descriptor.
 * Only threads other than the main thread are counted (the update's worker
 * and the read-ahead threads that inflate archive items beside it), so
 * process start-up and the main thread's own work never shift the numbering. */
/* Both forms of each call are defined below by their plain names, so the
 * build's large-file and 64-bit-time renamings must not apply here. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define _GNU_SOURCE 1
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fts.h>
#include <linux/openat2.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { MODE_OFF, MODE_COUNT, MODE_FAIL, MODE_KILL };

static int g_mode = -1;
static long g_at;
static int g_errno = EIO;
static long g_ops, g_mutating;
static char g_excluded_fd[4096];
/* The operation that was failed or killed at: "<call> <path or fd>". */
static char g_hit_desc[512] = "-";

static int errno_from_name(const char* s) {
  if (!s || !*s) return EIO;
  if (!strcmp(s, "ENOSPC")) return ENOSPC;
  if (!strcmp(s, "EIO")) return EIO;
  if (!strcmp(s, "EACCES")) return EACCES;
  return atoi(s) > 0 ? atoi(s) : EIO;
}

static void write_counts(void) {
  const char* log = getenv("VESK_FAULT_LOG");
  if (!log) return;
  int saved = errno;
  int fd = (int)syscall(SYS_open, log, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    char buf[512];
    int n = snprintf(buf, sizeof buf, "%ld %ld %.400s\n", g_ops, g_mutating, g_hit_desc);
    if (write(fd, buf, (size_t)n) < 0) { /* nothing to do */
    }
    close(fd);
  }
  errno = saved;
}

static void init(void) {
  if (g_mode >= 0) return;
  const char* m = getenv("VESK_FAULT_MODE");
  g_mode = !m                    ? MODE_OFF
           : !strcmp(m, "count") ? MODE_COUNT
           : !strcmp(m, "fail")  ? MODE_FAIL
           : !strcmp(m, "kill")  ? MODE_KILL
                                 : MODE_OFF;
  const char* at = getenv("VESK_FAULT_AT");
  g_at = at ? atol(at) : 0;
  g_errno = errno_from_name(getenv("VESK_FAULT_ERRNO"));
  if (g_mode != MODE_OFF) atexit(write_counts);
}

static int excluded_path(const char* path) {
  if (!path) return 0;
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  return !strcmp(base, "update.log") || !strcmp(base, "update.status") ||
         !strcmp(base, "update.status.new");
}

static int excluded_fd(int fd) {
  return fd >= 0 && fd < (int)sizeof g_excluded_fd && g_excluded_fd[fd];
}

static void mark_fd(int fd, int excluded) {
  if (fd >= 0 && fd < (int)sizeof g_excluded_fd) g_excluded_fd[fd] = (char)excluded;
}

static void describe(const char* op, const char* path, int fd) {
  if (path)
    snprintf(g_hit_desc, sizeof g_hit_desc, "%s %s", op, path);
  else
    snprintf(g_hit_desc, sizeof g_hit_desc, "%s fd:%d", op, fd);
  for (char* p = g_hit_desc; *p; ++p)
    if (*p == '\n') *p = '?';
}

/* Returns 1 when the caller must fail with errno set. op and path (or fd)
 * name the operation for the log. */
static int hit_op(const char* op, const char* path, int fd, int mutating) {
  init();
  if (g_mode == MODE_OFF) return 0;
  if (gettid() == getpid()) return 0;
  /* The update's worker is not alone: read-ahead threads read the archive
   * beside it. Each operation gets a number of its own. */
  long nth = __atomic_add_fetch(&g_ops, 1, __ATOMIC_SEQ_CST);
  long mut = mutating ? __atomic_add_fetch(&g_mutating, 1, __ATOMIC_SEQ_CST) : 0;
  if (g_mode == MODE_FAIL && nth == g_at) {
    describe(op, path, fd);
    errno = g_errno;
    return 1;
  }
  if (g_mode == MODE_KILL && mutating && mut == g_at) {
    describe(op, path, fd);
    write_counts();
    kill(getpid(), SIGKILL);
  }
  return 0;
}

#define hit(mutating) hit_op(__func__, NULL, -1, mutating)
#define hit_path(p, mutating) hit_op(__func__, p, -1, mutating)
#define hit_fd(f, mutating) hit_op(__func__, NULL, f, mutating)

#define REAL(name)                      \
  static __typeof__(&name) real_##name; \
  if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

static int open_mutates(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

#define DEFINE_OPEN(name)                                      \
  int name(const char* path, int flags, ...) {                 \
    mode_t mode = 0;                                           \
    if (flags & (O_CREAT | __O_TMPFILE)) {                     \
      va_list ap;                                              \
      va_start(ap, flags);                                     \
      mode = va_arg(ap, mode_t);                               \
      va_end(ap);                                              \
    }                                                          \
    REAL(name);                                                \
    int ex = excluded_path(path);                              \
    if (!ex && hit_path(path, open_mutates(flags))) return -1; \
    int fd = real_##name(path, flags, mode);                   \
    mark_fd(fd, ex);                                           \
    return fd;                                                 \
  }
DEFINE_OPEN(open)
DEFINE_OPEN(open64)

#define DEFINE_OPENAT(name)                                    \
  int name(int dirfd, const char* path, int flags, ...) {      \
    mode_t mode = 0;                                           \
    if (flags & (O_CREAT | __O_TMPFILE)) {                     \
      va_list ap;                                              \
      va_start(ap, flags);                                     \
      mode = va_arg(ap, mode_t);                               \
      va_end(ap);                                              \
    }                                                          \
    REAL(name);                                                \
    int ex = excluded_path(path);                              \
    if (!ex && hit_path(path, open_mutates(flags))) return -1; \
    int fd = real_##name(dirfd, path, flags, mode);            \
    mark_fd(fd, ex);                                           \
    return fd;                                                 \
  }
DEFINE_OPENAT(openat)
DEFINE_OPENAT(openat64)

int creat(const char* path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) {
  return open64(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

#define DEFINE_FOPEN(name)                                                           \
  FILE* name(const char* path, const char* mode) {                                   \
    REAL(name);                                                                      \
    int ex = excluded_path(path);                                                    \
    int mut = mode && (strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+')); \
    if (!ex && hit_path(path, mut)) return NULL;                                     \
    FILE* f = real_##name(path, mode);                                               \
    if (f) mark_fd(fileno(f), ex);                                                   \
    return f;                                                                        \
  }
DEFINE_FOPEN(fopen)
DEFINE_FOPEN(fopen64)

FILE* fdopen(int fd, const char* mode) {
  REAL(fdopen);
  if (!excluded_fd(fd) && hit_fd(fd, 0)) return NULL;
  return real_fdopen(fd, mode);
}

ssize_t read(int fd, void* buf, size_t n) {
  REAL(read);
  if (!excluded_fd(fd) && hit_fd(fd, 0)) return -1;
  return real_read(fd, buf, n);
}

/* Positioned reads: the signature check reads update.var with them. */
ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  REAL(pread);
  if (!excluded_fd(fd) && hit_fd(fd, 0)) return -1;
  return real_pread(fd, buf, n, offset);
}

ssize_t pread64(int fd, void* buf, size_t n, off64_t offset) {
  REAL(pread64);
  if (!excluded_fd(fd) && hit_fd(fd, 0)) return -1;
  return real_pread64(fd, buf, n, offset);
}

ssize_t write(int fd, const void* buf, size_t n) {
  REAL(write);
  if (!excluded_fd(fd) && fd > 2 && hit_fd(fd, 1)) return -1;
  return real_write(fd, buf, n);
}

size_t fread(void* buf, size_t size, size_t n, FILE* f) {
  REAL(fread);
  if (!excluded_fd(fileno(f)) && hit_fd(fileno(f), 0)) return 0;
  return real_fread(buf, size, n, f);
}

size_t fwrite(const void* buf, size_t size, size_t n, FILE* f) {
  REAL(fwrite);
  if (!excluded_fd(fileno(f)) && fileno(f) > 2 && hit_fd(fileno(f), 1)) return 0;
  return real_fwrite(buf, size, n, f);
}

int fclose(FILE* f) {
  REAL(fclose);
  int fd = fileno(f);
  /* A failed close still releases the stream: flush errors are what a real
   * disk reports here, so the stream is closed and EOF returned. */
  int fail = !excluded_fd(fd) && fd > 2 && hit_fd(fd, 1);
  int saved = errno;
  mark_fd(fd, 0);
  int rv = real_fclose(f);
  if (fail) {
    errno = saved;
    return EOF;
  }
  return rv;
}

int fflush(FILE* f) {
  REAL(fflush);
  if (f && !excluded_fd(fileno(f)) && fileno(f) > 2 && hit_fd(fileno(f), 1)) return EOF;
  return real_fflush(f);
}

int close(int fd) {
  REAL(close);
  mark_fd(fd, 0);
  return real_close(fd);
}

#define DEFINE_PATH1(name, mut)                                 \
  int name(const char* path) {                                  \
    REAL(name);                                                 \
    if (!excluded_path(path) && hit_path(path, mut)) return -1; \
    return real_##name(path);                                   \
  }
DEFINE_PATH1(unlink, 1)
DEFINE_PATH1(remove, 1)
DEFINE_PATH1(rmdir, 1)

int rename(const char* from, const char* to) {
  REAL(rename);
  if (hit_path(from, 1)) return -1;
  return real_rename(from, to);
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  if (hit_path(path, 1)) return -1;
  return real_mkdir(path, mode);
}

int chmod(const char* path, mode_t mode) {
  REAL(chmod);
  if (hit_path(path, 1)) return -1;
  return real_chmod(path, mode);
}

int fchmod(int fd, mode_t mode) {
  REAL(fchmod);
  if (hit_fd(fd, 1)) return -1;
  return real_fchmod(fd, mode);
}

int access(const char* path, int how) {
  REAL(access);
  if (!excluded_path(path) && hit_path(path, 0)) return -1;
  return real_access(path, how);
}

#define DEFINE_STAT(name, buf_type)                           \
  int name(const char* path, buf_type* buf) {                 \
    REAL(name);                                               \
    if (!excluded_path(path) && hit_path(path, 0)) return -1; \
    return real_##name(path, buf);                            \
  }
DEFINE_STAT(stat, struct stat)
DEFINE_STAT(lstat, struct stat)
DEFINE_STAT(stat64, struct stat64)
DEFINE_STAT(lstat64, struct stat64)

#define DEFINE_FSTAT(name, buf_type)                  \
  int name(int fd, buf_type* buf) {                   \
    REAL(name);                                       \
    if (!excluded_fd(fd) && hit_fd(fd, 0)) return -1; \
    return real_##name(fd, buf);                      \
  }
DEFINE_FSTAT(fstat, struct stat)
DEFINE_FSTAT(fstat64, struct stat64)

#define DEFINE_TRUNC(name, off)                       \
  int name(int fd, off len) {                         \
    REAL(name);                                       \
    if (!excluded_fd(fd) && hit_fd(fd, 1)) return -1; \
    return real_##name(fd, len);                      \
  }
DEFINE_TRUNC(ftruncate, off_t)
DEFINE_TRUNC(ftruncate64, off64_t)

#define DEFINE_FALLOCATE(name, off)      \
  int name(int fd, off start, off len) { \
    REAL(name);                          \
    if (hit_fd(fd, 1)) return errno;     \
    return real_##name(fd, start, len);  \
  }
DEFINE_FALLOCATE(posix_fallocate, off_t)
DEFINE_FALLOCATE(posix_fallocate64, off64_t)

FTS* fts_open(char* const* paths, int options, int (*cmp)(const FTSENT**, const FTSENT**)) {
  REAL(fts_open);
  if (hit_path(paths ? paths[0] : NULL, 0)) return NULL;
  return real_fts_open(paths, options, cmp);
}

FTSENT* fts_read(FTS* fts) {
  REAL(fts_read);
  if (hit(0)) return NULL;
  return real_fts_read(fts);
}

/* The *at calls of the updater's path resolution. */

#define DEFINE_FSTATAT(name, buf_type)                              \
  int name(int dirfd, const char* path, buf_type* buf, int flags) { \
    REAL(name);                                                     \
    if (!excluded_path(path) && hit_path(path, 0)) return -1;       \
    return real_##name(dirfd, path, buf, flags);                    \
  }
DEFINE_FSTATAT(fstatat, struct stat)
DEFINE_FSTATAT(fstatat64, struct stat64)

#if defined(__i386__)
/* A 32-bit program built with 64-bit times (the updater is) calls these in
 * place of the stat calls above; the buffers are only passed through. */
int __stat64_time64(const char* path, void* buf);
int __lstat64_time64(const char* path, void* buf);
int __fstat64_time64(int fd, void* buf);
int __fstatat64_time64(int dirfd, const char* path, void* buf, int flags);
DEFINE_STAT(__stat64_time64, void)
DEFINE_STAT(__lstat64_time64, void)
DEFINE_FSTAT(__fstat64_time64, void)
DEFINE_FSTATAT(__fstatat64_time64, void)
#endif

ssize_t readlinkat(int dirfd, const char* path, char* buf, size_t size) {
  REAL(readlinkat);
  if (hit_path(path, 0)) return -1;
  return real_readlinkat(dirfd, path, buf, size);
}

int symlinkat(const char* target, int dirfd, const char* path) {
  REAL(symlinkat);
  if (hit_path(path, 1)) return -1;
  return real_symlinkat(target, dirfd, path);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  REAL(mkdirat);
  if (hit_path(path, 1)) return -1;
  return real_mkdirat(dirfd, path, mode);
}

int unlinkat(int dirfd, const char* path, int flags) {
  REAL(unlinkat);
  if (!excluded_path(path) && hit_path(path, 1)) return -1;
  return real_unlinkat(dirfd, path, flags);
}

int renameat(int olddirfd, const char* from, int newdirfd, const char* to) {
  REAL(renameat);
  if (!excluded_path(from) && hit_path(from, 1)) return -1;
  return real_renameat(olddirfd, from, newdirfd, to);
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  REAL(fchmodat);
  if (hit_path(path, 1)) return -1;
  return real_fchmodat(dirfd, path, mode, flags);
}

int faccessat(int dirfd, const char* path, int how, int flags) {
  REAL(faccessat);
  if (hit_path(path, 0)) return -1;
  return real_faccessat(dirfd, path, how, flags);
}

DIR* fdopendir(int fd) {
  REAL(fdopendir);
  if (hit_fd(fd, 0)) return NULL;
  return real_fdopendir(fd);
}

#define DEFINE_READDIR(name, ent)           \
  struct ent* name(DIR* dir) {              \
    REAL(name);                             \
    if (hit_fd(dirfd(dir), 0)) return NULL; \
    return real_##name(dir);                \
  }
DEFINE_READDIR(readdir, dirent)
DEFINE_READDIR(readdir64, dirent64)

int syncfs(int fd) {
  REAL(syncfs);
  if (hit_fd(fd, 0)) return -1;
  return real_syncfs(fd);
}

/* openat2 has no C library wrapper: the updater calls it through syscall().
 * Every other system call passes through unchanged. Six arguments are taken,
 * as the C library's own syscall() does. */
long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a1 = va_arg(ap, long), a2 = va_arg(ap, long), a3 = va_arg(ap, long);
  long a4 = va_arg(ap, long), a5 = va_arg(ap, long), a6 = va_arg(ap, long);
  va_end(ap);
  REAL(syscall);
#ifdef SYS_openat2
  if (number == SYS_openat2) {
    const char* path = (const char*)a2;
    const struct open_how* how = (const struct open_how*)a3;
    int ex = excluded_path(path);
    int mutating = how && (how->flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
    if (!ex && hit_op("openat2", path, -1, mutating)) return -1;
    long fd = real_syscall(number, a1, a2, a3, a4, a5, a6);
    mark_fd((int)fd, ex);
    return fd;
  }
#endif
  return real_syscall(number, a1, a2, a3, a4, a5, a6);
}
