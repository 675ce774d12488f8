// Test support for programs that show windows: Xvfb, child processes and
// plain Xlib queries, so the tests need no X tools beyond the server itself.
#include "updater/progress/tests/x_session.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

// Forks a private X server on a display number the server picks itself, and forks programs whose
// standard output is gathered through a pipe. The window functions work over the connection the
// server object opened: they find a window by its title, then read its attributes and properties.
// Close requests and pings are client messages; WatchPings must run before an answer is awaited,
// since answers arrive as events on the root window. Waits poll against deadlines taken from
// NowMs. Capture turns a window into RGB bytes, which SavePng encodes without an image library.
extern char** environ;

namespace xtest {

namespace {

// Windows vanish while the tests look at them; such errors are expected.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// The result points into `strings`, which must stay alive and unchanged while it is used. The
// closing null ends the list for exec.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Follows the shell's convention for signals: a program ended by SIGKILL (9) gives 137.
int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for `pid` at most `timeout_ms`; the exit code or -1.
int WaitPid(pid_t pid, int timeout_ms) {
  long long end = NowMs() + timeout_ms;
  // The status is checked before the deadline, so a timeout of 0 still collects a child that has
  // already ended. -1 stands for a timeout as well as for a failed waitpid.
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return ExitCode(status);
    if (r < 0) return -1;
    if (NowMs() >= end) return -1;
    usleep(5000);
  }
}

// Empty when the property is missing, has another type than `type`, or the window is gone, so
// callers check the size before they index.
std::vector<unsigned long> CardinalProperty(Display* d, Window w, const char* name, Atom type) {
  std::vector<unsigned long> out;
  Atom actual_type;
  int actual_format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length limit counts 32-bit units: 1 << 20 of them are 4 MiB.
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1 << 20, False, type, &actual_type,
                         &actual_format, &count, &after, &data) == Success &&
      data) {
    if (actual_format == 32) {
      // Xlib hands 32-bit items back as longs.
      const unsigned long* items = reinterpret_cast<const unsigned long*>(data);
      out.assign(items, items + count);
    }
    XFree(data);
  }
  return out;
}

// The position of the lowest set bit: 0xff0000 gives 16. The test for a zero mask keeps the loop
// from running forever.
int MaskShift(unsigned long mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

uint32_t Crc32(const unsigned char* p, size_t n, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // mixed in without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Most significant byte first, as PNG and the zlib checksum need it: 258 becomes 00 00 01 02.
void Put32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The length counts the data alone, while the checksum covers the four type letters too.
void Chunk(std::string& png, const char* type, const std::string& data) {
  Put32(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  Put32(png, Crc32(reinterpret_cast<const unsigned char*>(body.data()), body.size()));
}

}  // namespace

long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

Xvfb::Xvfb() {
  // The handler holds for the whole process. Xlib's default one would end the test program at the
  // first request for a vanished window.
  XSetErrorHandler(IgnoreXError);
  int fds[2];
  if (pipe(fds) != 0) return;
  // The server must not inherit the read end; the write end stays inheritable, because -displayfd
  // names it by number.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  std::vector<std::string> args = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                   "-screen",   "0",          "1024x768x24",
                                   "-nolisten", "tcp",        "-noreset"};
  std::vector<char*> argv = Pointers(args);
  pid_ = fork();
  if (pid_ == 0) {
    // Ends the server when the thread that forked it ends, so a crashed test leaves none behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execvp("Xvfb", argv.data());
    // _exit, unlike exit, neither runs the test program's exit handlers nor flushes its copied
    // output buffers a second time.
    _exit(127);
  }
  // With the parent's copy closed, the server holds the only write end: should it die early, read
  // reports the end of the pipe and the loop stops before its 10 s are over.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  // Xvfb writes its display number once it accepts connections.
  std::string number;
  long long end = NowMs() + 10000;
  while (NowMs() < end) {
    pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(fds[0], &c, 1) != 1) break;
    if (c == '\n') break;
    number += c;
  }
  close(fds[0]);
  // No number means that the server never became ready; no connection is tried.
  if (number.empty()) return;
  name_ = ":" + number;
  display_ = XOpenDisplay(name_.c_str());
}

Xvfb::~Xvfb() { Kill(); }

void Xvfb::Kill() {
  // The connection goes first: once the server is dead, using it would raise an Xlib I/O error,
  // which by default ends the process. Both members are reset, so the destructor can call this
  // again after an explicit Kill.
  if (display_) XCloseDisplay(display_);
  display_ = nullptr;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (WaitPid(pid_, 5000) < 0) {
      kill(pid_, SIGKILL);
      WaitPid(pid_, 5000);
    }
  }
  pid_ = -1;
}

// Needs an open connection, so neither size may be asked for after Kill.
int Xvfb::width() const { return DisplayWidth(display_, DefaultScreen(display_)); }
int Xvfb::height() const { return DisplayHeight(display_, DefaultScreen(display_)); }

Child::Child(const std::string& path, const std::vector<std::string>& argv_in,
             const std::vector<std::string>& env_in, const std::string& cwd) {
  // Copies, because exec takes pointers to writable characters.
  std::vector<std::string> args = argv_in, env = env_in;
  std::vector<char*> argv = Pointers(args), envp = Pointers(env);
  int fds[2];
  if (pipe(fds) != 0) return;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The directory changes before execve, so a relative `path` is looked up from `cwd`. A failure
    // here or in execve shows only later, as exit code 126 or 127.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // Only standard output goes into the pipe; standard error stays that of the test program.
    dup2(fds[1], 1);
    close(fds[1]);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  fd_ = fds[0];
  // Lets Pump take what is there and return instead of waiting for more.
  fcntl(fd_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  // running() also collects a child that has ended, so the signal goes only to one not yet reaped.
  if (running()) {
    kill(pid_, SIGKILL);
    WaitPid(pid_, 5000);
  }
  if (fd_ >= 0) close(fd_);
}

void Child::Pump() {
  if (fd_ < 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof(buf));
    // Stops alike when the pipe is empty for now and when the writer has closed it.
    if (n <= 0) break;
    out_.append(buf, static_cast<size_t>(n));
  }
}

// Each call searches the whole output from its beginning, so lines may be asked for in any order,
// and a timeout of 0 looks only at what has arrived. For the prefix "run ", the line "run 0 512"
// yields "0 512". A line without its newline is left for a later round.
bool Child::WaitLine(const std::string& prefix, int timeout_ms, std::string* rest) {
  long long end = NowMs() + timeout_ms;
  for (;;) {
    Pump();
    size_t pos = 0;
    while (pos < out_.size()) {
      size_t nl = out_.find('\n', pos);
      if (nl == std::string::npos) break;
      if (out_.compare(pos, prefix.size(), prefix) == 0) {
        *rest = out_.substr(pos + prefix.size(), nl - pos - prefix.size());
        return true;
      }
      pos = nl + 1;
    }
    if (NowMs() >= end) return false;
    pollfd p = {fd_, POLLIN, 0};
    poll(&p, 1, 10);
  }
}

bool Child::running() {
  if (pid_ <= 0 || status_ >= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // waitpid hands out a status only once, so it is kept here for Wait.
    status_ = ExitCode(status);
    return false;
  }
  return true;
}

int Child::Wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  if (status_ < 0) {
    status_ = WaitPid(pid_, timeout_ms);
    if (status_ < 0) {
      // A program that overstays its time is killed and collected, and the result is -1.
      kill(pid_, SIGKILL);
      WaitPid(pid_, 5000);
      return -1;
    }
  }
  // Fetches what the program wrote just before it ended, so that WaitLine and output() see it.
  Pump();
  return status_;
}

std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // The name keeps its '=', so that one variable is not taken for another whose name merely
    // starts the same.
    std::string name = entry.substr(0, entry.find('=') + 1);
    // The caller's own DISPLAY is always dropped: a child gets a display only when `extra` names
    // one.
    bool replaced = name == "DISPLAY=";
    for (const std::string& x : extra) replaced = replaced || x.compare(0, name.size(), name) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

bool IsShown(Display* d, Window w) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, w, &attrs)) return false;
  // Viewable means that the window and all its ancestors are mapped.
  return attrs.map_state == IsViewable;
}

// Looks only at direct children of the root window. A window manager that frames windows moves
// them deeper, where FindClientWindow finds them.
Window FindViewableWindow(Display* d, const std::string& title) {
  Window root_return, parent_return, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent_return, &children, &count)) {
    return 0;
  }
  for (unsigned int i = 0; i < count && !found; ++i) {
    if (!IsShown(d, children[i])) continue;
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

namespace {

Window FindInTree(Display* d, Window parent, const std::string& title) {
  Window root_return, parent_return, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, parent, &root_return, &parent_return, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (title == name && IsShown(d, children[i])) found = children[i];
      XFree(name);
    }
    // Searches depth first. A window that vanishes meanwhile yields 0, and the search goes on with
    // its siblings.
    if (!found) found = FindInTree(d, children[i], title);
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

Window FindClientWindow(Display* d, const std::string& title) {
  return FindInTree(d, DefaultRootWindow(d), title);
}

// Climbs until the parent is the root window. An unframed window is returned itself; 0 means that
// a window vanished on the way.
Window FrameOf(Display* d, Window w) {
  Window root = DefaultRootWindow(d);
  for (;;) {
    Window root_return, parent, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &root_return, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    if (parent == root || parent == 0) return w;
    w = parent;
  }
}

bool WindowManagerRunning(Display* d) {
  return !CardinalProperty(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
}

std::vector<std::string> AllowedActions(Display* d, Window w) {
  std::vector<std::string> names;
  for (unsigned long a : CardinalProperty(d, w, "_NET_WM_ALLOWED_ACTIONS", XA_ATOM)) {
    if (char* name = XGetAtomName(d, a)) {
      names.push_back(name);
      XFree(name);
    }
  }
  return names;
}

void RequestCloseViaManager(Display* d, Window w) {
  XEvent ev;
  memset(&ev, 0, sizeof(ev));
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = 2;  // source: a pager or similar tool
  // Goes to the root window with the masks a window manager listens on; `w` is only named inside
  // the event.
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &ev);
  XFlush(d);
}

WindowFacts GetWindowFacts(Display* d, Window w) {
  WindowFacts f;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, w, &attrs)) return f;
  f.width = attrs.width;
  f.height = attrs.height;
  Window child;
  // Translated to the root window, because the position in `attrs` is relative to the parent,
  // which may be a frame.
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &f.x, &f.y, &child);

  Atom dialog = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  for (unsigned long a : CardinalProperty(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM)) {
    if (a == dialog) f.dialog_type = true;
  }

  XSizeHints hints;
  long supplied = 0;
  if (XGetWMNormalHints(d, w, &hints, &supplied)) {
    // Fixed means that the smallest, the largest and the present size all agree.
    f.fixed_size = (hints.flags & PMinSize) && (hints.flags & PMaxSize) &&
                   hints.min_width == hints.max_width && hints.min_height == hints.max_height &&
                   hints.min_width == f.width && hints.min_height == f.height;
  }

  // Motif hints: flags, functions, ... With MWM_FUNC_ALL (1) the other bits
  // name the functions taken away; without it, the ones granted.
  std::vector<unsigned long> mwm =
      CardinalProperty(d, w, "_MOTIF_WM_HINTS", XInternAtom(d, "_MOTIF_WM_HINTS", False));
  if (mwm.size() >= 2 && (mwm[0] & 1)) {
    const unsigned long kClose = 32;
    // Functions 33 (all, 32) mean everything but close, giving false; 32 alone grants close,
    // giving true.
    f.close_function = (mwm[1] & 1) ? !(mwm[1] & kClose) : (mwm[1] & kClose) != 0;
  }

  std::vector<unsigned long> icon = CardinalProperty(d, w, "_NET_WM_ICON", XA_CARDINAL);
  // The property holds width, height and then the pixels of each icon; only the first icon's size
  // is read.
  if (icon.size() >= 2) {
    f.icon_width = static_cast<int>(icon[0]);
    f.icon_height = static_cast<int>(icon[1]);
  }

  XClassHint cls;
  if (XGetClassHint(d, w, &cls)) {
    if (cls.res_name) {
      f.res_name = cls.res_name;
      XFree(cls.res_name);
    }
    if (cls.res_class) XFree(cls.res_class);
  }
  return f;
}

void RequestClose(Display* d, Window w) {
  XEvent ev;
  memset(&ev, 0, sizeof(ev));
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window,
  // so no window manager is needed.
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
}

void WatchPings(Display* d) {
  // A program answers a ping by sending the message back to the root window, where this selection
  // makes it visible. XSync then waits until the server has put it into effect.
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
}

bool AnswersPings(Display* d, Window w) {
  Atom* protocols = nullptr;
  int count = 0;
  bool found = false;
  if (XGetWMProtocols(d, w, &protocols, &count)) {
    const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
    for (int i = 0; i < count; ++i) found = found || protocols[i] == ping;
    XFree(protocols);
  }
  return found;
}

namespace {

// Reads events until the answer of `w` to a ping (with `stamp`, or any when
// it is 0) arrives; other events are of no interest and dropped.
bool AwaitPingAnswer(Display* d, Window w, long stamp, int timeout_ms) {
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const long ping = static_cast<long>(XInternAtom(d, "_NET_WM_PING", False));
  const long long end = NowMs() + timeout_ms;
  for (;;) {
    // Xlib may already have read events into its own queue, which poll cannot see, so the queue is
    // emptied before each wait on the socket.
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == protocols &&
          ev.xclient.data.l[0] == ping && static_cast<Window>(ev.xclient.data.l[2]) == w &&
          (stamp == 0 || ev.xclient.data.l[1] == stamp)) {
        return true;
      }
    }
    const long long left = end - NowMs();
    if (left <= 0) return false;
    pollfd p = {ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min(left, 50LL)));
  }
}

}  // namespace

bool Ping(Display* d, Window w, int timeout_ms) {
  static long next_stamp = 0x7e570001;
  // A new stamp for each ping keeps a late answer to an earlier one from counting.
  const long stamp = next_stamp++;
  XEvent ev;
  memset(&ev, 0, sizeof(ev));
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "_NET_WM_PING", False));
  ev.xclient.data.l[1] = stamp;
  ev.xclient.data.l[2] = static_cast<long>(w);
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
  return AwaitPingAnswer(d, w, stamp, timeout_ms);
}

bool WaitForPingAnswer(Display* d, Window w, int timeout_ms) {
  // The window manager chooses the stamp of its own ping, so any is accepted.
  return AwaitPingAnswer(d, w, 0, timeout_ms);
}

Image Capture(Display* d, Window w) {
  Image img;
  XWindowAttributes attrs;
  // XGetImage fails on a window that is not viewable; the caller then gets an empty image.
  if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) return img;
  XImage* x = XGetImage(d, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (!x) return img;
  img.width = attrs.width;
  img.height = attrs.height;
  img.rgb.resize(static_cast<size_t>(img.width) * img.height * 3);
  int rs = MaskShift(x->red_mask), gs = MaskShift(x->green_mask), bs = MaskShift(x->blue_mask);
  size_t i = 0;
  for (int y = 0; y < img.height; ++y) {
    for (int xx = 0; xx < img.width; ++xx) {
      unsigned long p = XGetPixel(x, xx, y);
      // With the red mask 0xff0000, pixel 0x4b6983 gives 0x4b. The cast to a byte relies on
      // channels of at most 8 bits, as the 24-bit screen has.
      img.rgb[i++] = static_cast<unsigned char>((p & x->red_mask) >> rs);
      img.rgb[i++] = static_cast<unsigned char>((p & x->green_mask) >> gs);
      img.rgb[i++] = static_cast<unsigned char>((p & x->blue_mask) >> bs);
    }
  }
  XDestroyImage(x);
  return img;
}

bool SavePng(const Image& image, const std::string& path) {
  if (image.width <= 0 || image.height <= 0) return false;
  // Scanlines with filter byte 0, wrapped in stored (uncompressed) deflate blocks.
  std::string raw;
  const size_t row = static_cast<size_t>(image.width) * 3;
  for (int y = 0; y < image.height; ++y) {
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(image.rgb.data()) + y * row, row);
  }
  std::string z = "\x78\x01";
  for (size_t pos = 0; pos < raw.size() || raw.empty();) {
    // A stored block's length has 16 bits. An image of 400 x 100 has 100 rows of 1201 bytes,
    // 120100 in all, split into blocks of 65535 and 54565.
    size_t n = std::min<size_t>(65535, raw.size() - pos);
    bool last = pos + n == raw.size();
    z += static_cast<char>(last ? 1 : 0);
    // The length, low byte first, then its complement, as the format demands.
    z += static_cast<char>(n & 0xff);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xff);
    z += static_cast<char>((~n >> 8) & 0xff);
    z.append(raw, pos, n);
    pos += n;
    if (last) break;
  }
  // Adler-32 over the uncompressed scanlines, which closes the zlib stream.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  Put32(z, (b << 16) | a);

  std::string header;
  Put32(header, static_cast<uint32_t>(image.width));
  Put32(header, static_cast<uint32_t>(image.height));
  // The explicit length 5 is needed: without it the string would end at the first zero byte.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  std::string png = "\x89PNG\r\n\x1a\n";
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", "");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(out);
}

}  // namespace xtest
