// Test support for programs that show windows: a private Xvfb server, child
// processes with their output, and the window queries the tests make.
#ifndef UPDATER_PROGRESS_TESTS_X_SESSION_H_
#define UPDATER_PROGRESS_TESTS_X_SESSION_H_

#include <X11/Xlib.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace xtest {

long long NowMs();  // CLOCK_MONOTONIC, as the programs under test print it

// An Xvfb on a display number it picks itself (-displayfd), killed and reaped
// on destruction, with one client connection for the queries.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return display_ != nullptr; }
  const std::string& name() const { return name_; }  // ":N"
  Display* display() const { return display_; }
  int width() const;
  int height() const;
  // Ends the server now, as a closed session would (our own connection is
  // closed first); display() is null afterwards.
  void Kill();

 private:
  pid_t pid_ = -1;
  std::string name_;
  Display* display_ = nullptr;
};

// A child process with its standard output on a pipe (standard error is
// inherited, so sanitizer reports reach the test log).
class Child {
 public:
  // `argv0` is what the program sees as its own name; `env` replaces the
  // environment; `cwd` may be empty.
  Child(const std::string& path, const std::vector<std::string>& argv,
        const std::vector<std::string>& env, const std::string& cwd);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // Reads what is available now, without blocking.
  void Pump();
  // The first output line that starts with `prefix` (without it), waiting at
  // most `timeout_ms`; empty when there is none.
  bool WaitLine(const std::string& prefix, int timeout_ms, std::string* rest);
  // Exit status (or 128 + signal), -1 on time-out; the child is killed then.
  int Wait(int timeout_ms);
  bool running();
  const std::string& output() const { return out_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  std::string out_;
};

// The environment of this process minus DISPLAY, with `extra` entries
// ("NAME=value") added or replacing those of the same name.
std::vector<std::string> Environment(const std::vector<std::string>& extra);

// A mapped top-level window whose WM_NAME is `title`, or 0.
Window FindViewableWindow(Display* d, const std::string& title);
bool IsShown(Display* d, Window w);  // false also once it is destroyed

// Under a window manager: the client window titled `title` anywhere in the
// tree (viewable), the frame around it (its ancestor below the root), whether
// a manager runs, and the actions the manager allows (atom names).
Window FindClientWindow(Display* d, const std::string& title);
Window FrameOf(Display* d, Window w);
bool WindowManagerRunning(Display* d);
std::vector<std::string> AllowedActions(Display* d, Window w);
// Asks the window manager to close the window (_NET_CLOSE_WINDOW), as its
// close button or keyboard shortcut would.
void RequestCloseViaManager(Display* d, Window w);

// Ping answers (_NET_WM_PING, as window managers use it): a client answers a
// ping once it has handled every event sent to it before, so an answer tells
// that an earlier request, a close say, has been acted on. Answers go to the
// root window: WatchPings selects them there, before any ping is sent.
void WatchPings(Display* d);
bool AnswersPings(Display* d, Window w);  // _NET_WM_PING among its WM_PROTOCOLS
// Pings `w` and waits at most `timeout_ms` for its answer.
bool Ping(Display* d, Window w, int timeout_ms);
// Waits at most `timeout_ms` for `w` to answer a ping someone else sent it.
bool WaitForPingAnswer(Display* d, Window w, int timeout_ms);

// Window facts the tests check.
struct WindowFacts {
  int x = 0, y = 0, width = 0, height = 0;  // relative to the root
  bool dialog_type = false;                 // _NET_WM_WINDOW_TYPE_DIALOG
  bool fixed_size = false;                  // min size == max size == size
  bool close_function = true;               // per _MOTIF_WM_HINTS
  int icon_width = 0, icon_height = 0;      // first _NET_WM_ICON entry
  std::string res_name;                     // WM_CLASS instance name
};
WindowFacts GetWindowFacts(Display* d, Window w);

// Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
void RequestClose(Display* d, Window w);

// The window's pixels as 8-bit RGB rows; empty when it cannot be read.
struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};
Image Capture(Display* d, Window w);
// Writes an RGB PNG (no compression needed for a test artefact). False on error.
bool SavePng(const Image& image, const std::string& path);

}  // namespace xtest

#endif  // UPDATER_PROGRESS_TESTS_X_SESSION_H_
