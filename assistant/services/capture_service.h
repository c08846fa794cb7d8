// The recording as a service of the backend: starting and steering the recorder, its live status
// with the pending question alerts, quick notes over the last minutes, the stop, and the session
// finalize (action items to the board, then the post-recording automation); also the recorder's
// trigger and segment handlers and the background tool tagging of live-captured cards.
//
// Ownership: built by create_app over the application's shared members, which it holds by
// reference and which outlive it. It owns the recorder, the pools and loops around it, the
// pending question alerts and the trigger destinations; those that run threads go first when it
// is destroyed (see CaptureParts).
// Throws: the refusals below, recording::RecorderError (the recorder's own refusals), ModelBusy
// and ModelCallFailed (quick notes); the finalize never throws, and the trigger handler lets only
// a failed store write escape (to the recorder's trigger worker).
// Threads: the request methods from any request thread; `handle_trigger` on the recorder's
// trigger worker (the only one that reads and sets the question-alert cooldown); `handle_segment`
// on its supervisor; `finalize` from a job thread or the "segment" pool. Every member it touches
// guards itself.
#pragma once

#include "audio/capture.h"
#include "capture/recording_state.h"
#include "capture/trigger_writeup.h"
#include "common/json_text.h"
#include "common/pools.h"
#include "config/app_config.h"
#include "llm/provider.h"
#include "mcp_client/mcp_client.h"
#include "mcp_client/tools_cache.h"
#include "notes/notes_store.h"
#include "recording/recording_service.h"
#include "services/facilities.h"
#include "tasks/queue_store.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo {

class Store;

// A refused start or source change: 400 with the text.
struct RecordingRequestRefused : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
// A system-audio source given by a name other than the system one; 400 "unknown system-audio
// source: {name quoted}".
struct UnknownSystemAudioSource : RecordingRequestRefused {
  explicit UnknownSystemAudioSource(const std::string& name)
      : RecordingRequestRefused("unknown system-audio source: " + name), name(name) {}
  std::string name;
};
// 400 "unknown quick-note kind: {kind quoted}".
struct UnknownQuickNoteKind : RecordingRequestRefused {
  explicit UnknownQuickNoteKind(const std::string& kind)
      : RecordingRequestRefused("unknown quick-note kind: " + kind), kind(kind) {}
  std::string kind;
};
// The audio devices could not be listed: 503 with the text.
struct AudioDevicesUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A quick note that cannot be taken now (not recording, no usable model for a summary): 409.
struct QuickNoteRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Hooks of the post-recording automation, filled by the areas that build speaker separation and
// session summaries; an unset hook means that step is not available in this build.
struct PostRecordingHooks {
  // {ok, reason, models_ready} for an embedding model id; never throws.
  std::function<json(const std::string& embedding_model)> diarization_status;
  // Diarises a saved session (in the isolated worker, so a crash of the speaker library cannot
  // end the backend) and returns the number of speakers found; throws on failure.
  std::function<int(const std::string& session_id, const std::string& engine, const std::string& model,
                    int max_speakers, const std::string& embedding_model)>
      diarize_session;
  // Generates and saves the session summary marked automatic; a failure that the service's
  // `summary_refused` accepts is a refusal.
  std::function<void(const std::string& session_id)> generate_session_summary;
};

// Picks one of `tools` for a task text, or "none"; provider errors pass through.
using ToolSuggester =
    std::function<std::string(const std::string& task_text, const std::vector<mcp::ToolMeta>& tools,
                              LLMProvider& provider, const std::optional<std::string>& prompt_override)>;

// What the service reaches (the references, owned by the application) and what it is handed to
// own (the rest).
struct CaptureParts {
  Facilities& facilities;
  QueueStore& store;
  NotesStore& notes;
  mcp::ToolsCache& tools;
  PostRecordingHooks post_recording;
  ToolSuggester suggest_tool;  // unset: live-captured cards are not tagged with a tool
  // Runs `work` as a background job on a thread named `thread_name`; gives the job id at once.
  std::function<std::string(std::function<json()> work, const std::string& thread_name)> start_job;
  // Whether a failure of the automatic session summary is a refusal (a skip) rather than a failure.
  std::function<bool(const std::exception&)> summary_refused;

  // The members that run threads, in the order their work depends on each other: destroyed last
  // to first, so each thread ends while what it uses is still there. The tool tagging of
  // live-captured cards ("enrich", also lent to the sync engine's enricher) and the finalize of
  // split and owed sessions ("segment", which may queue tagging); the recorder, whose handlers
  // queue on both; the repairs of sessions whose recording ended without its stop ("repair", one
  // at a time under the session's claim), which the recorder queues after a failed stop. None may
  // be null.
  std::unique_ptr<SingleWorkerPool> enrich_pool;
  std::unique_ptr<SingleWorkerPool> segment_pool;
  std::unique_ptr<recording::RecordingService> recorder;
  std::unique_ptr<SingleWorkerPool> repair_pool;
};

// The recorder's options from the configuration, for every start (the route and the auto-record
// loop): the engine ("whisper" when empty), `model` or else the engine's configured model, and
// the recording, trigger and alert settings.
recording::RecordingOptions recording_options(const AppConfig& config, const audio::DeviceId& mic,
                                              const audio::DeviceId& system_device,
                                              const std::optional<std::string>& model = std::nullopt);

// "last {m} min" with m = seconds / 60 rounded to the nearest whole number, halves to even.
std::string window_label(double seconds);

// The two kinds of quick note.
enum class QuickNoteKind { summary, question };
// The kind named "summary" or "question"; throws UnknownQuickNoteKind for any other name.
QuickNoteKind quick_note_kind(const std::string& kind);

// A quick note before it is stored: the note, or null with the message saying why there is none.
struct QuickNoteDraft {
  json note;
  std::string message;
};

// Tries of one session's extraction that may fail for a while (the model out of reach or
// rate-limited) before it is given up.
inline constexpr int EXTRACTION_MAX_TRIES = 5;

class CaptureService {
 public:
  explicit CaptureService(CaptureParts parts);
  ~CaptureService();
  CaptureService(const CaptureService&) = delete;
  CaptureService& operator=(const CaptureService&) = delete;

  // Starts the recorder's health loop (every 10 s) and the calendar auto-record loop (every
  // AUTO_RECORD_INTERVAL_S) over the events of `calendar`, which outlives the service; with a
  // `pacer`, each steps only when it is asked to.
  void start_loops(Store& calendar, const std::shared_ptr<LoopPacer>& pacer);
  // Ends the auto-record loop: no recording may begin while the process is going down.
  void stop_auto_record();

  // What the service owns, for the application's wiring and for tests: the recorder, its pools,
  // the pending question alerts (newest 20) and the hooks it was given.
  recording::RecordingService& recorder() const { return *parts_.recorder; }
  SingleWorkerPool& enrich_pool() { return *parts_.enrich_pool; }
  SingleWorkerPool& segment_pool() { return *parts_.segment_pool; }
  SingleWorkerPool& repair_pool() { return *parts_.repair_pool; }
  AlertQueue& question_alerts() { return question_alerts_; }
  PostRecordingHooks& post_recording() { return parts_.post_recording; }
  ToolSuggester& suggest_tool() { return parts_.suggest_tool; }

  // {devices: [{id, name, channels, default[, virtual]}]}: the inputs (probed only while the
  // recorder is idle), then the system audio where it can be captured.
  json devices() const;
  // Starts a recording of `mic` (none: the default one) and `system_device`; the recorder's status.
  json start(const audio::DeviceId& mic, const audio::DeviceId& system_device, const std::optional<std::string>& model);
  json set_system_device(const audio::DeviceId& system_device);
  json set_mic_muted(bool muted);
  // {granted, detail} of the microphone and system-audio permissions.
  json preflight_mic() const;
  json preflight_system_audio() const;
  // The recorder's status (with `since_ev`, the events after that cursor in place of the lines),
  // the pending alerts, and the model's reachability while a model is usable.
  json status(std::optional<std::int64_t> since_ev);
  // A note of the last `seconds` (0 or none: 5 min for a summary, 3 for a question; then 10 s to
  // an hour): {ok, note} with the stored note, or {ok, note: null, message}.
  json quick_note(QuickNoteKind kind, std::optional<double> seconds);
  // The stop's answer: the summary with `status` "done" and the finalize result when no model is
  // asked, else "running" with the `job_id` of the finalize.
  json stop();

  // The session finalize; never throws. {tasks_imported, extraction[, auto_diarization][, auto_summary]}.
  // The session's owed-extraction mark is removed once its extraction has ended, unless the model
  // was out of reach or rate-limited: then it stays (at most EXTRACTION_MAX_TRIES such tries), the
  // post-recording steps wait with it, and the next sign of an answering model tries again.
  json finalize(const std::string& session_id, const std::string& reason, const std::string& text);
  // At start: the sessions among `present` (those in the data folder before this process could
  // record) whose extraction a previous run owes: the marked ones, and those a dead process was
  // recording, which no finalize ever reached; these are marked first, so that a quit before
  // their extraction keeps them owed. Never throws.
  std::vector<std::string> owed_extractions(const std::set<std::string>& present) const;
  // Queues the finalize of each owed session, read back from its saved transcript, on the
  // "segment" pool; one without a transcript is owed nothing, one queued or running already is
  // left alone. Never throws.
  void resume_extractions(const std::vector<std::string>& ids, const std::string& reason = "restart");
  // The finalize result of a session that goes to no language model (an empty transcript, no
  // usable model), or nullopt when extraction would run. Never throws.
  std::optional<json> finalize_without_model(const std::string& text) const;
  // The post-recording automation of a finalized session: adds at most `auto_diarization` and
  // `auto_summary` to `result`. Never throws.
  void run_post_recording(const std::string& session_id, json& result) const;

  // The "notes" and "tasks" destinations of trigger records.
  TriggerDestinations trigger_destinations();
  // The recorder's trigger handler: question hits go to the alert confirmation, others are
  // written up and stored.
  void handle_trigger(const json& hit);
  // The recorder's segment handler: logs the split and queues the closed session's finalize on
  // the "segment" pool.
  void handle_segment(const recording::SegmentInfo& info);
  // Logs the segment finalisations that were still queued when the pool was shut down.
  void log_dropped_finalizations();

 private:
  AppConfig config() const { return parts_.facilities.config.snapshot(); }
  SecretReader* secrets() const { return parts_.facilities.secrets.get(); }
  void check_system_device(const audio::DeviceId& system_device, const json& mic) const;
  // The error text when the model was out of reach or rate-limited (a later try may do), else
  // nullopt; `result` says what happened either way.
  std::optional<std::string> extract_items(const std::string& session_id, const std::string& reason,
                                           const std::string& text, json& result);
  // After a try that failed only for a while: whether the session stays owed (its tries within
  // the bound); `result` says which.
  bool keep_owed(const std::string& session_id, const std::string& error, json& result);
  // A session's finalize is queued or running: false when it was already.
  bool claim_extraction(const std::string& session_id) const;
  void release_extraction(const std::string& session_id) const;
  // The model answered: the sessions kept owed by a failed try are queued again.
  void retry_owed_extractions();
  // Marks the session's extraction as owed when its transcript is saved (else nothing could run
  // it again); a mark that cannot be written is logged.
  void owe_extraction(const std::string& session_id) const;
  void finalize_segment(const recording::SegmentInfo& info);
  void auto_diarization(const AppConfig& config, const std::string& session_id, json& result) const;
  void auto_summary(const std::string& session_id, json& result) const;
  void handle_question_alert(const json& hit);
  json tasks_destination(const json& record);
  void classify_and_backfill_tool(const std::string& task_id, const std::string& task_text,
                                  const std::vector<mcp::ToolMeta>& tools, const LLMConfig& llm,
                                  const std::optional<std::string>& prompt_override) const;
  QuickNoteDraft draft_quick_note(QuickNoteKind kind, const json& lines, const std::string& window,
                                  const AppConfig& config, bool usable) const;

  // Plain records, declared before the parts so that every thread is gone before them: the
  // alerts `status` drains; the last alert's time in epoch seconds (the trigger worker's only);
  // the segment finalisations still queued; the "notes" and "tasks" destinations of triggers.
  AlertQueue question_alerts_;
  double last_question_alert_ = 0;
  PendingFinalizations segment_pending_;
  // Sessions whose finalize is queued or running; whether a try failed only for a while.
  mutable std::mutex extracting_mutex_;
  mutable std::set<std::string> extracting_;
  std::atomic<bool> retry_waiting_{false};
  TriggerDestinations trigger_destinations_;
  CaptureParts parts_;
  // Calendar auto-record every AUTO_RECORD_INTERVAL_S, destroyed first; its fired set lives in
  // its step, as the health loop's state does in its own (10 s, ends with the process).
  std::unique_ptr<DaemonLoop> recorder_health_loop_;
  std::unique_ptr<DaemonLoop> auto_record_loop_;
};

}  // namespace brelvo
