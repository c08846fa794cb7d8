#include "watchdog/watchdog.h"

#include "common/process_info.h"

#include <pthread.h>
#include <unistd.h>
#include <cmath>
#include <csignal>
#include <thread>

namespace brelvo {

void watch_supervisor(pid_t pid, WatchOptions options) {
  if (!options.on_gone) options.on_gone = [] { ::kill(::getpid(), SIGTERM); };
  std::optional<double> started = process_start_time(pid);
  std::thread([pid, started, options = std::move(options)] {
    pthread_setname_np(pthread_self(), "supervisor-watc");
    for (;;) {
      std::this_thread::sleep_for(options.interval);
      // A killed supervisor that its own parent has not reaped yet still answers signal 0.
      bool gone = probe_process(pid) == Liveness::gone || process_is_zombie(pid);
      if (!gone && started) {
        auto now = process_start_time(pid);
        gone = !now || std::fabs(*now - *started) > 0.001;
      }
      if (gone) {
        options.on_gone();
        return;
      }
    }
  }).detach();
}

std::optional<pid_t> parse_supervisor_pid(const std::string& value) {
  size_t b = 0, e = value.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (b < e && blank(value[b])) ++b;
  while (e > b && blank(value[e - 1])) --e;
  std::string s = value.substr(b, e - b);
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '_' && i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 1])))
      continue;
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    v = v * 10 + (s[i] - '0');
    if (v > 0x7fffffff) return std::nullopt;
  }
  if (s[0] == '-') v = -v;
  return static_cast<pid_t>(v);
}

}  // namespace brelvo
