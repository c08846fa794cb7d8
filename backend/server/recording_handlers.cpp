/*
 * Turns recorded speech into notes, tasks and alerts. During a recording, handle_trigger passes a
 * hit to handle_question_alert or to process_trigger_record, which asks the model for a text,
 * falls back to the raw excerpt and calls a destination handler. When a segment ends,
 * handle_segment queues its finalization, and finalize_session extracts tasks from a transcript
 * before the optional steps of run_post_recording. Model failures end up in results and
 * diagnostics instead of reaching the caller. Queued jobs hold AppState by reference, so it must
 * outlive the work in both pools.
 */
#include "server/recording_handlers.h"

#include "common/clock.h"
#include "common/text.h"
#include "llm/extraction.h"
#include "llm/prompts.h"
#include "llm/questions.h"
#include "sessions/session_files.h"

#include <chrono>
#include <cmath>
#include <sstream>

namespace brelvo {
namespace {

constexpr std::size_t kRawLineCodePoints = 160;
constexpr const char* kNoLlmExtraction =
    "skipped \xE2\x80\x94 no LLM configured (transcript saved; set an API key or a local model in Settings to "
    "auto-extract action items)";

// Copying through this gives records the same keys whatever the hit lacks.
json field_or_null(const json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? json(nullptr) : *it;
}

// A value of another type reads as absent, where get<std::string>() alone would throw.
std::string text_field(const json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A reply value as text: absent, null, false, 0 and "" give "".
std::string value_text(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "";
  // JSON numbers compare by value across types, so 0.0 gives "" as well, while 5 gives "5".
  if (v.is_number()) return v == json(0) ? "" : v.dump();
  // Lists and objects come back as JSON source: an empty list gives "[]", which callers see as a
  // non-empty text.
  return v.dump();
}

// A trailing line break adds no empty entry: "a\n" gives one line, and an empty text gives none.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The raw fallback of a trigger: the excerpt's first line naming the phrase (else its first
// line), cut at 160 code points; without an excerpt the phrase itself.
std::string raw_trigger_text(const std::string& excerpt, const std::string& phrase) {
  if (excerpt.empty()) return phrase.empty() ? "(captured)" : phrase;
  std::vector<std::string> lines = split_lines(excerpt);
  std::string chosen = lines.empty() ? excerpt : lines.front();
  if (!phrase.empty()) {
    // Both sides are lowercased only for the comparison. With the phrase "action item" and the
    // excerpt "hi all\nAction item: call the bank", the second line is chosen and keeps its
    // capital.
    const std::string needle = unicode_lower(phrase);
    for (const auto& line : lines) {
      if (unicode_lower(line).find(needle) != std::string::npos) {
        chosen = line;
        break;
      }
    }
  }
  if (code_point_count(chosen) <= kRawLineCodePoints) return chosen;
  // The ellipsis comes on top of the limit, so a cut line has 161 code points.
  return utf8_head(chosen, kRawLineCodePoints) + "\xE2\x80\xA6";
}

bool equals_folded(const std::string& a, const std::string& b) {
  return unicode_casefold(a) == unicode_casefold(b);
}

// The suggestion with only configured tags and a known tool (else "none").
json clean_suggestion(json item, const std::vector<std::string>& task_tags, const std::vector<std::string>& tools) {
  if (!item.is_object()) return item;
  if (auto it = item.find("tags"); it != item.end() && it->is_array()) {
    // Matching ignores case but the reply's spelling is kept: with "Work" configured, ["work",
    // "play", 3] becomes ["work"]. If nothing matches, the array stays, empty.
    json kept = json::array();
    for (const json& tag : *it) {
      if (!tag.is_string()) continue;
      for (const auto& configured : task_tags) {
        if (equals_folded(tag.get<std::string>(), configured)) {
          kept.push_back(tag);
          break;
        }
      }
    }
    *it = kept;
  }
  if (auto it = item.find("suggested_tool"); it != item.end()) {
    // A value that is not a string, null included, counts as unknown and becomes "none". An absent
    // key is left absent, and a known name keeps the reply's spelling.
    bool known = false;
    if (it->is_string()) {
      const std::string tool = it->get<std::string>();
      known = equals_folded(tool, "none");
      for (const auto& name : tools) known = known || equals_folded(tool, name);
    }
    if (!known) *it = "none";
  }
  return item;
}

std::size_t session_task_count(const QueueStore& store, const std::string& session_id) {
  std::size_t n = 0;
  store.visit(std::nullopt, [&](const Task& t) {
    if (t.session_id && *t.session_id == session_id) ++n;
  });
  return n;
}

json task_list(const std::vector<Task>& tasks) {
  json out = json::array();
  for (const auto& t : tasks) out.push_back(t.to_dict());
  return out;
}

}  // namespace

// Reads a model reply leniently. Whatever does not parse to a JSON object becomes the text itself,
// with `capture` left at its default, so an answer in plain words is not lost.
TriggerReply parse_trigger_response(std::string_view reply) {
  TriggerReply out;
  std::string text = trim(reply);
  if (text.starts_with("```")) {
    // Strips the backticks at both ends, then everything before the first brace, which removes a
    // language tag: "```json\n{...}\n```" leaves "{...}". A reply of backticks alone becomes
    // empty.
    std::size_t b = text.find_first_not_of('`');
    std::size_t e = text.find_last_not_of('`');
    text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    if (auto brace = text.find('{'); brace != std::string::npos) text = text.substr(brace);
    text = trim(text);
  }
  json value;
  try {
    value = json::parse(text);
  } catch (const std::exception&) {
    // A null value fails the object test below, so a parse error and a bare number or list share
    // one path.
    value = json();
  }
  if (!value.is_object()) {
    out.text = text;
    return out;
  }
  // Only a literal false turns capture off. A missing key, null or the string "false" does not, so
  // an unclear reply leans towards keeping the item.
  if (auto it = value.find("capture"); it != value.end() && it->is_boolean() && !it->get<bool>()) out.capture = false;
  out.text = trim(value_text(field_or_null(value, "text")));
  // One string or a list is accepted. Blank quotes are dropped, list entries of other types are
  // kept as JSON text, and any other shape gives no evidence.
  const json evidence = field_or_null(value, "evidence");
  if (evidence.is_string()) {
    if (std::string e = trim(evidence.get<std::string>()); !e.empty()) out.evidence.push_back(e);
  } else if (evidence.is_array()) {
    for (const json& e : evidence) {
      std::string quote = trim(e.is_string() ? e.get<std::string>() : e.dump());
      if (!quote.empty()) out.evidence.push_back(quote);
    }
  }
  return out;
}

std::string trigger_system(const AppConfig& config, const json& hit) {
  std::optional<std::string> rule_prompt;
  // A prompt of nothing but spaces counts as not set; one with content is passed on untrimmed.
  if (std::string p = text_field(hit, "prompt"); !trim(p).empty()) rule_prompt = p;
  std::optional<std::string> category;
  if (auto c = text_field(hit, "category"); !c.empty()) category = c;
  return compose_trigger_capture(rule_prompt, config.prompts, category, config.capture_mode);
}

namespace {

// The return value is whatever the destination handler gives back, such as a task list, so
// `record` is an out-parameter: through it the caller still sees `error`, `skipped` and `raw`.
json process_trigger_record(const AppConfig& config, const json& hit, const TriggerDestinations& destinations,
                            SecretReader* secrets, DiagLog* diag, json& record) {
  record = json::object();
  for (const char* name : {"category", "label", "phrase", "session_id", "at", "ts"})
    record[name] = field_or_null(hit, name);
  std::string destination = text_field(hit, "destination");
  record["destination"] = destination.empty() ? "notes" : destination;
  const std::string excerpt = trim(text_field(hit, "context"));
  record["excerpt"] = excerpt;
  record["text"] = nullptr;
  record["evidence"] = json::array();
  const std::string phrase = text_field(hit, "phrase");
  const std::string category = text_field(hit, "category");

  std::string text;
  // Without an excerpt the model has nothing to judge, so the phrase alone supplies the text
  // further down.
  if (config.llm.is_usable(secrets) && !excerpt.empty()) {
    try {
      auto provider = build_provider(config.llm, secrets);
      CompleteOptions options;
      options.system = trigger_system(config, hit);
      options.max_tokens = 300;
      options.temperature = 0.0;
      LLMResponse reply = provider->complete({LLMMessage{"user", excerpt}}, options);
      TriggerReply parsed = parse_trigger_response(reply.text);
      // Leaves before the destination lookup, so a rejected item is stored nowhere and the caller
      // gets the record itself, marked as skipped.
      if (!parsed.capture) {
        record["skipped"] = true;
        record["text"] = parsed.text.empty() ? json(nullptr) : json(parsed.text);
        if (diag)
          diag->info("trigger_skipped", json{{"category", field_or_null(hit, "category")},
                                             {"phrase", field_or_null(hit, "phrase")},
                                             {"reason", "llm_judged_not_a_new_item"}});
        return record;
      }
      // An exception before this point leaves `text` empty, which leads to the raw fallback: a
      // failed call costs the wording, not the item.
      text = parsed.text;
      record["text"] = text.empty() ? json(nullptr) : json(text);
      record["evidence"] = parsed.evidence;
    } catch (const std::exception& e) {
      record["error"] = e.what();
      if (diag)
        diag->warn("trigger_llm_failed", json{{"provider", config.llm.provider},
                                              {"model", config.llm.model},
                                              {"error", e.what()},
                                              {"category", category}});
    }
  }
  // Reached without a usable model or excerpt, after a failed call, and when the reply accepted
  // the item but gave no text. `raw` tells such a text from one the model wrote.
  if (text.empty()) {
    record["text"] = raw_trigger_text(excerpt, phrase);
    record["raw"] = true;
  }
  // An unknown destination goes to "notes", so the map passed in must hold that key. The record
  // keeps the name that was asked for.
  auto handler = destinations.find(record["destination"].get<std::string>());
  if (handler == destinations.end()) handler = destinations.find("notes");
  return handler->second(record);
}

}  // namespace

// For callers that want just the handler's result. A model failure is then visible only in the
// record the handler received and in `diag`.
json process_trigger(const AppConfig& config, const json& hit, const TriggerDestinations& destinations,
                     SecretReader* secrets, DiagLog* diag) {
  json record;
  return process_trigger_record(config, hit, destinations, secrets, diag, record);
}

void handle_trigger(AppState& st, const json& hit) {
  if (text_field(hit, "kind") == "question_alert") {
    handle_question_alert(st, hit);
    return;
  }
  // One snapshot serves the whole hit, so a settings change midway cannot mix two configurations.
  AppConfig config = st.config->snapshot();
  json record;
  // The handler's return value is dropped; the outcome is read from `record` below.
  process_trigger_record(config, hit, st.trigger_destinations, st.secrets.get(), st.diag.get(), record);
  auto error = record.find("error");
  record_llm(st, error != record.end() && error->is_string() ? std::optional<std::string>(error->get<std::string>())
                                                             : std::nullopt);
  const bool skipped = record.value("skipped", false);
  st.audit->log(skipped ? "trigger_skipped" : "trigger_fired", json{{"label", field_or_null(hit, "label")},
                                                                    {"category", field_or_null(hit, "category")},
                                                                    {"destination", field_or_null(hit, "destination")},
                                                                    {"session_id", field_or_null(hit, "session_id")}});
}

// Checks run from cheap to costly: the cooldown, then the excerpt and a usable model, and only
// then the model call that confirms the question.
void handle_question_alert(AppState& st, const json& hit) {
  AppConfig config = st.config->snapshot();
  // A negative setting counts as 0. With 60 seconds and an alert at 100, a hit at 159 is dropped
  // and one at 160 passes, since 60 < 60 is false.
  const double cooldown = std::max(0.0, config.question_alert_cooldown_seconds);
  const double now = st.clock();
  if (now - st.last_question_alert < cooldown) return;
  const std::string excerpt = trim(text_field(hit, "context"));
  if (excerpt.empty() || !config.llm.is_usable(st.secrets.get())) return;

  std::vector<std::string> names;
  if (auto it = hit.find("user_names"); it != hit.end() && it->is_array())
    for (const json& n : *it)
      if (n.is_string()) names.push_back(n.get<std::string>());
  // Names carried by the hit take precedence; the configured ones serve when it has no list or a
  // list without strings.
  if (names.empty()) names = config.user_names;

  QuestionAlert alert;
  try {
    auto provider = build_provider(config.llm, st.secrets.get());
    AlertOptions options;
    options.prompt = prompt_override(config, "question_alert");
    alert = confirm_question_alert(*provider, excerpt, names, options);
    record_llm(st, std::nullopt);
  } catch (const std::exception& e) {
    record_llm(st, std::string(e.what()));
    st.diag->warn("question_alert_llm_failed",
                  json{{"provider", config.llm.provider}, {"model", config.llm.model}, {"error", e.what()}});
    return;
  }
  if (!alert.asked) {
    st.diag->info("question_alert_rejected", json{{"gated_line", !text_field(hit, "line").empty()}});
    return;
  }
  // Set only for a confirmed question: a failed call or a rejection has already returned, leaving
  // the next hit free to try. `now` was read before the model call, so the time that call took
  // counts towards the cooldown.
  st.last_question_alert = now;
  // The note is added before the push because the alert carries its id.
  json note = st.notes->add(json{{"category", "question"},
                                 {"label", "Question for you"},
                                 {"text", alert.question},
                                 {"excerpt", excerpt},
                                 {"session_id", field_or_null(hit, "session_id")},
                                 {"source", "live"}});
  st.question_alerts->push(json{{"kind", "question"}, {"note_id", note["id"]}, {"text", alert.question}});
  st.audit->log("question_alert", json{{"session_id", field_or_null(hit, "session_id")}});
  st.diag->info("question_alert_fired");
  st.usage->increment("question_alerts");
}

// Runs as a pool job after the task is stored, so a failure is only logged and the task stays as
// it was.
void classify_and_backfill_tool(AppState& st, const std::string& task_id, const std::string& task_text,
                                const std::vector<mcp::ToolMeta>& tools, const LLMConfig& llm,
                                const std::optional<std::string>& prompt_override_text) {
  std::string tool;
  try {
    // Thrown inside the try so that an unset hook ends in the same warning as a failing provider.
    if (!st.suggest_tool) throw std::runtime_error("tool suggestion is not available");
    auto provider = build_provider(llm, st.secrets.get());
    tool = st.suggest_tool(task_text, tools, *provider, prompt_override_text);
  } catch (const std::exception& e) {
    st.diag->warn("tool_backfill_failed", json{{"id", task_id}, {"error", e.what()}});
    return;
  }
  bool applied = false;
  // "none" leaves the store untouched and is logged with `applied` false; otherwise the store's
  // own answer is logged.
  if (tool != "none") applied = st.store->backfill_fields(task_id, json{{"suggested_tool", tool}});
  st.diag->info("tool_backfill", json{{"id", task_id}, {"tool", tool}, {"applied", applied}});
}

// The handlers keep a reference to `st`, which must outlive the returned map.
TriggerDestinations make_trigger_destinations(AppState& st) {
  TriggerDestinations d;
  d["notes"] = [&st](const json& record) { return st.notes->add(record); };
  d["tasks"] = [&st](const json& record) {
    std::string label = text_field(record, "label");
    // Wraps the record as a one-item extraction, so a spoken task goes through the same import as
    // those drawn from a transcript. Its source is "trigger:" plus the label, or "trigger:voice"
    // without one.
    json suggestion{{"task", field_or_null(record, "text")},
                    {"excerpt", field_or_null(record, "excerpt")},
                    {"evidence", record.value("evidence", json::array())}};
    std::optional<std::string> session;
    if (auto s = text_field(record, "session_id"); !s.empty()) session = s;
    std::vector<Task> added =
        st.store->import_extraction(json::array({suggestion}), "trigger:" + (label.empty() ? "voice" : label), session);
    AppConfig config = st.config->snapshot();
    // Looking for a tool needs a newly added task, the hook and a usable model; failing any of
    // these, the tasks are returned without queuing a job.
    if (!added.empty() && st.suggest_tool && config.llm.is_usable(st.secrets.get())) {
      std::vector<mcp::ToolMeta> tools = st.mcp_tools->available_tools(mcp::server_entries(config.mcp_servers));
      if (!tools.empty()) {
        std::optional<std::string> override_text = prompt_override(config, "tool_classify");
        for (const Task& t : added) {
          // The job can run after this handler has returned, so everything but `st` is copied into
          // it. It therefore works with the model settings and tool list of the moment of capture.
          st.enrich_pool->submit([&st, id = t.id, text = t.task, tools, llm = config.llm, override_text] {
            classify_and_backfill_tool(st, id, text, tools, llm, override_text);
          });
        }
      }
    }
    // Does not wait for the queued jobs, so a tool they find may not be in this list yet.
    return task_list(added);
  };
  return d;
}

recording::RecordingOptions recording_options(const AppConfig& config, const audio::DeviceId& mic,
                                              const audio::DeviceId& system_device,
                                              const std::optional<std::string>& model) {
  recording::RecordingOptions o;
  o.engine = config.stt_engine.empty() ? "whisper" : config.stt_engine;
  o.device = mic;
  o.system_device = system_device;
  // An explicit model wins. Otherwise "parakeet" takes its own setting and every other engine name
  // takes the whisper one. The test reads o.engine, where an empty setting has already become
  // "whisper", so engine and model agree.
  o.model = model ? *model : (o.engine == "parakeet" ? config.parakeet_model : config.whisper_model);
  o.save_transcripts = config.save_transcripts;
  o.save_recordings = config.save_recordings;
  // The settings are in minutes and the options in seconds: 5 becomes 300.
  o.silence_gap_s = config.recording_silence_gap_minutes * 60.0;
  o.max_block_s = config.recording_max_block_minutes * 60.0;
  o.triggers_enabled = config.triggers_enabled;
  o.trigger_rules = config.triggers;
  o.trigger_context_seconds = config.trigger_context_seconds;
  o.trigger_forward_seconds = config.trigger_forward_seconds;
  o.question_alerts = config.question_alerts_enabled;
  o.user_names = config.user_names;
  return o;
}

// Gives the finished result when no model call is to be made, and nullopt when extraction has to
// go on. A check that throws a standard exception also yields a result, with the failure as its
// text.
std::optional<json> finalize_without_model(AppState& st, const std::string& text) {
  json result{{"tasks_imported", 0}};
  try {
    if (trim(text).empty()) {
      result["extraction"] = "skipped (empty transcript)";
      return result;
    }
    if (!st.config->snapshot().llm.is_usable(st.secrets.get())) {
      result["extraction"] = kNoLlmExtraction;
      return result;
    }
  } catch (const std::exception& e) {
    result["extraction"] = std::string("extraction failed: ") + e.what();
    return result;
  }
  return std::nullopt;
}

// Uses two nested tries. The inner one turns a failed extraction into result text, so the later
// steps still run; the outer one covers the rest, including the wait at the gate. Either way the
// caller gets a result object to show.
json finalize_session(AppState& st, const std::string& session_id, const std::string& reason, const std::string& text) {
  json result{{"tasks_imported", 0}};
  try {
    // Asked before the gate, so an empty transcript or an unusable model does not wait for a turn.
    // Returning here also bypasses run_post_recording.
    if (std::optional<json> skipped = finalize_without_model(st, text)) return *skipped;
    AppConfig config = st.config->snapshot();
    // Waits its turn rather than failing: the transcript's action items must not be lost.
    ModelGate::Place place = ModelGate::enter(st.model_gate);
    // Started once the gate is passed, so the logged `ms` leaves out the waiting. `place` lives
    // until the outer try ends and thus spans run_post_recording too.
    const auto start = std::chrono::steady_clock::now();
    try {
      auto provider = build_provider(config.llm, st.secrets.get());
      std::vector<std::string> tools = st.mcp_tools->available_tool_names(mcp::server_entries(config.mcp_servers));
      ExtractOptions options;
      options.categories = config.task_tags;
      options.tools = tools;
      options.mode = config.capture_mode;
      options.prompt = prompt_override(config, "action_extraction");
      options.max_tokens = config.llm.max_tokens;
      options.temperature = config.llm.temperature;
      std::vector<json> items = extract_action_items(text, *provider, options);
      json suggestions = json::array();
      // Checked against the same tags and tools that were offered in the options, so a name the
      // model made up does not reach the store.
      for (auto& item : items) suggestions.push_back(clean_suggestion(std::move(item), config.task_tags, tools));
      // Counted before the import, so it covers only tasks the session already had, such as those
      // from live triggers.
      const std::size_t live_items = session_task_count(*st.store, session_id);
      std::optional<std::string> session;
      if (!session_id.empty()) session = session_id;
      std::vector<Task> added = st.store->import_extraction(suggestions, std::string("recording"), session);
      result["tasks_imported"] = added.size();
      st.audit->log("tasks_extracted", json{{"session_id", session_id}, {"count", added.size()}});
      st.diag->info("llm_extraction", json{{"provider", provider->name()},
                                           {"model", provider->model()},
                                           {"ok", true},
                                           {"tasks", added.size()},
                                           {"live_items", live_items},
                                           {"reason", reason},
                                           {"ms", elapsed_ms(start)}});
      st.usage->increment("tasks_extracted", static_cast<std::int64_t>(added.size()));
      record_llm(st, std::nullopt);
      result["extraction"] = "extracted " + std::to_string(added.size()) + " action item(s)";
    } catch (const std::exception& e) {
      record_llm(st, std::string(e.what()));
      st.diag->error("llm_extraction", json{{"provider", config.llm.provider},
                                            {"model", config.llm.model},
                                            {"ok", false},
                                            {"error", e.what()},
                                            {"reason", reason},
                                            {"ms", elapsed_ms(start)}});
      result["extraction"] = std::string("extraction failed: ") + e.what() + " (transcript saved)";
    }
    // Stands outside the inner try, so it runs after a failed extraction as well as after a
    // successful one.
    run_post_recording(st, session_id, result);
  } catch (const std::exception& e) {
    // If the text is already set, the failure came from a later step, and the extraction's own
    // outcome is kept.
    if (!result.contains("extraction")) result["extraction"] = std::string("extraction failed: ") + e.what();
  } catch (...) {
    if (!result.contains("extraction")) result["extraction"] = "extraction failed: unknown failure";
  }
  return result;
}

// Adds `auto_diarization` and `auto_summary` to `result`; a step that is switched off, or a
// session without an id, leaves no key. Each step has its own handlers, so failing to separate
// speakers does not prevent the summary.
void run_post_recording(AppState& st, const std::string& session_id, json& result) {
  AppConfig config;
  try {
    config = st.config->snapshot();
  } catch (...) {
    // Without settings there is no telling which steps are wanted, so `result` stays as it is.
    return;
  }
  const PostRecordingHooks& hooks = st.post_recording;
  if (config.diarization_enabled && config.diarization_auto && config.save_recordings && !session_id.empty()) {
    try {
      // An unset status hook is replaced by a not-ready answer, which takes the same skip branch
      // below and brings its own reason along.
      json ready = hooks.diarization_status ? hooks.diarization_status(config.diarization_embedding_model)
                                            : json{{"ok", false},
                                                   {"reason", "speaker separation is not available in this build"},
                                                   {"models_ready", false}};
      if (!ready.value("models_ready", false)) {
        std::string why = text_field(ready, "reason");
        result["auto_diarization"] = "skipped: " + (why.empty() ? std::string("speaker models not downloaded") : why);
      } else if (!hooks.diarize_session) {
        result["auto_diarization"] = "skipped: separating the speakers of a saved session is not available yet";
      } else {
        const std::string engine = config.stt_engine;
        const std::string model = engine == "whisper" ? config.whisper_model : config.parakeet_model;
        int n = hooks.diarize_session(session_id, engine, model, static_cast<int>(config.diarization_max_speakers),
                                      config.diarization_embedding_model);
        result["auto_diarization"] = std::to_string(n) + " speaker(s)";
      }
    } catch (const std::exception& e) {
      result["auto_diarization"] = std::string("failed: ") + e.what();
    } catch (...) {
      result["auto_diarization"] = "failed: unknown failure";
    }
  }
  if (config.auto_summarize_sessions && !session_id.empty()) {
    try {
      // Looked up first so that a session without a transcript file gets a hint about the setting
      // instead of a failed summary.
      if (!transcript_path(st.data_dir(), session_id)) {
        result["auto_summary"] =
            "skipped \xE2\x80\x94 transcript saving is off (enable \xE2\x80\x9CSave transcripts\xE2\x80\x9D in "
            "Settings)";
      } else if (!hooks.generate_session_summary) {
        result["auto_summary"] = "skipped: session summaries are not available in this build";
      } else {
        hooks.generate_session_summary(session_id);
        result["auto_summary"] = "saved";
      }
    } catch (const HttpError& e) {
      // Listed ahead of the general handler so that an HttpError reads as "skipped" and other
      // exceptions as "failed".
      result["auto_summary"] = std::string("skipped: ") + e.what();
    } catch (const std::exception& e) {
      result["auto_summary"] = std::string("failed: ") + e.what();
    } catch (...) {
      result["auto_summary"] = "failed: unknown failure";
    }
  }
}

void handle_segment(AppState& st, const recording::SegmentInfo& info) {
  st.diag->info("session_rollover_fired",
                json{{"old_sid", info.session_id}, {"new_sid", info.new_session_id}, {"reason", info.reason}});
  st.diag->info("pcm_boundary_continuity", json{{"old_sid", info.session_id},
                                                {"new_sid", info.new_session_id},
                                                {"reason", info.reason},
                                                {"dropped_samples", info.dropped_samples}});
  // Registered before the submit, because the job may start before submit returns and has to find
  // its ticket.
  const std::size_t ticket = st.segment_pending.add(info.session_id);
  const bool queued = st.segment_pool->submit([&st, info, ticket] {
    // The claim decides who answers for the segment. A job that cannot claim its ticket does
    // nothing, so a segment given up elsewhere is not finalized as well.
    if (!st.segment_pending.claim(ticket)) return;
    const auto start = std::chrono::steady_clock::now();
    st.diag->info("segment_finalize_started", json{{"old_sid", info.session_id}, {"reason", info.reason}});
    try {
      json r = st.finalize_session(info.session_id, info.reason, info.text);
      st.diag->info("segment_finalize_done", json{{"old_sid", info.session_id},
                                                  {"ok", true},
                                                  {"tasks", r.value("tasks_imported", 0)},
                                                  {"total_latency_ms", elapsed_ms(start)}});
    } catch (const std::exception& e) {
      st.diag->error("segment_finalize_done", json{{"old_sid", info.session_id},
                                                   {"ok", false},
                                                   {"error", e.what()},
                                                   {"total_latency_ms", elapsed_ms(start)}});
    }
  });
  // A refused job will not run, so the loss is logged here. Claiming first keeps the same segment
  // from being reported twice.
  if (!queued && st.segment_pending.claim(ticket))
    st.diag->warn("segment_finalize_dropped", json{{"old_sid", info.session_id}});
}

// Logs each session id that closing the pending list hands back, so a stop leaves a trace of
// finalizations that did not run.
void log_dropped_finalizations(AppState& st) {
  for (const std::string& sid : st.segment_pending.close())
    st.diag->warn("segment_finalize_dropped", json{{"old_sid", sid}});
}

// Works in whole minutes: 90 seconds is 1.5 and gives "last 2 min", 150 seconds is 2.5 and gives
// "last 2 min" too, and 30 seconds gives "last 0 min".
std::string window_label(double seconds) {
  // nearbyint follows the default rounding mode, which rounds halves to even.
  return "last " + std::to_string(static_cast<long long>(std::nearbyint(seconds / 60.0))) + " min";
}

}  // namespace brelvo
