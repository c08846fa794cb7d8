/*
 * Reads and changes the application's settings and returns them as JSON objects: the language
 * model and its key, storage, prompts, triggers, hotkeys, tags and a few switches. A getter builds
 * its answer inside one config read, or copies a section out first when slower work follows. Most
 * setters check the input, change the config in a single update and then write the log.
 * SettingRefused reports bad input and SecretStoreRefused a key that could not be stored or
 * removed, whereas a provider's failure comes back as {"ok": false} with its error. The two model
 * calls that generate text each hold a place in the shared model gate.
 */
#include "services/settings_service.h"

#include "common/clock.h"
#include "common/json_text.h"
#include "common/text.h"
#include "diarization/diarization_models.h"
#include "llm/model_failure.h"
#include "llm/model_gate.h"
#include "llm/prompts.h"
#include "llm/provider.h"
#include "transcription/engines.h"

#include <algorithm>
#include <chrono>

namespace brelvo {
namespace {

// The key routes reach only the provider ids' own entries, never another secret of the store.
std::string key_provider(const std::optional<std::string>& raw) {
  // A missing provider counts as a blank one and gets the same refusal. Case and outer spaces do
  // not matter: " Ollama " becomes "ollama" before it is looked up.
  std::string id = ascii_lower(trim(raw.value_or("")));
  if (id.empty()) throw SettingRefused("provider is required");
  if (!is_known_provider(id)) throw SettingRefused(unknown_provider_message(id));
  return id;
}

// "the key could not be {verb}: ..." with the store's reason, or the keyring hint.
[[noreturn]] void refuse_secret(const TokenStore& secrets, const std::string& verb) {
  // The most specific reason wins: the file's refusal, then its failed write, and the keyring hint
  // only when both are empty. The caller must ask right after the failed operation, as the reasons
  // are read from the store's present state.
  if (std::string why = secrets.file_refusal(); !why.empty())
    throw SecretStoreRefused("the key could not be " + verb + ": " + why);
  // The file took the write and failed it (a full disk): the keyring has nothing to do with it.
  if (std::string why = secrets.write_failure(); !why.empty())
    throw SecretStoreRefused("the key could not be " + verb + ": " + why);
  throw SecretStoreRefused("the key could not be " + verb + ": the secret store (" + secrets.backend() +
                           ") refused it; unlock the keyring and try again");
}

// Mixes stored settings with values worked out on the spot: the selectable embedding models, the
// state of the configured one, and the built-in summary prompt, which lets the page show the
// default beside the user's text.
json storage_object(const AppConfig& c) {
  json out = json::object();
  out["save_transcripts"] = c.save_transcripts;
  out["save_recordings"] = c.save_recordings;
  out["recording_silence_gap_minutes"] = c.recording_silence_gap_minutes;
  out["recording_max_block_minutes"] = c.recording_max_block_minutes;
  out["auto_record_calendar"] = c.auto_record_calendar;
  out["diarization_enabled"] = c.diarization_enabled;
  out["diarization_auto"] = c.diarization_auto;
  out["diarization_max_speakers"] = c.diarization_max_speakers;
  out["diarization_embedding_model"] = c.diarization_embedding_model;
  out["diarization_embedding_models"] = embedding_options();
  out["diarization_available"] = diarization_status(c.diarization_embedding_model).to_json();
  out["working_hours_start"] = c.working_hours_start;
  out["working_hours_end"] = c.working_hours_end;
  out["auto_briefing_enabled"] = c.auto_briefing_enabled;
  out["auto_briefing_interval_hours"] = c.auto_briefing_interval_hours;
  out["trash_retention_days"] = c.trash_retention_days;
  out["whisper_model"] = c.whisper_model;
  out["stt_engine"] = c.stt_engine;
  out["parakeet_model"] = c.parakeet_model;
  out["auto_summarize_sessions"] = c.auto_summarize_sessions;
  out["session_summary_prompt"] = c.session_summary_prompt;
  // Relies on "session_summary" being a registered prompt id: the lookup gives null for an unknown
  // one, which is what check_prompt_ids tests for.
  out["session_summary_prompt_default"] = SPECS_BY_ID("session_summary")->default_text;
  out["session_summary_max_tokens"] = c.session_summary_max_tokens;
  out["session_ask_max_tokens"] = c.session_ask_max_tokens;
  return out;
}

// The ids of `prompts` that hold an override now, sorted.
json overridden_ids(const json& prompts) {
  std::vector<std::string> ids;
  // An empty string does not count as an override, nor does a value that is not a string.
  for (auto it = prompts.begin(); it != prompts.end(); ++it)
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) ids.push_back(it.key());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Gathers the unknown ids before refusing, so one answer names them together: the keys "zz" and
// "aa" give "unknown prompt id(s): aa, zz". Only the keys are looked at, not the values.
void check_prompt_ids(const json& given) {
  std::vector<std::string> unknown;
  for (auto it = given.begin(); it != given.end(); ++it)
    if (!SPECS_BY_ID(it.key())) unknown.push_back(it.key());
  if (unknown.empty()) return;
  std::sort(unknown.begin(), unknown.end());
  std::string listed;
  for (const auto& id : unknown) listed += (listed.empty() ? "" : ", ") + id;
  throw SettingRefused("unknown prompt id(s): " + listed);
}

json trigger_object(const AppConfig& c) {
  json rules = json::array();
  for (const auto& rule : c.triggers) {
    // A stored rule that is not an object is left out of the answer but stays in the config.
    if (!rule.is_object()) continue;
    json shown = rule;
    auto category = rule.find("category");
    // Added to the copy only, so the config is untouched. A category that is missing or not a
    // string is passed as nullopt, since get<std::string> would throw on another type.
    shown["prompt_default"] = trigger_task(c.prompts, category != rule.end() && category->is_string()
                                                          ? std::optional<std::string>(category->get<std::string>())
                                                          : std::nullopt);
    rules.push_back(std::move(shown));
  }
  return json{{"enabled", c.triggers_enabled},
              {"rules", rules},
              {"context_seconds", c.trigger_context_seconds},
              {"forward_seconds", c.trigger_forward_seconds},
              {"user_names", c.user_names},
              {"question_alerts_enabled", c.question_alerts_enabled}};
}

}  // namespace

// The callback is run by set_storage when the retention changes. The facilities are held by
// reference and must outlive this service.
SettingsService::SettingsService(Facilities& facilities, std::function<void()> sweep_trash)
    : f_(facilities), sweep_trash_(std::move(sweep_trash)) {}

// Where the provider's key is kept (or a new one would go): "keyring" or "file", and the file's
// path when it is the file, so that the page can name it.
void SettingsService::add_key_place(const std::string& provider, json& out) const {
  // place_of is given the full entry name, prefix included, while set_secret and delete_secret
  // take the bare provider id.
  SecretPlace place = f_.secrets->place_of(std::string(SECRET_PREFIX) + provider);
  out["key_storage_backend"] = place.where;
  out["key_storage_file"] =
      place.where == "file" ? json(std::filesystem::absolute(f_.secrets->file()).string()) : json(nullptr);
}

json SettingsService::llm_settings() const {
  // Works on a copy, so the key lookups below run after the config read has ended. The answer
  // tells whether a key exists and where it comes from, never the key itself.
  LLMConfig c = f_.config.read([](const AppConfig& a) { return a.llm; });
  json out = json::object();
  out["provider"] = c.provider;
  out["model"] = c.model;
  out["base_url"] = value_or_null(c.base_url);
  out["api_key_env"] = c.api_key_env;
  out["max_tokens"] = c.max_tokens;
  out["temperature"] = c.temperature;
  out["engine_context_length"] = c.engine_context_length;
  out["managed_local"] = c.managed_local;
  // Resolved as the providers resolve it: under the trimmed, lower-cased id.
  LLMConfig normalised = c;
  // Only the lookups use this form; "provider" in the answer stays as it is stored.
  normalised.provider = ascii_lower(trim(c.provider));
  out["api_key_present"] = normalised.resolve_api_key(f_.secrets.get()).has_value();
  out["api_key_source"] = value_or_null(normalised.resolve_api_key_source(f_.secrets.get()));
  add_key_place(normalised.provider, out);
  return out;
}

void SettingsService::set_llm(const LLMConfig& config) {
  // Replaces the whole section, so a field the caller left at its default overwrites the stored
  // one.
  f_.config.update([&](AppConfig& a) { a.llm = config; });
  // An outage of the old settings says nothing about the new ones.
  f_.llm_health.reset();
}

json SettingsService::set_llm_key(const std::string& provider_text, const std::string& api_key) {
  std::string provider = key_provider(provider_text);
  if (api_key.empty()) throw SettingRefused("api_key is required");
  if (!f_.secrets->set_secret(provider, api_key)) refuse_secret(*f_.secrets, "stored");
  // Only the provider is logged; the key must stay out of the diagnostics.
  f_.diag.info("llm_key_set", json{{"provider", provider}});
  json out{{"ok", true}, {"api_key_present", true}};
  // Asked after the write, so the answer names the place that holds the new key.
  add_key_place(provider, out);
  return out;
}

void SettingsService::clear_llm_key(const std::optional<std::string>& provider_text) {
  std::string provider = key_provider(provider_text);
  // A false result is reported as a refusal, so the log line below is written only for a removal
  // the store accepted.
  if (!f_.secrets->delete_secret(provider)) refuse_secret(*f_.secrets, "removed");
  f_.diag.info("llm_key_cleared", json{{"provider", provider}});
}

json SettingsService::test_llm() {
  // Taken before the gate and the building of the provider, so "ms" covers them as well as the
  // model's reply.
  auto start = std::chrono::steady_clock::now();
  LLMConfig c = f_.config.read([](const AppConfig& a) { return a.llm; });
  json fields{{"provider", c.provider}, {"model", c.model}};
  // Stands outside the try, so what it throws goes to the caller and is not recorded as a model
  // failure. The place is held until the function returns.
  auto place = ModelGate::enter_or_busy(f_.model_gate);
  try {
    auto provider = build_sync_provider(c, f_.secrets.get());
    CompleteOptions options;
    // Five tokens are enough for the one word asked for and keep the test short.
    options.max_tokens = 5;
    LLMResponse reply = provider->complete({LLMMessage{"user", "Reply with the word: ok"}}, options);
    std::int64_t ms = elapsed_ms(start);
    // The health record gets nullopt for a success and the error text in both handlers below, so a
    // test also updates the model's known state.
    f_.record_llm(std::nullopt);
    fields["ok"] = true;
    fields["ms"] = ms;
    f_.diag.info("llm_test", fields);
    return json{{"ok", true}, {"model", reply.model}, {"sample", utf8_head(reply.text, 80)}, {"ms", ms}};
  } catch (const ModelUnavailableError& e) {
    // The user and the health record get this composed text, while the log keeps the provider's
    // own words. This handler has to stay ahead of the ProviderError one: handlers are tried in
    // order, and a broader type placed first would hide the architecture.
    std::string detail = model_unavailable_detail(c.model, e.architecture);
    f_.record_llm(detail);
    fields["ok"] = false;
    fields["reason"] = "model_unavailable";
    fields["architecture"] = value_or_null(e.architecture);
    fields["error"] = e.what();
    fields["ms"] = elapsed_ms(start);
    f_.diag.warn("llm_test", fields);
    return json{{"ok", false},
                {"error", detail},
                {"reason", "model_unavailable"},
                {"architecture", value_or_null(e.architecture)}};
  } catch (const ProviderError& e) {
    f_.record_llm(std::string(e.what()));
    fields["ok"] = false;
    fields["error"] = e.what();
    fields["ms"] = elapsed_ms(start);
    f_.diag.warn("llm_test", fields);
    return json{{"ok", false}, {"error", e.what()}};
  }
}

json SettingsService::warm_engine() {
  LLMConfig c = f_.config.read([](const AppConfig& a) { return a.llm; });
  // Hosted providers have nothing to preload.
  if (c.provider != "ollama") return json{{"ok", true}, {"warmed", false}};
  auto place = ModelGate::enter_or_busy(f_.model_gate);
  try {
    auto provider = build_sync_provider(c, f_.secrets.get());
    CompleteOptions options;
    // The reply is thrown away: a single token suffices to make the engine load the model.
    options.max_tokens = 1;
    // Asks Ollama to keep the model in memory for thirty minutes after this request, so that the
    // next one need not load it again.
    options.keep_alive = "30m";
    provider->complete({LLMMessage{"user", "ok"}}, options);
    f_.diag.info("llm_warmed", json{{"provider", c.provider}, {"model", c.model}});
    return json{{"ok", true}, {"warmed", true}};
  } catch (const ProviderError& e) {
    f_.diag.warn("llm_warm_failed", json{{"provider", c.provider}, {"model", c.model}, {"error", e.what()}});
    return json{{"ok", false}, {"error", e.what()}};
  }
}

json SettingsService::list_llm_models(const LLMConfig& config) {
  try {
    // Uses the config passed in, not the stored one, so settings can be tried before they are
    // saved. It takes no place in the model gate, and "models" is present in the failure answer
    // too, as an empty list.
    auto provider = build_provider(config, f_.secrets.get());
    std::vector<std::string> models = provider->list_models();
    return json{{"ok", true}, {"models", models}};
  } catch (const ProviderError& e) {
    return json{{"ok", false}, {"models", json::array()}, {"error", e.what()}};
  }
}

json SettingsService::storage() const {
  return f_.config.read([](const AppConfig& c) { return storage_object(c); });
}

void SettingsService::set_storage(StorageChange change) {
  // Refused before the update begins, so an unknown engine leaves the other fields of the same
  // change unapplied too.
  if (change.stt_engine && !transcription::is_engine_id(*change.stt_engine))
    throw SettingRefused("unknown engine: '" + *change.stt_engine + "'");
  // Another model than the selectable ones is ignored, not refused.
  change.embedding_selectable =
      change.diarization_embedding_model && is_embedding_model(*change.diarization_embedding_model);
  bool retention_changed = false;
  f_.config.update([&](AppConfig& c) {
    // Must come before apply_storage_change, which may overwrite the old engine this compares
    // with. Sending the current engine again logs nothing.
    if (change.stt_engine && *change.stt_engine != c.stt_engine)
      f_.diag.info("stt_engine_changed", json{{"engine", *change.stt_engine}});
    retention_changed = apply_storage_change(c, change);
  });
  // After the save: a purge that fails answers 500 with the new settings already in force.
  if (retention_changed) sweep_trash_();
}

json SettingsService::prompts() const {
  return f_.config.read([this](const AppConfig& c) {
    json out = json::array();
    for (const auto& spec : REGISTRY()) {
      json entry = json::object();
      // Held in a named variable because items() only refers to its object: looping over
      // spec.to_json().items() directly would leave the loop reading a destroyed temporary.
      const json fields = spec.to_json();
      for (const auto& [key, value] : fields.items()) {
        entry[key] = value;
        // An empty text means that no override is set.
        if (key == "default") entry["override"] = prompt_override(c, spec.id).value_or("");
      }
      out.push_back(std::move(entry));
    }
    return out;
  });
}

void SettingsService::set_prompts(const json& given) {
  // Comes before the update, so one unknown id rejects the whole request.
  check_prompt_ids(given);
  json overridden;
  f_.config.update([&](AppConfig& c) {
    for (auto it = given.begin(); it != given.end(); ++it) {
      // Each value must be a string, as get throws for other types, null included. Ids that are
      // not given keep their present text.
      std::string text = trim(it->get<std::string>());
      // This prompt has a field of its own, where blank text is stored as an empty string. For the
      // others blank text removes the entry: "  " trims to "" and is erased.
      if (it.key() == "session_summary") {
        c.session_summary_prompt = text;
      } else if (!text.empty()) {
        c.prompts[it.key()] = text;
      } else {
        c.prompts.erase(it.key());
      }
    }
    // Taken inside the update, so the log describes exactly the state this change produced.
    overridden = overridden_ids(c.prompts);
  });
  f_.diag.info("prompts_config_changed", json{{"overridden", overridden}});
}

bool SettingsService::others_consent_dont_ask() const {
  return f_.config.read([](const AppConfig& c) { return c.others_consent_dont_ask; });
}

void SettingsService::set_others_consent_dont_ask(bool dont_ask) {
  f_.config.update([&](AppConfig& c) { c.others_consent_dont_ask = dont_ask; });
  f_.diag.info("others_consent_dont_ask_changed", json{{"dont_ask", dont_ask}});
  // The consent choice goes to the audit log as well as the diagnostics, unlike the capture switch
  // below, which is only a diagnostic.
  f_.audit.log("others_consent_dont_ask", json{{"dont_ask", dont_ask}});
}

bool SettingsService::capture_others() const {
  return f_.config.read([](const AppConfig& c) { return c.capture_others; });
}

void SettingsService::set_capture_others(bool on) {
  f_.config.update([&](AppConfig& c) { c.capture_others = on; });
  f_.diag.info("capture_others_changed", json{{"on", on}});
}

json SettingsService::onboarding() const {
  return f_.config.read([](const AppConfig& c) {
    return json{{"completed", c.onboarding_completed}, {"version", c.onboarding_version}};
  });
}

void SettingsService::complete_onboarding() {
  std::int64_t version = 0;
  f_.config.update([&](AppConfig& c) {
    c.onboarding_completed = true;
    // Copied out for the log line; completing the onboarding does not change the version.
    version = c.onboarding_version;
  });
  f_.diag.info("onboarding_completed", json{{"version", version}});
}

json SettingsService::triggers() const {
  return f_.config.read([](const AppConfig& c) { return trigger_object(c); });
}

void SettingsService::set_triggers(const TriggerChange& change) {
  // Checked and converted before the update, so refused phrases leave the stored rules alone. The
  // new list replaces the old one whole, and an empty list removes the rules.
  check_trigger_phrases(change.rules);
  json stored = json::array();
  for (const auto& rule : change.rules) stored.push_back(trigger_rule_to_json(rule));
  f_.config.update([&](AppConfig& c) {
    c.triggers_enabled = change.enabled;
    c.triggers = stored;
    // Optional fields that are absent keep their stored value. The context is at least 5 seconds
    // (2 becomes 5, 30 stays 30) and the forward time is not negative (-3 becomes 0); neither has
    // an upper limit here.
    if (change.context_seconds) c.trigger_context_seconds = std::max(5.0, *change.context_seconds);
    if (change.forward_seconds) c.trigger_forward_seconds = std::max(0.0, *change.forward_seconds);
    if (change.user_names) c.user_names = unique_ignoring_case(*change.user_names);
    if (change.question_alerts_enabled) c.question_alerts_enabled = *change.question_alerts_enabled;
  });
}

json SettingsService::hotkeys() const {
  // Gives the bindings as hotkeys_in_force works them out from the stored ones, whereas
  // set_hotkeys answers with the stored map itself.
  return f_.config.read([](const AppConfig& c) { return hotkeys_in_force(c.hotkeys); });
}

json SettingsService::set_hotkeys(const json& given) {
  check_hotkey_actions(given);
  json stored;
  f_.config.update([&](AppConfig& c) {
    // Merged with the stored bindings rather than put in their place, so the caller may send only
    // the actions that change.
    c.hotkeys = merged_hotkeys(c.hotkeys, given);
    stored = c.hotkeys;
  });
  return stored;
}

json SettingsService::tags() const {
  return f_.config.read([](const AppConfig& c) {
    return json{{"tags", c.task_tags}, {"capture_mode", c.capture_mode}};
  });
}

void SettingsService::set_tags(const std::vector<std::string>& tags, const std::optional<std::string>& capture_mode) {
  // A bad mode is refused before anything is written, so the tags do not change either. Without a
  // mode the stored one stays, but the tag list is always replaced.
  if (capture_mode) check_capture_mode(*capture_mode);
  std::vector<std::string> unique = unique_ignoring_case(tags);
  f_.config.update([&](AppConfig& c) {
    c.task_tags = unique;
    if (capture_mode) c.capture_mode = *capture_mode;
  });
}

bool SettingsService::dry_run() const {
  return f_.config.read([](const AppConfig& c) { return c.dry_run; });
}

void SettingsService::set_dry_run(bool dry_run) {
  f_.config.update([&](AppConfig& c) { c.dry_run = dry_run; });
  // Written after the update has returned, so a change that threw leaves no entry in either log.
  f_.audit.log("execution_mode_set", json{{"dry_run", dry_run}});
  f_.diag.info("execution_mode_set", json{{"dry_run", dry_run}});
}

}  // namespace brelvo
