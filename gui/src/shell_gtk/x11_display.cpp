#include "shell_gtk/x11_display.hpp"

#include <unistd.h>

#include <utility>

#include <gdk/gdkx.h>

namespace tarvok::shell_gtk {
namespace {

std::function<void()>& display_lost_action() {
  static std::function<void()> action;
  return action;
}

int display_lost(Display*) {
  if (display_lost_action()) display_lost_action()();
  // Xlib ends the process when the handler returns; the action should not have.
  ::_exit(1);
}

}  // namespace

bool is_x11_display(GdkDisplay* display) {
  return display != nullptr && GDK_IS_X11_DISPLAY(display);
}

void on_display_lost(std::function<void()> end) {
  if (!is_x11_display(gdk_display_get_default())) return;
  display_lost_action() = std::move(end);
  XSetIOErrorHandler(&display_lost);
}

}  // namespace tarvok::shell_gtk
