#pragma once

// What the program's start-up needs of GTK and GLib before and around the window shell: the
// display, the dialog of a start that cannot go on, and the main loop's timers and watches.

#include <chrono>
#include <functional>
#include <string>

namespace tarvok::shell_gtk {

// Removes WebKit's inspector variables (WEBKIT_INSPECTOR_SERVER, WEBKIT_INSPECTOR_HTTP_SERVER
// and the rest of that family) and GTK's debugging ones (GTK_DEBUG=interactive opens GTK's
// inspector) from the environment, so that no web view of this process opens an inspector port
// to every local user and no inspector shows the page's secrets. Before any thread exists and
// before GTK reads them.
void remove_inspector_environment();

// Opens the display (X11 preferred: only there can windows be placed) and takes GTK's own
// options out of the command line; false when there is no display.
bool open_display(int& argc, char**& argv);

// Shows why the start cannot go on, in a dialog, until it is closed or `close_after` has
// passed (a start from a launcher has no terminal; a script must not be held). Nothing without
// a display.
void show_start_failure(const std::string& text, std::chrono::milliseconds close_after);

// A small window that says the start waits for the running program to end, from the first
// show() until it is destroyed; show() also lets the display draw it, as no loop runs yet.
class EndingWaitNotice {
 public:
  EndingWaitNotice() = default;
  EndingWaitNotice(const EndingWaitNotice&) = delete;
  EndingWaitNotice& operator=(const EndingWaitNotice&) = delete;
  ~EndingWaitNotice();
  void show();

 private:
  void* window_ = nullptr;  // GtkWidget*, kept out of this header
};

// Calls `readable` on the main loop whenever `fd` can be read, as long as it returns true.
void watch_readable(int fd, std::function<bool()> readable);

// Calls `fire` once on the main loop after `delay`.
void after(std::chrono::milliseconds delay, std::function<void()> fire);

// Calls `fire` on the main loop with each signal number that arrives on `fd`, one byte each
// (the pipe of platform::catch_ending_signals). Takes the descriptor for the process's life.
void on_signal_numbers(int fd, std::function<void(int)> fire);

// Sends what was drawn or changed to the display server now.
void flush_display();

}  // namespace tarvok::shell_gtk
