// Fails on purpose after installing the panic hook: "uncaught" throws out of a thread, "segv"
// raises SIGSEGV, "abort" calls abort(), "trap" runs a trap instruction (as WebKit's allocator
// does when a free fails), "overflow" and "thread-overflow" recurse without end on the main
// thread or on a guarded thread. The crash folder comes from BRELVO_LOG_DIR.
#include "shell_diagnostics/panic.h"

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

// Each frame keeps a page of its own alive, so the recursion cannot be turned into a loop.
int recurse(int depth) {
  volatile char frame[4096];
  if (depth < 0) return 0;  // never: depth only grows
  frame[depth % sizeof frame] = static_cast<char>(depth);
  return recurse(depth + 1) + frame[0];
}

int main(int argc, char** argv) {
  brelvo::shell::install_panic_hook();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "uncaught") {
    std::thread([] { throw std::runtime_error("thrown and never caught"); }).join();
  } else if (mode == "segv") {
    std::raise(SIGSEGV);
  } else if (mode == "overflow") {
    return recurse(0);
  } else if (mode == "thread-overflow") {
    brelvo::shell::spawn_guarded_thread([] { recurse(0); }).join();
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "trap") {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("int3");
#else
    std::raise(SIGTRAP);
#endif
  }
  return 0;
}
