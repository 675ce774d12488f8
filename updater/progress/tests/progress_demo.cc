// Stand-in for the updater in the window tests: a worker thread reports
// progress on a schedule while the main thread runs the progress window.
//   progress_demo [toolkit options] PERCENT@MS... [hold]
// The worker moves the percentage linearly from point to point (every 20 ms),
// then asks the window to quit. With "hold" last, it stays at the last point
// until a file named "release" appears in the working directory, so that a
// test decides when the update ends, however slow the machine. Lines on
// standard output, times in ms of CLOCK_MONOTONIC: "args N", "quit T",
// "run RESULT ELAPSED".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "updater/progress/progress_ui.h"

namespace {

struct Point {
  double percent;
  long long ms;
};

long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void Worker(std::vector<Point> points, bool hold, long long start) {
  for (size_t i = 0; i < points.size(); ++i) {
    const Point& to = points[i];
    const Point& from = i ? points[i - 1] : to;
    for (;;) {
      long long t = NowMs() - start;
      if (t >= to.ms) break;
      double span = static_cast<double>(to.ms - from.ms);
      double share = span > 0 ? (t - from.ms) / span : 1.0;
      if (share < 0) share = 0;
      ReportProgressUI(static_cast<float>(from.percent + (to.percent - from.percent) * share));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ReportProgressUI(static_cast<float>(to.percent));
  }
  while (hold && access("release", F_OK) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  printf("quit %lld\n", NowMs());
  fflush(stdout);
  QuitProgressUI();
}

}  // namespace

int main(int argc, char** argv) {
  PrepareProgressUI(&argc, &argv);
  printf("args %d\n", argc);
  fflush(stdout);

  std::vector<Point> points;
  bool hold = argc > 1 && strcmp(argv[argc - 1], "hold") == 0;
  for (int i = 1; i < argc - (hold ? 1 : 0); ++i) {
    Point p;
    if (sscanf(argv[i], "%lf@%lld", &p.percent, &p.ms) != 2) {
      fprintf(stderr, "progress_demo: bad point '%s', expected PERCENT@MS\n", argv[i]);
      return 2;
    }
    points.push_back(p);
  }

  long long start = NowMs();
  std::thread worker(Worker, points, hold, start);
  long long run_start = NowMs();
  int rv = RunProgressUI();
  printf("run %d %lld\n", rv, NowMs() - run_start);
  fflush(stdout);
  worker.join();
  return 0;
}
