// Backend supervision: the shared BackendState, the start-up waiter that publishes the runtime
// info, the watcher that restarts a dying backend within its budget, the stop operations and the
// reclaim of a backend left by an earlier run. `info` and `child` have a lock each and no code
// holds both; every function here is safe from any thread.
#pragma once

#include "common/json_text.h"
#include "lib/backend_info.h"
#include "lib/backend_launch.h"
#include "lib/process.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace brelvo::shell {

namespace fs = std::filesystem;

class BackendState {
 public:
  // A copy of the published info, nullopt while no backend is ready.
  std::optional<BackendInfo> info() const;
  void set_info(std::optional<BackendInfo> info);

  // Runs `fn(slot)` with the child slot locked; `slot` is the std::optional<ChildProcess>.
  template <class F>
  auto with_child(F&& fn) {
    std::lock_guard lock(child_mutex_);
    return fn(child_);
  }
  // The running child's pid, if any (takes the child lock briefly).
  std::optional<pid_t> child_pid();

 private:
  mutable std::mutex info_mutex_;
  std::optional<BackendInfo> info_;
  std::mutex child_mutex_;
  std::optional<ChildProcess> child_;
};

using SteadyInstant = std::chrono::steady_clock::time_point;

struct SupervisorOptions {
  std::chrono::milliseconds poll_interval{2000};        // watcher's sleep between checks
  std::chrono::milliseconds runtime_info_limit{30000};  // wait for a backend's runtime info
  std::chrono::milliseconds runtime_info_retry{150};
  std::chrono::milliseconds spawn_failure_pause{3000};
  std::chrono::milliseconds terminate_grace{3000};  // SIGTERM to SIGKILL
  std::chrono::milliseconds terminate_poll{100};
  std::chrono::seconds restart_window{3600};
  std::size_t restart_budget = 3;
  std::function<SteadyInstant()> restart_clock;      // clock of the restart record; empty: steady_clock
  const std::atomic<bool>* shutting_down = nullptr;  // null: the process-wide SHUTTING_DOWN
};

// The restart budget step: drops instants whose age in whole seconds reached the window, then
// admits `now` (appending it) when fewer than the budget remain. False: give up.
bool admit_restart(std::vector<SteadyInstant>& record, SteadyInstant now, const SupervisorOptions& options);

// Everything one supervision needs; copied into each thread.
struct Supervision {
  std::shared_ptr<BackendState> state;
  BackendLaunch launch;
  fs::path runtime_info_path;
  fs::path app_data_dir;
  SupervisorOptions options;
  // Sends an event to the page ("backend-restored", "sidecar-died"); may be empty.
  std::function<void(const std::string& event, const json& payload)> emit;
  // Spawns one backend; empty: spawn_backend from this process's environment.
  std::function<ChildProcess(const BackendLaunch&, const fs::path&, const fs::path&)> spawn;
};

// Starts the backend watcher thread (guarded) and returns it; the caller joins or detaches it.
std::thread watch_sidecar(Supervision supervision);

// Starts the start-up waiter thread (guarded): publishes the runtime info and logs
// `backend_ready`, or after the limit logs `sidecar_no_runtime_info` and terminates the child.
std::thread start_startup_waiter(Supervision supervision);

// SIGTERM, up to the grace period in polls, then SIGKILL and reap.
void terminate_backend(ChildProcess& child, const SupervisorOptions& options = {});

// Takes the child out of the state and terminates it while holding the child lock; `info` stays.
void kill_backend(BackendState& state, const SupervisorOptions& options = {});

// Ends a backend left by an earlier run: the runtime file must name a pid whose command line
// names "brelvo-backend" or "backend.server" and whose start time is no later than the file.
// Logs `stale_backend_reclaimed`, SIGTERM, up to the grace period of signal-0 polls, SIGKILL.
void reclaim_stale_backend(const fs::path& runtime_info_path, const SupervisorOptions& options = {});

}  // namespace brelvo::shell
