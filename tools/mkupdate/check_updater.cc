// Finds the updater for mkupdate --check and asks the i386 probe whether the
// delivered 32-bit build can run on this host.
#include "tools/mkupdate/check_updater.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mkupdate {
namespace {

// Picks the updater to run and a sentence saying why. ChooseUpdater takes an explicit choice
// first, then looks around the running binary's directory, and prefers the i386 build only if a
// probe program, run as a child, exits with 0. Otherwise the native path is returned, with the
// probe's answer as the reason.
std::string SelfDir() {
  char self[PATH_MAX];
  // readlink adds no terminator, hence the byte kept back for it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return ".";
  self[n] = '\0';
  std::string path(self);
  const size_t slash = path.rfind('/');
  // "/opt/bin/mkupdate" gives "/opt/bin"; "/mkupdate" gives "/", not an empty string.
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// Runs `probe program`; true when it answers yes. *answer gets its first line
// of output, or why it could not run.
bool ProbeSaysYes(const std::string& probe, const std::string& program, std::string* answer) {
  int out[2];
  // Both ends close on exec; the copy dup2 puts on descriptor 1 stays open for the probe.
  if (pipe2(out, O_CLOEXEC) != 0) {
    *answer = "cannot run " + probe;
    return false;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execl(probe.c_str(), probe.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Without this the read loop would never see end of file.
  close(out[1]);
  std::string text;
  char buffer[512];
  ssize_t n;
  // Drained before waitpid, so a probe with much output cannot block on a full pipe.
  while ((n = read(out[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    *answer = "cannot run " + probe;
    return false;
  }
  text = text.substr(0, text.find('\n'));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    *answer = text;
    return true;
  }
  // "no: reason" becomes "reason", to fit the caller's sentence.
  if (text.rfind("no: ", 0) == 0) text = text.substr(4);
  *answer = text.empty() ? probe + " could not tell" : text;
  return false;
}

}  // namespace

UpdaterChoice ChooseUpdater(const std::string& given) {
  if (!given.empty()) return {given, "the updater " + given + " (given with --updater)"};
  if (const char* env = getenv("MKUPDATE_UPDATER"))
    return {env, std::string("the updater ") + env + " (from MKUPDATE_UPDATER)"};

  const std::string dir = SelfDir();
  // Stays the result even if neither place has an executable; the caller tests access itself.
  std::string native = dir + "/updater";
  if (!Executable(native) && Executable(dir + "/../libexec/vesk/updater"))
    native = Canonical(dir + "/../libexec/vesk/updater");
  // A build with 4-byte pointers is already the 32-bit one, so no probe is needed.
  if (sizeof(void*) == 4) return {native, "the i386 updater " + native + " of this i386 build"};

  const std::string i386 = dir + "/../../i386/bin/updater";
  if (!Executable(i386)) {
    return {native, "the native updater " + native + " (no i386 build next to this one)"};
  }
  const std::string i386_path = Canonical(i386);
  const std::string probe = dir + "/../libexec/vesk/i386-probe";
  std::string answer;
  if (!Executable(probe)) {
    // Only the directory is resolved, since realpath fails on a missing file.
    answer = "no i386 probe at " + Canonical(dir + "/..") + "/libexec/vesk/i386-probe";
  } else if (ProbeSaysYes(probe, i386_path, &answer)) {
    return {i386_path,
            "the i386 updater " + i386_path + " (this host runs 32-bit x86 programs natively)"};
  }
  return {native, "the native updater " + native + " (the i386 updater " + i386_path +
                      " cannot run here: " + answer + ")"};
}

}  // namespace mkupdate
