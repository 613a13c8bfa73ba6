#pragma once

#include <functional>

#include <gdk/gdk.h>

namespace tarvok::shell_gtk {

// True on an X11 display (also XWayland), the only kind that lets a program place its windows.
// Kept apart: the X11 headers define names (Status, Window) that clash with ours.
bool is_x11_display(GdkDisplay* display);

// When the connection to the default X display breaks (the X server ended, the session logged
// out), `end` runs on the thread that saw it and must end the process; GDK's own handler would
// end it at once, in the middle of whatever was being written. Nothing on other displays.
void on_display_lost(std::function<void()> end);

}  // namespace tarvok::shell_gtk
