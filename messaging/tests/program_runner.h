// Runs built programs the way a user would (argv, environment, pipes) and
// gives their output and exit status; also a handle for long-running ones.
#ifndef VESK_MESSAGING_TESTS_PROGRAM_RUNNER_H
#define VESK_MESSAGING_TESTS_PROGRAM_RUNNER_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace vesktest {

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Directory of the built programs (VESK_BIN_DIR).
std::string BinDir();
// Runs argv[0] (a path) with extra environment entries; waits for it.
Result Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
           const std::string& cwd = "");

// A started program whose standard output is read line by line.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Child();
  // Next complete stdout line (without newline) within timeout_ms; false on
  // timeout or end of output.
  bool ReadLine(std::string* line, int timeout_ms);
  // Waits up to timeout_ms for the program to end; its status or -1.
  int Wait(int timeout_ms);
  void Kill(int sig);
  std::string Stderr();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_buf_, err_buf_;
  int status_ = -1;
};

std::string MakeTempDir();
void RemoveTree(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
std::vector<std::string> Lines(const std::string& text);

}  // namespace vesktest

#endif
