// The recorder's status: the record a poll reads, its warning, and the readers of the live
// transcript.
#include "common/text.h"
#include "recording/recording_context.h"
#include "transcription/model_catalogue.h"

#include <algorithm>
#include <map>

namespace brelvo::recording {

using Recording = RecordingService::Recording;

// The checks run in order of urgency and the first that applies wins, so a poll shows one warning
// at a time. A lost microphone hides a reconnecting call capture, and either hides a backlog or a
// quiet microphone.
std::optional<std::string> status_warning(const WarningFacts& f) {
  const bool recording = f.state == RecorderState::recording;
  if (f.mic_error && recording) return f.mic_error;
  if (f.reconnecting && recording) return f.reconnecting;
  // Tested before the recording check, so this warning is returned in every state, while the
  // others need a recording under way.
  if (f.warning) return f.warning;
  if (!recording) return std::nullopt;
  if (f.queued >= FALLING_BEHIND_SEGMENTS) {
    return "Transcription is falling behind real time (" + std::to_string(f.queued) +
           " segments queued) \xE2\x80\x94 this model is too slow for live use on this machine. Pick a smaller "
           "Whisper model or the Parakeet engine in Settings.";
  }
  // An empty recording_for skips the check. That is the case after a rollover until the new
  // session's first line, because the ledger's start is reset there. A muted microphone is
  // expected to be quiet and is skipped too.
  if (!f.mic_muted && f.recording_for && *f.recording_for >= QUIET_MIC_AFTER_SECONDS && f.mic_peak < QUIET_MIC_PEAK) {
    // Asked last, because it has to consult the transcript. A missing callback counts as nothing
    // heard, so the warning is given.
    if (!f.heard_not_only_others || !f.heard_not_only_others()) {
      return "Microphone level is very low and nothing has been transcribed from it \xE2\x80\x94 check the input "
             "device and volume in System Settings \xE2\x86\x92 Sound \xE2\x86\x92 Input.";
    }
  }
  return std::nullopt;
}

// The recording's own warning goes first, then a failed write, then whatever the block recorder
// reports. The write failure has a mutex of its own, taken here inside the service lock, so code
// holding write_failure_mutex must not go on to take the service lock.
std::optional<std::string> Recording::own_warning_locked() const {
  if (warning) return warning;
  {
    std::lock_guard lock(write_failure_mutex);
    if (write_failure) return write_failure;
  }
  if (const std::shared_ptr<audio::BlockRecorder> recorder = ledger->blocks()) return recorder->warning();
  return std::nullopt;
}

// The maximum of earlier_mic_peak and the peaks of the present lanes, so one loud moment counted
// in earlier_mic_peak keeps the quiet-microphone warning away even when the present lanes are
// silent.
double Recording::mic_peak_locked() const {
  double peak = earlier_mic_peak;
  for (const auto& lane : lanes) peak = std::max(peak, lane->mic_peak());
  return peak;
}

WarningFacts Recording::warning_facts_locked() const {
  WarningFacts f;
  f.state = state;
  // The stored object must hold a string under "message", as set_mic_unavailable writes it; get
  // throws on any other type.
  if (mic_error) f.mic_error = (*mic_error)["message"].get<std::string>();
  f.reconnecting = reconnecting;
  f.warning = own_warning_locked();
  f.queued = decoding.queued();
  f.mic_muted = muted.load();
  if (const std::optional<double> started = ledger->started()) f.recording_for = now() - *started;
  f.mic_peak = mic_peak_locked();
  // Captures this, so the facts must not outlive the recording. status_locked uses them up in the
  // same expression, with the service lock still held.
  f.heard_not_only_others = [this] { return transcript.has_line_not_from_others(); };
  return f;
}

// The caller holds the service lock. Without with_lines the "lines" entry is null and the caller
// fills it in, which keeps the conversion of a long transcript out of the lock.
json Recording::status_locked(bool with_lines) const {
  json s = json::object();
  s["state"] = state_text(state);
  s["error"] = error ? json(*error) : json(nullptr);
  s["model"] = model;
  s["engine"] = engine;
  s["device"] = device_to_json(device);
  s["system_device"] = device_to_json(system_device);
  const std::optional<double> started = ledger->started();
  // Counted from the current session's start, not the recording's: started at 100.0 and read at
  // 112.34 gives 12.3. It is 0.0 outside recording, and again after a rollover until the new
  // session has its first line.
  s["seconds"] = state == RecorderState::recording && started ? round_to(now() - *started, 1) : 0.0;
  s["lines"] = with_lines ? to_json(*transcript.lines()) : json(nullptr);
  s["ev"] = transcript.event_count();
  const std::optional<fs::path> transcript_path = ledger->transcript_path();
  s["transcript_path"] = transcript_path ? json(transcript_path->string()) : json(nullptr);
  s["recording_paths"] = ledger->recording_paths();
  const std::optional<std::string> w = status_warning(warning_facts_locked());
  s["warning"] = w ? json(*w) : json(nullptr);
  s["system_audio_error"] = system_audio_error ? *system_audio_error : json(nullptr);
  s["mic_error"] = mic_error ? *mic_error : json(nullptr);
  json lv = json::object();
  std::map<std::string, double> levels;
  for (const auto& lane : lanes) {
    // A lane without a level adds no key, and of two lanes with the same key the later one counts.
    if (const std::optional<double> level = lane->level()) levels[lane->level_key()] = *level;
  }
  for (const auto& [key, level] : levels) lv[key] = round_to(level, 3);
  s["levels"] = std::move(lv);
  s["suppressed_lines"] = transcript.suppressed();
  s["mic_muted"] = muted.load();
  const std::string session_id = ledger->id();
  s["session_id"] = session_id.empty() ? json(nullptr) : json(session_id);
  s["latency"] = transcript.latency_summary(decoding.pending());
  // This key and error_log exist only in their own state, so a reader has to treat both as
  // optional.
  if (state == RecorderState::starting) s["loading_seconds"] = round_to(now() - loading_since, 1);
  // Where the failure's details went, for the page to name.
  if (state == RecorderState::error) s["error_log"] = fs::absolute(output_dir / RECORDER_ERRORS_LOG).string();
  return s;
}

namespace {

// Carries the same top-level keys as the unconditional part of status_locked, so a page can read
// either record the same way. A key added there belongs here too.
json idle_status() {
  json s = json::object();
  s["state"] = "idle";
  s["error"] = nullptr;
  s["model"] = nullptr;
  s["engine"] = nullptr;
  s["device"] = nullptr;
  s["system_device"] = nullptr;
  s["seconds"] = 0.0;
  s["lines"] = json::array();
  s["ev"] = 0;
  s["transcript_path"] = nullptr;
  s["recording_paths"] = json::array();
  s["warning"] = nullptr;
  s["system_audio_error"] = nullptr;
  s["mic_error"] = nullptr;
  s["levels"] = json::object();
  s["suppressed_lines"] = 0;
  s["mic_muted"] = false;
  s["session_id"] = nullptr;
  s["latency"] = {{"final", nullptr}, {"partial", nullptr}, {"queue_depth", 0}};
  return s;
}

}  // namespace

// The state is read back from the record rather than from the recording, which may have moved on
// since the record was made. Outside starting the record passes through unchanged.
json with_download_figure(json s, const std::string& model) {
  if (state_in(s) == RecorderState::starting) {
    const std::optional<double> mb = transcription::hf_cache_megabytes(model);
    s["download_mb"] = mb ? json(*mb) : json(nullptr);
  }
  return s;
}

// Only a count of 1 takes the singular: "1 utterance was", but "0 utterances were" and "3
// utterances were".
std::string stop_timeout_warning(double timeout_s, int undecoded) {
  return "Transcription did not finish within " + format_float(timeout_s) + " s of stopping; " +
         std::to_string(undecoded) + (undecoded == 1 ? " utterance was" : " utterances were") +
         " left out of the transcript.";
}

json RecordingService::status() const {
  json s;
  std::shared_ptr<Recording> rec;
  {
    std::lock_guard lock(core_->mutex);
    if (!current_) return idle_status();
    // The shared pointer keeps the recording alive after the lock is let go, even if current_ is
    // replaced meanwhile. The lines are read later than "ev", so they may already hold more than
    // that count covers.
    rec = current_;
    s = rec->status_locked(false);
  }
  // Lines are converted and the model cache is looked at outside the service lock.
  s["lines"] = to_json(*rec->transcript.lines());
  return with_download_figure(std::move(s), rec->model);
}

RecorderState RecordingService::state() const {
  std::lock_guard lock(core_->mutex);
  return current_ ? current_->state : RecorderState::idle;
}

// None as well when the recording is live but its id is empty, so a caller never receives an empty
// string as an id.
std::optional<std::string> RecordingService::live_session_id() const {
  std::lock_guard lock(core_->mutex);
  if (!current_ || !is_live(current_->state)) return std::nullopt;
  std::string id = current_->ledger->id();
  if (id.empty()) return std::nullopt;
  return id;
}

json RecordingService::events_since(std::int64_t cursor) const {
  std::shared_ptr<Recording> rec;
  {
    std::lock_guard lock(core_->mutex);
    rec = current_;
  }
  // Without a recording the cursor is ignored: "reset" with no lines tells the reader to drop what
  // it holds and start again from 0.
  if (!rec) return {{"ev", 0}, {"reset", true}, {"lines", json::array()}};
  return rec->transcript.events_since(cursor);
}

std::vector<LiveLine> RecordingService::recent_lines(double seconds) const {
  std::shared_ptr<Recording> rec;
  {
    std::lock_guard lock(core_->mutex);
    rec = current_;
  }
  if (!rec) return {};
  // The window is at least one second: 30 asks for the finals of the last 30 seconds, while 0 or a
  // negative value asks for those of the last one.
  return rec->transcript.finals_since(rec->now() - std::max(1.0, seconds));
}

// The finals are copied under the service lock and joined outside it. Newlines go between lines
// only, so there is none at the end, and no finals give an empty string.
std::string RecordingService::joined_finals(bool with_times) const {
  std::vector<LiveLine> lines;
  {
    std::lock_guard lock(core_->mutex);
    if (current_) lines = current_->transcript.finals();
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    if (with_times) out += "[" + lines[i].at + "] ";
    out += line_text(lines[i]);
  }
  return out;
}

std::string RecordingService::full_text() const {
  return joined_finals(true);
}

std::string RecordingService::plain_text() const {
  return joined_finals(false);
}

}  // namespace brelvo::recording
