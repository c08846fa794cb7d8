#include "common/text.h"
#include "diarization/diarization_models.h"
#include "diarization/diarize_session.h"
#include "server/app.h"
#include "sessions/session_files.h"
#include "transcription/engines.h"

#include <algorithm>
#include <memory>

namespace brelvo {

namespace {

bool recorder_busy(const AppState& st) {
  if (!st.recorder) return false;
  return recording::is_live(st.recorder->state());
}

bool has_saved_audio(const fs::path& folder, const std::string& id) {
  for (const auto& s : list_sessions(folder))
    if (s.id == id) return !s.audio.empty();
  return false;
}

std::string in_quotes(const std::string& text) {
  return "'" + text + "'";
}

// The session's claim for the whole job, so that no other long operation mixes its files in.
std::shared_ptr<SessionClaims::Claim> claim_session(AppState& st, const std::string& id, const std::string& what) {
  auto claim = st.session_claims.try_claim({id}, what);
  if (!claim) {
    const std::string holder = st.session_claims.holder(id).value_or("");
    throw SessionBusy("session " + in_quotes(id) +
                      " is busy: " + (holder.empty() ? std::string("another operation") : holder) + " is running");
  }
  return std::make_shared<SessionClaims::Claim>(std::move(*claim));
}

worker::RunOptions worker_options(AppState& st) {
  worker::RunOptions o;
  o.workers = &st.workers;
  return o;
}

// Stores the session's prints and suggests known people for its numbered speakers; never fails
// the job.
std::map<std::string, diarization::Suggestion> match_voices(AppState& st, const fs::path& folder, const std::string& id,
                                                            const json& centroids) {
  try {
    std::map<std::string, std::vector<double>> prints;
    for (const auto& [label, vector] : centroids.items()) prints[label] = vector.get<std::vector<double>>();
    st.connector_store->set_session_speakers(id, prints);
    std::map<std::string, diarization::Suggestion> suggestions;
    if (!prints.empty()) {
      std::vector<std::pair<std::string, std::vector<double>>> profiles;
      for (const auto& p : st.connector_store->list_voice_profiles())
        if (!p.centroid.empty()) profiles.emplace_back(p.name, p.centroid);
      suggestions = diarization::match_profiles(prints, profiles);
    }
    diarization::_merge_speaker_suggestions(folder, id, suggestions);
    return suggestions;
  } catch (const std::exception& e) {
    st.diag->warn("voice_match_failed", json{{"error", e.what()}});
    return {};
  }
}

}  // namespace

json separate_session_speakers(AppState& st, const fs::path& folder, const std::string& id, const json& kwargs,
                               const std::function<void(double)>& progress) {
  json result = worker::run_isolated("diarize_session", kwargs, progress, worker_options(st));
  const json centroids = result.contains("centroids") ? result["centroids"] : json::object();
  result.erase("centroids");
  const auto suggestions = match_voices(st, folder, id, centroids);
  st.diag->info("session_diarized", json{{"session_id", id},
                                         {"speakers", result.value("speakers", json(0))},
                                         {"turns", result.value("turns", json(0))},
                                         {"recognized", suggestions.size()},
                                         {"centroids_n", result.value("centroids_n", json(0))},
                                         {"centroids_error", result.value("centroids_error", json())},
                                         {"method", result.value("method", json())},
                                         {"nospeech_dropped", result.value("nospeech_dropped", json(0))},
                                         {"boilerplate_dropped", result.value("phrase_dropped", json(0))},
                                         {"segments_kept", result.value("segments_kept", json(0))},
                                         {"max_no_speech_prob", result.value("max_no_speech_prob", json(0))}});
  st.audit->log("session_diarized", json{{"session_id", id}, {"speakers", result.value("speakers", json(0))}});
  json out{{"ok", true}, {"suggestions", diarization::suggestions_json(suggestions)}};
  out.update(result);
  return out;
}

void register_diarization_routes(App& app) {
  AppState& st = app.state;

  app.router.post("/sessions/{session_id}/retranscribe", [&st](const Request& req) {
    const std::string id = req.param("session_id");
    if (recorder_busy(st)) throw HttpError(409, "stop the current recording before re-transcribing");
    if (!is_session_id(id)) throw HttpError(400, "invalid session id: " + in_quotes(id));
    auto fields = FieldsReader::body(req);
    const std::string engine = fields.required_string("engine");
    std::string model = fields.required_string("model");
    fields.finish();
    if (!transcription::is_engine_id(engine)) throw HttpError(400, "unknown engine: " + in_quotes(engine));
    model = trim(model);
    if (model.empty()) throw HttpError(400, "model must not be empty");
    const fs::path folder = st.data_dir();
    if (!has_saved_audio(folder, id)) throw HttpError(404, "no saved audio to re-transcribe");
    auto claim = claim_session(st, id, "a re-transcription");
    const json kwargs{{"folder", folder.string()}, {"session_id", id}, {"engine", engine}, {"model", model}};
    const std::string job_id = st.llm_jobs->start(
        [&st, claim, kwargs, id, engine, model] {
          json result = worker::run_isolated("retranscribe_session", kwargs, &LLMJobs::report, worker_options(st));
          st.diag->info("session_retranscribed",
                        json{{"session_id", id},
                             {"engine", engine},
                             {"model", model},
                             {"turns", result.value("turns", json(0))},
                             {"words", result.value("words", json(0))},
                             {"nospeech_dropped", result.value("nospeech_dropped", json(0))},
                             {"boilerplate_dropped", result.value("phrase_dropped", json(0))},
                             {"segments_kept", result.value("segments_kept", json(0))},
                             {"max_no_speech_prob", result.value("max_no_speech_prob", json(0))}});
          st.audit->log("session_retranscribed", json{{"session_id", id}, {"engine", engine}, {"model", model}});
          json out{{"ok", true}};
          out.update(result);
          return out;
        },
        "retranscribe");
    return Response::json_body(json{{"status", "running"}, {"job_id", job_id}});
  });

  app.router.post("/sessions/{session_id}/diarize", [&st](const Request& req) {
    const std::string id = req.param("session_id");
    if (!is_session_id(id)) throw HttpError(400, "invalid session id: " + in_quotes(id));
    if (recorder_busy(st)) throw HttpError(409, "stop the current recording before diarizing");
    const AppConfig config = st.config->snapshot();
    const DiarizationReadiness ready = _diarization_status(config.diarization_embedding_model);
    if (!ready.ok) throw HttpError(409, "speaker separation unavailable — " + ready.reason.value_or(""));
    const fs::path folder = st.data_dir();
    if (!has_saved_audio(folder, id)) throw HttpError(404, "no saved audio to diarize (turn on Save recordings first)");

    auto fields = FieldsReader::body(req, true);
    const bool retranscribe = fields.bool_or("retranscribe", false);
    const bool diarize_you = fields.bool_or("diarize_you", false);
    const std::optional<std::string> engine_in = fields.optional_string("engine");
    const std::optional<std::string> model_in = fields.optional_string("model");
    const std::optional<std::int64_t> speakers_in = fields.optional_int("num_speakers");
    fields.finish();

    std::string engine = engine_in ? trim(*engine_in) : std::string();
    if (engine.empty()) engine = config.stt_engine.empty() ? std::string("whisper") : config.stt_engine;
    if (!transcription::is_engine_id(engine)) throw HttpError(400, "unknown engine: " + in_quotes(engine));
    std::string model = model_in ? trim(*model_in) : std::string();
    if (model.empty()) model = engine == "whisper" ? config.whisper_model : config.parakeet_model;
    const auto speakers =
        static_cast<int>(std::clamp<std::int64_t>(speakers_in.value_or(config.diarization_max_speakers), 0, 20));

    auto claim = claim_session(st, id, "a speaker separation");
    const json kwargs{{"folder", folder.string()},  {"session_id", id},
                      {"engine", engine},           {"model", model},
                      {"num_speakers", speakers},   {"retranscribe", retranscribe},
                      {"diarize_you", diarize_you}, {"embedding", config.diarization_embedding_model}};
    const std::string job_id =
        st.llm_jobs->start([&st, claim, kwargs, folder,
                            id] { return separate_session_speakers(st, folder, id, kwargs, &LLMJobs::report); },
                           "diarize");
    return Response::json_body(json{{"status", "running"}, {"job_id", job_id}});
  });

  app.router.post("/diarization/models/download", [&st](const Request&) {
    const std::string embedding = st.config->snapshot().diarization_embedding_model;
    const DiarizationReadiness ready = _diarization_status(embedding);
    if (!ready.ok) throw HttpError(409, "speaker separation unavailable — " + ready.reason.value_or(""));
    const std::string job_id = st.llm_jobs->start(
        [embedding] {
          download_models(std::nullopt, embedding);
          return json{{"ok", true}, {"models_ready", true}};
        },
        "diarize-models");
    return Response::json_body(json{{"status", "running"}, {"job_id", job_id}});
  });
}

}  // namespace brelvo
