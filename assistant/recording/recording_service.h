// The live meeting recorder: records the microphone ("You") and optionally the system audio
// ("Others"), cuts utterances, decodes them into a live transcript with numbered events, keeps
// activity-gated FLAC blocks, recovers lost sources and splits long recordings into sessions.
// All work runs on the recorder's own threads; every public operation is safe from any thread.
#pragma once

#include "audio/block_recorder.h"
#include "audio/capture.h"
#include "audio/echo_canceller.h"
#include "audio/segmenter.h"
#include "common/files.h"
#include "common/json_text.h"
#include "transcription/transcriber.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo::recording {

// The recorder's failures, appended in the output folder; an error status names its path as
// `error_log`.
inline constexpr const char* RECORDER_ERRORS_LOG = "recorder-errors.log";

inline constexpr double MIC_REACQUIRE_BACKOFF_S = 2.0;
inline constexpr double SYSTEM_REACQUIRE_BACKOFF_S = 2.0;
inline constexpr int SYSTEM_MAX_RELAUNCHES = 3;
inline constexpr double SYSTEM_RELAUNCH_WINDOW_S = 3600.0;
inline constexpr double MIN_SEGMENT_SECONDS = 0.4;
inline constexpr double PARTIAL_INTERVAL_SECONDS = 1.5;
inline constexpr double PARTIAL_MIN_INTERVAL_SECONDS = 0.4;
inline constexpr double PARTIAL_MIN_SECONDS = 1.0;
inline constexpr double PARTIAL_MAX_SECONDS = 8.0;
inline constexpr int FINAL_WORKERS = 2;
inline constexpr std::size_t EVENT_LOG_MAX = 1000;
inline constexpr double QUESTION_BACK_SECONDS = 30.0;
inline constexpr double QUESTION_FORWARD_SECONDS = 6.0;
inline constexpr std::size_t FALLING_BEHIND_SEGMENTS = 3;
inline constexpr double QUIET_MIC_PEAK = 0.02;
inline constexpr double QUIET_MIC_AFTER_SECONDS = 30.0;
inline constexpr std::size_t LATENCY_RECORDS = 50;
// Utterances waiting for final decoding at most; past it the oldest is skipped with a logged
// warning (its audio stays in the blocks when recordings are kept).
inline constexpr std::size_t DECODE_BACKLOG_MAX = 64;
inline constexpr double LEVEL_DECAY = 0.9;
inline constexpr std::size_t DEBUG_CAPTURE_MAX_BYTES = 9'600'000;
inline constexpr double LEVEL_REPORT_INTERVAL_S = 5.0;
// The whole stop, decoding and unwinding, stays inside the desktop program's 60 s read with room
// for the route's own work.
inline constexpr double STOP_TIMEOUT_S = 40.0;
// The end of a stop's time kept for cancelled decodes to unwind, so that no line arrives after
// the answer and the decoder is released before it.
inline constexpr double STOP_UNWIND_S = 2.0;
inline constexpr double SOURCE_CHANGE_TIMEOUT_S = 10.0;
// How long `shutdown` waits for the recorder's threads: well inside the 3 s that the desktop
// program grants the backend between SIGTERM and SIGKILL.
inline constexpr double SHUTDOWN_TIMEOUT_S = 2.0;

// The recorder's state; its texts ("idle", "recording", ...) appear only in the status.
enum class RecorderState { idle, starting, recording, stopping, error };
const char* state_text(RecorderState state);
// Starting, recording or stopping: a recording holds the recorder and its session.
bool is_live(RecorderState state);
// The state a status record names; none when it names no known state. Throws what reading a
// non-text `state` throws.
std::optional<RecorderState> state_in(const json& status);

// The one error of the lifecycle operations; the message is meant for the user.
struct RecorderError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One line of the live transcript.
struct LiveLine {
  std::string at;                      // local "HH:MM:SS" of the start of speech
  double ts = 0;                       // the same instant in epoch seconds, 2 decimals
  std::optional<std::string> speaker;  // "You", "Others", or none in a microphone-only recording
  std::string text;
  bool final = false;
  std::int64_t seq = 0;  // shared by a partial line and the final line of one utterance
};

// {at, ts, speaker, text, final, seq}.
json to_json(const LiveLine& line);
json to_json(const std::vector<LiveLine>& lines);
// "Label: text", or the bare text without a speaker.
std::string line_text(const LiveLine& line);
// Sorts by (ts, seq): the speech order every reader uses.
void sort_speech_order(std::vector<LiveLine>& lines);

// The parameters of `start`.
struct RecordingOptions {
  audio::DeviceId device;            // the microphone; none is the default one
  std::optional<std::string> model;  // none: the default Whisper model
  std::string engine = "whisper";
  audio::DeviceId system_device;  // a device, "system", or none for the microphone only
  bool save_transcripts = true;
  bool save_recordings = false;  // FLAC blocks, and with them session rollover
  double silence_gap_s = 300.0;
  double max_block_s = 3600.0;
  bool triggers_enabled = false;
  json trigger_rules;  // an array of rule objects; null gives none
  double trigger_context_seconds = 45.0;
  double trigger_forward_seconds = 15.0;  // negative values count as 0
  bool question_alerts = false;
  std::vector<std::string> user_names;  // blank entries are dropped
};

// Given to the segment handler at each automatic session split.
struct SegmentInfo {
  std::string session_id;  // the closed session
  std::string reason;      // "gap" or "cap"
  std::int64_t dropped_samples = 0;
  std::string new_session_id;
  std::string text;  // the closed session's lines as label texts joined by "\n"

  json to_json() const;
};

// The result of `stop`.
struct StopSummary {
  std::string session_id;
  std::optional<std::string> transcript_path;
  std::vector<std::string> recording_paths;  // every block of the recording, across rollovers
  std::optional<std::string> warning;
  std::vector<LiveLine> lines;  // final lines of the current session in speech order
  std::string text;
  std::optional<std::string> error;

  json to_json() const;
};

using TranscriberFactory =
    std::function<std::unique_ptr<transcription::Transcriber>(const std::string& engine, const std::string& model)>;
// Throws when no echo canceller can be made; the recorder then runs without.
using EchoCancellerFactory = std::function<std::unique_ptr<audio::EchoCanceller>()>;
// Called on the trigger worker with each trigger hit or question hit, one at a time.
using TriggerHandler = std::function<void(const json& hit)>;
// Called on the supervisor thread at each automatic session split; must return promptly.
using SegmentHandler = std::function<void(const SegmentInfo& info)>;
// Called by a stop whose block writes or manifests failed, with the sessions to repair; must
// return promptly (the repair itself runs elsewhere).
using RepairHandler = std::function<void(const std::vector<std::string>& session_ids)>;
// Epoch seconds now. Time stamps, session ids, block boundaries and the relaunch window follow
// it; waits and back-offs run on the real clock.
using Clock = std::function<double()>;

// What the recorder is built from; empty members take the defaults named.
struct RecorderSetup {
  fs::path output_dir = "./out";
  audio::AudioSourceFactory audio_source_factory;  // audio::auto_source
  // Empty: transcription::build_transcriber, with the model download a stop cancels.
  TranscriberFactory transcriber_factory;
  audio::SegmenterFactory segmenter_factory;  // audio::build_segmenter
  TriggerHandler trigger_handler;             // none: triggers and question alerts stay off
  SegmentHandler segment_handler;
  RepairHandler repair_handler;
  audio::BlockWriterFactory block_writer_factory;  // FLAC files
  EchoCancellerFactory echo_canceller_factory;     // audio::EchoCanceller
  Clock clock;                                     // the wall clock
  // Asked as each session ends: whether the echo canceller's raw captures stay with the session
  // (verbose diagnostics). None: they go.
  std::function<bool()> keep_raw_captures;
  // Called after each change of the state, under the recorder's lock: it must return at once and
  // must not call the recorder.
  std::function<void()> state_listener;
};

class RecordingService {
 public:
  // Starts no thread.
  explicit RecordingService(RecorderSetup setup = {});
  // Ends a running recording as `shutdown` does and waits for every thread of the service.
  ~RecordingService();
  RecordingService(const RecordingService&) = delete;
  RecordingService& operator=(const RecordingService&) = delete;

  // Begins a recording and returns the status (normally "starting"). Throws RecorderError
  // "already starting", "already recording" or "already stopping".
  json start(const RecordingOptions& options);

  // Ends the recording within `timeout_s` seconds of the recorder's clock: waits for the
  // utterances still queued to be decoded, rewrites the transcript, writes the manifest. When
  // decoding has not finished STOP_UNWIND_S before the end (at once for shorter time-outs), the
  // decodes are stopped, no line arrives after the answer, and the summary's warning says how
  // many utterances are missing. A model download still under way is cancelled (its partial file
  // stays for the next start), so a stop while starting never waits for it. After a failure it
  // returns at once and writes nothing. Throws RecorderError "not recording" unless starting,
  // recording or failed.
  StopSummary stop(double timeout_s = STOP_TIMEOUT_S);

  // For process exit: stops a running recording within `timeout_s` so that open FLAC blocks are
  // closed and the transcript and manifest are written. Decodes in flight are stopped and
  // utterances not yet decoded are skipped (their audio is in the blocks). Returns the summary
  // when it stopped a recording. Never throws.
  std::optional<StopSummary> shutdown(double timeout_s = SHUTDOWN_TIMEOUT_S) noexcept;

  // Switches the system audio (a device, "system", or none) during a recording and returns the
  // status once the change is in force. Throws RecorderError "not recording", "a source change
  // is already in progress", "source change timed out" or "recording ended during the source
  // change".
  json set_system_device(const audio::DeviceId& system_device, double timeout_s = SOURCE_CHANGE_TIMEOUT_S);

  // Mutes or unmutes the microphone; returns the status. Throws RecorderError "not recording"
  // unless starting or recording.
  json set_mic_muted(bool muted);

  // The status record.
  json status() const;
  // The state that the status names.
  RecorderState state() const;
  // The session being recorded while starting, recording or stopping; none otherwise.
  std::optional<std::string> live_session_id() const;
  // {ev, events} of the events numbered above `cursor`, or {ev, reset: true, lines}.
  json events_since(std::int64_t cursor) const;
  // Final lines spoken in the last max(1, seconds) seconds, in speech order.
  std::vector<LiveLine> recent_lines(double seconds) const;
  // Final lines as "[at] label text" joined by "\n"; plain_text without the time.
  std::string full_text() const;
  std::string plain_text() const;

  struct Core;
  struct Recording;

 private:
  void reap_retired();
  std::string joined_finals(bool with_times) const;

  std::shared_ptr<Core> core_;
  std::shared_ptr<Recording> current_;               // guarded by the service lock
  std::vector<std::shared_ptr<Recording>> retired_;  // earlier recordings whose threads may still run
};

}  // namespace brelvo::recording
