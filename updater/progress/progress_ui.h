// The progress window and its strings file: the window is built and run on the
// main thread while the worker applies the update and reports through two shared values.
#ifndef UPDATER_PROGRESS_PROGRESS_UI_H_
#define UPDATER_PROGRESS_PROGRESS_UI_H_

#include <atomic>

// --- Calls made by the update engine -------------------------------------

// Main thread, first thing in main: records argv[0] and lets the toolkit take
// its own options out of the command line. Always 0.
int PrepareProgressUI(int* argc, char*** argv);
// The program path PrepareProgressUI recorded (argv[0]), or null.
const char* ProgramPathUI();
// Main thread: shows the window while the update runs. 0 after the window ran
// or was not needed, -1 when it cannot be shown.
int RunProgressUI();
// Worker thread: store the percentage / ask the window to close. They only
// store a value, so they may be called before, during or after RunProgressUI.
void ReportProgressUI(float percent);
void QuitProgressUI();

// --- Shared state and toolkit callbacks ----------------------------------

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

// The toolkit's callback types, spelled without pulling GTK into every user of
// this header (gboolean is an int, gpointer a void*).
typedef struct _GtkWidget GtkWidget;
typedef union _GdkEvent GdkEvent;

// The 100 ms timer of the shown window: hides it and leaves the main loop once
// quit is set, and moves the bar to the latest percentage. Always TRUE (1).
int OnProgressTimer(void* data);
// The window's "delete_event" handler: TRUE (1), so a close request is refused.
int RefuseWindowClose(GtkWidget* widget, GdkEvent* event, void* data);

// --- The strings file beside the program ---------------------------------

// Size of one result slot: up to 399 bytes of a value and a NUL.
constexpr unsigned TEXT_SLOT_SIZE = 400;

struct WindowTexts {
  char title[TEXT_SLOT_SIZE];
  char info[TEXT_SLOT_SIZE];
};

// Reads the values of `keys` (consecutive NUL-terminated names ended by an
// empty name; may be null) from section `section` (null: "Strings") of the
// INI-style file `path` into `results`, one slot per key for the first
// `key_count` keys. Returns 0 when every one of them was found, UPD_ERR_PARSE
// when one was not, UPD_ERR_READ when the file cannot be read whole or is
// empty, UPD_ERR_MEMORY when no buffer can be had. Slots of keys that were not
// found keep what they held.
int ReadIniKeys(const char* path, const char* keys, unsigned key_count,
                char (*results)[TEXT_SLOT_SIZE], const char* section);

// "Title" and "Info" of section "Strings"; `strings` is meaningful only when
// the result is 0.
int ReadWindowTexts(const char* path, WindowTexts* strings);

#endif  // UPDATER_PROGRESS_PROGRESS_UI_H_
