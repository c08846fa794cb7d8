#include "audio/capture.h"
#include "audio/system_audio.h"
#include "common/clock.h"
#include "common/text.h"
#include "llm/questions.h"
#include "llm/summaries.h"
#include "server/app.h"
#include "server/recording_handlers.h"
#include "watchdog/watchdog.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace brelvo {
namespace {

using recording::RecorderError;

// A `system_device` field: an integer, a text or null.
audio::DeviceId system_device_field(FieldsReader& body) {
  std::optional<json> raw = body.raw("system_device");
  if (!raw || raw->is_null()) return std::monostate{};
  if (raw->is_string()) return raw->get<std::string>();
  if (raw->is_number_integer()) return static_cast<int>(raw->get<std::int64_t>());
  if (raw->is_number_float() && std::floor(raw->get<double>()) == raw->get<double>())
    return static_cast<int>(raw->get<double>());
  body.add_problem("system_device", "Input should be a valid integer or string", "union_type");
  return std::monostate{};
}

json device_json(const audio::DeviceId& d) {
  if (const int* i = std::get_if<int>(&d)) return *i;
  if (const std::string* s = std::get_if<std::string>(&d)) return *s;
  return nullptr;
}

// The two refusals of a system-audio source: an unknown name, and the microphone itself.
void check_system_device(const audio::DeviceId& system_device, const json& mic) {
  if (const std::string* s = std::get_if<std::string>(&system_device); s && *s != audio::SYSTEM_DEVICE_ID)
    throw HttpError(400, "unknown system-audio source: " + quoted_literal(*s));
  const json sys = device_json(system_device);
  if (!sys.is_null() && sys == mic)
    throw HttpError(400,
                    "mic and system-audio source must be different devices (recording the same input twice would "
                    "duplicate every line)");
}

}  // namespace

void register_recording_routes(App& app) {
  AppState& st = app.state;

  app.router.get("/recording/devices", [&st](const Request&) {
    json devices = json::array();
    try {
      const bool idle = st.recorder->state() == recording::RecorderState::idle;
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
      throw HttpError(503, std::string("audio devices unavailable: ") + e.what());
    }
    return Response::json_body(json{{"devices", devices}});
  });

  app.router.post("/recording/start", [&st](const Request& req) {
    auto body = FieldsReader::body(req, true);
    std::optional<std::int64_t> device = body.optional_int("device");
    audio::DeviceId system_device = system_device_field(body);
    std::optional<std::string> model = body.optional_string("model");
    body.finish();
    audio::DeviceId mic = device ? audio::DeviceId(static_cast<int>(*device)) : audio::DeviceId(std::monostate{});
    check_system_device(system_device, device_json(mic));

    const recording::RecordingOptions o = recording_options(st.config->snapshot(), mic, system_device, model);
    json status;
    try {
      status = st.recorder->start(o);
    } catch (const RecorderError& e) {
      st.diag->warn("recording_start_failed", json{{"error", e.what()}});
      throw;
    }
    const bool others = !std::holds_alternative<std::monostate>(system_device);
    st.diag->info("recording_started", json{{"device", device_json(mic)},
                                            {"system_device", device_json(system_device)},
                                            {"others_captured", others},
                                            {"model", status.value("model", json(nullptr))}});
    st.usage->increment("recordings_started");
    if (others) st.usage->increment("recordings_with_system_audio");
    st.audit->log("recording_start", json{{"device", device_json(mic)},
                                          {"system_device", device_json(system_device)},
                                          {"model", status.value("model", json(nullptr))},
                                          {"save_transcripts", o.save_transcripts},
                                          {"save_recordings", o.save_recordings},
                                          {"triggers_enabled", o.triggers_enabled}});
    return Response::json_body(status);
  });

  app.router.post("/recording/system_device", [&st](const Request& req) {
    auto body = FieldsReader::body(req, true);
    audio::DeviceId system_device = system_device_field(body);
    body.finish();
    check_system_device(system_device, st.recorder->status().value("device", json(nullptr)));
    json status;
    try {
      status = st.recorder->set_system_device(system_device);
    } catch (const RecorderError& e) {
      st.diag->warn("recording_system_device_change_failed", json{{"error", e.what()}});
      throw;
    }
    json fields{{"system_device", device_json(system_device)},
                {"others_captured", !std::holds_alternative<std::monostate>(system_device)}};
    st.diag->info("recording_system_device_changed", fields);
    st.audit->log("recording_system_device", fields);
    return Response::json_body(status);
  });

  app.router.post("/recording/preflight_mic", [&st](const Request&) {
    audio::PreflightResult r = audio::preflight_mic();
    if (!r.granted) st.diag->warn("mic_preflight_denied", json{{"detail", r.detail}});
    return Response::json_body(json{{"granted", r.granted}, {"detail", r.detail}});
  });

  app.router.post("/recording/preflight_system_audio", [&st](const Request&) {
    audio::PreflightResult r = audio::preflight_system_audio();
    if (!r.granted) st.diag->warn("system_audio_preflight_denied", json{{"detail", r.detail}});
    return Response::json_body(json{{"granted", r.granted}, {"detail", r.detail}});
  });

  app.router.get("/recording/status", [&st](const Request& req) {
    auto query = FieldsReader::query(req);
    std::optional<std::int64_t> since = query.optional_int("since_ev");
    query.finish();
    json status = st.recorder->status();
    if (since) {
      status.erase("lines");
      status.update(st.recorder->events_since(*since));
    }
    std::vector<json> alerts = st.question_alerts->drain();
    if (!alerts.empty()) status["alerts"] = alerts;
    if (st.config->read([&st](const AppConfig& c) { return c.llm.is_usable(st.secrets.get()); })) {
      recheck_llm_if_due(st);
      LlmHealth h = st.llm_health();
      status["llm"] = json{{"reachable", h.reachable}, {"error", value_or_null(h.error)}};
    }
    return Response::json_body(status);
  });

  app.router.post("/recording/mic_muted", [&st](const Request& req) {
    auto body = FieldsReader::body(req);
    std::optional<bool> muted = body.optional_bool("muted");
    if (!body.has("muted") || (muted == std::nullopt && body.problems().empty()))
      body.add_problem("muted", "Field required", "missing");
    body.finish();
    json status;
    try {
      status = st.recorder->set_mic_muted(*muted);
    } catch (const RecorderError& e) {
      st.diag->warn("recording_mic_mute_failed", json{{"error", e.what()}});
      throw;
    }
    st.diag->info("recording_mic_muted", json{{"muted", *muted}});
    st.audit->log("recording_mic_muted", json{{"muted", *muted}});
    return Response::json_body(status);
  });

  app.router.post("/recording/quick_note", [&st](const Request& req) {
    auto body = FieldsReader::body(req);
    std::string kind = body.required_string("kind");
    std::optional<double> asked = body.optional_number("seconds");
    body.finish();
    double fallback = 0;
    if (kind == "summary") {
      fallback = 300;
    } else if (kind == "question") {
      fallback = 180;
    } else {
      throw HttpError(400, "unknown quick-note kind: " + quoted_literal(kind));
    }
    const json status = st.recorder->status();
    if (recording::state_in(status) != recording::RecorderState::recording) throw HttpError(409, "not recording");
    const double seconds = std::clamp(asked && *asked != 0 ? *asked : fallback, 10.0, 3600.0);
    const json lines = recording::to_json(st.recorder->recent_lines(seconds));
    if (lines.empty())
      return Response::json_body(
          json{{"ok", true}, {"note", nullptr}, {"message", "Nothing was said in that window yet."}});
    const std::string window = window_label(seconds);

    AppConfig config = st.config->snapshot();
    std::optional<std::string> unusable = config.llm.usability_error(st.secrets.get());
    // Without a usable model a question note is found without one.
    std::optional<ModelGate::Place> place;
    if (!unusable) place.emplace(ModelGate::enter_or_busy(st.model_gate));
    const auto start = std::chrono::steady_clock::now();
    json note;
    auto failure = [&](const std::string& error, const json& extra) {
      json fields{{"kind", kind},
                  {"provider", config.llm.provider},
                  {"model", config.llm.model},
                  {"error", error},
                  {"ms", elapsed_ms(start)}};
      fields.update(extra);
      st.diag->warn("quick_note_failed", fields);
    };
    try {
      if (kind == "summary") {
        if (unusable) throw HttpError(409, *unusable + " to summarize");
        auto provider = build_sync_provider(config.llm, st.secrets.get());
        WindowSummaryOptions options;
        options.prompt = prompt_override(config, "window_summary");
        options.temperature = config.llm.temperature;
        std::string text = summarize_window(*provider, lines, options);
        if (text.empty())
          return Response::json_body(
              json{{"ok", true}, {"note", nullptr}, {"message", "The model returned an empty summary."}});
        note = json{{"category", "summary"},
                    {"label", "Summary \xC2\xB7 " + window},
                    {"text", text},
                    {"excerpt", format_lines(lines)}};
      } else {
        ExtractedQuestion q;
        bool raw = false;
        if (!unusable) {
          auto provider = build_sync_provider(config.llm, st.secrets.get());
          QuestionOptions options;
          options.prompt = prompt_override(config, "question_extract");
          options.temperature = config.llm.temperature;
          q = extract_question(*provider, lines, config.user_names, options);
        } else if (auto fallback_q = fallback_question(lines)) {
          q.found = true;
          q.question = *fallback_q;
          raw = true;
        }
        if (!q.found)
          return Response::json_body(json{
              {"ok", true}, {"note", nullptr}, {"message", "No question aimed at you found in the " + window + "."}});
        note = json{{"category", "question"},
                    {"label", "Question for you"},
                    {"text", q.context.empty() ? q.question : q.question + " \xE2\x80\x94 " + q.context},
                    {"excerpt", format_lines(lines)}};
        if (raw) note["raw"] = true;
      }
    } catch (const ContextLengthError& e) {
      failure(e.what(), json{{"reason", "context_overflow"}});
      throw HttpError(413, context_overflow_detail("summarize", config.llm.model));
    } catch (const ModelUnavailableError& e) {
      failure(e.what(), json{{"reason", "model_unavailable"},
                             {"architecture", value_or_null(e.architecture)},
                             {"engine_tail", value_or_null(engine_log_tail(st.log_dir))}});
      throw HttpError(503, model_unavailable_detail(config.llm.model, e.architecture));
    } catch (const HttpError&) {
      throw;
    } catch (const std::exception& e) {
      failure(e.what(), json{{"engine_tail", value_or_null(engine_log_tail(st.log_dir))}});
      throw HttpError(502, std::string("quick note failed: ") + e.what());
    }
    const json& sid = status["session_id"];
    note["session_id"] = sid.is_string() && !sid.get<std::string>().empty() ? sid : json(nullptr);
    json stored = st.notes->add(note);
    st.diag->info("quick_note", json{{"kind", kind}, {"ok", true}, {"ms", elapsed_ms(start)}});
    st.audit->log("quick_note", json{{"kind", kind}});
    st.usage->increment(kind == "summary" ? "quick_notes_summary" : "quick_notes_question");
    return Response::json_body(json{{"ok", true}, {"note", stored}});
  });

  app.router.post("/recording/stop", [&st](const Request&) {
    const json before = st.recorder->status();
    recording::StopSummary summary;
    try {
      summary = st.recorder->stop();
    } catch (const RecorderError& e) {
      st.diag->warn("recording_stop_failed", json{{"error", e.what()}});
      throw;
    }
    const bool errored = summary.error.has_value();
    st.diag->info("recording_stopped",
                  json{{"session_id", summary.session_id},
                       {"turns", summary.lines.size()},
                       {"errored", errored},
                       {"mic_lost", !before.value("mic_error", json(nullptr)).is_null()},
                       {"system_audio_lost", !before.value("system_audio_error", json(nullptr)).is_null()}});
    if (errored) st.diag->error("recording_errored", json{{"error", *summary.error}});
    if (int killed = audio::kill_stray_helpers(); killed > 0)
      st.audit->log("stray_helpers_killed", json{{"count", killed}});
    st.audit->log("recording_stop", json{{"session_id", summary.session_id},
                                         {"turns", summary.lines.size()},
                                         {"recordings", summary.recording_paths.size()},
                                         {"warning", value_or_null(summary.warning)},
                                         {"errored", errored}});
    json answer = summary.to_json();
    if (errored) {
      answer["status"] = "done";
      answer["tasks_imported"] = 0;
      answer["extraction"] = "skipped (recording ended with an error)";
      return Response::json_body(answer);
    }
    if (std::optional<json> at_once = finalize_without_model(st, summary.text)) {
      answer["status"] = "done";
      answer.update(*at_once);
      return Response::json_body(answer);
    }
    // Extraction and the post-recording steps can outlast the desktop program's read: the
    // saved transcript is answered now, and the interface follows the job.
    answer["status"] = "running";
    answer["job_id"] =
        st.llm_jobs->start([&st, session_id = summary.session_id,
                            text = summary.text] { return st.finalize_session(session_id, "manual_stop", text); },
                           "finalize");
    return Response::json_body(answer);
  });
}

}  // namespace brelvo
