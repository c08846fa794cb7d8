// The supervisor watchdog: ends the backend when the desktop program that started it is gone
// (its pid no longer exists, is a zombie, or now names a process with another start time).
#pragma once

#include <sys/types.h>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace brelvo {

struct WatchOptions {
  std::chrono::milliseconds interval{2000};
  // Called once from the watchdog thread; the default sends SIGTERM to this process.
  std::function<void()> on_gone;
};

// Starts the detached "supervisor-watch" thread for `pid`.
void watch_supervisor(pid_t pid, WatchOptions options = {});

// Parses BRELVO_SUPERVISOR_PID: decimal with surrounding blanks allowed.
std::optional<pid_t> parse_supervisor_pid(const std::string& value);

}  // namespace brelvo
