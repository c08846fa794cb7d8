#include "config/app_config.h"

#include "common/app_identity.h"
#include "common/secret_values.h"
#include "common/text.h"
#include "triggers/trigger_rules.h"

#include <cmath>
#include <cstdlib>

namespace brelvo {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Reads and writes one field of a record by its declared type. The reader keeps the default
// when the file holds another JSON type, noting the key in `warnings`.
struct FieldReader {
  const json& obj;
  std::string prefix;
  std::vector<std::string>* warnings;

  const json* find(const char* key) const {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  }
  void wrong(const char* key) const {
    if (warnings) warnings->push_back("config key '" + prefix + key + "' has the wrong type; using its default");
  }

  void operator()(const char* key, std::string& v) const {
    if (auto* j = find(key)) {
      if (j->is_string())
        v = j->get<std::string>();
      else
        wrong(key);
    }
  }
  void operator()(const char* key, std::optional<std::string>& v) const {
    if (auto* j = find(key)) {
      if (j->is_null())
        v.reset();
      else if (j->is_string())
        v = j->get<std::string>();
      else
        wrong(key);
    }
  }
  void operator()(const char* key, bool& v) const {
    if (auto* j = find(key)) {
      if (j->is_boolean())
        v = j->get<bool>();
      else
        wrong(key);
    }
  }
  void operator()(const char* key, std::int64_t& v) const {
    if (auto* j = find(key)) {
      if (j->is_number_integer()) {
        v = j->get<std::int64_t>();
      } else if (j->is_number_float() && std::isfinite(j->get<double>()) &&
                 std::floor(j->get<double>()) == j->get<double>() && std::fabs(j->get<double>()) < 9e15) {
        v = static_cast<std::int64_t>(j->get<double>());
      } else {
        wrong(key);
      }
    }
  }
  void operator()(const char* key, double& v) const {
    if (auto* j = find(key)) {
      if (j->is_number())
        v = j->get<double>();
      else
        wrong(key);
    }
  }
  void operator()(const char* key, std::vector<std::string>& v) const {
    if (auto* j = find(key)) {
      bool ok = j->is_array();
      if (ok)
        for (const auto& e : *j) ok = ok && e.is_string();
      if (ok)
        v = j->get<std::vector<std::string>>();
      else
        wrong(key);
    }
  }
  // Containers: `kind` is the JSON type the key must hold.
  void container(const char* key, json& v, json::value_t kind) const {
    if (auto* j = find(key)) {
      if (j->type() == kind)
        v = *j;
      else
        wrong(key);
    }
  }
};

struct FieldWriter {
  json& obj;
  void operator()(const char* key, const std::string& v) const { obj[key] = v; }
  void operator()(const char* key, const std::optional<std::string>& v) const {
    obj[key] = v ? json(*v) : json(nullptr);
  }
  void operator()(const char* key, bool v) const { obj[key] = v; }
  void operator()(const char* key, std::int64_t v) const { obj[key] = v; }
  void operator()(const char* key, double v) const { obj[key] = v; }
  void operator()(const char* key, const std::vector<std::string>& v) const { obj[key] = v; }
  void container(const char* key, const json& v, json::value_t) const { obj[key] = v; }
};

template <class R, class LLM>
void visit_llm(LLM& c, R&& f) {
  f("provider", c.provider);
  f("model", c.model);
  f("base_url", c.base_url);
  f("api_key_env", c.api_key_env);
  f("max_tokens", c.max_tokens);
  f("temperature", c.temperature);
  f("engine_context_length", c.engine_context_length);
  f("managed_local", c.managed_local);
}

template <class R, class Voice>
void visit_voice(Voice& c, R&& f) {
  f("hotkey", c.hotkey);
  f("transcription_backend", c.transcription_backend);
  f("transcription_model", c.transcription_model);
  f("device", c.device);
  f("tts", c.tts);
  f("min_seconds", c.min_seconds);
}

template <class R, class Diag>
void visit_diagnostics(Diag& c, R&& f) {
  f("usage_stats_enabled", c.usage_stats_enabled);
  f("crash_prompt_enabled", c.crash_prompt_enabled);
  f("verbose", c.verbose);
  f("retention_days", c.retention_days);
  f("consent_version", c.consent_version);
  f("consented_at", c.consented_at);
}

// Top-level keys after `llm`, `voice` and `diagnostics`, in the file's order.
template <class R, class Config>
void visit_top(Config& c, R&& f) {
  f("output_dir", c.output_dir);
  f("queue_path", c.queue_path);
  f("dry_run", c.dry_run);
  f("onboarding_completed", c.onboarding_completed);
  f("onboarding_version", c.onboarding_version);
  f("save_transcripts", c.save_transcripts);
  f("save_recordings", c.save_recordings);
  f("recording_silence_gap_minutes", c.recording_silence_gap_minutes);
  f("recording_max_block_minutes", c.recording_max_block_minutes);
  f("trash_retention_days", c.trash_retention_days);
  f("auto_summarize_sessions", c.auto_summarize_sessions);
  f("auto_record_calendar", c.auto_record_calendar);
  f("diarization_enabled", c.diarization_enabled);
  f("diarization_auto", c.diarization_auto);
  f("diarization_max_speakers", c.diarization_max_speakers);
  f("diarization_embedding_model", c.diarization_embedding_model);
  f("working_hours_start", c.working_hours_start);
  f("working_hours_end", c.working_hours_end);
  f("auto_briefing_enabled", c.auto_briefing_enabled);
  f("auto_briefing_interval_hours", c.auto_briefing_interval_hours);
  f("session_summary_prompt", c.session_summary_prompt);
  f("session_summary_max_tokens", c.session_summary_max_tokens);
  f("session_ask_max_tokens", c.session_ask_max_tokens);
  f.container("prompts", c.prompts, json::value_t::object);
  f("stt_engine", c.stt_engine);
  f("whisper_model", c.whisper_model);
  f("parakeet_model", c.parakeet_model);
  f("capture_mode", c.capture_mode);
  f("others_consent_dont_ask", c.others_consent_dont_ask);
  f("capture_others", c.capture_others);
  f("triggers_enabled", c.triggers_enabled);
  f.container("triggers", c.triggers, json::value_t::array);
  f("trigger_context_seconds", c.trigger_context_seconds);
  f("task_tags", c.task_tags);
  f("trigger_forward_seconds", c.trigger_forward_seconds);
  f("user_names", c.user_names);
  f("question_alerts_enabled", c.question_alerts_enabled);
  f("question_alert_cooldown_seconds", c.question_alert_cooldown_seconds);
  f.container("hotkeys", c.hotkeys, json::value_t::object);
  f.container("mcp_servers", c.mcp_servers, json::value_t::array);
  f.container("provider_auth", c.provider_auth, json::value_t::object);
}

// Collects the declared keys of a nested record, for the undeclared-key check.
struct KeyCollector {
  std::vector<std::string>* keys;
  template <class T>
  void operator()(const char* k, T&) const {
    keys->push_back(k);
  }
};

void check_declared(const json& obj, const std::vector<std::string>& declared, const char* section) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known = false;
    for (const auto& k : declared) known = known || k == it.key();
    if (!known) throw ConfigError(std::string("unexpected key '") + it.key() + "' in the '" + section + "' settings");
  }
}

const json& section_or_empty(const json& data, const char* key, const char* what, std::vector<std::string>* warnings) {
  static const json empty = json::object();
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return empty;
  if (!it->is_object()) {
    if (warnings) warnings->push_back(std::string("config key '") + what + "' has the wrong type; using its default");
    return empty;
  }
  return *it;
}

std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::string default_key_env(const std::string& provider) {
  if (provider == "anthropic") return "ANTHROPIC_API_KEY";
  if (provider == "openai" || provider == "openai_compatible") return "OPENAI_API_KEY";
  return "";
}

bool keyless(const std::string& provider) {
  return provider == "ollama" || provider == "openai_compatible";
}

std::optional<std::string> secret_key(const std::string& provider, SecretReader* secrets) {
  if (provider.empty() || !secrets) return std::nullopt;
  try {
    return non_empty(secrets->get_secret(provider));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> env_key(const LLMConfig& c) {
  std::string var = c.api_key_env.empty() ? default_key_env(c.provider) : c.api_key_env;
  if (var.empty()) return std::nullopt;
  std::optional<std::string> key = non_empty(env_or_empty(var.c_str()));
  // A key from the environment is held like a stored one: no text from outside may quote it.
  if (key) remember_secret(*key);
  return key;
}

}  // namespace

json default_hotkeys() {
  return json{{"mute", "CommandOrControl+Alt+M"},
              {"summary", "CommandOrControl+Alt+S"},
              {"question", "CommandOrControl+Alt+Q"}};
}

AppConfig::AppConfig() : triggers(default_triggers()), hotkeys(default_hotkeys()) {}

json AppConfig::to_dict() const {
  json out = json::object();
  json llm_obj = json::object(), voice_obj = json::object(), diag_obj = json::object();
  visit_llm(llm, FieldWriter{llm_obj});
  visit_voice(voice, FieldWriter{voice_obj});
  visit_diagnostics(diagnostics, FieldWriter{diag_obj});
  out["llm"] = std::move(llm_obj);
  out["voice"] = std::move(voice_obj);
  out["diagnostics"] = std::move(diag_obj);
  visit_top(*this, FieldWriter{out});
  return out;
}

AppConfig AppConfig::from_dict(const json& data, std::vector<std::string>* warnings) {
  if (!data.is_object()) throw ConfigError("the configuration is not a JSON object");
  AppConfig c;
  const json& llm_obj = section_or_empty(data, "llm", "llm", warnings);
  const json& voice_obj = section_or_empty(data, "voice", "voice", warnings);
  const json& diag_obj = section_or_empty(data, "diagnostics", "diagnostics", warnings);
  std::vector<std::string> llm_keys, voice_keys;
  visit_llm(c.llm, KeyCollector{&llm_keys});
  visit_voice(c.voice, KeyCollector{&voice_keys});
  check_declared(llm_obj, llm_keys, "llm");
  check_declared(voice_obj, voice_keys, "voice");
  visit_llm(c.llm, FieldReader{llm_obj, "llm.", warnings});
  visit_voice(c.voice, FieldReader{voice_obj, "voice.", warnings});
  visit_diagnostics(c.diagnostics, FieldReader{diag_obj, "diagnostics.", warnings});
  visit_top(c, FieldReader{data, "", warnings});
  return c;
}

AppConfig AppConfig::load(const std::optional<fs::path>& path, std::vector<std::string>* warnings) {
  fs::path p = path ? *path : default_config_path();
  std::optional<std::string> text;
  try {
    text = read_file(p);
  } catch (const FileError& e) {
    throw ConfigError(std::string("cannot read ") + p.string() + ": " + e.what());
  }
  if (!text) {
    AppConfig c;
    c.source_path = p;
    return c;
  }
  json data;
  if (trim(*text).empty()) {
    data = json::object();
  } else {
    try {
      data = parse_json(*text);
    } catch (const std::exception& e) {
      throw ConfigError("cannot parse " + p.string() + ": " + e.what());
    }
  }
  if (!data.is_object()) throw ConfigError(p.string() + " does not hold a JSON object");
  AppConfig c = from_dict(data, warnings);
  c.source_path = p;

  // Test runs once left temporary folders in these two settings; put the defaults back.
  bool healed = false;
  AppConfig defaults;
  if (c.output_dir.find("pytest-of-") != std::string::npos) {
    c.output_dir = defaults.output_dir;
    healed = true;
  }
  if (c.queue_path.find("pytest-of-") != std::string::npos) {
    c.queue_path = defaults.queue_path;
    healed = true;
  }
  if (healed) {
    try {
      c.save();
    } catch (...) {
      // The healed values hold for this run; the next start heals the file again.
    }
  }
  return c;
}

fs::path AppConfig::save(const std::optional<fs::path>& path) const {
  fs::path p = path ? *path : (!source_path.empty() ? source_path : default_config_path());
  write_file_atomic(p, dumps_pretty(to_dict()), {.owner_only = true});
  return p;
}

fs::path AppConfig::data_dir() const {
  fs::path q(queue_path);
  fs::path dir = q.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  return (ec ? dir : abs).lexically_normal();
}

fs::path native_config_dir() {
  std::string xdg = env_or_empty("XDG_CONFIG_HOME");
  if (!xdg.empty()) return fs::path(xdg) / APP_ID;
  std::string home = env_or_empty("HOME");
  return fs::path(home.empty() ? "." : home) / ".config" / APP_ID;
}

fs::path default_config_path() {
  std::string env = env_or_empty("BRELVO_CONFIG");
  if (!env.empty()) return fs::path(env);
  return native_config_dir() / "config.json";
}

std::optional<std::string> LLMConfig::resolve_api_key(SecretReader* secrets) const {
  if (auto k = secret_key(provider, secrets)) return k;
  return env_key(*this);
}

std::optional<std::string> LLMConfig::resolve_api_key_source(SecretReader* secrets) const {
  if (secret_key(provider, secrets)) return "keychain";
  if (env_key(*this)) return "env";
  return std::nullopt;
}

std::optional<std::string> LLMConfig::resolve_base_url() const {
  if (managed_local && provider == "ollama") return managed_engine_base_url();
  return base_url;
}

std::optional<std::string> LLMConfig::usability_error(SecretReader* secrets) const {
  if (resolve_api_key(secrets)) return std::nullopt;
  if (managed_local && provider == "ollama") return std::nullopt;
  if (!keyless(provider)) return "no LLM configured — set an API key or a local model in Settings";
  if (provider == "openai_compatible" && (!base_url || trim(*base_url).empty()))
    return "no server address — set the Base URL for your local model in Settings";
  return std::nullopt;
}

std::optional<fs::path> engine_runtime_path() {
  std::string env = env_or_empty("BRELVO_ENGINE_RUNTIME");
  if (env.empty()) return std::nullopt;
  return fs::path(env);
}

std::optional<json> read_engine_runtime() {
  auto p = engine_runtime_path();
  if (!p) return std::nullopt;
  try {
    auto text = read_file(*p);
    if (!text) return std::nullopt;
    json data = trim(*text).empty() ? json::object() : parse_json(*text);
    if (!data.is_object()) return std::nullopt;
    auto port = data.find("port");
    if (port == data.end() || port->is_null()) return std::nullopt;
    if (port->is_number() && port->get<double>() == 0) return std::nullopt;
    if (port->is_string() && port->get<std::string>().empty()) return std::nullopt;
    if (port->is_boolean() && !port->get<bool>()) return std::nullopt;
    return data;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> managed_engine_base_url() {
  auto rt = read_engine_runtime();
  if (!rt) return std::nullopt;
  std::string host;
  if (auto it = rt->find("host"); it != rt->end() && it->is_string()) host = it->get<std::string>();
  if (host.empty()) host = "127.0.0.1";
  const json& port = (*rt)["port"];
  std::string port_text = port.is_string()         ? port.get<std::string>()
                          : port.is_number_float() ? format_float(port.get<double>())
                                                   : port.dump();
  return "http://" + host + ":" + port_text + "/v1";
}

AppConfig SharedConfig::snapshot() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void SharedConfig::update(const std::function<void(AppConfig&)>& change) {
  std::lock_guard lock(mutex_);
  // Changed on a copy that replaces the shared record once it is saved.
  AppConfig next = config_;
  change(next);
  try {
    next.save();
  } catch (FileError& e) {
    e.operation = "save the configuration";
    throw;
  }
  config_ = std::move(next);
}

void SharedConfig::update_in_memory(const std::function<void(AppConfig&)>& change) {
  std::lock_guard lock(mutex_);
  change(config_);
}

fs::path SharedConfig::path() const {
  std::lock_guard lock(mutex_);
  return config_.source_path.empty() ? default_config_path() : config_.source_path;
}

std::optional<std::string> prompt_override(const AppConfig& config, const std::string& prompt_id) {
  std::string text;
  if (prompt_id == "session_summary") {
    text = config.session_summary_prompt;
  } else if (auto it = config.prompts.find(prompt_id); it != config.prompts.end() && it->is_string()) {
    text = it->get<std::string>();
  }
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace brelvo
