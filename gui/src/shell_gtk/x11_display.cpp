#include "shell_gtk/x11_display.hpp"

#include <gdk/gdkx.h>

namespace tarvok::shell_gtk {

bool is_x11_display(GdkDisplay* display) {
  return display != nullptr && GDK_IS_X11_DISPLAY(display);
}

}  // namespace tarvok::shell_gtk
