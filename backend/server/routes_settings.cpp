#include "server/http.h"
#include "services/settings_service.h"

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
  // Only presence is tested, so a value of the wrong type passes and is left to the typed read
  // that follows.
  if (auto v = body.raw(name); v && !v->is_null()) return true;
  body.add_problem(name, "Field required", "missing");
  return false;
}

// Returns false both for a real false and for a missing or wrong value; only the reader's problems
// tell them apart, so the caller must finish the reader before using the result.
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
  // A second reader over the inner object gives problems a location under body and the field name,
  // so a bad hotkey is reported by its own key.
  FieldsReader values(map, json::array({"body", name}));
  // The returned texts are dropped; the reads are made only for the problems they record. Going
  // through all keys first lets one answer name all the bad ones.
  for (auto it = map.begin(); it != map.end(); ++it) values.optional_string(it.key());
  // If the field was not an object, `map` is empty and the problem sits in `body`; if a value was
  // wrong, it sits in `values`. Both have to be passed.
  finish_all({&body, &values});
  return map;
}

// An empty list from the client is valid. A missing field also returns an empty list, but with a
// problem noted, so the reader has to be finished before the list is used.
std::vector<std::string> required_text_list(FieldsReader& body, const std::string& name) {
  if (!require(body, name)) return {};
  return body.optional_string_list(name).value_or(std::vector<std::string>{});
}

json ok() {
  return json{{"ok", true}};
}

StorageChange read_storage_change(const Request& req) {
  auto body = FieldsReader::body(req);
  StorageChange s;
  // These two must be sent with each save, even when only another setting changes.
  s.save_transcripts = required_bool(body, "save_transcripts");
  s.save_recordings = required_bool(body, "save_recordings");
  // An omitted number is passed on as its default, not as "unchanged": leaving out the silence gap
  // sends 5.0 to the service.
  s.recording_silence_gap_minutes = body.number_or("recording_silence_gap_minutes", 5.0);
  s.recording_max_block_minutes = body.number_or("recording_max_block_minutes", 60.0);
  // From here on an absent field stays an empty optional, which lets the service tell "not sent"
  // from a value such as 0 or false.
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
  return s;
}

// The rules of a trigger request; problems go to `problems`.
std::vector<TriggerRule> read_trigger_rules(const json& list, json& problems) {
  std::vector<TriggerRule> rules;
  for (std::size_t i = 0; i < list.size(); ++i) {
    json loc = json::array({"body", "rules", i});
    if (!list[i].is_object()) {
      problems.push_back(json{{"type", "model_type"}, {"loc", loc}, {"msg", "Input should be a valid dictionary"}});
      // The bad item gets no rule, so `rules` can be shorter than the list. The caller throws on
      // the noted problem, so this shortened result is never stored.
      continue;
    }
    // The location carries the index: for a list whose second rule lacks a label, the problem is
    // placed at body, rules, 1.
    FieldsReader r(list[i], loc);
    TriggerRule rule;
    rule.label = r.required_string("label");
    rule.category = r.optional_string("category");
    rule.destination = r.string_or("destination", "notes");
    rule.enabled = r.bool_or("enabled", true);
    rule.phrases = r.optional_string_list("phrases").value_or(std::vector<std::string>{});
    rule.prompt = r.optional_string("prompt");
    // Each rule has its own reader, so its problems must be copied out before the reader goes out
    // of scope at the end of the pass.
    for (const auto& p : r.problems()) problems.push_back(p);
    rules.push_back(std::move(rule));
  }
  return rules;
}

TriggerChange read_trigger_change(const Request& req) {
  auto body = FieldsReader::body(req);
  TriggerChange change;
  change.enabled = required_bool(body, "enabled");
  // Kept apart from the body's reader because the rule problems already carry their full
  // locations.
  json rule_problems = json::array();
  // A missing or null list is noted by require(); a value that is not an array gives no list, so
  // the rules stay empty. An empty array is accepted and hands the service no rules.
  if (require(body, "rules"))
    if (auto list = body.optional_array("rules")) change.rules = read_trigger_rules(*list, rule_problems);
  change.context_seconds = body.optional_number("context_seconds");
  change.forward_seconds = body.optional_number("forward_seconds");
  change.user_names = body.optional_string_list("user_names");
  change.question_alerts_enabled = body.optional_bool("question_alerts_enabled");
  // Takes the place of body.finish(), which would leave out the problems of the rules. It must run
  // before `change` is returned.
  finish_all({&body}, std::move(rule_problems));
  return change;
}

Response get_storage(SettingsService& svc, const Request&) {
  return Response::json_body(svc.storage());
}

Response get_prompts(SettingsService& svc, const Request&) {
  return Response::json_body(json{{"prompts", svc.prompts()}});
}

Response put_prompts(SettingsService& svc, const Request& req) {
  // text_map_body throws on bad input before set_prompts is entered, so the stored prompts stay as
  // they were.
  svc.set_prompts(text_map_body(req, "prompts"));
  return Response::json_body(ok());
}

Response get_consent(SettingsService& svc, const Request&) {
  return Response::json_body(json{{"others_dont_ask", svc.others_consent_dont_ask()}});
}

Response put_consent(SettingsService& svc, const Request& req) {
  bool dont_ask = bool_body(req, "others_dont_ask");
  svc.set_others_consent_dont_ask(dont_ask);
  // Echoes the value sent, which the setter has accepted by this point without throwing.
  return Response::json_body(json{{"ok", true}, {"others_dont_ask", dont_ask}});
}

Response get_capture_others(SettingsService& svc, const Request&) {
  return Response::json_body(json{{"capture_others", svc.capture_others()}});
}

Response put_capture_others(SettingsService& svc, const Request& req) {
  bool on = bool_body(req, "capture_others");
  svc.set_capture_others(on);
  return Response::json_body(json{{"ok", true}, {"capture_others", on}});
}

Response get_onboarding(SettingsService& svc, const Request&) {
  return Response::json_body(svc.onboarding());
}

Response complete_onboarding(SettingsService& svc, const Request&) {
  svc.complete_onboarding();
  return Response::json_body(json{{"ok", true}, {"completed", true}});
}

Response put_storage(SettingsService& svc, const Request& req) {
  svc.set_storage(read_storage_change(req));
  return Response::json_body(ok());
}

Response get_triggers(SettingsService& svc, const Request&) {
  return Response::json_body(svc.triggers());
}

Response put_triggers(SettingsService& svc, const Request& req) {
  svc.set_triggers(read_trigger_change(req));
  return Response::json_body(ok());
}

Response get_hotkeys(SettingsService& svc, const Request&) {
  return Response::json_body(json{{"hotkeys", svc.hotkeys()}});
}

Response put_hotkeys(SettingsService& svc, const Request& req) {
  // The answer carries what the setter returns, not the map that was sent, so the client should
  // show these hotkeys.
  json stored = svc.set_hotkeys(text_map_body(req, "hotkeys"));
  return Response::json_body(json{{"ok", true}, {"hotkeys", stored}});
}

Response get_tags(SettingsService& svc, const Request&) {
  return Response::json_body(svc.tags());
}

Response put_tags(SettingsService& svc, const Request& req) {
  auto body = FieldsReader::body(req);
  std::vector<std::string> tags = required_text_list(body, "tags");
  // Optional: without it the service receives an empty value next to the tags.
  auto mode = body.optional_string("capture_mode");
  body.finish();
  svc.set_tags(tags, mode);
  return Response::json_body(ok());
}

Response get_execution(SettingsService& svc, const Request&) {
  return Response::json_body(json{{"dry_run", svc.dry_run()}});
}

Response put_execution(SettingsService& svc, const Request& req) {
  svc.set_dry_run(bool_body(req, "dry_run"));
  // Reads the flag back from the service, so the answer shows the state in effect after the call
  // and not merely the value requested.
  return Response::json_body(json{{"dry_run", svc.dry_run()}});
}

}  // namespace

void register_storage_settings_routes(Router& router, SettingsService& svc) {
  add_routes(router, svc,
             {
                 {"GET", "/config/storage", get_storage},
                 {"GET", "/config/prompts", get_prompts},
                 {"PUT", "/config/prompts", put_prompts},
                 {"GET", "/config/consent", get_consent},
                 {"PUT", "/config/consent", put_consent},
                 {"GET", "/config/capture_others", get_capture_others},
                 {"PUT", "/config/capture_others", put_capture_others},
                 {"GET", "/config/onboarding", get_onboarding},
                 {"POST", "/config/onboarding/complete", complete_onboarding},
                 {"PUT", "/config/storage", put_storage},
             });
}

// Registered apart from the storage table, so both functions have to be called for the full set of
// settings routes to exist.
void register_capture_settings_routes(Router& router, SettingsService& svc) {
  add_routes(router, svc,
             {
                 {"GET", "/config/triggers", get_triggers},
                 {"PUT", "/config/triggers", put_triggers},
                 {"GET", "/config/hotkeys", get_hotkeys},
                 {"PUT", "/config/hotkeys", put_hotkeys},
                 {"GET", "/config/tags", get_tags},
                 {"PUT", "/config/tags", put_tags},
                 {"GET", "/config/execution", get_execution},
                 {"PUT", "/config/execution", put_execution},
             });
}

}  // namespace brelvo
