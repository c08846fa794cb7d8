// The one application object of brelvo-desktop's native side, without any window: start-up in
// its fixed order, the setup step, every exit path and the command dispatcher. The window layer
// (or the headless harness) owns one ShellCore on the main thread, implements Host and calls the
// entry points below in this order:
//
//   ShellCore core;
//   if (core.start() == ShellCore::Role::secondary) return 0;  // the first instance shows itself
//   ... build the window ...; core.attach_host(&host);
//   core.setup();                       // once the event loop is ready; spawns the backend
//   core.dispatch(cmd, args, reply);    // for every invocation of the page
//   core.quit_from_tray();              // tray "Quit": stops children, then host.request_exit(0)
//   core.window_destroyed();            // main window destroyed
//   core.event_loop_exited();           // the loop's final exit
//
// Entry points are called on the main thread and never throw: a failure inside one is recorded
// as a panic and ends the process with status 101. `dispatch` may be called from any thread.
// The engine commands and the bundle export run one at a time on one worker thread of the core,
// never on the thread that delivers them (a start may wait ten seconds for the engine).
#pragma once

#include "common/json_text.h"
#include "lib/backend_info.h"
#include "lib/commands.h"
#include "lib/engine.h"
#include "lib/host.h"
#include "lib/proxy.h"
#include "lib/supervisor.h"
#include "shell_diagnostics/crash.h"

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brelvo::shell {

namespace fs = std::filesystem;

struct ShellOptions {
  SupervisorOptions supervision;
  ProxyLimits proxy;
  std::chrono::milliseconds backend_info_wait{35000};  // get_backend_info's wait
  std::chrono::milliseconds backend_info_poll{150};
  EngineOptions engine;
  std::optional<fs::path> resource_dir;  // files shipped with the program; nullopt: its own folder
};

// Hooks of the local engine module, set before `setup`; each may be empty. `start` installs the
// core's own engine module here; `set_engine_hooks` replaces it.
struct EngineHooks {
  std::function<void()> reclaim_stale_engine;                    // setup, before the backend launch
  std::function<std::optional<fs::path>()> bundled_engine_path;  // setup: exported as BRELVO_ENGINE_BIN
  std::function<void()> kill_engine;                             // tray quit and window destroyed
};

class ShellCore {
 public:
  enum class Role { primary, secondary };

  explicit ShellCore(ShellOptions options = {});
  // Detaches the host and releases the instance lock; stops no child (the exit paths do).
  ~ShellCore();
  ShellCore(const ShellCore&) = delete;
  ShellCore& operator=(const ShellCore&) = delete;

  // Start-up before the window exists, on the main thread before any other thread: takes the
  // single-instance lock (when another instance holds it, asks that one to show its window and
  // answers `secondary`: the caller exits with status 0 and nothing else was touched), resolves
  // and exports the folders, installs the panic hook, detects an unclean previous run and claims
  // `session.lock`, and logs `app_start`. `setup` then starts listening for show requests.
  Role start();

  // The host receives events, channel messages and window actions from now on. It must stay
  // valid until `detach_host` or the core's destruction.
  void attach_host(Host* host);
  void detach_host();

  void set_engine_hooks(EngineHooks hooks);

  // The setup step without the tray: creates the application-data folder, reclaims a backend
  // and an engine left by an earlier run, sets BRELVO_ENGINE_DIR (and BRELVO_ENGINE_BIN), deletes
  // the runtime-info file, spawns the backend (a failed spawn goes to `fail_startup`) and starts
  // the watcher and the start-up waiter.
  void setup();

  // Tray "Quit": begin_clean_shutdown, stop the engine, stop the backend, host.request_exit(0).
  void quit_from_tray();
  // Main window destroyed: begin_clean_shutdown, stop the engine, take and stop the backend.
  void window_destroyed();
  // The event loop's final exit: begin_clean_shutdown only.
  void event_loop_exited();

  // Logs `startup_failed`, begin_clean_shutdown, shows the error dialog "Brelvo could not start"
  // through the host (standard error without one), exits with status 1.
  [[noreturn]] void fail_startup(const std::string& message);

  // The dispatcher with the core's commands registered; further modules add theirs to it during
  // start-up.
  CommandDispatcher& commands();
  // `commands().dispatch` with the host as the channel sink.
  void dispatch(const std::string& name, const json& args, std::function<void(CommandOutcome)> reply) const;

  CrashState crash_state() const;
  fs::path app_data_dir() const;
  fs::path runtime_info_path() const;
  std::shared_ptr<BackendState> backend_state() const;
  // The engine module, created by `start` (null before, and in a secondary instance).
  std::shared_ptr<EngineModule> engine() const;

  // The state shared with the core's threads; defined in shell.cpp only.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace brelvo::shell
