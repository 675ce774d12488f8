// Password of a secret key from the environment or a no-echo prompt on the
// controlling terminal (never from standard input, which may carry data).
#include "updater/signature/key_password.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace signature {

// Supplies the password of a secret key, from an environment variable when it is set and otherwise
// from the terminal. KeyPassword returns a callback that does this only when called, while
// NewKeyPassword asks at once and wants the same answer twice. Both rely on Prompt, which opens
// the terminal itself, turns echo off, reads one line and restores the settings.
const char kPasswordVariable[] = "VESK_KEY_PASSWORD";

namespace {

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

// Reads one line from the terminal with echo turned off.
bool Prompt(const std::string& prompt, std::string* password, std::string* error) {
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("the secret key is encrypted: set ") + kPasswordVariable +
             " or run on a terminal to be asked for its password";
    return false;
  }
  struct termios saved, quiet;
  bool have_termios = tcgetattr(fd, &saved) == 0;
  if (have_termios) {
    quiet = saved;
    // ECHONL goes too, so Enter shows nothing and the newline is written by hand afterwards.
    quiet.c_lflag &= tcflag_t(~(ECHO | ECHOE | ECHOK | ECHONL));
    // Line mode lets the terminal handle backspace before the bytes are read here.
    quiet.c_lflag |= ICANON;
    // TCSAFLUSH also drops input typed before echo was off.
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  WriteAll(fd, prompt);
  password->clear();
  bool ok = false;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input before Enter counts as failure, even after some characters; Enter alone
    // succeeds with an empty password.
    if (n <= 0) break;
    if (c == '\n' || c == '\r') {
      ok = true;
      break;
    }
    password->push_back(c);
  }
  if (have_termios) tcsetattr(fd, TCSAFLUSH, &saved);
  WriteAll(fd, "\n");
  close(fd);
  if (!ok) {
    sodium_memzero(&(*password)[0], password->size());
    password->clear();
    *error = "no password was typed";
  }
  return ok;
}

}  // namespace

PasswordSource KeyPassword(const std::string& what) {
  return [what](std::string* password, std::string* error) {
    // A variable that is set but empty still counts, and no prompt follows.
    if (const char* env = getenv(kPasswordVariable)) {
      *password = env;
      return true;
    }
    return Prompt("Password for " + what + ": ", password, error);
  };
}

bool NewKeyPassword(std::string* password, std::string* error) {
  if (const char* env = getenv(kPasswordVariable)) {
    *password = env;
  } else {
    std::string again;
    if (!Prompt("Password for the new secret key: ", password, error)) return false;
    if (!Prompt("The same password again: ", &again, error)) return false;
    bool same = *password == again;
    sodium_memzero(&again[0], again.size());
    if (!same) {
      *error = "the two passwords differ";
      return false;
    }
  }
  // Applies to the environment and the prompt alike.
  if (password->empty()) {
    *error = "an empty password is refused (make an unencrypted key instead)";
    return false;
  }
  return true;
}

}  // namespace signature
