// The audio work on saved sessions: re-transcription and speaker separation, each in a worker
// process (a crash of an engine or of the speaker library cannot end the backend) under the
// session's claim for the whole job, and the speaker models' download. It owns none of the stores
// it works on (the application keeps them and outlives it), only the set of its running workers. Refusals throw
// SessionRefused with the status and text the user sees, a claimed session SessionBusy; what a worker's job throws
// passes through. Safe from any thread.
#pragma once

#include "common/json_text.h"
#include "services/facilities.h"
#include "services/session_service.h"
#include "sessions/session_claims.h"
#include "store/store.h"
#include "worker/isolated_runner.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brelvo {

// What the service asks of the application around it.
struct SessionAudioHooks {
  // A recording is starting, running or stopping.
  std::function<bool()> recording_busy;
  // Runs `work` as a background job on a thread named `thread_name`; the job's id at once.
  std::function<std::string(std::function<json()> work, const std::string& thread_name)> start_job;
  // Sets the calling job's progress (0..1).
  std::function<void(double)> report_progress;
};

struct RetranscribeRequest {
  std::string engine, model;
};

// A speaker separation as asked: unset fields take the configured defaults.
struct DiarizeRequest {
  bool retranscribe = false;
  bool diarize_you = false;
  std::optional<std::string> engine, model;
  std::optional<std::int64_t> num_speakers;
};

class SessionAudioService {
 public:
  SessionAudioService(Facilities& facilities, SessionClaims& claims, std::shared_ptr<Store>& connector_store,
                      SessionAudioHooks hooks);

  // Tells every running worker process to end (SIGTERM); waits for none.
  void terminate_workers();

  // Re-transcribes the session's saved audio as a job; the job's id. `read_request` is called
  // once the recorder and the id were found fit, so the refusals keep that order.
  std::string start_retranscribe(const std::string& id, const std::function<RetranscribeRequest()>& read_request);
  // Separates the session's speakers as a job; the job's id. `read_request` is called once the
  // session was found fit (no recording, models ready, saved audio).
  std::string start_diarize(const std::string& id, const std::function<DiarizeRequest()>& read_request);
  // Downloads the speaker models as a job; the job's id.
  std::string start_model_download();

  // Separates the speakers of a saved session in a worker process (the caller holds the
  // session's claim), stores its voice prints and returns the job's result with `speakers` and
  // `suggestions`.
  json separate_speakers(const std::filesystem::path& folder, const std::string& id, const json& kwargs,
                         const std::function<void(double)>& progress = {});
  // The speaker separation after a recording, under the session's claim; the speakers found.
  int separate_after_recording(const std::string& id, const std::string& engine, const std::string& model,
                               int max_speakers, const std::string& embedding);

 private:
  worker::RunOptions worker_options() const;
  std::shared_ptr<SessionClaims::Claim> claim_session(const std::string& id, const std::string& what);

  Facilities& f_;
  SessionClaims& claims_;
  std::shared_ptr<Store>& connector_store_;
  SessionAudioHooks hooks_;
  // The worker processes of re-transcription and speaker separation now running.
  mutable worker::WorkerSet workers_;
};

// The job functions a worker process of this program can run, by name.
const worker::JobTable& backend_job_functions();

}  // namespace brelvo
