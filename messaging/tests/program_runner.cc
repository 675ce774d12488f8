// Process helpers for the whole-program tests.
#include "program_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vesktest {

std::string BinDir() {
  const char* d = getenv("VESK_BIN_DIR");
  return d ? d : "";
}

// The monotonic clock does not jump when the system time is set, so deadlines built on it hold.
static long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Starts argv[0] with the given environment and directory, and hands the caller the read ends of
// its output pipes. The caller must close both and reap the pid.
static pid_t Spawn(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, const std::string& cwd,
                   int* out_fd, int* err_fd) {
  int out[2], err[2];
  // Close-on-exec removes the pipe's own descriptors from the new program. The copies that dup2
  // makes as 1 and 2 do not inherit the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> envs;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    std::string k = kv.substr(0, kv.find('='));
    // Inherited variables that env also sets are left out, so each overridden name appears once.
    if (env.count(k) == 0) envs.push_back(kv);
  }
  for (const auto& kv : env) envs.push_back(kv.first + "=" + kv.second);
  // These hold pointers into argv and envs, so neither may change from here on. All of it is built
  // before fork, leaving the child only simple system calls.
  std::vector<char*> cargv, cenv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const std::string& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(cargv[0], cargv.data(), cenv.data());
    // _exit skips the exit handlers and buffered output copied from the parent. 127 means the
    // program could not be started, 126 above that its directory could not be entered.
    _exit(127);
  }
  // While the parent held a write end, reading would never reach the end of the output.
  close(out[1]);
  close(err[1]);
  *out_fd = out[0];
  *err_fd = err[0];
  return pid;
}

static int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Reads both pipes together until each is closed and reaps the child only then. Draining one after
// the other could block for ever once the child had filled the other.
Result Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
           const std::string& cwd) {
  Result r;
  int out_fd, err_fd;
  pid_t pid = Spawn(argv, env, cwd, &out_fd, &err_fd);
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, (size_t)n);
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the slot can stay in the array.
        fds[i].fd = -1;
        open_fds--;
      }
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = DecodeStatus(st);
  return r;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  pid_ = Spawn(argv, env, "", &out_fd_, &err_fd_);
  // Stderr reads until nothing is left, which would block on a quiet child without this.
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

// Serves lines from out_buf_ and polls for more until the deadline. Standard error is drained
// along the way so that the child cannot stall on it. On false, an unfinished line stays in the
// buffer.
bool Child::ReadLine(std::string* line, int timeout_ms) {
  long deadline = NowMs() + timeout_ms;
  for (;;) {
    size_t nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      *line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return true;
    }
    long left = deadline - NowMs();
    if (left <= 0 || out_fd_ < 0) return false;
    struct pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int nfds = err_fd_ >= 0 ? 2 : 1;
    if (poll(fds, nfds, (int)left) <= 0) continue;
    char buf[4096];
    if (err_fd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
      ssize_t n = read(err_fd_, buf, sizeof buf);
      if (n > 0)
        err_buf_.append(buf, (size_t)n);
      else if (n == 0) {
        close(err_fd_);
        err_fd_ = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = read(out_fd_, buf, sizeof buf);
      if (n > 0) {
        out_buf_.append(buf, (size_t)n);
      } else if (n == 0) {
        close(out_fd_);
        out_fd_ = -1;
      }
    }
  }
}

// Checks every 10 ms and returns -1 if the child is still running at the deadline. The status is
// kept, so later calls return it without another waitpid.
int Child::Wait(int timeout_ms) {
  long deadline = NowMs() + timeout_ms;
  while (status_ < 0) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = DecodeStatus(st);
      break;
    }
    if (NowMs() > deadline) return -1;
    usleep(10000);
  }
  return status_;
}

void Child::Kill(int sig) {
  // After reaping, the pid may belong to another process, so no signal is sent any more.
  if (status_ < 0) kill(pid_, sig);
}

std::string Child::Stderr() {
  if (err_fd_ >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(err_fd_, buf, sizeof buf)) > 0) err_buf_.append(buf, (size_t)n);
  }
  return err_buf_;
}

std::string MakeTempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vesk-msg-XXXXXX";
  // mkdtemp replaces the X characters in place and needs a writable, terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return buf.data();
}

static int RemoveOne(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

void RemoveTree(const std::string& path) {
  // FTW_DEPTH visits contents before their directory, which remove needs to find empty. FTW_PHYS
  // keeps the walk from following links out of the tree.
  nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

void WriteFile(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

// A file that cannot be opened gives the same empty string as an empty one; use Exists to tell
// them apart.
std::string ReadFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A final newline adds no empty entry: "a\nb" and "a\nb\n" both give two lines, while "a\n\nb"
// gives three.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

}  // namespace vesktest
