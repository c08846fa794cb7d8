#include "services/capture_service.h"

#include "audio/system_audio.h"
#include "common/clock.h"
#include "common/text.h"
#include "llm/extraction.h"
#include "llm/model_failure.h"
#include "llm/model_gate.h"
#include "llm/prompts.h"
#include "llm/questions.h"
#include "llm/summaries.h"
#include "services/auto_record.h"
#include "sessions/extraction_mark.h"
#include "sessions/session_files.h"
#include "sessions/session_repair.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace brelvo {
namespace {

using recording::RecorderError;

constexpr const char* kNoLlmExtraction =
    "skipped \xE2\x80\x94 no LLM configured (transcript saved; set an API key or a local model in Settings to "
    "auto-extract action items)";

json device_json(const audio::DeviceId& d) {
  if (const int* i = std::get_if<int>(&d)) return *i;
  if (const std::string* s = std::get_if<std::string>(&d)) return *s;
  return nullptr;
}

bool equals_folded(const std::string& a, const std::string& b) {
  return unicode_casefold(a) == unicode_casefold(b);
}

// The suggestion with only configured tags and a known tool (else "none").
json clean_suggestion(json item, const std::vector<std::string>& task_tags, const std::vector<std::string>& tools) {
  if (!item.is_object()) return item;
  if (auto it = item.find("tags"); it != item.end() && it->is_array()) {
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

json no_note(const std::string& message) {
  return json{{"ok", true}, {"note", nullptr}, {"message", message}};
}

json preflight_answer(const audio::PreflightResult& r) {
  return json{{"granted", r.granted}, {"detail", r.detail}};
}

}  // namespace

recording::RecordingOptions recording_options(const AppConfig& config, const audio::DeviceId& mic,
                                              const audio::DeviceId& system_device,
                                              const std::optional<std::string>& model) {
  recording::RecordingOptions o;
  o.engine = config.stt_engine.empty() ? "whisper" : config.stt_engine;
  o.device = mic;
  o.system_device = system_device;
  o.model = model ? *model : (o.engine == "parakeet" ? config.parakeet_model : config.whisper_model);
  o.save_transcripts = config.save_transcripts;
  o.save_recordings = config.save_recordings;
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

std::string window_label(double seconds) {
  // nearbyint follows the default rounding mode, which rounds halves to even.
  return "last " + std::to_string(static_cast<long long>(std::nearbyint(seconds / 60.0))) + " min";
}

QuickNoteKind quick_note_kind(const std::string& kind) {
  if (kind == "summary") return QuickNoteKind::summary;
  if (kind == "question") return QuickNoteKind::question;
  throw UnknownQuickNoteKind(kind);
}

CaptureService::CaptureService(CaptureParts parts) : parts_(std::move(parts)) {
  trigger_destinations_ = trigger_destinations();
  parts_.facilities.llm_health.set_answering_listener([this] { retry_owed_extractions(); });
}

CaptureService::~CaptureService() {
  parts_.facilities.llm_health.set_answering_listener({});
}

void CaptureService::start_loops(Store& calendar, const std::shared_ptr<LoopPacer>& pacer) {
  Facilities& f = parts_.facilities;
  // Not stopped at server shutdown: it ends with the process.
  recorder_health_loop_ = std::make_unique<DaemonLoop>(
      "recorder-health", std::chrono::seconds(10),
      [this, &f, health = RecorderHealthState{}]() mutable {
        recorder_health_tick(
            health, [this] { return recorder().status(); }, f.clock(), f.diag);
      },
      pacer);
  auto_record_loop_ = std::make_unique<DaemonLoop>(
      "auto-record", std::chrono::milliseconds(static_cast<int>(AUTO_RECORD_INTERVAL_S * 1000)),
      [&f, &calendar, auto_rec = auto_recorder(recorder()), fired = std::set<std::string>{}]() mutable {
        maybe_auto_record(f.clock(), f.config.snapshot(), calendar, auto_rec, fired, AutoRecordSinks{f.diag, f.audit});
      },
      pacer);
}

void CaptureService::stop_auto_record() {
  if (auto_record_loop_) auto_record_loop_->stop();
}

void CaptureService::check_system_device(const audio::DeviceId& system_device, const json& mic) const {
  if (const std::string* s = std::get_if<std::string>(&system_device); s && *s != audio::SYSTEM_DEVICE_ID)
    throw UnknownSystemAudioSource(*s);
  const json sys = device_json(system_device);
  if (!sys.is_null() && sys == mic)
    throw RecordingRequestRefused(
        "mic and system-audio source must be different devices (recording the same input twice would duplicate "
        "every line)");
}

json CaptureService::devices() const {
  json devices = json::array();
  try {
    const bool idle = recorder().state() == recording::RecorderState::idle;
    for (const auto& d : audio::list_input_devices(idle)) {
      devices.push_back(json{{"id", d.id}, {"name", d.name}, {"channels", d.channels}, {"default", d.is_default}});
    }
    if (audio::system_audio_available()) {
      devices.push_back(json{{"id", audio::SYSTEM_DEVICE_ID},
                             {"name", audio::system_device_label()},
                             {"channels", 1},
                             {"default", false},
                             {"virtual", true}});
    }
  } catch (const std::exception& e) {
    throw AudioDevicesUnavailable(std::string("audio devices unavailable: ") + e.what());
  }
  return json{{"devices", devices}};
}

json CaptureService::start(const audio::DeviceId& mic, const audio::DeviceId& system_device,
                           const std::optional<std::string>& model) {
  check_system_device(system_device, device_json(mic));
  Facilities& f = parts_.facilities;
  const recording::RecordingOptions o = recording_options(config(), mic, system_device, model);
  json status;
  try {
    status = recorder().start(o);
  } catch (const RecorderError& e) {
    f.diag.warn("recording_start_failed", json{{"error", e.what()}});
    throw;
  }
  const bool others = !std::holds_alternative<std::monostate>(system_device);
  f.diag.info("recording_started", json{{"device", device_json(mic)},
                                        {"system_device", device_json(system_device)},
                                        {"others_captured", others},
                                        {"model", status.value("model", json(nullptr))}});
  f.usage.increment("recordings_started");
  if (others) f.usage.increment("recordings_with_system_audio");
  f.audit.log("recording_start", json{{"device", device_json(mic)},
                                      {"system_device", device_json(system_device)},
                                      {"model", status.value("model", json(nullptr))},
                                      {"save_transcripts", o.save_transcripts},
                                      {"save_recordings", o.save_recordings},
                                      {"triggers_enabled", o.triggers_enabled}});
  return status;
}

json CaptureService::set_system_device(const audio::DeviceId& system_device) {
  check_system_device(system_device, recorder().status().value("device", json(nullptr)));
  json status;
  try {
    status = recorder().set_system_device(system_device);
  } catch (const RecorderError& e) {
    parts_.facilities.diag.warn("recording_system_device_change_failed", json{{"error", e.what()}});
    throw;
  }
  json fields{{"system_device", device_json(system_device)},
              {"others_captured", !std::holds_alternative<std::monostate>(system_device)}};
  parts_.facilities.diag.info("recording_system_device_changed", fields);
  parts_.facilities.audit.log("recording_system_device", fields);
  return status;
}

json CaptureService::set_mic_muted(bool muted) {
  json status;
  try {
    status = recorder().set_mic_muted(muted);
  } catch (const RecorderError& e) {
    parts_.facilities.diag.warn("recording_mic_mute_failed", json{{"error", e.what()}});
    throw;
  }
  parts_.facilities.diag.info("recording_mic_muted", json{{"muted", muted}});
  parts_.facilities.audit.log("recording_mic_muted", json{{"muted", muted}});
  return status;
}

json CaptureService::preflight_mic() const {
  audio::PreflightResult r = audio::preflight_mic();
  if (!r.granted) parts_.facilities.diag.warn("mic_preflight_denied", json{{"detail", r.detail}});
  return preflight_answer(r);
}

json CaptureService::preflight_system_audio() const {
  audio::PreflightResult r = audio::preflight_system_audio();
  if (!r.granted) parts_.facilities.diag.warn("system_audio_preflight_denied", json{{"detail", r.detail}});
  return preflight_answer(r);
}

json CaptureService::status(std::optional<std::int64_t> since_ev) {
  json status = recorder().status();
  if (since_ev) {
    status.erase("lines");
    status.update(recorder().events_since(*since_ev));
  }
  std::vector<json> alerts = question_alerts_.drain();
  if (!alerts.empty()) status["alerts"] = alerts;
  Facilities& f = parts_.facilities;
  if (f.config.read([this](const AppConfig& c) { return c.llm.is_usable(secrets()); })) {
    f.recheck_llm_if_due();
    LlmHealth h = f.llm_health.health();
    status["llm"] = json{{"reachable", h.reachable}, {"error", value_or_null(h.error)}};
  }
  return status;
}

json CaptureService::stop() {
  Facilities& f = parts_.facilities;
  const json before = recorder().status();
  recording::StopSummary summary;
  try {
    summary = recorder().stop();
  } catch (const RecorderError& e) {
    f.diag.warn("recording_stop_failed", json{{"error", e.what()}});
    throw;
  }
  const bool errored = summary.error.has_value();
  f.diag.info("recording_stopped",
              json{{"session_id", summary.session_id},
                   {"turns", summary.lines.size()},
                   {"errored", errored},
                   {"mic_lost", !before.value("mic_error", json(nullptr)).is_null()},
                   {"system_audio_lost", !before.value("system_audio_error", json(nullptr)).is_null()}});
  if (errored) f.diag.error("recording_errored", json{{"error", *summary.error}});
  if (int killed = audio::kill_stray_helpers(); killed > 0)
    f.audit.log("stray_helpers_killed", json{{"count", killed}});
  f.audit.log("recording_stop", json{{"session_id", summary.session_id},
                                     {"turns", summary.lines.size()},
                                     {"recordings", summary.recording_paths.size()},
                                     {"warning", value_or_null(summary.warning)},
                                     {"errored", errored}});
  json answer = summary.to_json();
  if (errored) {
    answer["status"] = "done";
    answer["tasks_imported"] = 0;
    answer["extraction"] = "skipped (recording ended with an error)";
    return answer;
  }
  if (std::optional<json> at_once = finalize_without_model(summary.text)) {
    answer["status"] = "done";
    answer.update(*at_once);
    return answer;
  }
  // Extraction and the post-recording steps can outlast the desktop program's read: the
  // saved transcript is answered now, and the interface follows the job.
  answer["status"] = "running";
  owe_extraction(summary.session_id);
  claim_extraction(summary.session_id);
  answer["job_id"] = parts_.start_job([this, session_id = summary.session_id,
                                       text = summary.text] { return finalize(session_id, "manual_stop", text); },
                                      "finalize");
  return answer;
}

QuickNoteDraft CaptureService::draft_quick_note(QuickNoteKind kind, const json& lines, const std::string& window,
                                                const AppConfig& config, bool usable) const {
  if (kind == QuickNoteKind::summary) {
    auto provider = build_sync_provider(config.llm, secrets());
    WindowSummaryOptions options;
    options.prompt = prompt_override(config, "window_summary");
    options.temperature = config.llm.temperature;
    std::string text = summarize_window(*provider, lines, options);
    if (text.empty()) return {nullptr, "The model returned an empty summary."};
    return {json{{"category", "summary"},
                 {"label", "Summary \xC2\xB7 " + window},
                 {"text", text},
                 {"excerpt", format_lines(lines)}},
            ""};
  }
  // Without a usable model a question is looked for without one.
  ExtractedQuestion q;
  bool raw = false;
  if (usable) {
    auto provider = build_sync_provider(config.llm, secrets());
    QuestionOptions options;
    options.prompt = prompt_override(config, "question_extract");
    options.temperature = config.llm.temperature;
    q = extract_question(*provider, lines, config.user_names, options);
  } else if (auto fallback = fallback_question(lines)) {
    q.found = true;
    q.question = *fallback;
    raw = true;
  }
  if (!q.found) return {nullptr, "No question aimed at you found in the " + window + "."};
  json note{{"category", "question"},
            {"label", "Question for you"},
            {"text", q.context.empty() ? q.question : q.question + " \xE2\x80\x94 " + q.context},
            {"excerpt", format_lines(lines)}};
  if (raw) note["raw"] = true;
  return {note, ""};
}

json CaptureService::quick_note(QuickNoteKind kind, std::optional<double> seconds) {
  const bool summary = kind == QuickNoteKind::summary;
  const std::string kind_text = summary ? "summary" : "question";
  const json status = recorder().status();
  if (recording::state_in(status) != recording::RecorderState::recording) throw QuickNoteRefused("not recording");
  const double window_s = std::clamp(seconds && *seconds != 0 ? *seconds : (summary ? 300.0 : 180.0), 10.0, 3600.0);
  const json lines = recording::to_json(recorder().recent_lines(window_s));
  if (lines.empty()) return no_note("Nothing was said in that window yet.");
  const std::string window = window_label(window_s);

  Facilities& f = parts_.facilities;
  AppConfig config = this->config();
  std::optional<std::string> unusable = config.llm.usability_error(secrets());
  if (summary && unusable) throw QuickNoteRefused(*unusable + " to summarize");
  std::optional<ModelGate::Place> place;
  if (!unusable) place.emplace(ModelGate::enter_or_busy(f.model_gate));
  const auto start = std::chrono::steady_clock::now();
  QuickNoteDraft draft;
  try {
    draft = draft_quick_note(kind, lines, window, config, !unusable);
  } catch (...) {
    throw_model_failure(std::current_exception(),
                        ModelFailureContext{.action = "summarize",
                                            .fallback = "quick note failed: ",
                                            .model = config.llm.model,
                                            .event = "quick_note_failed",
                                            .fields = json{{"kind", kind_text},
                                                           {"provider", config.llm.provider},
                                                           {"model", config.llm.model},
                                                           {"ms", elapsed_ms(start)}}},
                        f.diag, f.log_dir);
  }
  if (draft.note.is_null()) return no_note(draft.message);
  const json& sid = status["session_id"];
  draft.note["session_id"] = sid.is_string() && !sid.get<std::string>().empty() ? sid : json(nullptr);
  json stored = parts_.notes.add(draft.note);
  f.diag.info("quick_note", json{{"kind", kind_text}, {"ok", true}, {"ms", elapsed_ms(start)}});
  f.audit.log("quick_note", json{{"kind", kind_text}});
  f.usage.increment(summary ? "quick_notes_summary" : "quick_notes_question");
  return json{{"ok", true}, {"note", stored}};
}

std::optional<json> CaptureService::finalize_without_model(const std::string& text) const {
  json result{{"tasks_imported", 0}};
  try {
    if (trim(text).empty()) {
      result["extraction"] = "skipped (empty transcript)";
      return result;
    }
    if (!config().llm.is_usable(secrets())) {
      result["extraction"] = kNoLlmExtraction;
      return result;
    }
  } catch (const std::exception& e) {
    result["extraction"] = std::string("extraction failed: ") + e.what();
    return result;
  }
  return std::nullopt;
}

json CaptureService::finalize(const std::string& session_id, const std::string& reason, const std::string& text) {
  json result{{"tasks_imported", 0}};
  struct Release {
    const CaptureService& service;
    const std::string& id;
    ~Release() { service.release_extraction(id); }
  } release{*this, session_id};
  // A quit before this runs leaves the mark, and the next start extracts again.
  auto settled = [&] {
    try {
      clear_extraction_owed(parts_.facilities.data_dir(), session_id);
    } catch (...) {
      // Without the folder no mark can be found either.
    }
  };
  try {
    if (std::optional<json> skipped = finalize_without_model(text)) {
      settled();
      return *skipped;
    }
    // Waits its turn rather than failing: the transcript's action items must not be lost.
    ModelGate::Place place = ModelGate::enter(parts_.facilities.model_gate);
    // Still owed: the post-recording steps wait for the try that lands the items.
    if (std::optional<std::string> for_now = extract_items(session_id, reason, text, result))
      if (keep_owed(session_id, *for_now, result)) return result;
    settled();
    run_post_recording(session_id, result);
  } catch (const std::exception& e) {
    settled();
    if (!result.contains("extraction")) result["extraction"] = std::string("extraction failed: ") + e.what();
  } catch (...) {
    settled();
    if (!result.contains("extraction")) result["extraction"] = "extraction failed: unknown failure";
  }
  return result;
}

bool CaptureService::keep_owed(const std::string& session_id, const std::string& error, json& result) {
  DiagLog& diag = parts_.facilities.diag;
  int tries = 0;
  try {
    const fs::path folder = parts_.facilities.data_dir();
    // Without a saved transcript no later try could read the meeting back.
    if (!is_session_id(session_id) || !transcript_path(folder, session_id)) return false;
    tries = note_extraction_try(folder, session_id);
  } catch (const std::exception& e) {
    diag.warn("extraction_mark_failed", json{{"session_id", session_id}, {"error", e.what()}});
    return false;
  }
  const std::string failed = "extraction failed: " + error;
  if (tries >= EXTRACTION_MAX_TRIES) {
    result["extraction"] =
        failed + " \xE2\x80\x94 given up after " + std::to_string(tries) + " tries (transcript saved)";
    diag.warn("extraction_given_up", json{{"session_id", session_id}, {"tries", tries}});
    return false;
  }
  retry_waiting_ = true;
  result["extraction"] = failed + " \xE2\x80\x94 tried again once the model answers (transcript saved)";
  diag.info("extraction_owed_again", json{{"session_id", session_id}, {"tries", tries}});
  return true;
}

bool CaptureService::claim_extraction(const std::string& session_id) const {
  std::lock_guard lock(extracting_mutex_);
  return extracting_.insert(session_id).second;
}

void CaptureService::release_extraction(const std::string& session_id) const {
  std::lock_guard lock(extracting_mutex_);
  extracting_.erase(session_id);
}

void CaptureService::retry_owed_extractions() {
  if (!retry_waiting_.exchange(false)) return;
  // Off the caller's thread: the marks and transcripts are read from disk.
  const bool queued = parts_.segment_pool->submit([this] {
    std::set<std::string> owed;
    try {
      owed = extraction_owed_sessions(parts_.facilities.data_dir());
    } catch (const std::exception& e) {
      parts_.facilities.diag.warn("extraction_resume_failed", json{{"error", e.what()}});
    }
    std::vector<std::string> ids(owed.begin(), owed.end());
    parts_.facilities.diag.info("extractions_retried", json{{"sessions", ids}});
    resume_extractions(ids, "model_answers");
  });
  if (!queued) retry_waiting_ = true;
}

void CaptureService::owe_extraction(const std::string& session_id) const {
  try {
    const fs::path folder = parts_.facilities.data_dir();
    if (!is_session_id(session_id) || !transcript_path(folder, session_id)) return;
    mark_extraction_owed(folder, session_id);
  } catch (const std::exception& e) {
    parts_.facilities.diag.warn("extraction_mark_failed", json{{"session_id", session_id}, {"error", e.what()}});
  }
}

std::vector<std::string> CaptureService::owed_extractions(const std::set<std::string>& present) const {
  std::set<std::string> owed;
  try {
    const fs::path folder = parts_.facilities.data_dir();
    for (const std::string& id : live_marked_sessions(folder)) {
      if (!present.count(id)) continue;
      owe_extraction(id);
    }
    for (const std::string& id : extraction_owed_sessions(folder))
      if (present.count(id)) owed.insert(id);
  } catch (const std::exception& e) {
    parts_.facilities.diag.warn("extraction_resume_failed", json{{"error", e.what()}});
  }
  std::vector<std::string> ids(owed.begin(), owed.end());
  parts_.facilities.diag.info("extractions_owed", json{{"sessions", ids}});
  return ids;
}

void CaptureService::resume_extractions(const std::vector<std::string>& ids, const std::string& reason) {
  DiagLog& diag = parts_.facilities.diag;
  for (const std::string& id : ids) {
    // Queued or running already: it lands its items once.
    if (!claim_extraction(id)) continue;
    std::optional<std::string> text;
    try {
      const fs::path folder = parts_.facilities.data_dir();
      text = transcript_for_extraction(folder, id);
      // Trashed or never saved since: nothing is left to extract from.
      if (!text) clear_extraction_owed(folder, id);
    } catch (const std::exception& e) {
      // Unreadable now: the mark stays for a later start.
      diag.warn("extraction_resume_failed", json{{"session_id", id}, {"error", e.what()}});
    }
    if (!text) {
      release_extraction(id);
      continue;
    }
    // Dropped at shutdown, it stays owed for the next start.
    const bool queued = parts_.segment_pool->submit([this, id, reason, text = std::move(*text)] {
      parts_.facilities.diag.info("extraction_resumed", json{{"session_id", id}, {"reason", reason}});
      json r = finalize(id, reason, text);
      parts_.facilities.diag.info("extraction_resumed_done",
                                  json{{"session_id", id}, {"tasks", r.value("tasks_imported", 0)}});
    });
    if (!queued) release_extraction(id);
  }
}

std::optional<std::string> CaptureService::extract_items(const std::string& session_id, const std::string& reason,
                                                         const std::string& text, json& result) {
  Facilities& f = parts_.facilities;
  AppConfig config = this->config();
  const auto start = std::chrono::steady_clock::now();
  try {
    auto provider = build_provider(config.llm, secrets());
    std::vector<std::string> tools = parts_.tools.available_tool_names(mcp::server_entries(config.mcp_servers));
    ExtractOptions options;
    options.categories = config.task_tags;
    options.tools = tools;
    options.mode = config.capture_mode;
    options.prompt = prompt_override(config, "action_extraction");
    options.max_tokens = config.llm.max_tokens;
    options.temperature = config.llm.temperature;
    std::vector<json> items = extract_action_items(text, *provider, options);
    json suggestions = json::array();
    for (auto& item : items) suggestions.push_back(clean_suggestion(std::move(item), config.task_tags, tools));
    const std::size_t live_items = session_task_count(parts_.store, session_id);
    std::optional<std::string> session;
    if (!session_id.empty()) session = session_id;
    std::vector<Task> added = parts_.store.import_extraction(suggestions, std::string("recording"), session);
    result["tasks_imported"] = added.size();
    f.audit.log("tasks_extracted", json{{"session_id", session_id}, {"count", added.size()}});
    f.diag.info("llm_extraction", json{{"provider", provider->name()},
                                       {"model", provider->model()},
                                       {"ok", true},
                                       {"tasks", added.size()},
                                       {"live_items", live_items},
                                       {"reason", reason},
                                       {"ms", elapsed_ms(start)}});
    f.usage.increment("tasks_extracted", static_cast<std::int64_t>(added.size()));
    f.record_llm(std::nullopt);
    result["extraction"] = "extracted " + std::to_string(added.size()) + " action item(s)";
  } catch (const std::exception& e) {
    f.record_llm(std::string(e.what()));
    f.diag.error("llm_extraction", json{{"provider", config.llm.provider},
                                        {"model", config.llm.model},
                                        {"ok", false},
                                        {"error", e.what()},
                                        {"reason", reason},
                                        {"ms", elapsed_ms(start)}});
    result["extraction"] = std::string("extraction failed: ") + e.what() + " (transcript saved)";
    // Out of reach or rate-limited: a later try may well land the items; a refusal would not.
    if (dynamic_cast<const TransientProviderError*>(&e)) return std::string(e.what());
  }
  return std::nullopt;
}

void CaptureService::run_post_recording(const std::string& session_id, json& result) const {
  AppConfig config;
  try {
    config = this->config();
  } catch (...) {
    return;  // without the settings no step is known to be wanted
  }
  if (config.diarization_enabled && config.diarization_auto && config.save_recordings && !session_id.empty())
    auto_diarization(config, session_id, result);
  if (config.auto_summarize_sessions && !session_id.empty()) auto_summary(session_id, result);
}

void CaptureService::auto_diarization(const AppConfig& config, const std::string& session_id, json& result) const {
  const PostRecordingHooks& hooks = parts_.post_recording;
  try {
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

void CaptureService::auto_summary(const std::string& session_id, json& result) const {
  const PostRecordingHooks& hooks = parts_.post_recording;
  try {
    if (!transcript_path(parts_.facilities.data_dir(), session_id)) {
      result["auto_summary"] =
          "skipped \xE2\x80\x94 transcript saving is off (enable \xE2\x80\x9CSave transcripts\xE2\x80\x9D in "
          "Settings)";
    } else if (!hooks.generate_session_summary) {
      result["auto_summary"] = "skipped: session summaries are not available in this build";
    } else {
      hooks.generate_session_summary(session_id);
      result["auto_summary"] = "saved";
    }
  } catch (const std::exception& e) {
    const bool refused = parts_.summary_refused && parts_.summary_refused(e);
    result["auto_summary"] = std::string(refused ? "skipped: " : "failed: ") + e.what();
  } catch (...) {
    result["auto_summary"] = "failed: unknown failure";
  }
}

TriggerDestinations CaptureService::trigger_destinations() {
  TriggerDestinations d;
  d["notes"] = [this](const json& record) { return parts_.notes.add(record); };
  d["tasks"] = [this](const json& record) { return tasks_destination(record); };
  return d;
}

json CaptureService::tasks_destination(const json& record) {
  std::string label = text_field(record, "label");
  json suggestion{{"task", field_or_null(record, "text")},
                  {"excerpt", field_or_null(record, "excerpt")},
                  {"evidence", record.value("evidence", json::array())}};
  std::optional<std::string> session;
  if (auto s = text_field(record, "session_id"); !s.empty()) session = s;
  std::vector<Task> added = parts_.store.import_extraction(json::array({suggestion}),
                                                           "trigger:" + (label.empty() ? "voice" : label), session);
  AppConfig config = this->config();
  if (!added.empty() && parts_.suggest_tool && config.llm.is_usable(secrets())) {
    std::vector<mcp::ToolMeta> tools = parts_.tools.available_tools(mcp::server_entries(config.mcp_servers));
    if (!tools.empty()) {
      std::optional<std::string> override_text = prompt_override(config, "tool_classify");
      for (const Task& t : added) {
        parts_.enrich_pool->submit([this, id = t.id, text = t.task, tools, llm = config.llm, override_text] {
          classify_and_backfill_tool(id, text, tools, llm, override_text);
        });
      }
    }
  }
  return task_list(added);
}

void CaptureService::classify_and_backfill_tool(const std::string& task_id, const std::string& task_text,
                                                const std::vector<mcp::ToolMeta>& tools, const LLMConfig& llm,
                                                const std::optional<std::string>& prompt_override_text) const {
  DiagLog& diag = parts_.facilities.diag;
  std::string tool;
  try {
    if (!parts_.suggest_tool) throw std::runtime_error("tool suggestion is not available");
    auto provider = build_provider(llm, secrets());
    tool = parts_.suggest_tool(task_text, tools, *provider, prompt_override_text);
  } catch (const std::exception& e) {
    diag.warn("tool_backfill_failed", json{{"id", task_id}, {"error", e.what()}});
    return;
  }
  bool applied = false;
  if (tool != "none") applied = parts_.store.backfill_fields(task_id, json{{"suggested_tool", tool}});
  diag.info("tool_backfill", json{{"id", task_id}, {"tool", tool}, {"applied", applied}});
}

void CaptureService::handle_trigger(const json& hit) {
  if (text_field(hit, "kind") == "question_alert") {
    handle_question_alert(hit);
    return;
  }
  Facilities& f = parts_.facilities;
  json record;
  process_trigger_record(config(), hit, trigger_destinations_, secrets(), &f.diag, record);
  auto error = record.find("error");
  f.record_llm(error != record.end() && error->is_string() ? std::optional<std::string>(error->get<std::string>())
                                                           : std::nullopt);
  const bool skipped = record.value("skipped", false);
  f.audit.log(skipped ? "trigger_skipped" : "trigger_fired", json{{"label", field_or_null(hit, "label")},
                                                                  {"category", field_or_null(hit, "category")},
                                                                  {"destination", field_or_null(hit, "destination")},
                                                                  {"session_id", field_or_null(hit, "session_id")}});
}

void CaptureService::handle_question_alert(const json& hit) {
  Facilities& f = parts_.facilities;
  AppConfig config = this->config();
  const double cooldown = std::max(0.0, config.question_alert_cooldown_seconds);
  const double now = f.clock();
  if (now - last_question_alert_ < cooldown) return;
  const std::string excerpt = trim(text_field(hit, "context"));
  if (excerpt.empty() || !config.llm.is_usable(secrets())) return;

  std::vector<std::string> names;
  if (auto it = hit.find("user_names"); it != hit.end() && it->is_array())
    for (const json& n : *it)
      if (n.is_string()) names.push_back(n.get<std::string>());
  if (names.empty()) names = config.user_names;

  QuestionAlert alert;
  try {
    auto provider = build_provider(config.llm, secrets());
    AlertOptions options;
    options.prompt = prompt_override(config, "question_alert");
    alert = confirm_question_alert(*provider, excerpt, names, options);
    f.record_llm(std::nullopt);
  } catch (const std::exception& e) {
    f.record_llm(std::string(e.what()));
    f.diag.warn("question_alert_llm_failed",
                json{{"provider", config.llm.provider}, {"model", config.llm.model}, {"error", e.what()}});
    return;
  }
  if (!alert.asked) {
    f.diag.info("question_alert_rejected", json{{"gated_line", !text_field(hit, "line").empty()}});
    return;
  }
  last_question_alert_ = now;
  json note = parts_.notes.add(json{{"category", "question"},
                                    {"label", "Question for you"},
                                    {"text", alert.question},
                                    {"excerpt", excerpt},
                                    {"session_id", field_or_null(hit, "session_id")},
                                    {"source", "live"}});
  question_alerts_.push(json{{"kind", "question"}, {"note_id", note["id"]}, {"text", alert.question}});
  f.audit.log("question_alert", json{{"session_id", field_or_null(hit, "session_id")}});
  f.diag.info("question_alert_fired");
  f.usage.increment("question_alerts");
}

void CaptureService::handle_segment(const recording::SegmentInfo& info) {
  DiagLog& diag = parts_.facilities.diag;
  diag.info("session_rollover_fired",
            json{{"old_sid", info.session_id}, {"new_sid", info.new_session_id}, {"reason", info.reason}});
  diag.info("pcm_boundary_continuity", json{{"old_sid", info.session_id},
                                            {"new_sid", info.new_session_id},
                                            {"reason", info.reason},
                                            {"dropped_samples", info.dropped_samples}});
  // Before the queue: a quit while it waits there must not lose the session's items.
  owe_extraction(info.session_id);
  claim_extraction(info.session_id);
  const std::size_t ticket = segment_pending_.add(info.session_id);
  const bool queued = parts_.segment_pool->submit([this, info, ticket] {
    if (segment_pending_.claim(ticket)) finalize_segment(info);
  });
  if (!queued && segment_pending_.claim(ticket))
    diag.warn("segment_finalize_dropped", json{{"old_sid", info.session_id}});
}

void CaptureService::finalize_segment(const recording::SegmentInfo& info) {
  DiagLog& diag = parts_.facilities.diag;
  const auto start = std::chrono::steady_clock::now();
  diag.info("segment_finalize_started", json{{"old_sid", info.session_id}, {"reason", info.reason}});
  try {
    json r = finalize(info.session_id, info.reason, info.text);
    diag.info("segment_finalize_done", json{{"old_sid", info.session_id},
                                            {"ok", true},
                                            {"tasks", r.value("tasks_imported", 0)},
                                            {"total_latency_ms", elapsed_ms(start)}});
  } catch (const std::exception& e) {
    diag.error(
        "segment_finalize_done",
        json{
            {"old_sid", info.session_id}, {"ok", false}, {"error", e.what()}, {"total_latency_ms", elapsed_ms(start)}});
  }
}

void CaptureService::log_dropped_finalizations() {
  for (const std::string& sid : segment_pending_.close())
    parts_.facilities.diag.warn("segment_finalize_dropped", json{{"old_sid", sid}});
}

}  // namespace brelvo
