// What the real-window benchmarks share: a fresh profile seeded with tasks and sessions as files
// in the backend's data folder, and the environment that starts brelvo-desktop on it, on a
// private desktop session, with its backend found beside the program.
#pragma once

#include "desktop_session.h"

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

namespace brelvo::testing {

inline int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

inline std::string pad2(int n) {
  return (n < 10 ? "0" : "") + std::to_string(n);
}

// Session ids 97 minutes apart, going back from noon on 16 March 2025.
inline std::string session_id(int i) {
  std::tm t{};
  t.tm_year = 125;
  t.tm_mon = 2;
  t.tm_mday = 16;
  t.tm_hour = 12;
  t.tm_min = -97 * i;
  t.tm_isdst = -1;
  std::mktime(&t);
  return std::to_string(t.tm_year + 1900) + pad2(t.tm_mon + 1) + pad2(t.tm_mday) + "-" + pad2(t.tm_hour) +
         pad2(t.tm_min) + pad2(t.tm_sec);
}

// Writes `task_count` tasks as the queue and `session_count` sessions (a transcript and a
// manifest each) into profile/data, and a config that points at that queue with onboarding done.
inline void seed_profile(const fs::path& profile, int task_count, int session_count) {
  const fs::path home = profile / "home";
  const fs::path data = profile / "data";
  fs::create_directories(data);
  json tasks = json::array();
  const char* statuses[] = {"pending", "approved", "executed"};
  for (int i = 0; i < task_count; ++i) {
    std::string id = std::to_string(i);
    tasks.push_back({{"id", "a" + std::string(15 - id.size(), '0') + id},
                     {"task", "Task " + id},
                     {"status", statuses[i % 3]},
                     {"source", "api"},
                     {"created_at", "2025-03-01T09:00:00+00:00"}});
  }
  write_text(data / "queue.json", tasks.dump());
  for (int i = 0; i < session_count; ++i) {
    const std::string id = session_id(i);
    write_text(data / ("transcript-" + id + ".txt"), "[09:00:01] You: hello\n");
    write_text(data / ("session-" + id + ".json"),
               json({{"id", id}, {"duration_seconds", 1800}, {"words_total", 4000}}).dump());
  }
  write_text(home / ".config/app.brelvo.desktop/config.json",
             json({{"queue_path", (data / "queue.json").string()}, {"onboarding_completed", true}}).dump());
}

// The options that start `program` with the home of `profile` on `session`; `extra` is added to
// its environment. The program starts the backend beside it.
inline ChildProcess::Options desktop_options(const std::string& program, const fs::path& profile,
                                             const DesktopSession& session,
                                             const std::map<std::string, std::string>& extra = {}) {
  const fs::path home = profile / "home";
  const fs::path runtime = profile / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  std::map<std::string, std::string> env = {{"HOME", home.string()},
                                            {"XDG_CONFIG_HOME", (home / ".config").string()},
                                            {"XDG_DATA_HOME", (home / ".local/share").string()},
                                            {"XDG_STATE_HOME", (home / ".local/state").string()},
                                            {"XDG_CACHE_HOME", (home / ".cache").string()},
                                            {"XDG_RUNTIME_DIR", runtime.string()},
                                            {"DISPLAY", session.display()},
                                            {"DBUS_SESSION_BUS_ADDRESS", session.bus_address()},
                                            {"NO_AT_BRIDGE", "1"},
                                            {"GDK_BACKEND", "x11"}};
  for (const auto& [k, v] : extra) env[k] = v;
  return {.argv = {program},
          .env = std::move(env),
          .unset_env = {"BRELVO_BACKEND", "BRELVO_CONFIG", "BRELVO_LOG_DIR"},
          .log_dir = profile / "desktop"};
}

}  // namespace brelvo::testing
