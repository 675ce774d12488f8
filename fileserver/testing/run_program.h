// Test helpers of the file-server family: running built programs in
// temporary directories and reading what they wrote.
#ifndef FILESERVER_TESTING_RUN_PROGRAM_H
#define FILESERVER_TESTING_RUN_PROGRAM_H

#include <string>
#include <vector>

namespace fileserver_testing {

struct RunResult {
  int exit_status = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with the arguments, standard input from /dev/null.
RunResult RunProgram(const std::vector<std::string>& argv);

// Paths of built programs and shared objects (VESK_BIN_DIR, VESK_LIB_DIR).
std::string BinPath(const std::string& name);
std::string LibPath(const std::string& name);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// The debug log without its message header lines: what the messages said.
std::string LogText(const std::string& log);

// Number of message header lines in a debug log.
int LogHeaderCount(const std::string& log);

}  // namespace fileserver_testing

#endif  // FILESERVER_TESTING_RUN_PROGRAM_H
