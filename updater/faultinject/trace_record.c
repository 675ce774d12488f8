/* LD_PRELOAD recorder of every call by which a process changes files or
 * directories, from every thread, in the order the calls took effect: the
 * input of the crash-state builder (crashsim.py).
 *
 * Environment:
 *   VESK_TRACE   trace file; the bytes written go to the side file
 *                "<VESK_TRACE>.data". Without it every call passes through.
 *
 * One line per call that succeeded, fields separated by spaces, paths
 * absolute (a relative or dirfd-relative one is resolved when the call is
 * made) and escaped as %XX for bytes <= 0x20, '%' and >= 0x7f:
 *   <tid> open <ino> <st_mode> <flags> <path>     created, truncated or writable
 *   <tid> write <ino> <offset> <length> <data offset> <dsync> <path>
 *   <tid> trunc <ino> <length> <path>
 *   <tid> falloc <ino> <mode> <offset> <length> <path>
 *   <tid> rename <flags> <ino> <from> <to>
 *   <tid> link <ino> <from> <to>
 *   <tid> symlink <ino> <path> <target>
 *   <tid> unlink <path>          <tid> rmdir <path>
 *   <tid> mkdir <ino> <st_mode> <path>
 *   <tid> chmod <ino> <st_mode> <path>
 *   <tid> fsync|fdatasync|close <ino> <path>
 *   <tid> syncfs <path>          <tid> sync
 * <ino> is the inode the call acted on (after it, for calls that create),
 * which names a file across renames; fd calls give the fd's path at the time,
 * which may end in " (deleted)". Data written through a stdio stream is taken
 * at the calls that move it to the kernel (fwrite, fprintf, fflush, fclose...)
 * by reading back the range the kernel's file position moved over.
 *
 * A global lock is held across each recorded call and its line, so the
 * order of the lines is an order in which the calls took effect. The files
 * are appended to, never truncated: a program the recorded one execs adds
 * its calls after them. Not seen: writes through a shared mapping, and
 * copy_file_range, sendfile and splice. */
/* Both forms of each call are defined below by their plain names, so the
 * build's large-file and 64-bit-time renamings must not apply here. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define _GNU_SOURCE 1
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE 1
#endif

static long (*real_syscall)(long, ...);
static int g_trace_fd = -1, g_data_fd = -1;
static unsigned long long g_data_off;
static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
/* Set while this thread is inside a recorded call: calls the C library or a
 * sanitizer makes on its behalf are not recorded twice. */
static __thread int t_inside;

#define REAL(name)                      \
  static __typeof__(&name) real_##name; \
  if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

static void init_once(void) {
  real_syscall = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
  const char* trace = getenv("VESK_TRACE");
  if (!trace || !*trace || !real_syscall) return;
  char data[PATH_MAX];
  if (snprintf(data, sizeof data, "%s.data", trace) >= (int)sizeof data) return;
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  g_trace_fd = (int)real_syscall(SYS_openat, AT_FDCWD, trace, flags, 0644);
  g_data_fd = (int)real_syscall(SYS_openat, AT_FDCWD, data, flags, 0644);
  if (g_trace_fd < 0 || g_data_fd < 0) {
    static const char msg[] = "trace_record: cannot create the trace file\n";
    if (real_syscall(SYS_write, 2, msg, sizeof msg - 1) < 0) { /* nothing more to say */
    }
    _exit(125);
  }
  off64_t end = lseek64(g_data_fd, 0, SEEK_END);
  g_data_off = end > 0 ? (unsigned long long)end : 0;
}

static int on(void) {
  pthread_once(&g_once, init_once);
  return g_trace_fd >= 0 && !t_inside;
}

/* begin/end bracket a recorded call; begin returns 0 when this call is not
 * to be recorded (then end must not be called). */
static int begin(void) {
  if (!on()) return 0;
  int saved = errno;
  pthread_mutex_lock(&g_lock);
  t_inside = 1;
  errno = saved;
  return 1;
}

static void end(void) {
  int saved = errno;
  t_inside = 0;
  pthread_mutex_unlock(&g_lock);
  errno = saved;
}

static void write_fully(int fd, const void* p, size_t n) {
  const char* c = p;
  while (n > 0) {
    long w = real_syscall(SYS_write, fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    c += w;
    n -= (size_t)w;
  }
}

/* A growing line buffer for one record. */
struct line {
  char buf[3 * PATH_MAX * 2 + 256];
  size_t len;
};

static void add(struct line* l, const char* fmt, ...) {
  if (l->len >= sizeof l->buf) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(l->buf + l->len, sizeof l->buf - l->len, fmt, ap);
  va_end(ap);
  if (n > 0) l->len += (size_t)n;
  if (l->len > sizeof l->buf) l->len = sizeof l->buf;
}

static void add_path(struct line* l, const char* p) {
  static const char hex[] = "0123456789ABCDEF";
  if (l->len < sizeof l->buf) l->buf[l->len++] = ' ';
  for (const unsigned char* c = (const unsigned char*)p; *c && l->len + 3 < sizeof l->buf; ++c) {
    if (*c <= 0x20 || *c == '%' || *c >= 0x7f) {
      l->buf[l->len++] = '%';
      l->buf[l->len++] = hex[*c >> 4];
      l->buf[l->len++] = hex[*c & 15];
    } else {
      l->buf[l->len++] = (char)*c;
    }
  }
}

static void start(struct line* l, const char* op) {
  l->len = 0;
  add(l, "%ld %s", real_syscall(SYS_gettid), op);
}

static void emit(struct line* l) {
  if (l->len >= sizeof l->buf) l->len = sizeof l->buf - 1;
  l->buf[l->len++] = '\n';
  write_fully(g_trace_fd, l->buf, l->len);
}

/* Resolves path against dirfd (AT_FDCWD: the working directory) into out. */
static void resolve(int dirfd, const char* path, char* out, size_t size) {
  if (!path) path = "";
  if (path[0] == '/') {
    snprintf(out, size, "%s", path);
    return;
  }
  char base[PATH_MAX];
  long n;
  if (dirfd == AT_FDCWD) {
    n = real_syscall(SYS_getcwd, base, sizeof base);
    n = n > 0 ? (long)strlen(base) : -1;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    n = real_syscall(SYS_readlinkat, AT_FDCWD, link, base, sizeof base - 1);
  }
  if (n < 0) n = 0;
  base[n] = '\0';
  if (!path[0])
    snprintf(out, size, "%s", base);
  else
    snprintf(out, size, "%s/%s", base, path);
}

static void fd_path(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  long n = real_syscall(SYS_readlinkat, AT_FDCWD, link, out, size - 1);
  out[n > 0 ? n : 0] = '\0';
}

/* The C library's own stat, seek and read calls: this library does not
 * interpose them, and they hide the differences between the kernel ABIs. */
typedef struct stat64 stat_t;

static int fd_stat(int fd, stat_t* st) { return fstat64(fd, st); }

static int path_lstat(const char* path, stat_t* st) {
  return fstatat64(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}

static int recorded_fd(int fd, stat_t* st) {
  return fd >= 0 && fd_stat(fd, st) == 0 && (S_ISREG(st->st_mode) || S_ISDIR(st->st_mode));
}

static int fd_is_regular(int fd, stat_t* st) {
  return fd >= 0 && fd_stat(fd, st) == 0 && S_ISREG(st->st_mode);
}

/* --- records ------------------------------------------------------------ */

static void rec_fd(const char* op, int fd) {
  stat_t st;
  if (!recorded_fd(fd, &st)) return;
  char path[PATH_MAX];
  fd_path(fd, path, sizeof path);
  struct line l;
  start(&l, op);
  add(&l, " %llu", (unsigned long long)st.st_ino);
  add_path(&l, path);
  emit(&l);
}

static void rec_open(int fd, int flags) {
  stat_t st;
  if (!fd_is_regular(fd, &st)) return;
  if (!(flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR | __O_TMPFILE))) return;
  char path[PATH_MAX];
  fd_path(fd, path, sizeof path);
  struct line l;
  start(&l, "open");
  add(&l, " %llu %o %x", (unsigned long long)st.st_ino, (unsigned)st.st_mode, (unsigned)flags);
  add_path(&l, path);
  emit(&l);
}

/* Records the bytes data[0..n) written to fd at offset. */
static void rec_write(int fd, long long offset, const void* data, size_t n) {
  stat_t st;
  if (n == 0 || !fd_is_regular(fd, &st)) return;
  char path[PATH_MAX];
  fd_path(fd, path, sizeof path);
  int fl = fcntl(fd, F_GETFL);
  int dsync = fl >= 0 && (fl & (O_DSYNC | O_SYNC)) != 0;
  struct line l;
  start(&l, "write");
  add(&l, " %llu %lld %zu %llu %d", (unsigned long long)st.st_ino, offset, n, g_data_off, dsync);
  add_path(&l, path);
  write_fully(g_data_fd, data, n);
  g_data_off += n;
  emit(&l);
}

static long long fd_pos(int fd) { return (long long)lseek64(fd, 0, SEEK_CUR); }

/* Where a write() on fd is about to land: its position, or the end of the
 * file for O_APPEND. */
static long long write_pos(int fd) {
  int fl = fcntl(fd, F_GETFL);
  stat_t st;
  if (fl >= 0 && (fl & O_APPEND) && fd_stat(fd, &st) == 0) return (long long)st.st_size;
  return fd_pos(fd);
}

/* Records what reached the file between from and the fd's position now, by
 * reading it back (through /proc when the fd is write-only). */
static void rec_read_back(int fd, long long from) {
  long long to = fd_pos(fd);
  if (from < 0 || to <= from) return;
  size_t n = (size_t)(to - from);
  char* buf = malloc(n);
  if (!buf) return;
  int rfd = fd;
  long got = (long)pread64(fd, buf, n, from);
  if (got < 0 && errno == EBADF) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    rfd = (int)real_syscall(SYS_openat, AT_FDCWD, link, O_RDONLY | O_CLOEXEC);
    got = rfd >= 0 ? (long)pread64(rfd, buf, n, from) : -1;
    if (rfd >= 0) real_syscall(SYS_close, rfd);
  }
  if (got == (long)n) rec_write(fd, from, buf, n);
  free(buf);
}

static void rec_path(const char* op, const char* path) {
  struct line l;
  start(&l, op);
  add_path(&l, path);
  emit(&l);
}

static void rec_path_stat(const char* op, const char* path) {
  stat_t st;
  if (path_lstat(path, &st) != 0) return;
  struct line l;
  start(&l, op);
  add(&l, " %llu %o", (unsigned long long)st.st_ino, (unsigned)st.st_mode);
  add_path(&l, path);
  emit(&l);
}

static void rec_two(const char* op, unsigned flags, const char* from, const char* to) {
  stat_t st;
  unsigned long long ino = path_lstat(to, &st) == 0 ? (unsigned long long)st.st_ino : 0;
  struct line l;
  start(&l, op);
  if (!strcmp(op, "rename")) add(&l, " %x", flags);
  add(&l, " %llu", ino);
  add_path(&l, from);
  add_path(&l, to);
  emit(&l);
}

/* --- opening ---------------------------------------------------------------- */

static mode_t open_mode(int flags, va_list ap) {
  return (flags & (O_CREAT | __O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
}

#define DEFINE_OPEN(name)                                \
  int name(const char* path, int flags, ...) {           \
    va_list ap;                                          \
    va_start(ap, flags);                                 \
    mode_t mode = open_mode(flags, ap);                  \
    va_end(ap);                                          \
    REAL(name);                                          \
    if (!begin()) return real_##name(path, flags, mode); \
    int fd = real_##name(path, flags, mode);             \
    if (fd >= 0) rec_open(fd, flags);                    \
    end();                                               \
    return fd;                                           \
  }
DEFINE_OPEN(open)
DEFINE_OPEN(open64)

#define DEFINE_OPENAT(name)                                     \
  int name(int dirfd, const char* path, int flags, ...) {       \
    va_list ap;                                                 \
    va_start(ap, flags);                                        \
    mode_t mode = open_mode(flags, ap);                         \
    va_end(ap);                                                 \
    REAL(name);                                                 \
    if (!begin()) return real_##name(dirfd, path, flags, mode); \
    int fd = real_##name(dirfd, path, flags, mode);             \
    if (fd >= 0) rec_open(fd, flags);                           \
    end();                                                      \
    return fd;                                                  \
  }
DEFINE_OPENAT(openat)
DEFINE_OPENAT(openat64)

int creat(const char* path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) {
  return open64(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

static int stdio_flags(const char* mode) {
  int flags = 0;
  if (!mode) return 0;
  if (strchr(mode, 'w')) flags = O_WRONLY | O_CREAT | O_TRUNC;
  if (strchr(mode, 'a')) flags = O_WRONLY | O_CREAT | O_APPEND;
  if (strchr(mode, '+')) flags = (flags & ~O_WRONLY) | O_RDWR;
  return flags;
}

#define DEFINE_FOPEN(name)                         \
  FILE* name(const char* path, const char* mode) { \
    REAL(name);                                    \
    if (!begin()) return real_##name(path, mode);  \
    FILE* f = real_##name(path, mode);             \
    if (f) rec_open(fileno(f), stdio_flags(mode)); \
    end();                                         \
    return f;                                      \
  }
DEFINE_FOPEN(fopen)
DEFINE_FOPEN(fopen64)

/* --- writing ------------------------------------------------------------ */

ssize_t write(int fd, const void* buf, size_t n) {
  REAL(write);
  stat_t st;
  if (!on() || !fd_is_regular(fd, &st) || !begin()) return real_write(fd, buf, n);
  long long at = write_pos(fd);
  ssize_t w = real_write(fd, buf, n);
  if (w > 0) rec_write(fd, at, buf, (size_t)w);
  end();
  return w;
}

#define DEFINE_PWRITE(name, off_type)                             \
  ssize_t name(int fd, const void* buf, size_t n, off_type off) { \
    REAL(name);                                                   \
    if (!begin()) return real_##name(fd, buf, n, off);            \
    ssize_t w = real_##name(fd, buf, n, off);                     \
    if (w > 0) rec_write(fd, (long long)off, buf, (size_t)w);     \
    end();                                                        \
    return w;                                                     \
  }
DEFINE_PWRITE(pwrite, off_t)
DEFINE_PWRITE(pwrite64, off64_t)

ssize_t writev(int fd, const struct iovec* iov, int count) {
  REAL(writev);
  stat_t st;
  if (!on() || !fd_is_regular(fd, &st) || !begin()) return real_writev(fd, iov, count);
  long long at = write_pos(fd);
  ssize_t w = real_writev(fd, iov, count);
  size_t left = w > 0 ? (size_t)w : 0;
  for (int i = 0; i < count && left > 0; ++i) {
    size_t n = iov[i].iov_len < left ? iov[i].iov_len : left;
    rec_write(fd, at, iov[i].iov_base, n);
    at += (long long)n;
    left -= n;
  }
  end();
  return w;
}

/* A stdio call that may move buffered bytes to the kernel: whatever moved
 * lies between the position before (the end, for an appending stream) and
 * the position after. */
#define STDIO_BEGIN(f)                                    \
  int fd_ = fileno(f);                                    \
  stat_t st_;                                             \
  int rec_ = on() && fd_is_regular(fd_, &st_) && begin(); \
  long long from_ = rec_ ? write_pos(fd_) : -1
#define STDIO_END()            \
  if (rec_) {                  \
    rec_read_back(fd_, from_); \
    end();                     \
  }

size_t fwrite(const void* buf, size_t size, size_t n, FILE* f) {
  REAL(fwrite);
  STDIO_BEGIN(f);
  size_t r = real_fwrite(buf, size, n, f);
  STDIO_END();
  return r;
}

int fputs(const char* s, FILE* f) {
  REAL(fputs);
  STDIO_BEGIN(f);
  int r = real_fputs(s, f);
  STDIO_END();
  return r;
}

int fputc(int c, FILE* f) {
  REAL(fputc);
  STDIO_BEGIN(f);
  int r = real_fputc(c, f);
  STDIO_END();
  return r;
}

int putc(int c, FILE* f) { return fputc(c, f); }

int vfprintf(FILE* f, const char* fmt, va_list ap) {
  REAL(vfprintf);
  STDIO_BEGIN(f);
  int r = real_vfprintf(f, fmt, ap);
  STDIO_END();
  return r;
}

int fprintf(FILE* f, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vfprintf(f, fmt, ap);
  va_end(ap);
  return r;
}

int fflush(FILE* f) {
  REAL(fflush);
  if (!f) return real_fflush(f);  // every stream: positions unknown here
  STDIO_BEGIN(f);
  int r = real_fflush(f);
  STDIO_END();
  return r;
}

/* Seeking flushes first; the flush is recorded on its own so that the
 * position it ends at is the one the bytes were written up to. */
#define DEFINE_FSEEK(name, off_type)            \
  int name(FILE* f, off_type off, int whence) { \
    REAL(name);                                 \
    fflush(f);                                  \
    return real_##name(f, off, whence);         \
  }
DEFINE_FSEEK(fseek, long)
DEFINE_FSEEK(fseeko, off_t)
DEFINE_FSEEK(fseeko64, off64_t)

void rewind(FILE* f) {
  REAL(rewind);
  fflush(f);
  real_rewind(f);
}

int fclose(FILE* f) {
  REAL(fclose);
  int fd = f ? fileno(f) : -1;
  stat_t st;
  if (!on() || !recorded_fd(fd, &st)) return real_fclose(f);
  int flushed = fflush(f);
  if (!begin()) return real_fclose(f);
  char path[PATH_MAX];
  fd_path(fd, path, sizeof path);
  int r = real_fclose(f);
  // The descriptor is gone whatever the result.
  struct line l;
  start(&l, "close");
  add(&l, " %llu", (unsigned long long)st.st_ino);
  add_path(&l, path);
  emit(&l);
  end();
  return flushed == 0 ? r : EOF;
}

int close(int fd) {
  REAL(close);
  stat_t st;
  if (!on() || !recorded_fd(fd, &st) || !begin()) return real_close(fd);
  char path[PATH_MAX];
  fd_path(fd, path, sizeof path);
  int r = real_close(fd);
  struct line l;
  start(&l, "close");
  add(&l, " %llu", (unsigned long long)st.st_ino);
  add_path(&l, path);
  emit(&l);
  end();
  return r;
}

/* --- sizes ------------------------------------------------------------- */

static void rec_size(const char* op, int fd, long long a, long long b, int mode) {
  stat_t st;
  if (!fd_is_regular(fd, &st)) return;
  char path[PATH_MAX];
  fd_path(fd, path, sizeof path);
  struct line l;
  start(&l, op);
  if (!strcmp(op, "trunc"))
    add(&l, " %llu %lld", (unsigned long long)st.st_ino, a);
  else
    add(&l, " %llu %d %lld %lld", (unsigned long long)st.st_ino, mode, a, b);
  add_path(&l, path);
  emit(&l);
}

#define DEFINE_FTRUNCATE(name, off_type)          \
  int name(int fd, off_type len) {                \
    REAL(name);                                   \
    if (!begin()) return real_##name(fd, len);    \
    int r = real_##name(fd, len);                 \
    if (r == 0) rec_size("trunc", fd, len, 0, 0); \
    end();                                        \
    return r;                                     \
  }
DEFINE_FTRUNCATE(ftruncate, off_t)
DEFINE_FTRUNCATE(ftruncate64, off64_t)

#define DEFINE_TRUNCATE(name, off_type)                                             \
  int name(const char* path, off_type len) {                                        \
    REAL(name);                                                                     \
    if (!begin()) return real_##name(path, len);                                    \
    int r = real_##name(path, len);                                                 \
    if (r == 0) {                                                                   \
      int fd = (int)real_syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC); \
      if (fd >= 0) {                                                                \
        rec_size("trunc", fd, len, 0, 0);                                           \
        real_syscall(SYS_close, fd);                                                \
      }                                                                             \
    }                                                                               \
    end();                                                                          \
    return r;                                                                       \
  }
DEFINE_TRUNCATE(truncate, off_t)
DEFINE_TRUNCATE(truncate64, off64_t)

#define DEFINE_POSIX_FALLOCATE(name, off_type)       \
  int name(int fd, off_type off, off_type len) {     \
    REAL(name);                                      \
    if (!begin()) return real_##name(fd, off, len);  \
    int r = real_##name(fd, off, len);               \
    if (r == 0) rec_size("falloc", fd, off, len, 0); \
    end();                                           \
    return r;                                        \
  }
DEFINE_POSIX_FALLOCATE(posix_fallocate, off_t)
DEFINE_POSIX_FALLOCATE(posix_fallocate64, off64_t)

#define DEFINE_FALLOCATE(name, off_type)                   \
  int name(int fd, int mode, off_type off, off_type len) { \
    REAL(name);                                            \
    if (!begin()) return real_##name(fd, mode, off, len);  \
    int r = real_##name(fd, mode, off, len);               \
    if (r == 0) rec_size("falloc", fd, off, len, mode);    \
    end();                                                 \
    return r;                                              \
  }
DEFINE_FALLOCATE(fallocate, off_t)
DEFINE_FALLOCATE(fallocate64, off64_t)

/* --- names --------------------------------------------------------------- */

static int rename_common(int (*call)(int, const char*, int, const char*, unsigned), int ofd,
                         const char* from, int nfd, const char* to, unsigned flags) {
  if (!begin()) return call(ofd, from, nfd, to, flags);
  char a[PATH_MAX], b[PATH_MAX];
  resolve(ofd, from, a, sizeof a);
  resolve(nfd, to, b, sizeof b);
  int r = call(ofd, from, nfd, to, flags);
  if (r == 0) rec_two("rename", flags, a, b);
  end();
  return r;
}

static int call_rename(int ofd, const char* from, int nfd, const char* to, unsigned flags) {
  (void)ofd, (void)nfd, (void)flags;
  REAL(rename);
  return real_rename(from, to);
}

static int call_renameat(int ofd, const char* from, int nfd, const char* to, unsigned flags) {
  (void)flags;
  REAL(renameat);
  return real_renameat(ofd, from, nfd, to);
}

static int call_renameat2(int ofd, const char* from, int nfd, const char* to, unsigned flags) {
  REAL(renameat2);
  return real_renameat2(ofd, from, nfd, to, flags);
}

int rename(const char* from, const char* to) {
  return rename_common(call_rename, AT_FDCWD, from, AT_FDCWD, to, 0);
}

int renameat(int ofd, const char* from, int nfd, const char* to) {
  return rename_common(call_renameat, ofd, from, nfd, to, 0);
}

int renameat2(int ofd, const char* from, int nfd, const char* to, unsigned flags) {
  return rename_common(call_renameat2, ofd, from, nfd, to, flags);
}

int link(const char* from, const char* to) {
  REAL(link);
  if (!begin()) return real_link(from, to);
  char a[PATH_MAX], b[PATH_MAX];
  resolve(AT_FDCWD, from, a, sizeof a);
  resolve(AT_FDCWD, to, b, sizeof b);
  int r = real_link(from, to);
  if (r == 0) rec_two("link", 0, a, b);
  end();
  return r;
}

int linkat(int ofd, const char* from, int nfd, const char* to, int flags) {
  REAL(linkat);
  if (!begin()) return real_linkat(ofd, from, nfd, to, flags);
  char a[PATH_MAX], b[PATH_MAX];
  resolve(ofd, from, a, sizeof a);
  resolve(nfd, to, b, sizeof b);
  int r = real_linkat(ofd, from, nfd, to, flags);
  if (r == 0) rec_two("link", 0, a, b);
  end();
  return r;
}

static void rec_symlink(const char* target, const char* path) {
  stat_t st;
  if (path_lstat(path, &st) != 0) return;
  struct line l;
  start(&l, "symlink");
  add(&l, " %llu", (unsigned long long)st.st_ino);
  add_path(&l, path);
  add_path(&l, target);
  emit(&l);
}

int symlink(const char* target, const char* path) {
  REAL(symlink);
  if (!begin()) return real_symlink(target, path);
  char p[PATH_MAX];
  resolve(AT_FDCWD, path, p, sizeof p);
  int r = real_symlink(target, path);
  if (r == 0) rec_symlink(target, p);
  end();
  return r;
}

int symlinkat(const char* target, int dirfd, const char* path) {
  REAL(symlinkat);
  if (!begin()) return real_symlinkat(target, dirfd, path);
  char p[PATH_MAX];
  resolve(dirfd, path, p, sizeof p);
  int r = real_symlinkat(target, dirfd, path);
  if (r == 0) rec_symlink(target, p);
  end();
  return r;
}

int unlinkat(int dirfd, const char* path, int flags) {
  REAL(unlinkat);
  if (!begin()) return real_unlinkat(dirfd, path, flags);
  char p[PATH_MAX];
  resolve(dirfd, path, p, sizeof p);
  int r = real_unlinkat(dirfd, path, flags);
  if (r == 0) rec_path(flags & AT_REMOVEDIR ? "rmdir" : "unlink", p);
  end();
  return r;
}

int unlink(const char* path) {
  REAL(unlink);
  if (!begin()) return real_unlink(path);
  char p[PATH_MAX];
  resolve(AT_FDCWD, path, p, sizeof p);
  int r = real_unlink(path);
  if (r == 0) rec_path("unlink", p);
  end();
  return r;
}

int rmdir(const char* path) {
  REAL(rmdir);
  if (!begin()) return real_rmdir(path);
  char p[PATH_MAX];
  resolve(AT_FDCWD, path, p, sizeof p);
  int r = real_rmdir(path);
  if (r == 0) rec_path("rmdir", p);
  end();
  return r;
}

int remove(const char* path) {
  REAL(remove);
  if (!begin()) return real_remove(path);
  char p[PATH_MAX];
  resolve(AT_FDCWD, path, p, sizeof p);
  stat_t st;
  int dir = path_lstat(p, &st) == 0 && S_ISDIR(st.st_mode);
  int r = real_remove(path);
  if (r == 0) rec_path(dir ? "rmdir" : "unlink", p);
  end();
  return r;
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  if (!begin()) return real_mkdir(path, mode);
  char p[PATH_MAX];
  resolve(AT_FDCWD, path, p, sizeof p);
  int r = real_mkdir(path, mode);
  if (r == 0) rec_path_stat("mkdir", p);
  end();
  return r;
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  REAL(mkdirat);
  if (!begin()) return real_mkdirat(dirfd, path, mode);
  char p[PATH_MAX];
  resolve(dirfd, path, p, sizeof p);
  int r = real_mkdirat(dirfd, path, mode);
  if (r == 0) rec_path_stat("mkdir", p);
  end();
  return r;
}

int chmod(const char* path, mode_t mode) {
  REAL(chmod);
  if (!begin()) return real_chmod(path, mode);
  char p[PATH_MAX];
  resolve(AT_FDCWD, path, p, sizeof p);
  int r = real_chmod(path, mode);
  if (r == 0) rec_path_stat("chmod", p);
  end();
  return r;
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  REAL(fchmodat);
  if (!begin()) return real_fchmodat(dirfd, path, mode, flags);
  char p[PATH_MAX];
  resolve(dirfd, path, p, sizeof p);
  int r = real_fchmodat(dirfd, path, mode, flags);
  if (r == 0) rec_path_stat("chmod", p);
  end();
  return r;
}

int fchmod(int fd, mode_t mode) {
  REAL(fchmod);
  if (!begin()) return real_fchmod(fd, mode);
  int r = real_fchmod(fd, mode);
  stat_t st;
  if (r == 0 && recorded_fd(fd, &st)) {
    char path[PATH_MAX];
    fd_path(fd, path, sizeof path);
    struct line l;
    start(&l, "chmod");
    add(&l, " %llu %o", (unsigned long long)st.st_ino, (unsigned)st.st_mode);
    add_path(&l, path);
    emit(&l);
  }
  end();
  return r;
}

/* --- syncs --------------------------------------------------------------- */

#define DEFINE_FSYNC(name)                \
  int name(int fd) {                      \
    REAL(name);                           \
    if (!begin()) return real_##name(fd); \
    int r = real_##name(fd);              \
    if (r == 0) rec_fd(#name, fd);        \
    end();                                \
    return r;                             \
  }
DEFINE_FSYNC(fsync)
DEFINE_FSYNC(fdatasync)

int syncfs(int fd) {
  REAL(syncfs);
  if (!begin()) return real_syncfs(fd);
  int r = real_syncfs(fd);
  if (r == 0) {
    char path[PATH_MAX];
    fd_path(fd, path, sizeof path);
    rec_path("syncfs", path);
  }
  end();
  return r;
}

void sync(void) {
  REAL(sync);
  if (!begin()) {
    real_sync();
    return;
  }
  real_sync();
  struct line l;
  start(&l, "sync");
  emit(&l);
  end();
}

/* --- raw system calls ------------------------------------------------------ */

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

struct open_how_ {
  uint64_t flags, mode, resolve;
};

/* Calls made through syscall(): openat2 and renameat2 are recorded like
 * their wrappers, every other call passes through. */
long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
  va_end(ap);
  pthread_once(&g_once, init_once);
  if (number == SYS_openat2 && begin()) {
    const struct open_how_* how = (const struct open_how_*)a[2];
    long fd = real_syscall(number, a[0], a[1], a[2], a[3]);
    if (fd >= 0 && how) rec_open((int)fd, (int)how->flags);
    end();
    return fd;
  }
  if (number == SYS_renameat2 && begin()) {
    char from[PATH_MAX], to[PATH_MAX];
    resolve((int)a[0], (const char*)a[1], from, sizeof from);
    resolve((int)a[2], (const char*)a[3], to, sizeof to);
    long r = real_syscall(number, a[0], a[1], a[2], a[3], a[4]);
    if (r == 0) rec_two("rename", (unsigned)a[4], from, to);
    end();
    return r;
  }
  return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
