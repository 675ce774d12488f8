// Runs a built program as a user would: in a given working directory, with
// environment changes, capturing its output and exit status.
#ifndef UPDATER_ENGINE_TESTS_PROGRAM_RUNNER_H_
#define UPDATER_ENGINE_TESTS_PROGRAM_RUNNER_H_

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace progtest {

// The folder of the built programs, as ctest passes it.
inline std::string BinDir() {
  const char* dir = getenv("VESK_BIN_DIR");
  if (!dir || !*dir) throw std::runtime_error("VESK_BIN_DIR is not set");
  return dir;
}

inline std::string Program(const std::string& name) { return BinDir() + "/" + name; }

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  int signal = 0;
  pid_t pid = 0;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string cwd;                     // empty: inherit
  std::vector<std::string> set_env;    // "NAME=value"
  std::vector<std::string> unset_env;  // names
  int timeout_seconds = 60;
  rlim_t stack_limit = 0;  // soft and hard RLIMIT_STACK in bytes; 0 leaves it
  // Without the root powers that bypass file permissions, so that read-only
  // directories mean what they say.
  bool keep_permissions = false;
  // No file may grow (RLIMIT_FSIZE 0, SIGXFSZ ignored): every write that
  // extends a file fails, as on a full disk.
  bool no_file_growth = false;
};

inline std::string SlurpFd(int fd) {
  std::string s;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) s.append(buf, size_t(n));
  return s;
}

inline int TempFd() {
  char name[] = "/tmp/vesk-run-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  unlink(name);
  return fd;
}

// argv[0] is the program's path; it is started with execv (no PATH search).
inline RunResult Run(const std::vector<std::string>& argv, const RunOptions& opt = {}) {
  // A program that may grow no file cannot write its output to one either:
  // it gets pipes (read after it ends; meant for a few lines).
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (opt.no_file_growth && (pipe(out_pipe) != 0 || pipe(err_pipe) != 0))
    throw std::runtime_error("pipe failed");
  int out_fd = opt.no_file_growth ? out_pipe[1] : TempFd();
  int err_fd = opt.no_file_growth ? err_pipe[1] : TempFd();
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
    if (opt.stack_limit) {
      struct rlimit rl = {opt.stack_limit, opt.stack_limit};
      if (setrlimit(RLIMIT_STACK, &rl) != 0) _exit(125);
    }
    if (opt.keep_permissions && geteuid() == 0) {
      // Dropped from the bounding set, they are gone from the program exec'd.
      prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
      prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
      prctl(PR_CAPBSET_DROP, CAP_FOWNER, 0, 0, 0);
    }
    if (opt.no_file_growth) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {0, 0};
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(125);
    }
    for (const std::string& name : opt.unset_env) unsetenv(name.c_str());
    for (const std::string& kv : opt.set_env) putenv(const_cast<char*>(kv.c_str()));
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  RunResult r;
  r.pid = pid;
  int status = 0;
  time_t deadline = time(nullptr) + opt.timeout_seconds;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (time(nullptr) > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.err = "<timed out>";
      break;
    }
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  if (opt.no_file_growth) {
    close(out_fd);
    close(err_fd);
    out_fd = out_pipe[0];
    err_fd = err_pipe[0];
  }
  r.out = SlurpFd(out_fd);
  r.err += SlurpFd(err_fd);
  close(out_fd);
  close(err_fd);
  return r;
}

}  // namespace progtest

#endif  // UPDATER_ENGINE_TESTS_PROGRAM_RUNNER_H_
