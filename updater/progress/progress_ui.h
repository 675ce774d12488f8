// The progress window: built and run on the main thread while the worker
// applies the update and reports through two shared values.
#ifndef UPDATER_PROGRESS_PROGRESS_UI_H_
#define UPDATER_PROGRESS_PROGRESS_UI_H_

// Main thread, first thing in main: records argv[0] and lets the toolkit take
// its own options out of the command line. Always 0.
int PrepareProgressUI(int* argc, char*** argv);
// Main thread: shows the window while the update runs. 0 after the window ran
// or was not needed, -1 when it cannot be shown.
int RunProgressUI();
// Worker thread: store the percentage / ask the window to close.
void ReportProgressUI(float percent);
void QuitProgressUI();

#endif  // UPDATER_PROGRESS_PROGRESS_UI_H_
