// Running built programs the way a user would (arguments, environment,
// working directory, a time limit) and reading what they did.
#ifndef TESTING_PROGRAM_H_
#define TESTING_PROGRAM_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace vtest {

// Where the build put its programs and shared objects: VESK_BIN_DIR and
// VESK_LIB_DIR (the test main sets both; without the second, lib/ beside bin/).
// Throws when VESK_BIN_DIR is unset.
std::string BinDir();
std::string LibDir();
inline std::string Program(const std::string& name) { return BinDir() + "/" + name; }
inline std::string LibPath(const std::string& name) { return LibDir() + "/" + name; }

struct RunOptions {
  std::string cwd;                     // empty: the test's own
  std::vector<std::string> set_env;    // "NAME=value"
  std::vector<std::string> unset_env;  // names
  int timeout_seconds = 60;            // then SIGKILL
  rlim_t stack_limit = 0;              // soft and hard RLIMIT_STACK in bytes; 0 leaves it
  // Without the root powers that bypass file permissions, so that read-only
  // folders mean what they say to a test run as root.
  bool keep_permissions = false;
  // No file may grow (RLIMIT_FSIZE 0, SIGXFSZ ignored): every write that
  // extends a file fails, as on a full disk. Run then reads the output
  // through pipes after the end (meant for a few lines).
  bool no_file_growth = false;
};

struct RunResult {
  int exit_code = -1;  // -1 when ended by a signal or timed out
  int signal = 0;      // the signal that ended it, else 0
  bool timed_out = false;
  pid_t pid = 0;
  std::string out;  // standard output, whole
  std::string err;  // standard error, whole; "<timed out>" first after a timeout
  // As a shell shows it: the exit code, or 128 plus the signal.
  int status() const { return signal != 0 ? 128 + signal : exit_code; }
};

// Runs argv[0], a path (no PATH search), with standard input from /dev/null.
// Output goes to unlinked files, so a program that leaves a child holding
// them open cannot hang the test.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});
// Runs a shell command line (/bin/sh -c) the same way, for tests that need
// redirections or pipes.
RunResult Shell(const std::string& command, const RunOptions& options = {});

// A started program whose standard output is read line by line while it runs.
// Killed (SIGKILL) when destroyed still running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The next complete line of standard output (without its newline) within
  // timeout_ms; false on timeout or at the end of the output.
  bool ReadLine(std::string* line, int timeout_ms);
  // Waits up to timeout_ms for the program to end: its status() form, or -1.
  int Wait(int timeout_ms);
  void Kill(int sig);
  // Standard error so far.
  std::string Stderr();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buf_;
  std::string err_buf_;
  int status_ = -1;
};

// The lines of a text, without their newlines; a last line without one counts.
std::vector<std::string> Lines(const std::string& text);

}  // namespace vtest

#endif  // TESTING_PROGRAM_H_
