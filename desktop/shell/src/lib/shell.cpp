#include "lib/shell.h"

#include "lib/backend_launch.h"
#include "lib/bundle_export.h"
#include "lib/instance.h"
#include "lib/updater.h"
#include "shell_diagnostics/app_paths.h"
#include "shell_diagnostics/panic.h"
#include "shell_diagnostics/shell_log.h"

#include <unistd.h>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace brelvo::shell {

namespace {

// Runs jobs one at a time, in order, on one thread that lives as long as the program: children
// started there (the engine) are bound to its life, not to a short command thread's.
class SerialWorker : public std::enable_shared_from_this<SerialWorker> {
 public:
  // Runs `job` on the worker and answers its outcome; a throw propagates to the caller.
  CommandOutcome run(std::function<CommandOutcome()> job) {
    auto task = std::make_shared<std::packaged_task<CommandOutcome()>>(std::move(job));
    auto result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      if (!started_) {
        spawn_guarded_thread([self = shared_from_this()] { self->loop(); }).detach();
        started_ = true;
      }
      jobs_.push_back([task] { (*task)(); });
    }
    changed_.notify_one();
    return result.get();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
};

}  // namespace

struct ShellCore::Shared {
  ShellOptions options;
  std::shared_ptr<BackendState> backend = std::make_shared<BackendState>();
  CommandDispatcher commands;
  CrashState crash;
  fs::path app_data;
  fs::path runtime_info;
  std::optional<InstanceLock> instance;
  EngineHooks engine;
  bool engine_hooks_set = false;
  std::shared_ptr<EngineModule> engine_module;
  std::shared_ptr<SerialWorker> worker = std::make_shared<SerialWorker>();

  mutable std::mutex host_mutex;
  Host* host = nullptr;

  void emit(const std::string& event, const json& payload) {
    std::lock_guard lock(host_mutex);
    if (host) host->emit(event, payload);
  }
  void show_main_window() {
    std::lock_guard lock(host_mutex);
    if (host) host->show_main_window();
  }
  Host* current_host() const {
    std::lock_guard lock(host_mutex);
    return host;
  }
};

namespace {

using Weak = std::weak_ptr<ShellCore::Shared>;

void register_core_commands(CommandDispatcher& commands, const Weak& weak) {
  commands.add(
      "get_backend_info", CommandMode::async,
      [weak](const json&, const CommandContext&) {
        auto self = weak.lock();
        if (!self) return CommandOutcome::failure("backend not ready");
        auto deadline = std::chrono::steady_clock::now() + self->options.backend_info_wait;
        for (;;) {
          if (auto info = self->backend->info()) {
            json out = info->to_json();
            // The backend's log folder, for the page to name when the backend stops answering.
            out["logs_dir"] = logs_dir().string();
            return CommandOutcome::success(out);
          }
          if (std::chrono::steady_clock::now() >= deadline) return CommandOutcome::failure("backend not ready");
          std::this_thread::sleep_for(self->options.backend_info_poll);
        }
      },
      "get_backend_info task panicked");

  commands.add(
      "backend_request", CommandMode::async,
      [weak](const json& args, const CommandContext&) {
        std::string method = required_text("backend_request", args, "method");
        std::string path = required_text("backend_request", args, "path");
        auto body = optional_text("backend_request", args, "body");
        auto self = weak.lock();
        if (!self) return CommandOutcome::failure("backend not ready");
        auto info = self->backend->info();
        if (!info) return CommandOutcome::failure("backend not ready");
        auto outcome = do_backend_request(*info, method, path, body, self->options.proxy);
        if (!outcome.ok) return CommandOutcome::failure(outcome.error);
        return CommandOutcome::success(std::move(outcome.response).to_json());
      },
      "proxy task panicked");

  commands.add("crash_state", CommandMode::sync, [weak](const json&, const CommandContext&) {
    auto self = weak.lock();
    return CommandOutcome::success(self ? self->crash.to_json() : CrashState{}.to_json());
  });

  commands.add("acknowledge_crash", CommandMode::sync, [](const json&, const CommandContext&) {
    acknowledge_crash_reports();
    return CommandOutcome::success();
  });

  commands.add("append_frontend_log", CommandMode::sync, [](const json& args, const CommandContext&) {
    append_frontend_line(required_text("append_frontend_log", args, "line"));
    return CommandOutcome::success();
  });

  commands.add("reveal_path", CommandMode::sync, [weak](const json& args, const CommandContext&) {
    fs::path given = required_text("reveal_path", args, "path");
    std::error_code ec;
    fs::path resolved = fs::canonical(given, ec);
    if (ec) return CommandOutcome::failure(ec.message());
    auto self = weak.lock();
    Host* host = self ? self->current_host() : nullptr;
    if (!host) return CommandOutcome::failure("no window to reveal the path from");
    if (auto error = host->reveal_item(resolved)) return CommandOutcome::failure(*error);
    return CommandOutcome::success();
  });
}

CommandOutcome engine_outcome(const EngineStartResult& result) {
  if (auto* info = std::get_if<EngineInfo>(&result)) return CommandOutcome::success(info->to_json());
  return CommandOutcome::failure(std::get<std::string>(result));
}

void register_engine_commands(CommandDispatcher& commands, const Weak& weak) {
  // Each runs on the core's worker; the dispatching thread only waits for the answer.
  auto on_worker = [weak](std::function<CommandOutcome(ShellCore::Shared&)> job) {
    return [weak, job](const json&, const CommandContext&) {
      auto self = weak.lock();
      if (!self) return CommandOutcome::failure("the program is shutting down");
      auto worker = self->worker;
      return worker->run([weak, job] {
        auto s = weak.lock();
        return s ? job(*s) : CommandOutcome::failure("the program is shutting down");
      });
    };
  };
  commands.add("start_engine", CommandMode::async, on_worker([](ShellCore::Shared& s) {
                 if (!s.engine_module) return CommandOutcome::failure("the built-in AI engine binary was not found");
                 return engine_outcome(s.engine_module->start());
               }));
  commands.add("restart_engine", CommandMode::async, on_worker([](ShellCore::Shared& s) {
                 if (!s.engine_module) return CommandOutcome::failure("the built-in AI engine binary was not found");
                 s.engine_module->kill();
                 return engine_outcome(s.engine_module->start());
               }));
  commands.add("stop_engine", CommandMode::async, on_worker([](ShellCore::Shared& s) {
                 if (s.engine_module) s.engine_module->kill();
                 return CommandOutcome::success();
               }));
  commands.add("get_engine_info", CommandMode::sync, [weak](const json&, const CommandContext&) {
    auto self = weak.lock();
    auto info = self && self->engine_module ? self->engine_module->info() : std::nullopt;
    if (!info) return CommandOutcome::failure("engine not running");
    return CommandOutcome::success(info->to_json());
  });
  commands.add("export_diagnostics_bundle", CommandMode::async, on_worker([](ShellCore::Shared& s) {
                 BundleExportContext context;
                 context.config_dir = config_dir();
                 context.logs_dir = logs_dir();
                 context.crash_dir = crash_dir();
                 context.backend_cwd = s.app_data;  // the backend's working folder
                 if (auto info = s.backend->info()) context.secrets.push_back(info->token);
                 auto result = export_bundle(context);
                 if (auto* path = std::get_if<fs::path>(&result)) return CommandOutcome::success(path_text(*path));
                 return CommandOutcome::failure(std::get<std::string>(result));
               }));
}

std::optional<fs::path> module_resource_dir(const ShellCore::Shared& s) {
  return s.options.resource_dir ? s.options.resource_dir : own_exe_dir();
}

// After a clean stop: the stopped backend's address and token are of no use to anyone.
void forget_backend(const ShellCore::Shared& s) {
  std::error_code ec;
  fs::remove(s.runtime_info, ec);
}

[[noreturn]] void exit_now(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

ShellCore::ShellCore(ShellOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
  register_core_commands(shared_->commands, shared_);
  register_engine_commands(shared_->commands, shared_);
  register_updater_commands(shared_->commands, updater_config(built_in_publisher_settings(), APP_VERSION));
}

ShellCore::~ShellCore() {
  detach_host();
  // Stop the listener here, on the owning thread, so the listener never has to join itself.
  shared_->instance.reset();
}

ShellCore::Role ShellCore::start() {
  Role role = Role::primary;
  run_main_guarded([&] {
    // The application-data folder does not depend on the variables init_app_paths exports, so
    // the lock comes first: a second start touches nothing (no migration, no session.lock, no
    // reclaim of the first one's backend) and only asks the first to show its window.
    shared_->app_data = shell::app_data_dir();
    shared_->runtime_info = shared_->app_data / "backend-runtime.json";
    const fs::path socket = instance_socket_path(shared_->app_data);
    auto lock = InstanceLock::acquire(shared_->app_data, socket);
    if (!lock) {
      ask_running_instance_to_show(socket);
      role = Role::secondary;
      return;
    }
    shared_->instance = std::move(lock);
    init_app_paths();
    install_panic_hook();
    shared_->crash = detect_previous_crash_and_claim_lock();
    log("info", "app_start", {{"version", APP_VERSION}});

    Weak weak = shared_;
    EngineContext engine;
    engine.app_data = shared_->app_data;
    engine.resource_dir = module_resource_dir(*shared_);
    engine.emit = [weak](const std::string& event, const json& payload) {
      if (auto self = weak.lock()) self->emit(event, payload);
    };
    auto module = std::make_shared<EngineModule>(std::move(engine), shared_->options.engine);
    shared_->engine_module = module;
    if (!shared_->engine_hooks_set)
      shared_->engine =
          EngineHooks{[module] { module->reclaim_stale(); },
                      [resource = module_resource_dir(*shared_)] { return bundled_engine_path(resource); },
                      [module] { module->kill(); }};
  });
  return role;
}

void ShellCore::attach_host(Host* host) {
  std::lock_guard lock(shared_->host_mutex);
  shared_->host = host;
}

void ShellCore::detach_host() {
  std::lock_guard lock(shared_->host_mutex);
  shared_->host = nullptr;
}

void ShellCore::set_engine_hooks(EngineHooks hooks) {
  shared_->engine = std::move(hooks);
  shared_->engine_hooks_set = true;
}

std::shared_ptr<EngineModule> ShellCore::engine() const {
  return shared_->engine_module;
}

void ShellCore::setup() {
  run_main_guarded([&] {
    auto& s = *shared_;
    std::error_code ec;
    fs::create_directories(s.app_data, ec);
    reclaim_stale_backend(s.runtime_info, s.options.supervision);
    if (s.engine.reclaim_stale_engine) s.engine.reclaim_stale_engine();
    ::setenv("BRELVO_ENGINE_DIR", (s.app_data / "engine").c_str(), 1);
    if (s.engine.bundled_engine_path)
      if (auto bin = s.engine.bundled_engine_path()) ::setenv("BRELVO_ENGINE_BIN", bin->c_str(), 1);

    // The start-up launch: a runtime file of an earlier run must never be read as this one's.
    fs::remove(s.runtime_info, ec);
    const std::optional<BackendLaunch> found = backend_launch();
    if (!found) {
      const std::string message = missing_backend_message(own_exe_dir());
      log("error", "sidecar_missing", {{"error", message}});
      fail_startup(message);
    }
    const BackendLaunch launch = *found;
    std::optional<ChildProcess> child;
    try {
      child.emplace(spawn_backend(launch, s.runtime_info, s.app_data));
    } catch (const SpawnError& e) {
      log("error", "sidecar_spawn_failed", {{"error", e.what()}, {"backend", describe(launch)}});
      fail_startup("Failed to start the backend (" + describe(launch) + "): " + e.what());
    }
    log("info", "sidecar_spawned", {{"backend", describe(launch)}});
    s.backend->with_child([&](std::optional<ChildProcess>& slot) { slot = std::move(child); });

    Weak weak = shared_;
    Supervision supervision{s.backend,
                            launch,
                            s.runtime_info,
                            s.app_data,
                            s.options.supervision,
                            [weak](const std::string& event, const json& payload) {
                              if (auto self = weak.lock()) self->emit(event, payload);
                            },
                            {}};
    watch_sidecar(supervision).detach();
    start_startup_waiter(supervision).detach();

    if (s.instance)
      s.instance->listen([weak] {
        if (auto self = weak.lock()) self->show_main_window();
      });
  });
}

void ShellCore::quit_from_tray() {
  run_main_guarded([&] {
    begin_clean_shutdown();
    if (shared_->engine.kill_engine) shared_->engine.kill_engine();
    kill_backend(*shared_->backend, shared_->options.supervision);
    forget_backend(*shared_);
    if (shared_->instance) shared_->instance->stop_listening();
    if (Host* host = shared_->current_host()) host->request_exit(0);
  });
}

void ShellCore::window_destroyed() {
  run_main_guarded([&] {
    begin_clean_shutdown();
    if (shared_->engine.kill_engine) shared_->engine.kill_engine();
    kill_backend(*shared_->backend, shared_->options.supervision);
    forget_backend(*shared_);
    if (shared_->instance) shared_->instance->stop_listening();
  });
}

void ShellCore::event_loop_exited() {
  run_main_guarded([] { begin_clean_shutdown(); });
}

void ShellCore::fail_startup(const std::string& message) {
  log("error", "startup_failed", {{"message", message}});
  begin_clean_shutdown();
  if (Host* host = shared_->current_host())
    host->show_error_dialog("Brelvo could not start", message);
  else
    std::fprintf(stderr, "Brelvo could not start: %s\n", message.c_str());
  exit_now(1);
}

CommandDispatcher& ShellCore::commands() {
  return shared_->commands;
}

void ShellCore::dispatch(const std::string& name, const json& args, std::function<void(CommandOutcome)> reply) const {
  CommandContext context;
  context.channels = shared_->current_host();
  shared_->commands.dispatch(name, args, std::move(reply), context);
}

CrashState ShellCore::crash_state() const {
  return shared_->crash;
}
fs::path ShellCore::app_data_dir() const {
  return shared_->app_data;
}
fs::path ShellCore::runtime_info_path() const {
  return shared_->runtime_info;
}
std::shared_ptr<BackendState> ShellCore::backend_state() const {
  return shared_->backend;
}

}  // namespace brelvo::shell
