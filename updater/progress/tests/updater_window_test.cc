// The built updater with its progress window under a private Xvfb: real
// updates, slow and quick, with and without a display or a strings file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include "updater/archive/var_test_util.h"
#include "updater/common/update_errors.h"
#include "updater/progress/strings_file.h"
#include "updater/progress/tests/x_session.h"

namespace {

using xtest::NowMs;

constexpr size_t kItemSize = 2 << 20;

// Wall-clock time, comparable with file times.
long long RealtimeMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::string BinDir() {
  const char* dir = getenv("VESK_BIN_DIR");
  return dir ? dir : "";
}

// Text over a small alphabet: bzip2 packs it quickly but needs a good part of
// a second per item to unpack it again, which makes the update slow enough to
// show the window without a huge archive.
const std::string& SlowItemBytes() {
  static const std::string bytes = [] {
    std::string s(kItemSize, '\0');
    uint32_t x = 7;
    for (char& c : s) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = "0123456789abcdef"[x >> 28];
    }
    return s;
  }();
  return bytes;
}

// Pixels of the bar's filled part (the toolkit's selection blue).
long FilledPixels(const xtest::Image& img) {
  long n = 0;
  for (size_t i = 0; i + 2 < img.rgb.size(); i += 3) {
    int r = img.rgb[i], g = img.rgb[i + 1], b = img.rgb[i + 2];
    if (b > r + 30 && b > g + 10) ++n;
  }
  return n;
}

class UpdaterWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(BinDir().empty()) << "VESK_BIN_DIR is not set";
    updater_ = BinDir() + "/updater";
    ASSERT_TRUE(vartest::Exists(updater_)) << updater_;
    WindowTexts texts;
    ASSERT_EQ(ReadWindowTexts((BinDir() + "/updater.ini").c_str(), &texts), UPD_OK);
    title_ = texts.title;
    upd_ = root_ / "upd";
    app_ = root_ / "app";
    ASSERT_EQ(mkdir(upd_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(app_.c_str(), 0755), 0);
  }

  // An update that adds `count` files of `bytes`, all items alike.
  void MakeUpdate(int count, const std::string& bytes) {
    std::string manifest;
    std::vector<vartest::Item> items;
    std::string stored = vartest::Bz2(bytes);
    for (int i = 0; i < count; ++i) {
      std::string name = "f" + std::to_string(i) + ".bin";
      manifest += "add \"" + name + "\"\n";
      items.push_back({name, stored});
    }
    items.insert(items.begin(), vartest::Item{"updatev2.manifest", vartest::Bz2(manifest)});
    vartest::WriteFile(upd_ + "/update.var", vartest::BuildVar(items));
    count_ = count;
    bytes_ = bytes;
  }

  void ExpectUpdated() {
    EXPECT_EQ(vartest::ReadFileOr(upd_ + "/update.status"), "succeeded\n")
        << vartest::ReadFileOr(upd_ + "/update.log");
    for (int i = 0; i < count_; ++i) {
      std::string got = vartest::ReadFileOr(app_ + "/f" + std::to_string(i) + ".bin");
      EXPECT_TRUE(got == bytes_) << "f" << i << ".bin: " << got.size() << " bytes";
    }
  }

  // Starts the updater as `argv0` from `root_`; a relative argv0 is found
  // from the application directory, where the updater changes to.
  std::unique_ptr<xtest::Child> Start(const std::string& argv0, const std::string& display) {
    // Without read-ahead the items are inflated one after another, at their
    // actions' turns: the slow updates stay slow however many cores there are.
    std::vector<std::string> extra = {"LSAN_OPTIONS=suppressions=" TOOLKIT_LSAN_SUPPRESSIONS
                                      ":print_suppressions=0",
                                      "VESK_READAHEAD_MB=0"};
    if (!display.empty()) extra.push_back("DISPLAY=" + display);
    return std::make_unique<xtest::Child>(updater_, std::vector<std::string>{argv0, upd_, app_},
                                          xtest::Environment(extra), root_.path());
  }

  // Polls until no window titled like ours is shown and the program ended;
  // true when a window was seen.
  bool WatchForWindow(Display* d, xtest::Child& child, int timeout_ms) {
    bool seen = false;
    long long end = NowMs() + timeout_ms;
    while (child.running() && NowMs() < end) {
      seen = seen || xtest::FindViewableWindow(d, title_) != 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
  }

  vartest::TempDir root_;
  std::string updater_, title_, upd_, app_;
  int count_ = 0;
  std::string bytes_;
};

TEST_F(UpdaterWindow, SlowUpdateShowsTheWindowUntilItEnds) {
  xtest::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  Display* d = x.display();
  MakeUpdate(10, SlowItemBytes());
  // The files the build puts beside the updater, found through a relative
  // program path from the application directory.
  ASSERT_EQ(mkdir((app_ + "/bin").c_str(), 0755), 0);
  for (const char* ext : {".ini", ".png"}) {
    std::string bytes;
    ASSERT_TRUE(vartest::ReadFile(BinDir() + "/updater" + ext, &bytes));
    vartest::WriteFile(app_ + "/bin/updater" + ext, bytes);
  }

  long long start = NowMs();
  auto child = Start("bin/updater", x.name());
  Window w = 0;
  while (!w && child->running() && NowMs() - start < 60000) {
    w = xtest::FindViewableWindow(d, title_);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(w, 0u) << "no window titled '" << title_ << "'\n"
                   << vartest::ReadFileOr(upd_ + "/update.log");
  EXPECT_GE(NowMs() - start, 450);
  xtest::WindowFacts f = xtest::GetWindowFacts(d, w);
  EXPECT_TRUE(f.dialog_type);
  EXPECT_TRUE(f.fixed_size);
  EXPECT_FALSE(f.close_function);
  EXPECT_EQ(f.icon_width, 64);

  // The bar grows as files are added. The update ends with the status file;
  // the window must be gone soon after that, and not before.
  long first = FilledPixels(xtest::Capture(d, w)), most = first;
  xtest::Image shot;
  while (xtest::IsShown(d, w) && NowMs() - start < 120000) {
    xtest::Image img = xtest::Capture(d, w);
    long filled = FilledPixels(img);
    if (filled > most) {
      most = filled;
      shot = img;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  long long gone_at = RealtimeMs();
  struct stat st;
  ASSERT_EQ(stat((upd_ + "/update.status").c_str(), &st), 0) << "the update did not end";
  long long status_at = st.st_mtim.tv_sec * 1000LL + st.st_mtim.tv_nsec / 1000000;
  EXPECT_LT(gone_at - status_at, 1000) << "the window stayed after the update ended";
  EXPECT_GT(gone_at - status_at, -50) << "the window closed before the update ended";
  EXPECT_GT(most, first + 50) << "the progress bar did not advance";
  EXPECT_TRUE(xtest::SavePng(shot, std::string(TEST_OUTPUT_DIR) + "/updater_window.png"));

  EXPECT_EQ(child->Wait(60000), 0);
  ExpectUpdated();
}

TEST_F(UpdaterWindow, LosingTheDisplayDoesNotStopTheUpdate) {
  xtest::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  MakeUpdate(8, SlowItemBytes());
  auto child = Start(updater_, x.name());
  long long start = NowMs();
  Window w = 0;
  while (!w && child->running() && NowMs() - start < 60000) {
    w = xtest::FindViewableWindow(x.display(), title_);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(w, 0u) << "no window";
  ASSERT_FALSE(vartest::Exists(upd_ + "/update.status")) << "too late: the update is over";
  x.Kill();
  EXPECT_EQ(child->Wait(120000), 0);
  ExpectUpdated();
}

TEST_F(UpdaterWindow, QuickUpdateShowsNoWindow) {
  xtest::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  MakeUpdate(2, "small file\n");
  long long start = NowMs();
  auto child = Start(updater_, x.name());
  EXPECT_FALSE(WatchForWindow(x.display(), *child, 60000)) << "a window was shown";
  EXPECT_EQ(child->Wait(60000), 0);
  // The window was given its 500 ms to decide.
  EXPECT_GE(NowMs() - start, 490);
  ExpectUpdated();
}

// (That RunProgressUI then returns at once is timed in window_test,
// inside the process, where a busy machine cannot blur it.)
TEST_F(UpdaterWindow, WithoutDisplayTheUpdateRunsAsUsual) {
  MakeUpdate(2, "small file\n");
  auto child = Start(updater_, "");
  EXPECT_EQ(child->Wait(60000), 0);
  ExpectUpdated();
}

TEST_F(UpdaterWindow, WithoutStringsFileNoWindowAppears) {
  xtest::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  MakeUpdate(4, SlowItemBytes());
  // A program path with neither strings file nor icon beside it.
  auto child = Start(root_ / "elsewhere/updater", x.name());
  EXPECT_FALSE(WatchForWindow(x.display(), *child, 120000)) << "a window was shown";
  EXPECT_EQ(child->Wait(60000), 0);
  ExpectUpdated();
}

}  // namespace
