// The user configuration `AppConfig` and its file config.json: every key with its default, load
// (with healing), save (atomic, owner-only, keys in record order), the folder rules derived from
// it, language-model key and address resolution, and the managed engine's runtime file.
// `AppConfig` is a plain value; `SharedConfig` is the one thread-safe instance of a process.
#pragma once

#include "common/files.h"
#include "common/json_text.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo {

// A configuration file that cannot be read or parsed, or whose `llm`/`voice` holds an undeclared key.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Looks up a stored secret by key; nullopt when absent or when the store fails.
class SecretReader {
 public:
  virtual ~SecretReader() = default;
  virtual std::optional<std::string> get_secret(const std::string& key) = 0;
};

struct LLMConfig {
  std::string provider = "ollama";
  std::string model = "llama3.1";
  std::optional<std::string> base_url;
  std::string api_key_env;
  std::int64_t max_tokens = 2000;
  double temperature = 0.0;
  std::int64_t engine_context_length = 8192;
  bool managed_local = false;

  // The key from `secrets` under the provider's name, else from the named (or the provider's
  // default) environment variable; empty values count as none.
  std::optional<std::string> resolve_api_key(SecretReader* secrets) const;
  // "keychain", "env" or nullopt.
  std::optional<std::string> resolve_api_key_source(SecretReader* secrets) const;
  // The managed engine's address when `managed_local` with "ollama" (maybe null), else `base_url`.
  std::optional<std::string> resolve_base_url() const;
  // Why the settings cannot be used, or nullopt.
  std::optional<std::string> usability_error(SecretReader* secrets) const;
  bool is_usable(SecretReader* secrets) const { return !usability_error(secrets).has_value(); }
};

struct VoiceConfig {
  std::string hotkey = "ctrl_r";
  std::string transcription_backend = "whisper";
  std::string transcription_model = "small.en";
  std::optional<std::string> device;
  bool tts = true;
  double min_seconds = 0.3;
};

struct DiagnosticsConfig {
  bool usage_stats_enabled = false;
  bool crash_prompt_enabled = true;
  bool verbose = false;
  std::int64_t retention_days = 14;
  std::int64_t consent_version = 1;
  std::optional<std::string> consented_at;
};

json default_hotkeys();

struct AppConfig {
  LLMConfig llm;
  VoiceConfig voice;
  DiagnosticsConfig diagnostics;
  std::string output_dir = "./out";
  std::string queue_path = "./out/queue.json";
  bool dry_run = true;
  bool onboarding_completed = false;
  std::int64_t onboarding_version = 1;
  bool save_transcripts = false;
  bool save_recordings = false;
  double recording_silence_gap_minutes = 5.0;
  double recording_max_block_minutes = 60.0;
  std::int64_t trash_retention_days = 30;
  bool auto_summarize_sessions = false;
  bool auto_record_calendar = false;
  bool diarization_enabled = false;
  bool diarization_auto = false;
  std::int64_t diarization_max_speakers = 0;
  std::string diarization_embedding_model = "titanet_en";
  std::int64_t working_hours_start = 9;
  std::int64_t working_hours_end = 17;
  bool auto_briefing_enabled = false;
  std::int64_t auto_briefing_interval_hours = 1;
  std::string session_summary_prompt;
  std::int64_t session_summary_max_tokens = 1200;
  std::int64_t session_ask_max_tokens = 1000;
  json prompts = json::object();
  std::string stt_engine = "whisper";
  std::string whisper_model = "small.en";
  std::string parakeet_model = "mlx-community/parakeet-tdt-0.6b-v3";
  std::string capture_mode = "strict";
  bool others_consent_dont_ask = false;
  bool capture_others = false;  // the record bar's "Record others", kept for the next start
  bool triggers_enabled = false;
  json triggers;  // list of trigger rules; defaults to a fresh copy of the built-in rules
  double trigger_context_seconds = 45.0;
  std::vector<std::string> task_tags = {"follow-up", "decision", "blocker", "research"};
  double trigger_forward_seconds = 15.0;
  std::vector<std::string> user_names;
  bool question_alerts_enabled = true;
  double question_alert_cooldown_seconds = 30.0;
  json hotkeys;  // object of texts
  json mcp_servers = json::array();
  json provider_auth = json::object();

  // The path this record was loaded from; empty when built in memory.
  fs::path source_path;

  AppConfig();

  // The file's content, keys in record order.
  json to_dict() const;
  // Builds a record from a JSON object. A key of the wrong type keeps its default and adds a line
  // to `warnings`; an undeclared key inside `llm` or `voice` throws ConfigError.
  static AppConfig from_dict(const json& data, std::vector<std::string>* warnings = nullptr);

  // Loads `path` (else `default_config_path()`): defaults when the file is missing, healing as
  // described for `output_dir`/`queue_path` (saved at once, failure ignored). Throws ConfigError.
  static AppConfig load(const std::optional<fs::path>& path = std::nullopt,
                        std::vector<std::string>* warnings = nullptr);

  // Writes the whole record atomically (0600) to `path`, else the remembered path, else the
  // default path; returns the path written. Throws FileError.
  fs::path save(const std::optional<fs::path>& path = std::nullopt) const;

  // The folder of `queue_path`, resolved against the working folder when relative.
  fs::path data_dir() const;
};

// The user's override of a prompt's task text, or null for the built-in one.
std::optional<std::string> prompt_override(const AppConfig& config, const std::string& prompt_id);

// `BRELVO_CONFIG` when set and not empty, else config.json in `native_config_dir()`.
fs::path default_config_path();
fs::path native_config_dir();

// The managed engine's runtime file (`BRELVO_ENGINE_RUNTIME`) and its content, read afresh.
std::optional<fs::path> engine_runtime_path();
std::optional<json> read_engine_runtime();
std::optional<std::string> managed_engine_base_url();

// The one configuration of a process, shared by every thread. Each read is a whole snapshot;
// `update` changes fields and saves under one lock, so an older snapshot is never written last.
class SharedConfig {
 public:
  explicit SharedConfig(AppConfig config) : config_(std::move(config)) {}

  AppConfig snapshot() const;

  // Reads one value under the lock.
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(config_);
  }

  // Applies `change` to a copy and saves it, which then becomes the record; a failed save throws
  // FileError and changes nothing, in memory or on disk.
  void update(const std::function<void(AppConfig&)>& change);

  // Changes fields in memory only (no save).
  void update_in_memory(const std::function<void(AppConfig&)>& change);

  fs::path path() const;

 private:
  mutable std::mutex mutex_;
  AppConfig config_;
};

}  // namespace brelvo
