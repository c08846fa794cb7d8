#include "lib/supervisor.h"

#include "common/text.h"
#include "shell_diagnostics/crash.h"
#include "shell_diagnostics/panic.h"
#include "shell_diagnostics/shell_log.h"

#include <unistd.h>
#include <algorithm>
#include <climits>
#include <csignal>

namespace brelvo::shell {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

bool shutting_down(const SupervisorOptions& o) {
  return (o.shutting_down ? *o.shutting_down : SHUTTING_DOWN).load(std::memory_order_seq_cst);
}

SteadyInstant restart_now(const SupervisorOptions& o) {
  return o.restart_clock ? o.restart_clock() : std::chrono::steady_clock::now();
}

json exit_code_json(const ExitStatus& s) {
  return s.code ? json(*s.code) : json(nullptr);
}

ChildProcess spawn_one(const Supervision& s) {
  if (s.spawn) return s.spawn(s.launch, s.runtime_info_path, s.app_data_dir);
  return spawn_backend(s.launch, s.runtime_info_path, s.app_data_dir);
}

void emit_event(const Supervision& s, const std::string& event, const json& payload) {
  if (!s.emit) return;
  try {
    s.emit(event, payload);
  } catch (...) {
    // A listener's failure is its own; the supervision goes on.
  }
}

void take_and_terminate(BackendState& state, const SupervisorOptions& o) {
  state.with_child([&](std::optional<ChildProcess>& slot) {
    if (!slot) return;
    terminate_backend(*slot, o);
    slot.reset();
  });
}

// The restart attempts after a death; true when a backend came back.
bool restart(const Supervision& s, std::vector<SteadyInstant>& record, const std::string& backend, bool& stopped) {
  const auto& o = s.options;
  for (;;) {
    if (!admit_restart(record, restart_now(o), o)) return false;
    std::error_code ec;
    fs::remove(s.runtime_info_path, ec);
    std::optional<ChildProcess> child;
    try {
      child.emplace(spawn_one(s));
    } catch (const SpawnError& e) {
      log("error", "sidecar_spawn_failed", {{"error", e.what()}, {"restarted", true}});
      std::this_thread::sleep_for(o.spawn_failure_pause);
      if (shutting_down(o)) {
        stopped = true;
        return false;
      }
      continue;
    }
    s.state->with_child([&](std::optional<ChildProcess>& slot) { slot = std::move(child); });
    log("warn", "sidecar_restarted", {{"attempt", record.size()}});
    if (auto info = read_backend_info(s.runtime_info_path, o.runtime_info_limit, o.runtime_info_retry)) {
      s.state->set_info(info);
      log("info", "backend_ready", {{"backend", backend}, {"restarted", true}});
      emit_event(s, "backend-restored", nullptr);
      return true;
    }
    log("error", "sidecar_no_runtime_info", {{"backend", backend}, {"restarted", true}});
    take_and_terminate(*s.state, o);
    if (shutting_down(o)) {
      stopped = true;
      return false;
    }
  }
}

void watch(const Supervision& s) {
  const auto& o = s.options;
  const std::string backend = describe(s.launch);
  std::vector<SteadyInstant> record;
  for (;;) {
    std::this_thread::sleep_for(o.poll_interval);
    if (shutting_down(o)) return;
    std::optional<ExitStatus> died;
    bool empty = s.state->with_child([&](std::optional<ChildProcess>& slot) {
      if (!slot) return true;
      if (auto status = slot->try_wait()) {
        died = status;
        slot.reset();
      }
      return false;
    });
    if (empty) return;
    if (!died) continue;
    if (shutting_down(o)) return;
    json exit_code = exit_code_json(*died);
    log("error", "sidecar_died", {{"exit_code", exit_code}});
    s.state->set_info(std::nullopt);
    if (shutting_down(o)) return;

    bool stopped = false;
    if (restart(s, record, backend, stopped)) continue;
    if (stopped || shutting_down(o)) return;
    write_crash_report("sidecar_died", {{"exit_code", exit_code}, {"restarts_exhausted", true}});
    log("error", "sidecar_restart_giveup", json::object());
    emit_event(s, "sidecar-died", exit_code);
    return;
  }
}

}  // namespace

std::optional<BackendInfo> BackendState::info() const {
  std::lock_guard lock(info_mutex_);
  return info_;
}

void BackendState::set_info(std::optional<BackendInfo> info) {
  std::lock_guard lock(info_mutex_);
  info_ = std::move(info);
}

std::optional<pid_t> BackendState::child_pid() {
  return with_child([](std::optional<ChildProcess>& slot) -> std::optional<pid_t> {
    if (!slot) return std::nullopt;
    return slot->pid();
  });
}

bool admit_restart(std::vector<SteadyInstant>& record, SteadyInstant now, const SupervisorOptions& options) {
  std::erase_if(record, [&](SteadyInstant t) { return duration_cast<seconds>(now - t) >= options.restart_window; });
  if (record.size() >= options.restart_budget) return false;
  record.push_back(now);
  return true;
}

std::thread watch_sidecar(Supervision supervision) {
  return spawn_guarded_thread([s = std::move(supervision)] { watch(s); });
}

std::thread start_startup_waiter(Supervision supervision) {
  std::string backend = describe(supervision.launch);
  std::string help = startup_help(supervision.launch);
  return spawn_guarded_thread([s = std::move(supervision), backend, help] {
    const auto& o = s.options;
    if (auto info = read_backend_info(s.runtime_info_path, o.runtime_info_limit, o.runtime_info_retry)) {
      s.state->set_info(info);
      log("info", "backend_ready", {{"backend", backend}});
      return;
    }
    log("error", "sidecar_no_runtime_info", {{"backend", backend}, {"help", help}});
    take_and_terminate(*s.state, o);
  });
}

void terminate_backend(ChildProcess& child, const SupervisorOptions& options) {
  terminate_child(child, options.terminate_grace, options.terminate_poll);
}

void kill_backend(BackendState& state, const SupervisorOptions& options) {
  take_and_terminate(state, options);
}

void reclaim_stale_backend(const fs::path& runtime_info_path, const SupervisorOptions& options) {
  auto info = read_backend_info_once(runtime_info_path);
  if (!info || !info->pid || *info->pid == 0 || *info->pid > static_cast<std::uint32_t>(INT_MAX)) return;
  auto pid = static_cast<pid_t>(*info->pid);
  auto listing = run_capture("ps", {"-p", std::to_string(pid), "-o", "command="});
  if (!listing) return;
  std::string command = unicode_lower(utf8_sanitize(*listing));
  if (command.find("brelvo-backend") == std::string::npos && command.find("backend.server") == std::string::npos)
    return;
  // A pid reused by a process started after the file was written is not the backend it named.
  std::error_code ec;
  auto written = fs::last_write_time(runtime_info_path, ec);
  if (ec || !process_started_no_later_than(pid, written)) return;

  log("warn", "stale_backend_reclaimed", {{"pid", pid}});
  end_foreign_process(pid, options.terminate_grace, options.terminate_poll);
}

}  // namespace brelvo::shell
