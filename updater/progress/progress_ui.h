// The progress window: built and run on the main thread while the worker
// applies the update and reports through the shared progress state.
#ifndef UPDATER_PROGRESS_PROGRESS_UI_H_
#define UPDATER_PROGRESS_PROGRESS_UI_H_

#include "updater/progress/progress_state.h"

// Main thread, first thing in main: records argv[0] and lets the toolkit take
// its own options out of the command line. Always 0.
int PrepareProgressUI(int* argc, char*** argv);
// Main thread: shows the window while the update runs. 0 after the window ran
// or was not needed, -1 when it cannot be shown.
int RunProgressUI();

// The toolkit's callback types, spelled without pulling GTK into every user of
// this header (gboolean is an int, gpointer a void*).
typedef struct _GtkWidget GtkWidget;
typedef union _GdkEvent GdkEvent;

// The 100 ms timer of the shown window: hides it and leaves the main loop once
// quit is set, and moves the bar to the latest percentage. Always TRUE (1).
int OnProgressTimer(void* data);
// The window's "delete_event" handler: TRUE (1), so a close request is refused.
int RefuseWindowClose(GtkWidget* widget, GdkEvent* event, void* data);

#endif  // UPDATER_PROGRESS_PROGRESS_UI_H_
