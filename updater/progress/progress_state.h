// The progress the worker reports and the window shows: two shared values,
// written by the update's worker thread and read by the window's timer.
#ifndef UPDATER_PROGRESS_PROGRESS_STATE_H_
#define UPDATER_PROGRESS_PROGRESS_STATE_H_

#include <atomic>

// Worker thread: store the percentage / ask the window to close. They only
// store a value, so they may be called before, during or after the window runs,
// and in a program that has no window at all.
void ReportProgressUI(float percent);
void QuitProgressUI();

// The program's path as started (argv[0]), recorded by PrepareProgressUI first
// thing in main, before any other thread runs; null until then. The window
// finds its strings file and icon beside it.
const char* ProgramPathUI();
void SetProgramPathUI(const char* path);

// Written by the worker, read by the main thread; no lock: each value is one
// word that is written and read whole.
struct ProgressState {
  std::atomic<float> percent{0.0f};  // last progress reported, 0 to 100
  std::atomic<bool> quit{false};     // the update has ended; never cleared
};
static_assert(std::atomic<float>::is_always_lock_free, "percent must be a plain atomic word");
static_assert(std::atomic<bool>::is_always_lock_free, "quit must be a plain atomic word");

// The process-wide instance.
ProgressState& GetProgressState();

#endif  // UPDATER_PROGRESS_PROGRESS_STATE_H_
