// The decoding lanes of a recording: finals from the decode queue and provisional lines from the
// partial slots, one decode at a time through the gate, into the live transcript and the session
// ledger; the trigger and question hand-over; the status.
#include "audio/echo_test.h"
#include "common/clock.h"
#include "common/text.h"
#include "llm/questions.h"
#include "recording/recording_context.h"
#include "transcription/model_catalogue.h"
#include "triggers/trigger_rules.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace brelvo::recording {

using Recording = RecordingService::Recording;

namespace {

LiveLine make_line(const std::optional<std::string>& label, double start, std::string text, bool final) {
  LiveLine line;
  line.at = local_time_text(start, "%H:%M:%S");
  line.ts = round_to(start, 2);
  line.speaker = label;
  line.text = std::move(text);
  line.final = final;
  return line;
}

std::string format_seconds(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

std::vector<float> normalised_audio(std::string_view pcm) {
  const std::vector<std::int16_t> samples = audio::pcm_to_samples(pcm);
  std::vector<float> out(samples.size());
  float peak = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    out[i] = static_cast<float>(samples[i]) / 32768.0f;
    peak = std::max(peak, std::fabs(out[i]));
  }
  if (peak > 0.02f && peak < 0.5f) {
    const float gain = std::min(8.0f, 0.9f / peak);
    for (float& x : out) x *= gain;
  }
  return out;
}

void Recording::transcribe_loop(std::shared_ptr<transcription::Transcriber> decoder) {
  while (true) {
    std::optional<DecodeItem> item = decode_queue.pop();
    if (!item) {
      decode_queue.push(std::nullopt);  // the other lane sees the end too
      return;
    }
    const std::shared_ptr<Speculation> spec = item->speculation;
    // Partials wait until this final is over, its line published; a speculative one is over once
    // it is published or dropped, which may come after its decode.
    bool over = !spec;
    struct Done {
      DecodeGate& gate;
      bool& over;
      ~Done() {
        if (over) gate.final_done();
      }
    } done{gate, over};
    const std::size_t samples = item->audio.size() / 2;
    const double audio_s = static_cast<double>(samples) / audio::SAMPLE_RATE;
    if (abandon.load() || (spec && spec->cancel.load())) {
      if (!spec) ++skipped;
      if (spec) {
        std::lock_guard lock(core->mutex);
        spec->decoded = true;
        over = spec->dropped;
      }
      continue;
    }
    if (audio_s < MIN_SEGMENT_SECONDS) continue;

    const std::vector<float> floats = normalised_audio(item->audio);
    std::string text;
    bool cancelled = false;
    gate.enter_final();
    // Waiting for the decoder (another final, or a partial giving way) counts as queue time.
    const double t_dequeue = now();
    ++finals_decoding;
    try {
      text = trim(decoder->transcribe_cancellable(floats, false, spec ? spec->cancel : cancel_finals));
    } catch (const transcription::DecodeCancelled&) {
      cancelled = true;
    } catch (const std::exception& e) {
      text.clear();
      std::lock_guard lock(core->mutex);
      error = std::string("transcription error on a chunk: ") + e.what();
    }
    gate.leave();
    --finals_decoding;
    const double t_done = now();
    if (spec) {
      std::optional<DecodeItem> closed;
      {
        std::lock_guard lock(core->mutex);
        spec->decoded = true;
        spec->t_dequeue = t_dequeue;
        spec->t_done = t_done;
        if (!cancelled) spec->text = text;
        if (spec->dropped) {
          over = true;
        } else if (spec->closed && !spec->text) {
          // the decodes were stopped after the utterance closed: it is left out
          spec->dropped = true;
          over = true;
          ++skipped;
          continue;
        } else if (spec->closed && spec->text) {
          closed = std::move(spec->closed);
          spec->dropped = true;  // published once
          over = true;
        }
        // otherwise the close or the resumption settles it
      }
      if (over && !closed) {
        ++speculations_dropped;
        recorder_log("speculative final dropped (" + item->label.value_or("input") + "): speech resumed");
      }
      if (closed) publish_final(*closed, text, t_dequeue, t_done);
      continue;
    }
    if (cancelled) {
      ++skipped;
      continue;
    }
    publish_final(*item, text, t_dequeue, t_done);
  }
}

void Recording::publish_final(const DecodeItem& item, const std::string& text, double t_dequeue, double t_done) {
  const std::size_t samples = item.audio.size() / 2;
  const double audio_s = static_cast<double>(samples) / audio::SAMPLE_RATE;
  const double speech_start = item.enqueued - audio_s;
  // A speculative final may be decoded before its utterance closed: no time is spent waiting.
  t_dequeue = std::max(t_dequeue, item.enqueued);
  t_done = std::max(t_done, item.enqueued);
  const std::string key = label_key(item.label);
  std::size_t depth = decode_queue.size();
  transcript.record_final_latency({round_to(audio_s, 2), round_to(t_dequeue - item.enqueued, 3),
                                   round_to(t_done - t_dequeue, 3), round_to(t_done - item.enqueued, 3)});
  recorder_log("final lat (" + item.label.value_or("input") + "): audio=" + format_seconds(audio_s, 2) + "s queue=" +
               format_seconds(t_dequeue - item.enqueued, 3) + "s decode=" + format_seconds(t_done - t_dequeue, 3) +
               "s e2e=" + format_seconds(t_done - item.enqueued, 3) + "s qdepth=" + std::to_string(depth));

  bool two = false;
  {
    std::lock_guard lock(core->mutex);
    two = has_two_sources_locked();
  }
  // The line is published and appended under the session it belongs to (see rollover).
  const std::optional<SessionLedger::Published> published = ledger->publish(
      [&] {
        return transcript.add_final(key, item.segment, make_line(item.label, speech_start, text, true), two, t_done);
      },
      t_done);
  if (!published) return;
  const LiveLine& line = published->line;
  if (triggers_enabled) enqueue_triggers(line, published->session_id);
  if (question_watch && line.speaker == "Others") enqueue_question(line, published->session_id);
}

void Recording::cancel_speculations() {
  std::lock_guard lock(core->mutex);
  for (const auto& weak : live_speculations)
    if (const std::shared_ptr<Speculation> spec = weak.lock()) spec->cancel = true;
}

void Recording::partial_loop(std::shared_ptr<transcription::Transcriber> decoder) {
  while (!recording_stop->is_set()) {
    if (!partial_wake.wait(0.25)) continue;
    partial_wake.clear();
    while (!recording_stop->is_set()) {
      // Waits while finals decode, so the slot taken next holds the newest audio.
      if (!gate.enter_partial()) return;
      struct Leave {
        DecodeGate& gate;
        ~Leave() { gate.leave(); }
      } leave{gate};
      // A final waiting in the queue goes first.
      if (decode_queue.size() > 0) break;
      std::optional<PartialSlot> slot = partial_slots.take();
      if (!slot) break;
      const std::string key = label_key(slot->label);
      if (partial_is_stale(key, slot->seg_id)) continue;
      const std::vector<float> floats = normalised_audio(slot->audio);
      const double t0 = now();
      std::string text;
      try {
        text = trim(decoder->transcribe_cancellable(floats, true, gate.partial_cancel()));
      } catch (const std::exception&) {
        continue;  // failed, or gave way to a final
      }
      const double t1 = now();
      const double decode_s = t1 - t0;
      partial_pause = next_partial_interval(decode_s);
      transcript.record_partial_latency({round_to(decode_s, 3), round_to(t1 - slot->t_set, 3)});
      recorder_log("partial lat (" + slot->label.value_or("input") + "): decode=" + format_seconds(decode_s, 3) +
                   "s age=" + format_seconds(t1 - slot->t_set, 3) + "s");
      if (text.empty() || partial_is_stale(key, slot->seg_id)) continue;
      transcript.add_partial(key, slot->seg_id, make_line(slot->label, slot->t_start, text, false));
    }
  }
}

double next_partial_interval(double decode_s) {
  return std::min(PARTIAL_INTERVAL_SECONDS, std::max(PARTIAL_MIN_INTERVAL_SECONDS, 1.5 * decode_s));
}

bool Recording::partial_is_stale(const std::string& key, std::int64_t seg_id) {
  // Closed once the segment counter has reached it (queued for its final decode), final once
  // the transcript has taken its final; none is decoded once its speech has ended.
  {
    std::lock_guard lock(core->mutex);
    const auto counter = segment_counters.find(key);
    if (counter != segment_counters.end() && seg_id <= counter->second) return true;
    // its speech has ended: the final comes next
    const auto ending = ending_segments.find(key);
    if (ending != ending_segments.end() && seg_id <= ending->second) return true;
  }
  return transcript.is_final(key, seg_id);
}

void Recording::enqueue_triggers(const LiveLine& line, const std::string& session) {
  json hits;
  try {
    hits = match_rules(line.text, trigger_rules);
  } catch (...) {
    return;
  }
  if (!hits.is_array() || hits.empty()) return;
  const double fire_at = now() + forward_seconds;
  auto field = [](const json& rule, const char* name) {
    const auto it = rule.find(name);
    return it == rule.end() ? json(nullptr) : *it;
  };
  for (const json& rule : hits) {
    json hit = json::object();
    hit["label"] = field(rule, "label");
    hit["category"] = field(rule, "category");
    hit["destination"] = field(rule, "destination");
    hit["prompt"] = field(rule, "prompt");
    hit["phrase"] = field(rule, "matched_phrase");
    hit["session_id"] = session;
    hit["at"] = line.at;
    hit["ts"] = line.ts;
    hit["fire_at"] = fire_at;
    trigger_queue.push(std::move(hit));
  }
}

void Recording::enqueue_question(const LiveLine& line, const std::string& session) {
  bool passes = false;
  try {
    passes = looks_like_question(line.text, user_names);
  } catch (...) {
    passes = false;
  }
  if (!passes) return;
  json hit = json::object();
  hit["kind"] = "question_alert";
  hit["session_id"] = session;
  hit["at"] = line.at;
  hit["ts"] = line.ts;
  hit["line"] = line.text;
  hit["user_names"] = user_names;
  hit["context_s"] = QUESTION_BACK_SECONDS;
  hit["forward_s"] = QUESTION_FORWARD_SECONDS;
  hit["fire_at"] = now() + QUESTION_FORWARD_SECONDS;
  trigger_queue.push(std::move(hit));
}

void Recording::trigger_loop() {
  while (true) {
    std::optional<json> hit = trigger_queue.pop();
    if (!hit) return;
    const double fire_at = hit->value("fire_at", 0.0);
    while (!recording_stop->is_set()) {
      const double left = fire_at - now();
      if (left <= 0) break;
      recording_stop->wait(std::min(left, 0.25));
    }
    {
      const double back = hit->contains("context_s") ? (*hit)["context_s"].get<double>() : context_seconds;
      const double forward = hit->contains("forward_s") ? (*hit)["forward_s"].get<double>() : forward_seconds;
      const auto ts = hit->find("ts");
      const double center = ts != hit->end() && ts->is_number() ? ts->get<double>() : now();
      (*hit)["context"] = transcript.context_window(center, back, forward);
    }
    try {
      core->setup.trigger_handler(*hit);
    } catch (const std::exception& e) {
      recorder_log(std::string("trigger handler error: ") + e.what());
    } catch (...) {
      recorder_log("trigger handler error: unknown failure");
    }
  }
}

std::optional<std::string> status_warning(const WarningFacts& f) {
  const bool recording = f.state == RecorderState::recording;
  if (f.mic_error && recording) return f.mic_error;
  if (f.reconnecting && recording) return f.reconnecting;
  if (f.warning) return f.warning;
  if (!recording) return std::nullopt;
  if (f.queued >= FALLING_BEHIND_SEGMENTS) {
    return "Transcription is falling behind real time (" + std::to_string(f.queued) +
           " segments queued) \xE2\x80\x94 this model is too slow for live use on this machine. Pick a smaller "
           "Whisper model or the Parakeet engine in Settings.";
  }
  if (!f.mic_muted && f.recording_for && *f.recording_for >= QUIET_MIC_AFTER_SECONDS && f.mic_peak < QUIET_MIC_PEAK) {
    if (!f.heard_not_only_others || !f.heard_not_only_others()) {
      return "Microphone level is very low and nothing has been transcribed from it \xE2\x80\x94 check the input "
             "device and volume in System Settings \xE2\x86\x92 Sound \xE2\x86\x92 Input.";
    }
  }
  return std::nullopt;
}

std::optional<std::string> Recording::own_warning_locked() const {
  if (warning) return warning;
  {
    std::lock_guard lock(write_failure_mutex);
    if (write_failure) return write_failure;
  }
  if (const std::shared_ptr<audio::BlockRecorder> recorder = ledger->blocks()) return recorder->warning();
  return std::nullopt;
}

double Recording::mic_peak_locked() const {
  double peak = earlier_mic_peak;
  for (const auto& lane : lanes) peak = std::max(peak, lane->mic_peak());
  return peak;
}

WarningFacts Recording::warning_facts_locked() const {
  WarningFacts f;
  f.state = state;
  if (mic_error) f.mic_error = (*mic_error)["message"].get<std::string>();
  f.reconnecting = reconnecting;
  f.warning = own_warning_locked();
  f.queued = decode_queue.size();
  f.mic_muted = muted.load();
  if (const std::optional<double> started = ledger->started()) f.recording_for = now() - *started;
  f.mic_peak = mic_peak_locked();
  f.heard_not_only_others = [this] { return transcript.has_line_not_from_others(); };
  return f;
}

json Recording::status_locked(bool with_lines) const {
  json s = json::object();
  s["state"] = state_text(state);
  s["error"] = error ? json(*error) : json(nullptr);
  s["model"] = model;
  s["engine"] = engine;
  s["device"] = device_to_json(device);
  s["system_device"] = device_to_json(system_device);
  const std::optional<double> started = ledger->started();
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
    if (const std::optional<double> level = lane->level()) levels[lane->level_key()] = *level;
  }
  for (const auto& [key, level] : levels) lv[key] = round_to(level, 3);
  s["levels"] = std::move(lv);
  s["suppressed_lines"] = transcript.suppressed();
  s["mic_muted"] = muted.load();
  const std::string session_id = ledger->id();
  s["session_id"] = session_id.empty() ? json(nullptr) : json(session_id);
  s["latency"] = transcript.latency_summary(pending_decodes());
  if (state == RecorderState::starting) s["loading_seconds"] = round_to(now() - loading_since, 1);
  // Where the failure's details went, for the page to name.
  if (state == RecorderState::error) s["error_log"] = fs::absolute(output_dir / RECORDER_ERRORS_LOG).string();
  return s;
}

namespace {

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

json with_download_figure(json s, const std::string& model) {
  if (s["state"] == "starting") {
    const std::optional<double> mb = transcription::hf_cache_megabytes(model);
    s["download_mb"] = mb ? json(*mb) : json(nullptr);
  }
  return s;
}

std::string stop_timeout_warning(double timeout_s, int undecoded) {
  return "Transcription did not finish within " + format_float(timeout_s) + " s of stopping; " +
         std::to_string(undecoded) + (undecoded == 1 ? " utterance was" : " utterances were") +
         " left out of the transcript.";
}

std::size_t Recording::pending_decodes() const {
  // end markers are no utterances
  return decode_queue.count_if([](const std::optional<DecodeItem>& item) { return item.has_value(); });
}

json RecordingService::status() const {
  json s;
  std::shared_ptr<Recording> rec;
  {
    std::lock_guard lock(core_->mutex);
    if (!current_) return idle_status();
    rec = current_;
    s = rec->status_locked(false);
  }
  // Lines are converted and the model cache is looked at outside the service lock.
  s["lines"] = to_json(*rec->transcript.lines());
  return with_download_figure(std::move(s), rec->model);
}

json RecordingService::events_since(std::int64_t cursor) const {
  std::shared_ptr<Recording> rec;
  {
    std::lock_guard lock(core_->mutex);
    rec = current_;
  }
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
  return rec->transcript.finals_since(rec->now() - std::max(1.0, seconds));
}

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
