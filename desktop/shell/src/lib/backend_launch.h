// Which backend program the desktop program runs and how: the packaged program beside it (or the
// one BRELVO_BACKEND names), with its command line, working folder and environment. Pure
// functions of an environment snapshot, plus the spawn itself; safe from any thread.
#pragma once

#include "lib/environment.h"
#include "lib/process.h"

#include <sys/types.h>
#include <filesystem>
#include <optional>
#include <string>

namespace brelvo::shell {

namespace fs = std::filesystem;

// The backend program, executed directly.
struct Sidecar {
  fs::path program;
  bool operator==(const Sidecar&) const = default;
};
using BackendLaunch = Sidecar;

// `BRELVO_BACKEND` (unchecked; an empty value counts as set), else a non-empty regular
// `brelvo-backend` in `exe_dir` (links followed, the link's path kept); nullopt when neither:
// nothing else is ever run in its place.
std::optional<BackendLaunch> backend_launch(const Environment& env, const std::optional<fs::path>& exe_dir);
// The same for this process: its environment and its executable's folder.
std::optional<BackendLaunch> backend_launch();

// What start-up reports when backend_launch found nothing.
std::string missing_backend_message(const std::optional<fs::path>& exe_dir);

// The folder of this process's executable (the application's resource folder too).
std::optional<fs::path> own_exe_dir();

// "sidecar:<path>".
std::string describe(const BackendLaunch& launch);

// The help text logged when the backend never reported its runtime info.
std::string startup_help(const BackendLaunch& launch);

// The process start: the program, arguments "--token-file" `runtime_info`, the application-data
// folder as working folder, and `env` plus BRELVO_SUPERVISOR_PID, BRELVO_ENGINE_RUNTIME and, when
// `env` has no HF_HOME at all, HF_HOME = `models` in the application-data folder. The backend
// ends with the program.
SpawnRequest backend_spawn_request(const BackendLaunch& launch, const fs::path& runtime_info, const fs::path& app_data,
                                   const Environment& env, pid_t supervisor_pid);

// Spawns the backend from this process's environment. Throws SpawnError.
ChildProcess spawn_backend(const BackendLaunch& launch, const fs::path& runtime_info, const fs::path& app_data);

}  // namespace brelvo::shell
