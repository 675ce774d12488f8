// How far vesk-fetch has come: a bar on a terminal for people, and one line
// per event on a descriptor for an application that draws its own window.
#ifndef UPDATER_FETCH_PROGRESS_METER_H_
#define UPDATER_FETCH_PROGRESS_METER_H_

#include <stdint.h>

#include <string>

#include "updater/fetch/http_download.h"

namespace vfetch {

// Lines on the machine descriptor, each ending in "\n":
//   found VERSION partial|complete SIZE
//   download HAVE TOTAL          (bytes; several a second at most)
//   retry SECONDS                (a failed attempt; the next one follows)
//   verify
//   ready VERSION
//   none
//   error MESSAGE
class ProgressMeter : public DownloadObserver {
 public:
  // bar_fd: a terminal for the bar, or -1; line_fd: the machine lines, or -1;
  // quiet: no notes on retries on standard error.
  ProgressMeter(int bar_fd, int line_fd, bool quiet = false);

  void Line(const std::string& text);
  void Progress(uint64_t have, uint64_t total) override;
  void Retrying(const std::string& why, double wait_seconds) override;
  // Ends the bar's line; the download is over.
  void Done();
  // A message for people on standard error that must not land inside the bar.
  void Say(const std::string& text);

 private:
  void DrawBar(uint64_t have, uint64_t total, double now);
  void ClearBar();

  int bar_fd_;
  int line_fd_;
  bool quiet_;
  bool bar_shown_ = false;
  double last_bar_ = -1;
  double last_line_ = -1;
  uint64_t last_have_ = 0;
  double start_ = 0;
  uint64_t start_have_ = 0;
  bool started_ = false;
};

// Formats a byte count for people ("812 B", "3.4 MiB").
std::string HumanBytes(uint64_t n);

}  // namespace vfetch

#endif  // UPDATER_FETCH_PROGRESS_METER_H_
