// The progress window as a person sees it, under a private Xvfb: a stand-in
// program with a fake worker (progress_demo) runs the real window code.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/files.h"
#include "updater/common/update_errors.h"
#include "updater/progress/progress_ui.h"
#include "updater/progress/strings_file.h"
#include "updater/progress/tests/x_session.h"

namespace {

using xtest::NowMs;

std::string BinDir() {
  const char* dir = getenv("VESK_BIN_DIR");
  return dir ? dir : "";
}

void Copy(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
}

// Pixels of the bar's filled part: the toolkit's selection colour, a clear
// blue (the default theme's #4b6983 and its shades), found nowhere else in
// the window.
long FilledPixels(const xtest::Image& img) {
  long n = 0;
  for (size_t i = 0; i + 2 < img.rgb.size(); i += 3) {
    int r = img.rgb[i], g = img.rgb[i + 1], b = img.rgb[i + 2];
    if (b > r + 30 && b > g + 10) ++n;
  }
  return n;
}

struct RunResult {
  int code = -99;          // RunProgressUI's result
  long long elapsed = -1;  // ms spent in it
};

bool ParseRun(const std::string& text, RunResult* r) {
  std::istringstream in(text);
  return static_cast<bool>(in >> r->code >> r->elapsed);
}

class ProgressWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((dir_ + "/app").c_str(), 0755), 0);
    ASSERT_FALSE(BinDir().empty()) << "VESK_BIN_DIR is not set";
    WindowTexts texts;
    ASSERT_EQ(ReadWindowTexts((BinDir() + "/updater.ini").c_str(), &texts), UPD_OK)
        << "the build puts updater.ini beside the updater";
    title_ = texts.title;
  }

  // The program's strings file and icon, as the build ships them.
  void Ship(bool ini, bool icon) {
    if (ini) Copy(BinDir() + "/updater.ini", dir_ + "/app/updater.ini");
    if (icon) Copy(BinDir() + "/updater.png", dir_ + "/app/updater.png");
  }

  // Ends the hold of a stand-in started with "hold" as its last point.
  void Release() { std::ofstream(dir_ + "/release") << "go\n"; }

  // Starts the stand-in as "app/updater" (relative, from the test directory).
  std::unique_ptr<xtest::Child> Start(const std::string& display,
                                      const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"app/updater"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> extra = {"LSAN_OPTIONS=suppressions=" TOOLKIT_LSAN_SUPPRESSIONS
                                      ":print_suppressions=0"};
    if (!display.empty()) extra.push_back("DISPLAY=" + display);
    return std::make_unique<xtest::Child>(PROGRESS_DEMO, argv, xtest::Environment(extra), dir_);
  }

  vtest::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string title_;
};

// Waits until the window titled `title` is up; 0 after `timeout_ms` or when
// the program ended first.
Window WaitForWindow(Display* d, const std::string& title, xtest::Child& child, int timeout_ms) {
  long long end = NowMs() + timeout_ms;
  while (NowMs() < end) {
    if (Window w = xtest::FindViewableWindow(d, title)) return w;
    if (!child.running()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// Waits, with the window up all the while, until its bar is drawn and then
// has grown by more than 50 pixels; false when the window went or
// `timeout_ms` passed first. *last is the last picture taken.
bool BarAdvances(Display* d, Window w, int timeout_ms, xtest::Image* last) {
  long first = 0;
  for (long long end = NowMs() + timeout_ms; NowMs() < end;) {
    *last = xtest::Capture(d, w);
    if (!xtest::IsShown(d, w)) return false;
    const long filled = FilledPixels(*last);
    if (first == 0) first = filled;
    if (first > 0 && filled > first + 50) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// After the stand-in's worker said it quits: the window must go soon.
void ExpectGoneAfterQuit(Display* d, Window w, xtest::Child& child) {
  std::string quit_at;
  ASSERT_TRUE(child.WaitLine("quit ", 30000, &quit_at)) << child.output();
  while (xtest::IsShown(d, w) && NowMs() - std::stoll(quit_at) < 3000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(NowMs() - std::stoll(quit_at), 1000) << "the window stayed after the update ended";
}

TEST_F(ProgressWindow, SlowUpdateShowsTheWindowAdvancingAndClosesAtTheEnd) {
  xtest::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  Display* d = x.display();
  Ship(true, true);
  long long start = NowMs();
  // The toolkit's own option must be taken out before the program reads its arguments.
  auto child = Start(x.name(), {"--name=progress-test", "0@0", "100@4000", "hold"});
  ASSERT_TRUE(child->started());

  Window w = WaitForWindow(d, title_, *child, 30000);
  ASSERT_NE(w, 0u) << "no window titled '" << title_ << "'; output:\n" << child->output();
  EXPECT_GE(NowMs() - start, 450) << "the window came up before the 500 ms wait was over";

  xtest::WindowFacts f = xtest::GetWindowFacts(d, w);
  EXPECT_TRUE(f.dialog_type);
  EXPECT_TRUE(f.fixed_size) << "the window can be resized";
  EXPECT_FALSE(f.close_function) << "the window offers a close button";
  EXPECT_EQ(f.icon_width, 64);
  EXPECT_EQ(f.icon_height, 64);
  EXPECT_EQ(f.res_name, "progress-test");
  EXPECT_NEAR(f.x + f.width / 2, x.width() / 2, 2) << "not centred";
  EXPECT_NEAR(f.y + f.height / 2, x.height() / 2, 2) << "not centred";
  EXPECT_GT(f.width, 100);

  // A close request from the window manager is refused: once the program
  // has answered a ping sent after it, and while it goes on drawing, the
  // window is still up.
  xtest::WatchPings(d);
  ASSERT_TRUE(xtest::AnswersPings(d, w));
  xtest::RequestClose(d, w);
  const bool answered = xtest::Ping(d, w, 30000);
  EXPECT_TRUE(xtest::IsShown(d, w)) << "the window closed on request";
  ASSERT_TRUE(answered) << "the program does not handle its events";

  // The bar advances while the worker reports.
  xtest::Image later;
  EXPECT_TRUE(BarAdvances(d, w, 10000, &later))
      << "the progress bar did not advance, or the window closed";
  ASSERT_TRUE(xtest::SavePng(later, std::string(TEST_OUTPUT_DIR) + "/progress_window.png"));

  Release();
  ExpectGoneAfterQuit(d, w, *child);
  EXPECT_EQ(child->Wait(30000), 0) << child->output();
  std::string run, args;
  ASSERT_TRUE(child->WaitLine("run ", 0, &run));
  RunResult r;
  ASSERT_TRUE(ParseRun(run, &r));
  EXPECT_EQ(r.code, 0);
  ASSERT_TRUE(child->WaitLine("args ", 0, &args));
  EXPECT_EQ(args, "4");  // program name, the two points and "hold"
}

// As a user sees it: framed by a window manager (openbox), with the title and
// the icon in the title bar. Openbox does not read the toolkit's "everything
// but close" hint (the bare test checks that hint), so it still draws a close
// button: pressing it must leave the window up. Resizing is not offered.
TEST_F(ProgressWindow, FramedByAWindowManager) {
  xtest::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  Display* d = x.display();
  xtest::Child wm("/usr/bin/openbox", {"openbox", "--sm-disable"},
                  xtest::Environment({"DISPLAY=" + x.name(), "HOME=" + dir_}), dir_);
  for (long long end = NowMs() + 30000; !xtest::WindowManagerRunning(d) && NowMs() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(xtest::WindowManagerRunning(d)) << "openbox did not start (scripts/install-deps)";

  Ship(true, true);
  auto child = Start(x.name(), {"0@0", "100@4000", "hold"});
  Window w = 0;
  for (long long end = NowMs() + 30000; !w && child->running() && NowMs() < end;) {
    w = xtest::FindClientWindow(d, title_);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(w, 0u) << child->output();
  Window frame = xtest::FrameOf(d, w);
  EXPECT_NE(frame, w) << "the window manager did not frame the window";

  // The manager states the actions it allows once it manages the window.
  std::vector<std::string> actions;
  for (long long end = NowMs() + 30000; actions.empty() && NowMs() < end;) {
    actions = xtest::AllowedActions(d, w);
    if (actions.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(actions.empty());
  for (const std::string& a : actions) EXPECT_NE(a, "_NET_WM_ACTION_RESIZE");

  EXPECT_TRUE(xtest::SavePng(xtest::Capture(d, frame),
                             std::string(TEST_OUTPUT_DIR) + "/progress_window_framed.png"));
  // The manager sends the close request and then pings the program, to offer
  // to kill it should it not answer: once it answered, the request has been
  // handled; the window must stay up, also while the bar goes on advancing.
  xtest::WatchPings(d);
  xtest::RequestCloseViaManager(d, w);
  const bool answered = xtest::WaitForPingAnswer(d, w, 30000);
  EXPECT_TRUE(xtest::IsShown(d, w)) << "the window closed on request";
  ASSERT_TRUE(answered) << "no close request reached the program";
  xtest::Image later;
  EXPECT_TRUE(BarAdvances(d, w, 10000, &later))
      << "the progress bar did not advance, or the window closed";

  Release();
  ExpectGoneAfterQuit(d, w, *child);
  EXPECT_EQ(child->Wait(30000), 0) << child->output();
}

struct ShowCase {
  const char* what;
  std::vector<std::string> points;
  bool ini, icon;
  bool window;
  int code;
};

void PrintTo(const ShowCase& c, std::ostream* os) { *os << c.what; }

class ShowOrNot : public ProgressWindow, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(ShowOrNot, WindowAppearsOnlyWhenItHelps) {
  const ShowCase& c = GetParam();
  xtest::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  Display* d = x.display();
  Ship(c.ini, c.icon);
  auto child = Start(x.name(), c.points);
  ASSERT_TRUE(child->started());

  Window w = WaitForWindow(d, title_, *child, 30000);
  if (c.window) {
    ASSERT_NE(w, 0u) << child->output();
    xtest::WindowFacts f = xtest::GetWindowFacts(d, w);
    EXPECT_EQ(f.icon_width != 0, c.icon);
    Release();
    ExpectGoneAfterQuit(d, w, *child);
  } else {
    EXPECT_EQ(w, 0u) << "a window was shown";
  }

  EXPECT_EQ(child->Wait(30000), 0) << child->output();
  std::string run, quit_at;
  ASSERT_TRUE(child->WaitLine("run ", 0, &run)) << child->output();
  EXPECT_TRUE(child->WaitLine("quit ", 0, &quit_at)) << "the fake update did not finish";
  RunResult r;
  ASSERT_TRUE(ParseRun(run, &r));
  EXPECT_EQ(r.code, c.code);
  EXPECT_GE(r.elapsed, 490) << "the 500 ms wait was skipped";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShowOrNot,
    ::testing::Values(ShowCase{"QuickUpdate", {"0@0", "100@200"}, true, true, false, 0},
                      ShowCase{"PastSeventyPercent", {"71@0", "71@900"}, true, true, false, 0},
                      // Shown: held until the test has seen the window.
                      ShowCase{"ExactlySeventyPercent", {"70@0", "hold"}, true, true, true, 0},
                      ShowCase{"NoStringsFile", {"0@0", "100@1200"}, false, true, false, -1},
                      ShowCase{"NoIcon", {"0@0", "hold"}, true, false, true, 0},
                      // Not above 70, so shown; the bar takes it as empty.
                      ShowCase{"NotANumber", {"nan@0", "hold"}, true, true, true, 0}),
    [](const ::testing::TestParamInfo<ShowCase>& info) { return std::string(info.param.what); });

TEST_F(ProgressWindow, StringsFileWithoutInfoShowsNoWindow) {
  xtest::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  std::ofstream(dir_ + "/app/updater.ini") << "[Strings]\nTitle=" << title_ << "\n";
  auto child = Start(x.name(), {"0@0", "100@1200"});
  EXPECT_EQ(WaitForWindow(x.display(), title_, *child, 30000), 0u) << "a window was shown";
  EXPECT_EQ(child->Wait(30000), 0) << child->output();
  std::string run;
  RunResult r;
  ASSERT_TRUE(child->WaitLine("run ", 0, &run));
  ASSERT_TRUE(ParseRun(run, &r));
  EXPECT_EQ(r.code, -1);
}

TEST_F(ProgressWindow, LosingTheDisplayLeavesTheWorkerRunning) {
  xtest::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  Ship(true, true);
  auto child = Start(x.name(), {"0@0", "hold"});
  ASSERT_NE(WaitForWindow(x.display(), title_, *child, 30000), 0u) << child->output();
  x.Kill();
  Release();
  std::string quit_at, run;
  EXPECT_TRUE(child->WaitLine("quit ", 30000, &quit_at)) << "the fake update was cut short";
  ASSERT_TRUE(child->WaitLine("run ", 30000, &run)) << child->output();
  RunResult r;
  ASSERT_TRUE(ParseRun(run, &r));
  EXPECT_EQ(r.code, -1);
  // RunProgressUI waited for the end of the update before it returned, so
  // main goes on only once the worker is done, as with the window.
  EXPECT_LT(child->output().find("quit "), child->output().find("run ")) << child->output();
  EXPECT_EQ(child->Wait(30000), 0) << child->output();
}

TEST_F(ProgressWindow, WithoutDisplayTheUpdateRunsAsUsual) {
  Ship(true, true);
  auto child = Start("", {"0@0", "100@700"});
  std::string run, quit_at;
  ASSERT_TRUE(child->WaitLine("run ", 30000, &run)) << child->output();
  RunResult r;
  ASSERT_TRUE(ParseRun(run, &r));
  EXPECT_EQ(r.code, -1);
  EXPECT_LT(r.elapsed, 300) << "waited although no window can be shown";
  EXPECT_EQ(child->Wait(30000), 0) << child->output();
  EXPECT_TRUE(child->WaitLine("quit ", 0, &quit_at)) << "the fake update did not finish";
}

TEST(ProgressWindowWithoutToolkit, RunReturnsAtOnce) {
  // PrepareProgressUI was never called: no toolkit, so no 500 ms wait.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunProgressUI(), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

}  // namespace
