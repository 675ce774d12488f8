// The progress window: a small GTK+ 2 dialog with a title, one line of text and
// a progress bar, run on the main thread while the worker applies the update.
#include <X11/Xlib.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "updater/common/update_errors.h"
#include "updater/progress/progress_ui.h"
#include "updater/progress/strings_file.h"

namespace {

// Main-thread state; the worker never touches any of it.
bool g_toolkit_ready = false;
GtkWidget* g_window = nullptr;
GtkWidget* g_progress_bar = nullptr;

// Before this the update may well be over: a window that flashes up and
// vanishes helps nobody.
constexpr auto kShowDelay = std::chrono::milliseconds(500);
// An update this far along by the end of the delay is left to finish unseen.
constexpr float kShowLimitPercent = 70.0f;
constexpr guint kTimerMs = 100;

// Losing the display (the X server ends, the session is closed) must not end
// the process: the worker may be half-way through replacing files. Xlib's
// fatal-error handler may not return, so it jumps back into RunProgressUI,
// which from then on only waits for the update to end.
sigjmp_buf g_display_lost;
bool g_display_jump_armed = false;
XIOErrorHandler g_previous_io_handler = nullptr;

int OnDisplayLost(Display* display) {
  if (g_display_jump_armed) siglongjmp(g_display_lost, 1);
  return g_previous_io_handler ? g_previous_io_handler(display) : 0;
}

void WaitForQuit() {
  while (!GetProgressState().quit.load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kTimerMs));
  }
}

// Writing to a dead X connection raises SIGPIPE, which would kill the whole
// process. It is blocked on the main thread while the toolkit runs, and any
// pending one is taken before the mask is restored, so that nothing of it
// reaches the callback program started later.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
  }
  ~SigpipeBlock() {
    const timespec no_wait = {0, 0};
    while (sigtimedwait(&pipe_, nullptr, &no_wait) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }

 private:
  sigset_t pipe_, saved_;
};

}  // namespace

int PrepareProgressUI(int* argc, char*** argv) {
  SetProgramPathUI((argc && argv && *argv && *argc > 0) ? (*argv)[0] : nullptr);
  g_toolkit_ready = gtk_init_check(argc, argv);
  if (g_toolkit_ready) g_previous_io_handler = XSetIOErrorHandler(OnDisplayLost);
  return 0;
}

int RefuseWindowClose(GtkWidget*, GdkEvent*, void*) { return TRUE; }

int OnProgressTimer(void*) {
  if (GetProgressState().quit.load(std::memory_order_acquire)) {
    gtk_widget_hide(g_window);
    gtk_main_quit();
  }
  // The bar clamps finite values itself but would take a NaN as it comes;
  // keep whatever is reported within 0 to 1.
  double fraction = GetProgressState().percent.load(std::memory_order_relaxed) / 100.0;
  if (!(fraction >= 0.0)) fraction = 0.0;
  if (fraction > 1.0) fraction = 1.0;
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(g_progress_bar), fraction);
  return TRUE;
}

int RunProgressUI() {
  if (!g_toolkit_ready) return -1;

  std::this_thread::sleep_for(kShowDelay);
  if (GetProgressState().quit.load(std::memory_order_acquire) ||
      GetProgressState().percent.load(std::memory_order_relaxed) > kShowLimitPercent) {
    return 0;
  }

  const char* program_path = ProgramPathUI();
  if (!program_path) return -1;
  char ini_path[kMaxPath];
  snprintf(ini_path, sizeof(ini_path), "%s.ini", program_path);
  WindowTexts texts;
  if (ReadWindowTexts(ini_path, &texts) != UPD_OK) return -1;

  SigpipeBlock sigpipe_block;
  if (sigsetjmp(g_display_lost, 0)) {
    // The toolkit's state is abandoned with the connection; it is never
    // touched again.
    g_display_jump_armed = false;
    g_toolkit_ready = false;
    WaitForQuit();
    return -1;
  }
  g_display_jump_armed = true;

  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!g_window) return -1;

  char icon_path[kMaxPath];
  snprintf(icon_path, sizeof(icon_path), "%s.png", program_path);

  g_signal_connect_data(g_window, "delete_event", G_CALLBACK(RefuseWindowClose), nullptr, nullptr,
                        static_cast<GConnectFlags>(0));

  GtkWindow* window = GTK_WINDOW(g_window);
  gtk_window_set_title(window, texts.title);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER_ALWAYS);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_decorated(window, TRUE);
  gtk_window_set_deletable(window, FALSE);

  // A missing or broken icon only leaves the window without one.
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(icon_path, nullptr)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }

  GtkWidget* box = gtk_vbox_new(TRUE, 6);
  GtkWidget* label = gtk_label_new(texts.info);
  gtk_misc_set_alignment(GTK_MISC(label), 0.0f, 0.0f);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  g_progress_bar = gtk_progress_bar_new();
  gtk_box_pack_start(GTK_BOX(box), g_progress_bar, TRUE, TRUE, 0);

  g_timeout_add(kTimerMs, OnProgressTimer, nullptr);

  gtk_container_set_border_width(GTK_CONTAINER(g_window), 10);
  gtk_container_add(GTK_CONTAINER(g_window), box);
  gtk_widget_show_all(g_window);

  gtk_main();
  g_display_jump_armed = false;
  return 0;
}
