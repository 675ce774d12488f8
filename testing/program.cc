// Starting a program with its own environment and working directory, with its
// output caught in files (Run) or pipes (Child).
#include "testing/program.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

// Starts programs for tests and collects their output and status. Run and Child both go through
// Spawn, which prepares the arguments and environment, forks, applies the options in the child and
// execs. Run waits for the end under a deadline and only then reads the output, from unlinked
// files or, when files may not grow, from pipes. Child keeps the read ends of two pipes and
// buffers what arrives, so its reading and waiting methods can be mixed while the program runs.
// Its stored status stays negative until the program has been reaped.
extern char** environ;

namespace vtest {
namespace {

long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Exit 3 gives 3 and death by signal 15 gives 143. Child relies on both being non-negative, since
// it takes a negative status for a program not yet reaped.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Everything the child needs, made before fork: after it, a child of a
// threaded test may only make async-signal-safe calls.
struct Prepared {
  std::vector<std::string> env;
  std::vector<char*> argv_ptrs;
  std::vector<char*> env_ptrs;

  Prepared(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty()) throw std::invalid_argument("no program to run");
    // Inherited entries that set_env names are dropped before the new ones are appended; otherwise
    // the variable would occur twice and the program might see the old value. Names are compared
    // whole.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string name = NameOf(*e);
      bool dropped = false;
      for (const std::string& u : options.unset_env) dropped = dropped || u == name;
      for (const std::string& s : options.set_env) dropped = dropped || NameOf(s) == name;
      if (!dropped) env.push_back(*e);
    }
    for (const std::string& s : options.set_env) env.push_back(s);
    // These pointers refer to the caller's strings and to `env`, so both must stay unchanged until
    // execve. That is why `env` is complete before its pointers are taken: growing it could move
    // the strings.
    for (const std::string& a : argv) argv_ptrs.push_back(const_cast<char*>(a.c_str()));
    argv_ptrs.push_back(nullptr);
    for (const std::string& e : env) env_ptrs.push_back(const_cast<char*>(e.c_str()));
    env_ptrs.push_back(nullptr);
  }
};

// Forks and execs; the child gets /dev/null, out_fd and err_fd as 0, 1 and 2.
// Exit 126: the working directory cannot be entered, 125: a limit cannot be
// set, 127: the program cannot be started.
pid_t Spawn(const std::vector<std::string>& argv, const RunOptions& options, int out_fd,
            int err_fd) {
  Prepared p(argv, options);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    // Done before execve, so a relative argv[0] is looked up from the new directory.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.stack_limit != 0) {
      const struct rlimit limit = {options.stack_limit, options.stack_limit};
      if (setrlimit(RLIMIT_STACK, &limit) != 0) _exit(125);
    }
    if (options.keep_permissions && geteuid() == 0) {
      // Dropped from the bounding set, they are gone from the program exec'd.
      prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
      prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
      prctl(PR_CAPBSET_DROP, CAP_FOWNER, 0, 0, 0);
    }
    if (options.no_file_growth) {
      // An ignored signal stays ignored across execve, so a write past the limit fails with EFBIG
      // instead of killing the program.
      signal(SIGXFSZ, SIG_IGN);
      const struct rlimit none = {0, 0};
      if (setrlimit(RLIMIT_FSIZE, &none) != 0) _exit(125);
    }
    // The copies at 0, 1 and 2 lose close-on-exec, while the originals opened with O_CLOEXEC close
    // at exec. A leftover write end in the program would delay the end of a pipe.
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execve(p.argv_ptrs[0], p.argv_ptrs.data(), p.env_ptrs.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test process.
    _exit(127);
  }
  if (null_fd >= 0) close(null_fd);
  return pid;
}

int UnlinkedTempFile() {
  const char* base = getenv("TMPDIR");
  std::string name =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vesk-run-XXXXXX";
  const int fd = mkostemp(&name[0], O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(name + ": " + strerror(errno));
  // The open descriptors keep the file alive without its name, and it vanishes with the last of
  // them, even if the test crashes.
  unlink(name.c_str());
  return fd;
}

std::string ReadAllFrom(int fd) {
  std::string s;
  // The program's writes moved the file offset it shares with this descriptor, so reading must go
  // back to the start. On a pipe the seek fails and changes nothing.
  lseek(fd, 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// One read from a pipe into its buffer; at the pipe's end the descriptor is
// closed and becomes -1.
void ReadSome(int* fd, std::string* buf) {
  char chunk[4096];
  // A negative result, such as EAGAIN on a non-blocking pipe, leaves the descriptor open and the
  // buffer as it was.
  const ssize_t n = read(*fd, chunk, sizeof(chunk));
  if (n > 0) {
    buf->append(chunk, static_cast<size_t>(n));
  } else if (n == 0) {
    close(*fd);
    *fd = -1;
  }
}

}  // namespace

std::string BinDir() {
  const char* dir = getenv("VESK_BIN_DIR");
  if (dir == nullptr || *dir == '\0') throw std::runtime_error("VESK_BIN_DIR is not set");
  return dir;
}

std::string LibDir() {
  const char* dir = getenv("VESK_LIB_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return BinDir() + "/../lib";
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  // A program that may grow no file cannot write its output to one either.
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (options.no_file_growth &&
      (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0))
    throw std::runtime_error(std::string("pipe: ") + strerror(errno));
  int out_fd = options.no_file_growth ? out_pipe[1] : UnlinkedTempFile();
  int err_fd = options.no_file_growth ? err_pipe[1] : UnlinkedTempFile();
  RunResult r;
  try {
    r.pid = Spawn(argv, options, out_fd, err_fd);
  } catch (...) {
    for (int fd : {out_fd, err_fd, out_pipe[0], err_pipe[0]})
      if (fd >= 0) close(fd);
    throw;
  }
  const long long deadline = NowMs() + options.timeout_seconds * 1000LL;
  int status = 0;
  for (;;) {
    // waitpid has no time limit of its own, so it is polled every 2 ms; 0 means still running.
    const pid_t w = waitpid(r.pid, &status, WNOHANG);
    if (w == r.pid || (w < 0 && errno != EINTR)) break;
    if (NowMs() > deadline) {
      kill(r.pid, SIGKILL);
      // Reaps the killed program, so that no zombie stays behind and `status` holds the signal.
      waitpid(r.pid, &status, 0);
      r.timed_out = true;
      r.err = "<timed out>";
      break;
    }
    const timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  // The program may exit by itself between the last poll and the kill. Its code is then left out,
  // so a timeout always comes with -1.
  if (WIFEXITED(status) && !r.timed_out) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  if (options.no_file_growth) {
    // The parent's own write ends must go first: while one is open, reading the pipe would wait
    // forever for its end.
    close(out_fd);
    close(err_fd);
    out_fd = out_pipe[0];
    err_fd = err_pipe[0];
  }
  r.out = ReadAllFrom(out_fd);
  r.err += ReadAllFrom(err_fd);
  close(out_fd);
  close(err_fd);
  return r;
}

RunResult Shell(const std::string& command, const RunOptions& options) {
  return Run({"/bin/sh", "-c", command}, options);
}

Child::Child(const std::vector<std::string>& argv, const RunOptions& options) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("pipe");
  }
  try {
    pid_ = Spawn(argv, options, out[1], err[1]);
  } catch (...) {
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    throw;
  }
  // The program has its own copies now. Kept open here, these would hide the end of its output
  // from ReadLine.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  // Lets Stderr take what has arrived and return at once instead of waiting for a running program.
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    Wait(5000);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool Child::ReadLine(std::string* line, int timeout_ms) {
  const long long deadline = NowMs() + timeout_ms;
  for (;;) {
    // The buffer is searched before the deadline and the descriptor are checked, so lines from an
    // earlier read are still returned after the pipe has ended. Text without a final newline stays
    // in the buffer.
    const size_t nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      *line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return true;
    }
    const long long left = deadline - NowMs();
    if (left <= 0 || out_fd_ < 0) return false;
    // Standard error is drained too, so that a chatty program cannot block
    // on a full pipe while its next line is awaited.
    struct pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    const int nfds = err_fd_ >= 0 ? 2 : 1;
    if (poll(fds, nfds, static_cast<int>(left)) <= 0) continue;
    if (nfds == 2 && (fds[1].revents & (POLLIN | POLLHUP))) ReadSome(&err_fd_, &err_buf_);
    // A hangup may come with nothing left to read; ReadSome then closes the descriptor and the
    // next round returns false.
    if (fds[0].revents & (POLLIN | POLLHUP)) ReadSome(&out_fd_, &out_buf_);
  }
}

int Child::Wait(int timeout_ms) {
  const long long deadline = NowMs() + timeout_ms;
  while (status_ < 0) {
    int status;
    // Asked only while no status is stored: a child can be reaped once, and later calls return the
    // kept value.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = DecodeStatus(status);
      break;
    }
    if (NowMs() > deadline) return -1;
    usleep(10000);
  }
  return status_;
}

void Child::Kill(int sig) {
  // Once reaped, the pid may belong to another process, so no signal is sent.
  if (status_ < 0) kill(pid_, sig);
}

std::string Child::Stderr() {
  // Adds to what ReadLine has already drained, so the result is everything since the start and not
  // just the new part.
  if (err_fd_ >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(err_fd_, buf, sizeof(buf))) > 0) err_buf_.append(buf, static_cast<size_t>(n));
  }
  return err_buf_;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  // "a\n\nb" gives "a", "" and "b"; "a\n" gives only "a", because `pos` has then reached the end;
  // an empty text gives no lines.
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

}  // namespace vtest
