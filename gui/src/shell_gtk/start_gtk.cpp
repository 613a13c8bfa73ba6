/*
 * Gathers what start-up needs from GTK and GLib: cleaning the environment, opening the display, a
 * timed failure dialog, a notice window pumped by hand, and main-loop timers and descriptor
 * watches. The watch and timer helpers move each std::function to the heap and give GLib
 * delete_callback as its destroy function, so GLib frees the callback when the source is removed.
 * call_while_true turns the callback's bool into keeping or dropping its source.
 */
#include "shell_gtk/start_gtk.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>

// The process environment, walked directly to find variables by name prefix.
extern char** environ;

namespace tarvok::shell_gtk {
namespace {

using Callback = std::function<bool()>;

gboolean call_while_true(gpointer p) {
  return (*static_cast<Callback*>(p))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void delete_callback(gpointer p) {
  delete static_cast<Callback*>(p);
}

}  // namespace

void remove_inspector_environment() {
  // Names are gathered first and unset afterwards, because unsetenv changes the array being
  // walked.
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    for (const std::string_view family : {"WEBKIT_INSPECTOR", "GTK_DEBUG", "GDK_DEBUG"}) {
      if (text.starts_with(family)) {
        // The name is the text up to '='; the match is by prefix, so any variable starting with
        // one of these families is removed.
        names.emplace_back(text.substr(0, text.find('=')));
        break;
      }
    }
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());
}

bool open_display(int& argc, char**& argv) {
  // X11 is tried first, then any other backend.
  gdk_set_allowed_backends("x11,*");
  return gtk_init_check(&argc, &argv);
}

void show_start_failure(const std::string& text, std::chrono::milliseconds close_after) {
  if (gdk_display_get_default() == nullptr) return;
  // Our own label: the stock one follows the locale, and the program speaks Chinese only.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_NONE, "%s", "Tarvok 无法启动");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "关闭", GTK_RESPONSE_CLOSE);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Tarvok 无法启动");
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Answers the dialog when the time is up, unless it was answered first.
  struct Timer {
    GtkWidget* dialog;
    guint id = 0;
  } timer{dialog};
  timer.id = g_timeout_add(
      static_cast<guint>(close_after.count()),
      [](gpointer p) -> gboolean {
        auto* fired = static_cast<Timer*>(p);
        fired->id = 0;
        gtk_dialog_response(GTK_DIALOG(fired->dialog), GTK_RESPONSE_DELETE_EVENT);
        return G_SOURCE_REMOVE;
      },
      &timer);
  // Runs a nested loop until a response arrives, from the Close button or from the timer.
  gtk_dialog_run(GTK_DIALOG(dialog));
  if (timer.id != 0) g_source_remove(timer.id);
  gtk_widget_destroy(dialog);
  // Flushed so the removal reaches the display even if no main loop runs afterwards.
  gdk_display_flush(gdk_display_get_default());
}

EndingWaitNotice::~EndingWaitNotice() {
  if (window_ == nullptr) return;
  gtk_widget_destroy(static_cast<GtkWidget*>(window_));
  gdk_display_flush(gdk_display_get_default());
}

// The window is built only on the first call; each call then drains pending events without
// blocking, so it gets drawn with no loop running.
void EndingWaitNotice::show() {
  if (gdk_display_get_default() == nullptr) return;
  if (window_ == nullptr) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tarvok 正在等待");
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    // Closing it would not end the wait: only the running program's end or the limit does.
    gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
    // gtk_true returns TRUE, which stops the window from closing.
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_true), nullptr);
    GtkWidget* label = gtk_label_new(
        "正在运行的 Tarvok 正在退出（它在完成正在写入的文件），\n"
        "等它结束后本程序就会打开。");
    gtk_container_set_border_width(GTK_CONTAINER(window), 24);
    gtk_container_add(GTK_CONTAINER(window), label);
    gtk_widget_show_all(window);
    window_ = window;
  }
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// The watch lasts while readable returns true; when it returns false the source goes and
// delete_callback frees the function.
void watch_readable(int fd, std::function<bool()> readable) {
  g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, fd, G_IO_IN,
      [](gint, GIOCondition, gpointer p) -> gboolean { return call_while_true(p); },
      new Callback(std::move(readable)), delete_callback);
}

void after(std::chrono::milliseconds delay, std::function<void()> fire) {
  // The wrapper returns false after fire, so the timeout runs once and is then freed.
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), call_while_true,
                     new Callback([fire = std::move(fire)] {
                       fire();
                       return false;
                     }),
                     delete_callback);
}

void on_signal_numbers(int fd, std::function<void(int)> fire) {
  watch_readable(fd, [fd, fire = std::move(fire)] {
    // Reads up to 64 bytes at a time, one signal number per byte. A read of 0 or -1 fires nothing,
    // and the watch stays because this callback always returns true.
    unsigned char numbers[64];
    const ssize_t got = ::read(fd, numbers, sizeof numbers);
    for (ssize_t i = 0; i < got; ++i) fire(numbers[i]);
    return true;
  });
}

void flush_display() {
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

}  // namespace tarvok::shell_gtk
