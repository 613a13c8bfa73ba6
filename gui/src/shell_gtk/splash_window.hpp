#pragma once

namespace tarvok::shell_gtk {

// The splash: an undecorated, non-activating popup that stays on top, rounded, with the logo in
// its centre. Shown and painted on the GTK thread before start-up goes on; returns false (and
// leaves nothing behind) when it cannot be made.
bool show_splash();

// True from the moment the splash is shown until its window is destroyed.
bool splash_shown();

// Closes the splash on the GTK thread; callable from any thread; nothing when there is none.
void close_splash_window();

}  // namespace tarvok::shell_gtk
