// The desktop program's start-up without a window: the core runs exactly as under the window,
// with a host that writes every event, channel message and window action as one JSON line on
// standard output, and commands read as JSON lines from standard input:
//   in:  {"id": 1, "cmd": "backend_request", "args": {"method": "GET", "path": "/health"}}
//   out: {"id":1,"ok":true,"value":{"status":200,"body":"..."}}
// BRELVO_HARNESS_ENGINE_READY_MS and BRELVO_HARNESS_ENGINE_WATCH_MS shorten the engine's readiness
// deadline and watcher interval for tests. BRELVO_HARNESS_HOLD_LOG names a log event whose line
// is held back until "__release_log" (the harness prints {"host":"log_held"} when it waits), so a
// test can choose when that line lands.
// "__quit" takes the tray's quit path, "__window_destroyed" the window's; the end of standard
// input, SIGTERM, SIGINT and SIGHUP count as "__quit".
#include "lib/commands.h"
#include "lib/shell.h"
#include "lib/stop_signals.h"
#include "shell_diagnostics/crash.h"
#include "shell_diagnostics/shell_log.h"

#include <unistd.h>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

namespace {

using brelvo::json;
using namespace brelvo::shell;

class HarnessHost : public Host {
 public:
  void print(const json& value) {
    std::lock_guard lock(mutex_);
    std::string line = compact_text(value) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  void emit(const std::string& event, const json& payload) override { print({{"event", event}, {"payload", payload}}); }
  void send(std::uint64_t channel_id, std::uint64_t index, const json& message) override {
    print({{"channel", channel_id}, {"index", index}, {"message", message}});
  }
  void show_main_window() override { print({{"host", "show_main_window"}}); }
  void request_exit(int status) override {
    exit_status = status;
    print({{"host", "exit"}, {"status", status}});
  }
  std::optional<std::string> reveal_item(const fs::path& path) override {
    print({{"host", "reveal"}, {"path", path.native()}});
    return std::nullopt;
  }
  void show_error_dialog(const std::string& title, const std::string& message) override {
    print({{"host", "error_dialog"}, {"title", title}, {"message", message}});
  }

  int exit_status = 0;

 private:
  std::mutex mutex_;
};

// Holds the first line of one named event until released by the test.
class LogHold {
 public:
  explicit LogHold(std::string event) : event_(std::move(event)) {}
  void wait_if_held(const std::string& event, HarnessHost& host) {
    std::unique_lock lock(mutex_);
    if (event != event_ || released_) return;
    host.print({{"host", "log_held"}, {"event", event}});
    changed_.wait(lock, [&] { return released_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::string event_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

// Whoever ends the program first (the input loop or a stop signal) holds it until the exit.
std::mutex g_ending;

[[noreturn]] void finish(int status) {
  // Not fflush(nullptr): the input loop may hold standard input's lock while a stop signal ends us.
  std::fflush(stdout);
  std::fflush(stderr);
  // Async command threads may still be running; leave without tearing shared state down.
  std::_Exit(status);
}

std::optional<std::chrono::milliseconds> env_millis(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::chrono::milliseconds(std::strtoll(v, nullptr, 10));
}

}  // namespace

int main() {
  ShellOptions options;
  if (auto ms = env_millis("BRELVO_HARNESS_ENGINE_READY_MS")) options.engine.ready_deadline = *ms;
  if (auto ms = env_millis("BRELVO_HARNESS_ENGINE_WATCH_MS")) options.engine.watch_interval = *ms;
  // Lives for the whole process: late async replies may still print through it.
  static HarnessHost* host = new HarnessHost();
  static LogHold* hold = nullptr;
  if (const char* held = std::getenv("BRELVO_HARNESS_HOLD_LOG"); held && *held) {
    hold = new LogHold(held);
    set_line_observer([](const std::string& event) { hold->wait_if_held(event, *host); });
  }
  static ShellCore* core = new ShellCore(options);
  if (core->start() == ShellCore::Role::secondary) {
    host->print({{"host", "secondary"}});
    finish(0);
  }
  core->attach_host(host);
  // The one app-plugin command the page needs from the window, which the harness has not.
  core->commands().add("plugin:app|version", CommandMode::sync,
                       [](const json&, const CommandContext&) { return CommandOutcome::success(APP_VERSION); });
  install_stop_signals([](int) {
    g_ending.lock();
    core->quit_from_tray();
    core->event_loop_exited();
    core->detach_host();
    finish(host->exit_status);
  });
  core->setup();
  host->print({{"host", "ready"}, {"pid", ::getpid()}, {"app_data", core->app_data_dir().native()}});

  std::string line;
  bool destroyed = false;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json request;
    try {
      request = brelvo::parse_json(line);
    } catch (const std::exception& e) {
      host->print({{"error", std::string("bad input: ") + e.what()}});
      continue;
    }
    json id = request.value("id", json(nullptr));
    std::string cmd = request.value("cmd", "");
    if (cmd == "__quit") break;
    if (cmd == "__release_log") {
      if (hold) hold->release();
      continue;
    }
    if (cmd == "__window_destroyed") {
      destroyed = true;
      break;
    }
    json args = request.contains("args") ? request["args"] : json::object();
    core->dispatch(cmd, args, [id](CommandOutcome outcome) {
      json reply = json::object();
      reply["id"] = id;
      json body = reply_json(outcome);
      for (auto& [key, value] : body.items()) reply[key] = value;
      host->print(reply);
    });
  }
  g_ending.lock();
  if (destroyed)
    core->window_destroyed();
  else
    core->quit_from_tray();
  core->event_loop_exited();
  core->detach_host();
  finish(host->exit_status);
}
