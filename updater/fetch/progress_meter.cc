// Both outputs are throttled to ten updates a second, with the first and the
// last always shown, so that a fast download costs no time in writes.
#include "updater/fetch/progress_meter.h"

#include <errno.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

namespace vfetch {
namespace {

constexpr double kInterval = 0.1;

// Monotonic, so a change of the system clock cannot upset the throttle or the rate. It is not
// negative, which lets -1 in last_bar_ and last_line_ mean "nothing shown yet".
double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void WriteAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a reader that went away must not stop the download
    p += w;
    n -= size_t(w);
  }
}

}  // namespace

// Each unit starts at its exact power of 1024: 1023 gives "1023 B", 1024 gives "1.0 KiB" and 1536
// gives "1.5 KiB".
std::string HumanBytes(uint64_t n) {
  char buf[32];
  if (n < 1024) {
    snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  } else if (n < 1024 * 1024) {
    snprintf(buf, sizeof buf, "%.1f KiB", double(n) / 1024);
  } else if (n < uint64_t(1024) * 1024 * 1024) {
    snprintf(buf, sizeof buf, "%.1f MiB", double(n) / (1024 * 1024));
  } else {
    snprintf(buf, sizeof buf, "%.2f GiB", double(n) / (1024.0 * 1024 * 1024));
  }
  return buf;
}

ProgressMeter::ProgressMeter(int bar_fd, int line_fd, bool quiet)
    : bar_fd_(bar_fd), line_fd_(line_fd), quiet_(quiet) {}

void ProgressMeter::Line(const std::string& text) {
  if (line_fd_ >= 0) WriteAll(line_fd_, text + "\n");
}

void ProgressMeter::Progress(uint64_t have, uint64_t total) {
  double now = Now();
  // The rate counts from the first call, so bytes that a resumed download already held do not
  // inflate it.
  if (!started_) {
    started_ = true;
    start_ = now;
    start_have_ = have;
  }
  bool last = have == total;
  // The final size passes the throttle, but a repeated call with the same final size writes no
  // second line.
  if (line_fd_ >= 0 && (last || last_line_ < 0 || now - last_line_ >= kInterval) &&
      !(last && have == last_have_ && last_line_ >= 0)) {
    last_line_ = now;
    Line("download " + std::to_string(have) + " " + std::to_string(total));
  }
  if (bar_fd_ >= 0 && (last || last_bar_ < 0 || now - last_bar_ >= kInterval)) {
    last_bar_ = now;
    DrawBar(have, total, now);
  }
  last_have_ = have;
}

void ProgressMeter::DrawBar(uint64_t have, uint64_t total, double now) {
  constexpr int kWidth = 30;
  // Integer division rounds down, so 100% appears only when the download is whole: 3 of 4 bytes
  // give 75% and 22 of 30 marks. A total of 0 counts as done and avoids the division.
  int percent = total ? int(have * 100 / total) : 100;
  int filled = total ? int(have * kWidth / total) : kWidth;
  std::string bar(size_t(filled), '#');
  bar.resize(kWidth, '.');
  std::string rate;
  double elapsed = now - start_;
  if (elapsed > 0.5 && have > start_have_)
    rate = "  " + HumanBytes(uint64_t(double(have - start_have_) / elapsed)) + "/s";
  char buf[160];
  // "\r" redraws in place, and "\033[K" erases what a longer earlier text left behind.
  snprintf(buf, sizeof buf, "\r[%s] %3d%%  %s of %s%s\033[K", bar.c_str(), percent,
           HumanBytes(have).c_str(), HumanBytes(total).c_str(), rate.c_str());
  WriteAll(bar_fd_, buf);
  bar_shown_ = true;
}

void ProgressMeter::ClearBar() {
  if (bar_shown_) WriteAll(bar_fd_, "\r\033[K");
}

void ProgressMeter::Retrying(const std::string& why, double wait_seconds) {
  char wait[32];
  snprintf(wait, sizeof wait, "%.1f", wait_seconds);
  if (!quiet_) Say("vesk-fetch: " + why + "; trying again in " + wait + " s");
  Line(std::string("retry ") + wait);
  // Lets the next Progress draw at once, as Say may just have wiped the bar.
  last_bar_ = -1;
}

void ProgressMeter::Say(const std::string& text) {
  ClearBar();
  // Text still buffered in stderr must come out before the direct write to descriptor 2.
  fflush(stderr);
  WriteAll(2, text + "\n");
  if (bar_shown_) bar_shown_ = false;
}

void ProgressMeter::Done() {
  // The newline keeps the last bar on the screen and puts later output below it.
  if (bar_shown_) WriteAll(bar_fd_, "\n");
  bar_shown_ = false;
}

}  // namespace vfetch
