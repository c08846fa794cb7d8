/*
 * Runs the long operations on a session's saved audio: transcribing it again and separating its
 * speakers, besides fetching the speaker models. The two session starts check everything on the
 * calling thread, claim the session last and hand a job to the start hook. The heavy part of each
 * runs in a worker process, found by name in the table at the end, with its arguments passed as
 * JSON. After a separation, this process stores the voice prints and matches them with known
 * people. The separation after a recording shares that path but runs on its caller's thread.
 */
#include "services/session_audio_service.h"

#include "common/text.h"
#include "diarization/diarization_models.h"
#include "diarization/diarize_session.h"
#include "retranscribe/retranscribe.h"
#include "sessions/session_files.h"
#include "transcription/engines.h"

#include <algorithm>

namespace brelvo {
namespace {

// An unknown session and one without audio both give false, so callers answer 404 for either.
bool has_saved_audio(const fs::path& folder, const std::string& id) {
  for (const auto& s : list_sessions(folder))
    if (s.id == id) return !s.audio.empty();
  return false;
}

std::string in_quotes(const std::string& text) {
  return "'" + text + "'";
}

void check_engine(const std::string& engine) {
  if (!transcription::is_engine_id(engine)) throw SessionRefused(400, "unknown engine: " + in_quotes(engine));
}

void check_speaker_models(const std::string& embedding) {
  const DiarizationReadiness ready = diarization_status(embedding);
  if (!ready.ok) throw SessionRefused(409, "speaker separation unavailable — " + ready.reason.value_or(""));
}

// Stores the session's prints and suggests known people for its numbered speakers; never fails
// the job.
std::map<std::string, diarization::Suggestion> match_voices(Store& store, DiagLog& diag, const fs::path& folder,
                                                            const std::string& id, const json& centroids) {
  // The whole body sits in the try, conversion and database work included: a failure costs the
  // suggestions and leaves a warning, while the finished separation still reaches the user.
  try {
    std::map<std::string, std::vector<double>> prints;
    for (const auto& [label, vector] : centroids.items()) prints[label] = vector.get<std::vector<double>>();
    // Stored before the matching, so the prints are kept even if a later step throws.
    store.set_session_speakers(id, prints);
    std::map<std::string, diarization::Suggestion> suggestions;
    if (!prints.empty()) {
      std::vector<std::pair<std::string, std::vector<double>>> profiles;
      for (const auto& p : store.list_voice_profiles())
        if (!p.centroid.empty()) profiles.emplace_back(p.name, p.centroid);
      suggestions = diarization::match_profiles(prints, profiles);
    }
    diarization::merge_speaker_suggestions(folder, id, suggestions);
    return suggestions;
  } catch (const std::exception& e) {
    diag.warn("voice_match_failed", json{{"error", e.what()}});
    return {};
  }
}

// A missing key, a null and a value of another type all give nullopt, so the caller's option stays
// unset instead of the job failing on a type error.
std::optional<std::string> optional_text(const json& kwargs, const char* name) {
  if (!kwargs.contains(name) || !kwargs[name].is_string()) return std::nullopt;
  return kwargs[name].get<std::string>();
}

// Runs in the worker process, which shares no objects with the service, so everything it needs
// must be in the arguments. A missing key makes at() throw.
json retranscribe_job(const json& kwargs, const worker::ProgressFn& progress) {
  return retranscribe::retranscribe_session(
      fs::path(kwargs.at("folder").get<std::string>()), kwargs.at("session_id").get<std::string>(),
      kwargs.at("engine").get<std::string>(), kwargs.at("model").get<std::string>(), {}, {}, progress);
}

// Folder, session, engine and model are required and throw when absent; the remaining arguments
// fall back to 0, false or unset. A new option must be added both here and where the arguments are
// built.
json diarize_job(const json& kwargs, const worker::ProgressFn& progress) {
  diarization::DiarizeSessionOptions options;
  options.engine = kwargs.at("engine").get<std::string>();
  options.model = kwargs.at("model").get<std::string>();
  options.num_speakers = kwargs.value("num_speakers", 0);
  options.retranscribe = kwargs.value("retranscribe", false);
  options.diarize_you = kwargs.value("diarize_you", false);
  options.embedding = optional_text(kwargs, "embedding");
  options.progress = progress;
  return diarization::diarize_session(fs::path(kwargs.at("folder").get<std::string>()),
                                      kwargs.at("session_id").get<std::string>(), options);
}

}  // namespace

// The store is held as a reference to the owner's shared pointer, not as a copy: each use reaches
// the store that pointer holds at that moment, and the pointer itself must outlive the service.
SessionAudioService::SessionAudioService(Facilities& facilities, SessionClaims& claims,
                                         std::shared_ptr<Store>& connector_store, SessionAudioHooks hooks)
    : f_(facilities), claims_(claims), connector_store_(connector_store), hooks_(std::move(hooks)) {}

void SessionAudioService::terminate_workers() {
  workers_.terminate_all();
}

worker::RunOptions SessionAudioService::worker_options() const {
  worker::RunOptions o;
  // Each worker is started with this shared set, which is how terminate_workers can reach it.
  o.workers = &workers_;
  return o;
}

// The session's claim for the whole job, so that no other long operation mixes its files in.
std::shared_ptr<SessionClaims::Claim> SessionAudioService::claim_session(const std::string& id,
                                                                         const std::string& what) {
  auto claim = claims_.try_claim({id}, what);
  if (!claim) {
    // The holder is asked for only after the claim has failed and may have finished in between;
    // the empty name then reads as "another operation".
    const std::string holder = claims_.holder(id).value_or("");
    throw SessionBusy("session " + in_quotes(id) +
                      " is busy: " + (holder.empty() ? std::string("another operation") : holder) + " is running");
  }
  // Moved into a shared pointer so that the job's function can be copied while all copies refer to
  // the one claim.
  return std::make_shared<SessionClaims::Claim>(std::move(*claim));
}

// The request is read only after the recording and id checks, so a bad id is refused as such even
// when the body is bad too. The refusals are thrown here, before a job exists, and reach the
// caller directly.
std::string SessionAudioService::start_retranscribe(const std::string& id,
                                                    const std::function<RetranscribeRequest()>& read_request) {
  if (hooks_.recording_busy()) throw SessionRefused(409, "stop the current recording before re-transcribing");
  if (!is_session_id(id)) throw SessionRefused(400, "invalid session id: " + in_quotes(id));
  RetranscribeRequest request = read_request();
  check_engine(request.engine);
  const std::string engine = request.engine;
  const std::string model = trim(request.model);
  if (model.empty()) throw SessionRefused(400, "model must not be empty");
  const fs::path folder = f_.data_dir();
  if (!has_saved_audio(folder, id)) throw SessionRefused(404, "no saved audio to re-transcribe");
  // Taken after the other checks, so a refused request leaves no claim behind.
  auto claim = claim_session(id, "a re-transcription");
  const json kwargs{{"folder", folder.string()}, {"session_id", id}, {"engine", engine}, {"model", model}};
  // The body never uses the claim; capturing it is what keeps the session held until the job's
  // function is gone. The captured service must outlive the job as well.
  return hooks_.start_job(
      [this, claim, kwargs, id, engine, model] {
        json result = worker::run_isolated("retranscribe_session", kwargs, hooks_.report_progress, worker_options());
        // Reached only when the worker's run returns, so a run that throws leaves neither entry.
        // Counts missing from the result are logged as 0, and "phrase_dropped" appears under
        // another name in the log.
        f_.diag.info("session_retranscribed",
                     json{{"session_id", id},
                          {"engine", engine},
                          {"model", model},
                          {"turns", result.value("turns", json(0))},
                          {"words", result.value("words", json(0))},
                          {"nospeech_dropped", result.value("nospeech_dropped", json(0))},
                          {"boilerplate_dropped", result.value("phrase_dropped", json(0))},
                          {"segments_kept", result.value("segments_kept", json(0))},
                          {"max_no_speech_prob", result.value("max_no_speech_prob", json(0))}});
        f_.audit.log("session_retranscribed", json{{"session_id", id}, {"engine", engine}, {"model", model}});
        json out{{"ok", true}};
        // Merging overwrites equal keys, so an "ok" in the worker's result would replace the true
        // set above.
        out.update(result);
        return out;
      },
      "retranscribe");
}

std::string SessionAudioService::start_diarize(const std::string& id,
                                               const std::function<DiarizeRequest()>& read_request) {
  if (!is_session_id(id)) throw SessionRefused(400, "invalid session id: " + in_quotes(id));
  if (hooks_.recording_busy()) throw SessionRefused(409, "stop the current recording before diarizing");
  // One snapshot serves the whole start, so engine, model, speaker limit and embedding come from
  // the same state of the settings even if they are saved meanwhile.
  const AppConfig config = f_.config.snapshot();
  check_speaker_models(config.diarization_embedding_model);
  const fs::path folder = f_.data_dir();
  if (!has_saved_audio(folder, id))
    throw SessionRefused(404, "no saved audio to diarize (turn on Save recordings first)");

  const DiarizeRequest request = read_request();
  // Blank text counts as absent. The engine comes from the request, then the settings, then
  // "whisper", and is checked wherever it came from.
  std::string engine = request.engine ? trim(*request.engine) : std::string();
  if (engine.empty()) engine = config.stt_engine.empty() ? std::string("whisper") : config.stt_engine;
  check_engine(engine);
  std::string model = request.model ? trim(*request.model) : std::string();
  // Chosen by the engine settled above, not the configured one: a request for "whisper" without a
  // model gets the configured whisper model even if the settings name another engine. Any other
  // engine takes the parakeet model.
  if (model.empty()) model = engine == "whisper" ? config.whisper_model : config.parakeet_model;
  // Clamped as a 64-bit number before the cast, so a huge value cannot wrap into a small one:
  // 4294967297 gives 20, not 1. A request of -3 gives 0, and an absent one takes the configured
  // maximum, clamped alike.
  const auto speakers =
      static_cast<int>(std::clamp<std::int64_t>(request.num_speakers.value_or(config.diarization_max_speakers), 0, 20));

  auto claim = claim_session(id, "a speaker separation");
  const json kwargs{{"folder", folder.string()},
                    {"session_id", id},
                    {"engine", engine},
                    {"model", model},
                    {"num_speakers", speakers},
                    {"retranscribe", request.retranscribe},
                    {"diarize_you", request.diarize_you},
                    {"embedding", config.diarization_embedding_model}};
  // The folder is captured as it was at the start, so worker and voice matching use the same one
  // even if the data directory changes while the job runs.
  return hooks_.start_job(
      [this, claim, kwargs, folder, id] { return separate_speakers(folder, id, kwargs, hooks_.report_progress); },
      "diarize");
}

std::string SessionAudioService::start_model_download() {
  const std::string embedding = f_.config.snapshot().diarization_embedding_model;
  check_speaker_models(embedding);
  // The job captures only its copy of the embedding name, so a later change of the setting does
  // not alter what is downloaded. No session is claimed, since none is touched.
  return hooks_.start_job(
      [embedding] {
        download_models(std::nullopt, embedding);
        return json{{"ok", true}, {"models_ready", true}};
      },
      "diarize-models");
}

json SessionAudioService::separate_speakers(const fs::path& folder, const std::string& id, const json& kwargs,
                                            const std::function<void(double)>& progress) {
  json result = worker::run_isolated("diarize_session", kwargs, progress, worker_options());
  // Copied out before the erase: the voice vectors are needed for the matching below but must not
  // travel on in the job's answer.
  const json centroids = result.contains("centroids") ? result["centroids"] : json::object();
  result.erase("centroids");
  // Runs in this process after the worker has ended, because the worker has no access to the
  // store. It does not throw on a failed match, so the log and answer below still follow, with no
  // suggestions.
  const auto suggestions = match_voices(*connector_store_, f_.diag, folder, id, centroids);
  f_.diag.info("session_diarized", json{{"session_id", id},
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
  f_.audit.log("session_diarized", json{{"session_id", id}, {"speakers", result.value("speakers", json(0))}});
  json out{{"ok", true}, {"suggestions", diarization::suggestions_json(suggestions)}};
  out.update(result);
  return out;
}

// In a worker process: it may overlap the next recording, which a crash of the speaker library
// must not end.
int SessionAudioService::separate_after_recording(const std::string& id, const std::string& engine,
                                                  const std::string& model, int max_speakers,
                                                  const std::string& embedding) {
  // A local claim is enough here, since the work runs on this thread and ends before the method
  // returns. A busy session is refused at once, without waiting.
  auto claim = claims_.try_claim({id}, "a speaker separation");
  if (!claim) throw SessionBusy("session '" + id + "' is busy: another operation is running");
  const fs::path folder = f_.data_dir();
  // Both switches are fixed to false for this path, and the speaker limit is passed on as given,
  // without the clamp of start_diarize.
  json kwargs{
      {"folder", folder.string()},    {"session_id", id},      {"engine", engine},     {"model", model},
      {"num_speakers", max_speakers}, {"retranscribe", false}, {"diarize_you", false}, {"embedding", embedding}};
  json result = separate_speakers(folder, id, kwargs);
  // A result without a speaker count gives 0. An exception from the worker's run passes to the
  // caller.
  return result.value("speakers", 0);
}

// The keys must match the names given to run_isolated above; renaming one side alone leaves the
// job without its function. The table is built once, on first use, which the language makes safe
// across threads.
const worker::JobTable& backend_job_functions() {
  static const worker::JobTable table = {{"retranscribe_session", retranscribe_job}, {"diarize_session", diarize_job}};
  return table;
}

}  // namespace brelvo
