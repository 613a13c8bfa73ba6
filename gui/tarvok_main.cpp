// The program: the window with the page compiled into it.
#include "shell_gtk/gui_run.hpp"

int main(int argc, char** argv) {
  tarvok::shell_gtk::gui_run(argc, argv, {});
}
