// Internal to the recorder: the hub of one recording, which joins its parts (each in a header of
// its own, none of which includes this one), and the thread tool it runs them with. Every thread
// of a recording holds the hub it was started with, so a later recording never reaches an earlier
// one's threads, and a hub outlives any thread that still runs.
#pragma once

#include "recording/capture_lane.h"
#include "recording/decode_lanes.h"
#include "recording/live_transcript.h"
#include "recording/raw_captures.h"
#include "recording/recorder_util.h"
#include "recording/recording_service.h"
#include "recording/session_ledger.h"
#include "transcription/hub_client.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace brelvo::recording {

// A thread that reports its end, so it can be joined with a time-out. A handle is started once
// and never re-assigned. Its destructor joins (or, run on the thread itself as the last owner of
// its context lets go, detaches a thread that is returning and touches nothing more).
class Worker {
 public:
  Worker() = default;
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void start(std::function<void()> body);
  bool started() const { return done_ != nullptr; }
  // Whether the body has not yet returned.
  bool running() const { return done_ && !done_->is_set(); }
  // Waits up to `seconds` for the body to return.
  bool wait(double seconds) const { return !done_ || done_->wait(seconds); }
  // Waits for the end and joins.
  void join();
  // Joins when the body has returned within `seconds`; else leaves the thread running.
  bool join_for(double seconds);

 private:
  std::thread thread_;
  std::shared_ptr<Event> done_;
};

struct SourcePair {
  std::optional<std::string> label;
  audio::DeviceId device;
};

// What every recording of one service shares: the service lock, the setup and the identifiers
// minted so far.
struct RecordingService::Core {
  explicit Core(RecorderSetup setup);
  double now() const { return setup.clock(); }
  // Under the service lock, after the state of the current recording changed.
  void state_changed() const {
    if (setup.state_listener) setup.state_listener();
  }

  mutable std::mutex mutex;  // the service lock: held for bookkeeping only
  RecorderSetup setup;
  SessionIdMint ids;
};

// What the status warning is chosen from, first match winning: the microphone's outage, the
// system audio's reconnection, the recorder's own warning (a handler or block write failure,
// a stop that timed out, the block recorder's), a decode queue falling behind, a microphone
// that has stayed near silence.
struct WarningFacts {
  RecorderState state = RecorderState::idle;
  std::optional<std::string> mic_error;  // its message
  std::optional<std::string> reconnecting;
  std::optional<std::string> warning;
  std::size_t queued = 0;
  bool mic_muted = false;
  std::optional<double> recording_for;  // seconds since the session started
  double mic_peak = 0;
  // Whether a final line came from another source than "Others"; asked only when it matters.
  std::function<bool()> heard_not_only_others;
};
std::optional<std::string> status_warning(const WarningFacts& facts);

// The hub of one recording: its lifecycle state and sources, joined to its parts (capture lanes,
// decode lanes, live transcript, session ledger, block recorder), each with a lock of its own.
// Every method is one of the hub's files: recording_service.cpp (lifecycle and supervisor),
// recording_capture.cpp (the capture lanes' side), source_recovery.cpp (resilient sources and
// source change), recording_lines.cpp (final lines, triggers and questions), recording_status.cpp
// (the status) and recording_sessions.cpp (rollover and manifests).
struct RecordingService::Recording : LaneHost, DecodeHost, std::enable_shared_from_this<Recording> {
  explicit Recording(std::shared_ptr<Core> core);

  // Constant after start: set by `start` before the supervisor runs, then only read.
  std::shared_ptr<Core> core;
  fs::path output_dir;
  audio::DeviceId device;
  std::string engine;
  std::string model;
  double loading_since = 0;
  bool save_transcripts = true;
  bool save_recordings = false;  // FLAC blocks, and with them session rollover
  double gap_s = 300.0;
  double cap_s = 3600.0;
  bool triggers_enabled = false;
  json trigger_rules = json::array();
  double context_seconds = 45.0;
  double forward_seconds = 15.0;
  bool question_watch = false;
  std::vector<std::string> user_names;
  std::unique_ptr<SessionLedger> ledger;  // its own locks
  // Set once the recording ends.
  const audio::StopPtr recording_stop = std::make_shared<audio::StopSignal>();

  // Under the service lock (Core::mutex).
  RecorderState state = RecorderState::starting;
  std::optional<std::string> error;
  audio::DeviceId system_device;
  std::vector<SourcePair> sources;
  bool two_sources = false;
  std::optional<std::string> warning;
  std::optional<json> mic_error;
  std::optional<json> system_audio_error;
  std::optional<std::string> reconnecting;
  std::vector<std::shared_ptr<CaptureLane>> lanes;  // the current generation's
  double earlier_mic_peak = 0;                      // the microphone peak of earlier generations
  std::shared_ptr<audio::EchoCanceller> aec;        // the current generation's, or none
  // Replaced at each source change; the signal itself has its own lock.
  audio::StopPtr generation_stop = std::make_shared<audio::StopSignal>();
  std::optional<audio::DeviceId> change_request;

  // Under blocks_mutex: capture lanes feed the block recorder until it is closed; shutdown closes
  // it while a lane may still run.
  std::mutex blocks_mutex;
  std::shared_ptr<audio::BlockRecorder> blocks;
  bool blocks_closed = false;

  // Under write_failure_mutex, a leaf lock: the block recorder reports under its own lock, which
  // the status takes under the service lock.
  mutable std::mutex write_failure_mutex;
  std::optional<std::string> write_failure;      // the first failed block write
  std::optional<std::string> manifest_failure;   // the last failed manifest write
  std::vector<std::string> unfinished_sessions;  // sessions whose manifest failed

  // Atomics, read without a lock.
  std::atomic<bool> muted{false};          // read by the capture lanes
  std::atomic<bool> decoder_ready{false};  // the decoder is built (lines can still come)

  // Parts and signals with locks of their own.
  RawCaptures raw_captures;  // kept only with the blocks
  LiveTranscript transcript;
  DecodeLanes decoding;
  BlockingQueue<std::optional<json>> trigger_queue;  // none is the end marker
  Event change_done;
  Event capture_done;  // the capture loop is left and the block recorder closed
  Event finished;      // every thread but the supervisor has ended and the decoder is released
  Event stopped;       // `stop` or `shutdown` has written the files
  // Set by a stop: the default decoder build's model download ends at once.
  transcription::DownloadCancel model_download;
  Worker supervisor;

  double now() const override { return core->now(); }
  bool has_two_sources_locked() const { return sources.size() == 2; }

  // What the capture lanes hand over (recording_capture.cpp).
  bool mic_muted() const override { return muted.load(); }
  double partial_interval() const override { return decoding.partial_interval(); }
  void utterance_closed(const std::optional<std::string>& label, std::string audio, double at) override;
  void utterance_open(const std::optional<std::string>& label, const std::string& audio, double at) override;
  void end_of_speech(const std::optional<std::string>& label, const std::string& audio, double at) override;
  void speech_resumed(const std::optional<std::string>& label, double at) override;
  void block_audio(const std::string& track, std::string_view audio, double at, bool speech) override;
  void raw_frame(const std::string& track, std::string_view frame) override;
  void block_outage(const std::string& track, double until) override;  // source_recovery.cpp

  // What the decode lanes hand over (recording_lines.cpp).
  void final_line(const std::string& key, std::int64_t segment, LiveLine line, double t_done) override;
  void decode_failed(const std::string& message) override;

  // recording_service.cpp: lifecycle and supervisor.
  void run();
  void capture_generations(const std::shared_ptr<audio::BlockRecorder>& recorder);
  void fail(const std::string& message);
  void rebuild_sources_locked();
  void level_report();
  StopSummary summary_locked() const;
  // Writes the files and ends the stop; `stop_warning` becomes the recorder's warning.
  StopSummary finish_stop(const std::optional<std::string>& stop_warning = std::nullopt);
  // Hands the sessions a failed write or manifest left unfinished to the repair handler.
  void request_repair(const StopSummary& summary);

  // recording_capture.cpp: the capture lanes and the block recorder.
  void capture(std::optional<std::string> label, audio::DeviceId device, audio::StopPtr generation);
  audio::BlockWriterFactory reporting_writers(audio::BlockWriterFactory inner);
  void close_blocks();
  void report_block_write_failure(const std::string& detail);

  // recording_lines.cpp: final lines, triggers and questions.
  void trigger_loop();
  void enqueue_triggers(const LiveLine& line, const std::string& session);
  void enqueue_question(const LiveLine& line, const std::string& session);

  // recording_status.cpp: the status.
  WarningFacts warning_facts_locked() const;
  // The recorder's own warning, else the first failed block write, else the block recorder's.
  std::optional<std::string> own_warning_locked() const;
  double mic_peak_locked() const;
  // The status record; its line list is converted outside the service lock by `status`.
  json status_locked(bool with_lines = true) const;

  // source_recovery.cpp: resilient sources, drop and source change.
  std::unique_ptr<audio::FrameStream> resilient_mic_frames(const audio::DeviceId& device, audio::StopPtr generation);
  std::unique_ptr<audio::FrameStream> resilient_system_frames(const audio::DeviceId& device, audio::StopPtr generation);
  void drop_others_capture(const std::string& message, const std::string& kind);
  void set_mic_unavailable(const std::string& detail, audio::AudioFault fault);
  void clear_mic_unavailable();
  void set_system_reconnecting(audio::AudioFault fault);
  void clear_system_reconnecting();
  bool records_allowed_locked() const { return state == RecorderState::recording && !recording_stop->is_set(); }

  // recording_sessions.cpp: rollover and manifests through the ledger.
  void rollover_session(const audio::BlockBoundary& boundary);
  // Finishes the sessions closed at a split that nothing is being decoded for any more (all of
  // them with `force`): manifest, raw captures and the segment handler.
  void settle_sessions(bool force);
  // The session has ended: its raw captures go unless verbose diagnostics keep them.
  void finish_raw_captures(const std::string& session);
  // Writes the manifest of `closed`, or of the current session, with the latency and echo
  // canceller figures. A failure is kept for the stop's warning and its repair.
  void write_manifest(std::optional<ManifestInput> closed = std::nullopt);
  // The stop's warning: `warning` joined with the block write and manifest failures it does not
  // already name.
  std::optional<std::string> stop_warning_with_failures(std::optional<std::string> warning) const;
};

// Helpers of the hub's files.
std::string device_label(const audio::DeviceId& device);
json device_to_json(const audio::DeviceId& device);
bool device_is_none(const audio::DeviceId& device);
// The answer of a stop whose decoding did not end in time.
std::string stop_timeout_warning(double timeout_s, int undecoded);
// The status with `download_mb` added while it is "starting" (looks at the model cache on disk;
// call it outside the service lock).
json with_download_figure(json status, const std::string& model);

}  // namespace brelvo::recording
