#include "common/text.h"
#include "config/settings_changes.h"
#include "diarization/diarization_models.h"
#include "llm/prompts.h"
#include "server/app.h"
#include "sessions/session_trash.h"
#include "transcription/engines.h"

#include <algorithm>
#include <initializer_list>

namespace brelvo {
namespace {

// Every problem of the readers at once, as one 422.
void finish_all(std::initializer_list<const FieldsReader*> readers, json extra = json::array()) {
  json problems = json::array();
  for (const auto* r : readers)
    for (const auto& p : r->problems()) problems.push_back(p);
  for (auto& p : extra) problems.push_back(std::move(p));
  if (!problems.empty()) throw ValidationError(problems);
}

// False, with a "missing" problem, when the required field `name` is absent or null.
bool require(FieldsReader& body, const std::string& name) {
  if (auto v = body.raw(name); v && !v->is_null()) return true;
  body.add_problem(name, "Field required", "missing");
  return false;
}

bool required_bool(FieldsReader& body, const std::string& name) {
  return require(body, name) && body.optional_bool(name).value_or(false);
}

// The body's one required field `name`, a boolean; 422 otherwise.
bool bool_body(const Request& req, const std::string& name) {
  auto body = FieldsReader::body(req);
  bool value = required_bool(body, name);
  body.finish();
  return value;
}

// The body's one required field `name`, an object whose values are texts; 422 otherwise.
json text_map_body(const Request& req, const std::string& name) {
  auto body = FieldsReader::body(req);
  if (!require(body, name)) body.finish();  // throws: the field is missing
  json map = body.optional_object(name).value_or(json::object());
  FieldsReader values(map, json::array({"body", name}));
  for (auto it = map.begin(); it != map.end(); ++it) values.optional_string(it.key());
  finish_all({&body, &values});
  return map;
}

std::vector<std::string> required_text_list(FieldsReader& body, const std::string& name) {
  if (!require(body, name)) return {};
  return body.optional_string_list(name).value_or(std::vector<std::string>{});
}

json ok() {
  return json{{"ok", true}};
}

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
  out["diarization_available"] = _diarization_status(c.diarization_embedding_model).to_json();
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
  out["session_summary_prompt_default"] = SPECS_BY_ID("session_summary")->default_text;
  out["session_summary_max_tokens"] = c.session_summary_max_tokens;
  out["session_ask_max_tokens"] = c.session_ask_max_tokens;
  return out;
}

StorageChange read_storage_change(const Request& req) {
  auto body = FieldsReader::body(req);
  StorageChange s;
  s.save_transcripts = required_bool(body, "save_transcripts");
  s.save_recordings = required_bool(body, "save_recordings");
  s.recording_silence_gap_minutes = body.number_or("recording_silence_gap_minutes", 5.0);
  s.recording_max_block_minutes = body.number_or("recording_max_block_minutes", 60.0);
  s.trash_retention_days = body.optional_int("trash_retention_days");
  s.whisper_model = body.optional_string("whisper_model");
  s.stt_engine = body.optional_string("stt_engine");
  s.parakeet_model = body.optional_string("parakeet_model");
  s.auto_summarize_sessions = body.optional_bool("auto_summarize_sessions");
  s.auto_record_calendar = body.optional_bool("auto_record_calendar");
  s.diarization_enabled = body.optional_bool("diarization_enabled");
  s.diarization_auto = body.optional_bool("diarization_auto");
  s.diarization_max_speakers = body.optional_int("diarization_max_speakers");
  s.diarization_embedding_model = body.optional_string("diarization_embedding_model");
  s.working_hours_start = body.optional_int("working_hours_start");
  s.working_hours_end = body.optional_int("working_hours_end");
  s.auto_briefing_enabled = body.optional_bool("auto_briefing_enabled");
  s.auto_briefing_interval_hours = body.optional_int("auto_briefing_interval_hours");
  s.session_summary_prompt = body.optional_string("session_summary_prompt");
  s.session_summary_max_tokens = body.optional_int("session_summary_max_tokens");
  s.session_ask_max_tokens = body.optional_int("session_ask_max_tokens");
  body.finish();
  if (s.stt_engine && !transcription::is_engine_id(*s.stt_engine))
    throw SettingRefused("unknown engine: '" + *s.stt_engine + "'");
  // Another model than the selectable ones is ignored, not refused.
  s.embedding_selectable = s.diarization_embedding_model && is_embedding_model(*s.diarization_embedding_model);
  return s;
}

json prompt_entries(const AppConfig& c) {
  json out = json::array();
  for (const auto& spec : REGISTRY()) {
    json entry = json::object();
    const json fields = spec.to_json();
    for (const auto& [key, value] : fields.items()) {
      entry[key] = value;
      if (key == "default") entry["override"] = prompt_override(c, spec.id).value_or("");
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// The ids of `prompts` that hold an override now, sorted.
json overridden_ids(const json& prompts) {
  std::vector<std::string> ids;
  for (auto it = prompts.begin(); it != prompts.end(); ++it)
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) ids.push_back(it.key());
  std::sort(ids.begin(), ids.end());
  return ids;
}

json trigger_object(const AppConfig& c) {
  json rules = json::array();
  for (const auto& rule : c.triggers) {
    if (!rule.is_object()) continue;
    json shown = rule;
    auto category = rule.find("category");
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

// The rules of a trigger request; problems go to `problems`.
std::vector<TriggerRule> read_trigger_rules(const json& list, json& problems) {
  std::vector<TriggerRule> rules;
  for (std::size_t i = 0; i < list.size(); ++i) {
    json loc = json::array({"body", "rules", i});
    if (!list[i].is_object()) {
      problems.push_back(json{{"type", "model_type"}, {"loc", loc}, {"msg", "Input should be a valid dictionary"}});
      continue;
    }
    FieldsReader r(list[i], loc);
    TriggerRule rule;
    rule.label = r.required_string("label");
    rule.category = r.optional_string("category");
    rule.destination = r.string_or("destination", "notes");
    rule.enabled = r.bool_or("enabled", true);
    rule.phrases = r.optional_string_list("phrases").value_or(std::vector<std::string>{});
    rule.prompt = r.optional_string("prompt");
    for (const auto& p : r.problems()) problems.push_back(p);
    rules.push_back(std::move(rule));
  }
  return rules;
}

}  // namespace

void register_storage_settings_routes(App& app) {
  AppState& st = app.state;

  app.router.get("/config/storage", [&st](const Request&) {
    return Response::json_body(st.config->read([](const AppConfig& c) { return storage_object(c); }));
  });

  app.router.get("/config/prompts", [&st](const Request&) {
    return Response::json_body(
        json{{"prompts", st.config->read([](const AppConfig& c) { return prompt_entries(c); })}});
  });

  app.router.put("/config/prompts", [&st](const Request& req) {
    json given = text_map_body(req, "prompts");
    std::vector<std::string> unknown;
    for (auto it = given.begin(); it != given.end(); ++it)
      if (!SPECS_BY_ID(it.key())) unknown.push_back(it.key());
    if (!unknown.empty()) {
      std::sort(unknown.begin(), unknown.end());
      std::string listed;
      for (const auto& id : unknown) listed += (listed.empty() ? "" : ", ") + id;
      throw SettingRefused("unknown prompt id(s): " + listed);
    }
    json overridden;
    st.config->update([&](AppConfig& c) {
      for (auto it = given.begin(); it != given.end(); ++it) {
        std::string text = trim(it->get<std::string>());
        if (it.key() == "session_summary") {
          c.session_summary_prompt = text;
        } else if (!text.empty()) {
          c.prompts[it.key()] = text;
        } else {
          c.prompts.erase(it.key());
        }
      }
      overridden = overridden_ids(c.prompts);
    });
    st.diag->info("prompts_config_changed", json{{"overridden", overridden}});
    return Response::json_body(ok());
  });

  app.router.get("/config/consent", [&st](const Request&) {
    bool dont_ask = st.config->read([](const AppConfig& c) { return c.others_consent_dont_ask; });
    return Response::json_body(json{{"others_dont_ask", dont_ask}});
  });

  app.router.put("/config/consent", [&st](const Request& req) {
    bool dont_ask = bool_body(req, "others_dont_ask");
    st.config->update([&](AppConfig& c) { c.others_consent_dont_ask = dont_ask; });
    st.diag->info("others_consent_dont_ask_changed", json{{"dont_ask", dont_ask}});
    st.audit->log("others_consent_dont_ask", json{{"dont_ask", dont_ask}});
    return Response::json_body(json{{"ok", true}, {"others_dont_ask", dont_ask}});
  });

  app.router.get("/config/onboarding", [&st](const Request&) {
    return Response::json_body(st.config->read([](const AppConfig& c) {
      return json{{"completed", c.onboarding_completed}, {"version", c.onboarding_version}};
    }));
  });

  app.router.post("/config/onboarding/complete", [&st](const Request&) {
    std::int64_t version = 0;
    st.config->update([&](AppConfig& c) {
      c.onboarding_completed = true;
      version = c.onboarding_version;
    });
    st.diag->info("onboarding_completed", json{{"version", version}});
    return Response::json_body(json{{"ok", true}, {"completed", true}});
  });

  app.router.put("/config/storage", [&st](const Request& req) {
    StorageChange change = read_storage_change(req);
    bool retention_changed = false;
    st.config->update([&](AppConfig& c) {
      if (change.stt_engine && *change.stt_engine != c.stt_engine)
        st.diag->info("stt_engine_changed", json{{"engine", *change.stt_engine}});
      retention_changed = apply_storage_change(c, change);
    });
    // After the save: a purge that fails answers 500 with the new settings already in force.
    if (retention_changed) sweep_expired_trash(st);
    return Response::json_body(ok());
  });
}

void register_capture_settings_routes(App& app) {
  AppState& st = app.state;

  app.router.get("/config/triggers", [&st](const Request&) {
    return Response::json_body(st.config->read([](const AppConfig& c) { return trigger_object(c); }));
  });

  app.router.put("/config/triggers", [&st](const Request& req) {
    auto body = FieldsReader::body(req);
    bool enabled = required_bool(body, "enabled");
    json rule_problems = json::array();
    std::vector<TriggerRule> rules;
    if (require(body, "rules"))
      if (auto list = body.optional_array("rules")) rules = read_trigger_rules(*list, rule_problems);
    auto context = body.optional_number("context_seconds");
    auto forward = body.optional_number("forward_seconds");
    auto names = body.optional_string_list("user_names");
    auto alerts = body.optional_bool("question_alerts_enabled");
    finish_all({&body}, std::move(rule_problems));
    check_trigger_phrases(rules);
    json stored = json::array();
    for (const auto& rule : rules) stored.push_back(trigger_rule_to_json(rule));
    st.config->update([&](AppConfig& c) {
      c.triggers_enabled = enabled;
      c.triggers = stored;
      if (context) c.trigger_context_seconds = std::max(5.0, *context);
      if (forward) c.trigger_forward_seconds = std::max(0.0, *forward);
      if (names) c.user_names = unique_ignoring_case(*names);
      if (alerts) c.question_alerts_enabled = *alerts;
    });
    return Response::json_body(ok());
  });

  app.router.get("/config/hotkeys", [&st](const Request&) {
    return Response::json_body(
        json{{"hotkeys", st.config->read([](const AppConfig& c) { return hotkeys_in_force(c.hotkeys); })}});
  });

  app.router.put("/config/hotkeys", [&st](const Request& req) {
    json given = text_map_body(req, "hotkeys");
    check_hotkey_actions(given);
    json stored;
    st.config->update([&](AppConfig& c) {
      c.hotkeys = merged_hotkeys(c.hotkeys, given);
      stored = c.hotkeys;
    });
    return Response::json_body(json{{"ok", true}, {"hotkeys", stored}});
  });

  app.router.get("/config/tags", [&st](const Request&) {
    return Response::json_body(st.config->read([](const AppConfig& c) {
      return json{{"tags", c.task_tags}, {"capture_mode", c.capture_mode}};
    }));
  });

  app.router.put("/config/tags", [&st](const Request& req) {
    auto body = FieldsReader::body(req);
    std::vector<std::string> tags = required_text_list(body, "tags");
    auto mode = body.optional_string("capture_mode");
    body.finish();
    if (mode) check_capture_mode(*mode);
    std::vector<std::string> unique = unique_ignoring_case(tags);
    st.config->update([&](AppConfig& c) {
      c.task_tags = unique;
      if (mode) c.capture_mode = *mode;
    });
    return Response::json_body(ok());
  });

  app.router.get("/config/execution", [&st](const Request&) {
    return Response::json_body(json{{"dry_run", st.config->read([](const AppConfig& c) { return c.dry_run; })}});
  });

  app.router.put("/config/execution", [&st](const Request& req) {
    bool dry_run = bool_body(req, "dry_run");
    st.config->update([&](AppConfig& c) { c.dry_run = dry_run; });
    st.audit->log("execution_mode_set", json{{"dry_run", dry_run}});
    st.diag->info("execution_mode_set", json{{"dry_run", dry_run}});
    return Response::json_body(json{{"dry_run", st.config->read([](const AppConfig& c) { return c.dry_run; })}});
  });
}

}  // namespace brelvo
