// The process-wide progress values; the window's toolkit code lives apart so
// that the engine can report progress without linking the toolkit.
#include "updater/progress/progress_state.h"

namespace {

ProgressState g_state;
const char* g_program_path = nullptr;

}  // namespace

ProgressState& GetProgressState() { return g_state; }

const char* ProgramPathUI() { return g_program_path; }

void SetProgramPathUI(const char* path) { g_program_path = path; }

void ReportProgressUI(float percent) { g_state.percent.store(percent, std::memory_order_relaxed); }

// Release pairs with the window timer's acquire, so the tick that sees quit
// also sees the last percentage and the bar ends full.
void QuitProgressUI() { g_state.quit.store(true, std::memory_order_release); }
