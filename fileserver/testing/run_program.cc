// Test helpers of the file-server family: running built programs in
// temporary directories and reading what they wrote.
#include "run_program.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace fileserver_testing {

namespace {

std::string DirFromEnv(const char* var) {
  const char* v = getenv(var);
  if (v == nullptr) throw std::runtime_error(std::string(var) + " is not set");
  return v;
}

bool IsHeader(const std::string& line) {
  // Compiled once on the first call. The whole line must match, as in "[2003/08/05
  // 12:00:00.000000,  0, pid=7] a.c:1(main)"; a line that merely starts with a bracket stays
  // message text.
  static const std::regex header(
      R"(^\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6}, +\d+, pid=\d+\] .*\(.*\)$)");
  return !line.empty() && line[0] == '[' && std::regex_match(line, header);
}

}  // namespace

std::string BinPath(const std::string& name) { return DirFromEnv("VESK_BIN_DIR") + "/" + name; }
// The build puts shared objects beside bin/ in lib/, so the library directory
// follows from the program directory when only that one is given.
std::string LibPath(const std::string& name) {
  const char* lib = getenv("VESK_LIB_DIR");
  // An empty variable counts as unset. With only VESK_BIN_DIR=/b/bin, "x.so" becomes
  // /b/bin/../lib/x.so.
  if (lib != nullptr && *lib != '\0') return std::string(lib) + "/" + name;
  return DirFromEnv("VESK_BIN_DIR") + "/../lib/" + name;
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/fileserver-test.XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // FTW_DEPTH visits a directory after its contents, because remove() only deletes empty
  // directories. FTW_PHYS keeps the walk from following symbolic links out of the tree.
  nftw(
      path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
      16, FTW_DEPTH | FTW_PHYS);
}

// A file that cannot be opened reads as an empty string; nothing is thrown.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

RunResult RunProgram(const std::vector<std::string>& argv) {
  // Output goes to files, not pipes, so a child that writes a lot cannot block while the parent
  // waits for it.
  TempDir io;
  std::string out_path = io.File("stdout"), err_path = io.File("stderr");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit skips the exit handlers and stdio buffers inherited from the parent. The caller sees
    // 126 when a redirection could not be opened and 127 when execv failed.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv needs a null pointer to end the list; the pointers borrow argv's strings, which stay
    // alive here.
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait, which then returns -1, so it is repeated.
  while (waitpid(pid, &status, 0) < 0) {
  }
  RunResult r;
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read only after the child has ended, and before io's destructor deletes both files.
  r.out = ReadFile(out_path);
  r.err = ReadFile(err_path);
  return r;
}

std::string LogText(const std::string& log) {
  std::istringstream in(log);
  std::string text, line;
  while (std::getline(in, line)) {
    // Every kept line gets a newline, even a last one that had none.
    if (!IsHeader(line)) text += line + "\n";
  }
  return text;
}

int LogHeaderCount(const std::string& log) {
  std::istringstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += IsHeader(line) ? 1 : 0;
  return n;
}

}  // namespace fileserver_testing
