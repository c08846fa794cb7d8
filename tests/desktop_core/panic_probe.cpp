// Fails on purpose after installing the panic hook: "uncaught" throws out of a thread, "segv"
// raises SIGSEGV, "abort" calls abort(). The crash folder comes from BRELVO_LOG_DIR.
#include "diagnostics/panic.h"

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  brelvo::shell::install_panic_hook();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "uncaught") {
    std::thread([] { throw std::runtime_error("thrown and never caught"); }).join();
  } else if (mode == "segv") {
    std::raise(SIGSEGV);
  } else if (mode == "abort") {
    std::abort();
  }
  return 0;
}
