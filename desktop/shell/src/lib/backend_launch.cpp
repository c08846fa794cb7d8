#include "lib/backend_launch.h"

#include "shell_diagnostics/app_paths.h"

#include <unistd.h>

namespace brelvo::shell {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

fs::path own_cwd() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path() : cwd;
}

bool non_empty_regular(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  auto size = fs::file_size(p, ec);
  return !ec && size > 0;
}

bool regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<fs::path> own_exe_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

BackendLaunch backend_launch(const Environment& env, const std::optional<fs::path>& exe_dir) {
  if (auto v = env.get_text("BRELVO_BACKEND")) return Sidecar{*v};
  if (auto v = env.get_text("BRELVO_INTERPRETER")) return Interpreter{*v};
  if (exe_dir) {
    fs::path packaged = *exe_dir / "brelvo-backend";
    if (non_empty_regular(packaged)) return Sidecar{packaged};
  }
  fs::path venv = project_root(env, own_cwd()) / ".venv" / "bin" / VENV_INTERPRETER;
  if (regular(venv)) return Interpreter{path_text(venv)};
  return Interpreter{INTERPRETER_COMMAND};
}

BackendLaunch backend_launch() {
  return backend_launch(Environment::current(), own_exe_dir());
}

fs::path project_root(const Environment& env, const fs::path& cwd) {
  if (auto v = env.get_text("BRELVO_PROJECT_ROOT")) return *v;
  std::error_code ec;
  fs::path root = fs::canonical(cwd / ".." / "..", ec);
  if (ec) return ".";
  return root;
}

fs::path project_root() {
  return project_root(Environment::current(), own_cwd());
}

std::string describe(const BackendLaunch& launch) {
  return std::visit(Overloaded{[](const Sidecar& s) { return "sidecar:" + path_text(s.program); },
                               [](const Interpreter& i) { return "interpreter:" + i.command; }},
                    launch);
}

std::string startup_help(const BackendLaunch& launch, const Environment& env, const fs::path& cwd) {
  return std::visit(
      Overloaded{[](const Sidecar& s) {
                   return std::string("The backend bundled with the app did not start in time.\n\n") +
                          "Try launching the app again. If this keeps happening, run the backend by hand to see the "
                          "error:\n  " +
                          path_text(s.program) + "\n\nLogs: " + path_text(logs_dir());
                 },
                 [&](const Interpreter& i) {
                   return "The backend did not report its port and token in time. This usually means that the "
                          "backend's Python dependencies are not installed for this interpreter. Run:\n  " +
                          i.command + " -m venv .venv && .venv/bin/pip install -e '.[backend]'\nin the project root (" +
                          path_text(project_root(env, cwd)) + "). The interpreter in use is " + i.command + ".";
                 }},
      launch);
}

std::string startup_help(const BackendLaunch& launch) {
  return startup_help(launch, Environment::current(), own_cwd());
}

SpawnRequest backend_spawn_request(const BackendLaunch& launch, const fs::path& runtime_info, const fs::path& app_data,
                                   const Environment& env, const fs::path& cwd, pid_t supervisor_pid) {
  SpawnRequest request;
  Environment child_env = env;
  if (const auto* sidecar = std::get_if<Sidecar>(&launch)) {
    request.program = sidecar->program.native();
    request.cwd = app_data;
    if (!env.contains("HF_HOME")) child_env.set("HF_HOME", (app_data / "models").native());
  } else {
    const auto& interpreter = std::get<Interpreter>(launch);
    request.program = interpreter.command;
    request.args = {"-m", "backend.server"};
    request.cwd = project_root(env, cwd);
  }
  child_env.set("BRELVO_SUPERVISOR_PID", std::to_string(supervisor_pid));
  child_env.set("BRELVO_ENGINE_RUNTIME", (app_data / "engine-runtime.json").native());
  request.args.push_back("--token-file");
  request.args.push_back(runtime_info.native());
  request.env = child_env.entries();
  request.die_with_parent = true;
  return request;
}

ChildProcess spawn_backend(const BackendLaunch& launch, const fs::path& runtime_info, const fs::path& app_data) {
  return ChildProcess::spawn(
      backend_spawn_request(launch, runtime_info, app_data, Environment::current(), own_cwd(), ::getpid()));
}

}  // namespace brelvo::shell
