// The program: the window with the page compiled into it.
#include "main/gui_run.hpp"

int main(int argc, char** argv) {
  tarvok::main::gui_run(argc, argv, {});
}
