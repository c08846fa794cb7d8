// SIGTERM, SIGINT and SIGHUP as requests to quit: the handler only writes the signal number to a
// pipe, and one guarded thread reads it and calls the program's own quit path, so a stopped
// program stops its children and removes its session lock as a tray "Quit" does. Install once,
// from the main thread.
#pragma once

#include <functional>

namespace brelvo::shell {

// Installs the handlers; `on_stop(sig)` runs on the reader thread for the first of these signals
// only (later ones are ignored while the program ends). Panics when the pipe or the thread
// cannot be made.
void install_stop_signals(std::function<void(int sig)> on_stop);

}  // namespace brelvo::shell
