#include "gtk/window_shell.h"

int main(int argc, char** argv) {
  return brelvo::shell::run(argc, argv);
}
