// Which backend program the desktop program runs and how: the packaged program (`Sidecar`) or an
// interpreter running the server module from a source tree (`Interpreter`), with its command
// line, working folder and environment. Pure functions of an environment snapshot, plus the
// spawn itself; safe from any thread.
#pragma once

#include "lib/environment.h"
#include "lib/process.h"

#include <sys/types.h>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace brelvo::shell {

namespace fs = std::filesystem;

struct Sidecar {
  fs::path program;
  bool operator==(const Sidecar&) const = default;
};
struct Interpreter {
  std::string command;  // a path, or a bare name looked up on PATH
  bool operator==(const Interpreter&) const = default;
};
using BackendLaunch = std::variant<Sidecar, Interpreter>;

// The interpreter's command name used when nothing else applies, and its name inside a virtual
// environment's `bin` folder.
inline constexpr const char* INTERPRETER_COMMAND = "python3";
inline constexpr const char* VENV_INTERPRETER = "python";

// The first that applies: `BRELVO_BACKEND` (a Sidecar, unchecked), `BRELVO_INTERPRETER`, a
// non-empty regular `brelvo-backend` in `exe_dir` (links followed, the link's path kept),
// `.venv/bin/python` in the project root, the bare interpreter command.
BackendLaunch backend_launch(const Environment& env, const std::optional<fs::path>& exe_dir);
// The same for this process: its environment and its executable's folder.
BackendLaunch backend_launch();

// `BRELVO_PROJECT_ROOT` when set; otherwise `cwd/../..` canonicalized, or "." when that fails.
fs::path project_root(const Environment& env, const fs::path& cwd);
fs::path project_root();

// The folder of this process's executable (the application's resource folder too).
std::optional<fs::path> own_exe_dir();

// "sidecar:<path>" or "interpreter:<command>".
std::string describe(const BackendLaunch& launch);

// The help text logged when the backend never reported its runtime info.
std::string startup_help(const BackendLaunch& launch, const Environment& env, const fs::path& cwd);
std::string startup_help(const BackendLaunch& launch);

// The process start: program, arguments ending "--token-file" `runtime_info`, working folder (the
// application-data folder for a Sidecar, the project root for an Interpreter), and `env` plus
// BRELVO_SUPERVISOR_PID, BRELVO_ENGINE_RUNTIME and, for a Sidecar whose `env` has no HF_HOME at
// all, HF_HOME = `models` in the application-data folder. The backend ends with the program.
SpawnRequest backend_spawn_request(const BackendLaunch& launch, const fs::path& runtime_info, const fs::path& app_data,
                                   const Environment& env, const fs::path& cwd, pid_t supervisor_pid);

// Spawns the backend from this process's environment. Throws SpawnError.
ChildProcess spawn_backend(const BackendLaunch& launch, const fs::path& runtime_info, const fs::path& app_data);

}  // namespace brelvo::shell
