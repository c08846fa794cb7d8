// The local language-model engine: started on demand on a free loopback port, its output pumped
// into `engine.log`, its death reported to the page, stopped on request and at quit, and an
// engine left by an earlier run ended at start-up. `EngineModule` is safe from any thread; its
// slots `child` and `info` each have a lock, held only for short reads and writes.
#pragma once

#include "common/json_text.h"
#include "lib/process.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brelvo::shell {

namespace fs = std::filesystem;

struct EngineInfo {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  json to_json() const;  // {"host":..,"port":..}
  bool operator==(const EngineInfo&) const = default;
};

// The record of `engine-runtime.json`, through which the backend finds the engine.
struct EngineRuntime {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string models_dir;
  std::uint32_t pid = 0;
};

// Compact JSON, keys in the order host, port, models_dir, pid, no trailing line feed.
std::string engine_runtime_text(const EngineRuntime& runtime);
// One JSON object holding all four keys with their types (other keys ignored); a missing or
// repeated key, a wrong type or a number out of range rejects the whole text.
std::optional<EngineRuntime> parse_engine_runtime(const std::string& text);

struct EnginePaths {
  fs::path home;     // the engine's HOME
  fs::path models;   // its model store
  fs::path runtime;  // engine-runtime.json
};
// The three entries of the application-data folder (never a shared folder).
EnginePaths engine_paths(const fs::path& app_data);

// `ollama/ollama`, else `ollama/bin/ollama` in the resource folder, when a regular file.
std::optional<fs::path> bundled_engine_path(const std::optional<fs::path>& resource_dir);

// "error", "warn" or nullopt for one output line (Unicode lower-cased, plain substrings).
std::optional<std::string> engine_line_level(std::string_view line);

// The value for OLLAMA_CONTEXT_LENGTH from the text of config.json: `llm.engine_context_length`
// when it is a JSON integer greater than 0, capped at 4294967295; nullopt otherwise.
std::optional<std::string> context_length_value(const std::string& config_text);

// The last `count` lines of `text` joined by "\n" (a "\r" before "\n" dropped); empty when the
// text is not valid UTF-8.
std::string engine_log_tail(const std::string& text, std::size_t count = 14);

struct EngineOptions {
  std::chrono::milliseconds ready_deadline{10000};  // readiness wait
  std::chrono::milliseconds connect_timeout{200};
  std::chrono::milliseconds ready_pause{150};
  std::chrono::milliseconds watch_interval{2000};
  std::chrono::milliseconds terminate_grace{3000};  // SIGTERM to SIGKILL
  std::chrono::milliseconds terminate_poll{100};
  std::chrono::milliseconds version_probe_limit{5000};
  std::chrono::milliseconds pump_drain_limit{2000};  // wait for both pumps' end before the tail
  const std::atomic<bool>* shutting_down = nullptr;  // null: the process-wide SHUTTING_DOWN
};

// What the module needs of the program around it.
struct EngineContext {
  fs::path app_data;                     // the application-data folder
  std::optional<fs::path> resource_dir;  // the folder of files shipped with the application
  std::function<fs::path()> logs_dir;    // empty: the desktop logs folder
  std::function<fs::path()> config_dir;  // empty: the desktop configuration folder
  // Sends an event to every window ("engine-died"); may be empty.
  std::function<void(const std::string& event, const json& payload)> emit;
};

using EngineStartResult = std::variant<EngineInfo, std::string>;  // the info, or the error text

class EngineModule {
 public:
  explicit EngineModule(EngineContext context, EngineOptions options = {});
  ~EngineModule();
  EngineModule(const EngineModule&) = delete;
  EngineModule& operator=(const EngineModule&) = delete;

  // Starts the engine (or answers the running one's info at once) and waits until it accepts
  // connections. The error texts are the ones shown to the user. A `kill` or quit during the wait
  // ends the new engine and fails this start without publishing it.
  EngineStartResult start();
  // Stops the engine: SIGTERM, then SIGKILL after the grace; clears the info and removes the
  // runtime file, also when no engine ran. A stop never produces "engine-died".
  void kill();
  // Ends an engine that an earlier run left behind, named by the runtime file.
  void reclaim_stale();
  // The running engine's info; nullopt: "engine not running".
  std::optional<EngineInfo> info() const;

  // The state shared with the module's threads; defined in engine.cpp only.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace brelvo::shell
