#pragma once

#include <gdk/gdk.h>

namespace tarvok::shell_gtk {

// True on an X11 display (also XWayland), the only kind that lets a program place its windows.
// Kept apart: the X11 headers define names (Status, Window) that clash with ours.
bool is_x11_display(GdkDisplay* display);

}  // namespace tarvok::shell_gtk
