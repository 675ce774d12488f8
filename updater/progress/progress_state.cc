// Progress values shared between the worker and the main thread. The window
// itself is not built yet: the values are only stored.
#include <atomic>

#include "updater/progress/progress_ui.h"

namespace {
std::atomic<float> g_percent{0.0f};
std::atomic<bool> g_quit{false};
}  // namespace

int PrepareProgressUI(int*, char***) { return 0; }
int RunProgressUI() { return -1; }
void ReportProgressUI(float percent) { g_percent.store(percent, std::memory_order_relaxed); }
void QuitProgressUI() { g_quit.store(true, std::memory_order_relaxed); }
