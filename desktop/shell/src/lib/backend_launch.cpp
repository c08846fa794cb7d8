#include "lib/backend_launch.h"

#include "shell_diagnostics/app_paths.h"

#include <unistd.h>

namespace brelvo::shell {
namespace {

constexpr const char* BACKEND_PROGRAM = "brelvo-backend";

bool non_empty_regular(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  auto size = fs::file_size(p, ec);
  return !ec && size > 0;
}

}  // namespace

std::optional<fs::path> own_exe_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<BackendLaunch> backend_launch(const Environment& env, const std::optional<fs::path>& exe_dir) {
  if (auto v = env.get_text("BRELVO_BACKEND")) return Sidecar{*v};
  if (exe_dir) {
    fs::path packaged = *exe_dir / BACKEND_PROGRAM;
    if (non_empty_regular(packaged)) return Sidecar{packaged};
  }
  return std::nullopt;
}

std::optional<BackendLaunch> backend_launch() {
  return backend_launch(Environment::current(), own_exe_dir());
}

std::string missing_backend_message(const std::optional<fs::path>& exe_dir) {
  if (!exe_dir) return "Failed to start the backend: the folder of this program cannot be read";
  return "Failed to start the backend: " + path_text(*exe_dir / BACKEND_PROGRAM) +
         " is missing or empty. Reinstall Brelvo.";
}

std::string describe(const BackendLaunch& launch) {
  return "sidecar:" + path_text(launch.program);
}

std::string startup_help(const BackendLaunch& launch) {
  return std::string("The backend bundled with the app did not start in time.\n\n") +
         "Try launching the app again. If this keeps happening, run the backend by hand to see the error:\n  " +
         path_text(launch.program) + "\n\nLogs: " + path_text(logs_dir());
}

SpawnRequest backend_spawn_request(const BackendLaunch& launch, const fs::path& runtime_info, const fs::path& app_data,
                                   const Environment& env, pid_t supervisor_pid) {
  SpawnRequest request;
  Environment child_env = env;
  request.program = launch.program.native();
  request.cwd = app_data;
  if (!env.contains("HF_HOME")) child_env.set("HF_HOME", (app_data / "models").native());
  child_env.set("BRELVO_SUPERVISOR_PID", std::to_string(supervisor_pid));
  child_env.set("BRELVO_ENGINE_RUNTIME", (app_data / "engine-runtime.json").native());
  request.args.push_back("--token-file");
  request.args.push_back(runtime_info.native());
  request.env = child_env.entries();
  request.die_with_parent = true;
  return request;
}

ChildProcess spawn_backend(const BackendLaunch& launch, const fs::path& runtime_info, const fs::path& app_data) {
  return ChildProcess::spawn(backend_spawn_request(launch, runtime_info, app_data, Environment::current(), ::getpid()));
}

}  // namespace brelvo::shell
