#include "recording/decode_lanes.h"

#include "common/text.h"
#include "recording/recorder_util.h"
#include "transcription/core_load.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace brelvo::recording {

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

void DecodeGate::final_queued() {
  std::lock_guard lock(mutex_);
  ++finals_pending_;
  partial_cancel_ = true;
}

void DecodeGate::final_done() {
  {
    std::lock_guard lock(mutex_);
    finals_pending_ = std::max(0, finals_pending_ - 1);
  }
  cv_.notify_all();
}

void DecodeGate::enter_final() {
  std::unique_lock lock(mutex_);
  partial_cancel_ = true;
  cv_.wait(lock, [this] { return !busy_; });
  busy_ = true;
}

bool DecodeGate::enter_partial() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return closed_ || (!busy_ && finals_pending_ == 0); });
  if (closed_) return false;
  busy_ = true;
  partial_cancel_ = false;
  return true;
}

void DecodeGate::leave() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  cv_.notify_all();
}

void DecodeGate::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    partial_cancel_ = true;
  }
  cv_.notify_all();
}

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

double next_partial_interval(double cost_s) {
  return std::max(PARTIAL_MIN_INTERVAL_SECONDS, PARTIAL_PACE * cost_s);
}

DecodeLanes::DecodeLanes(LiveTranscript& transcript, audio::StopPtr recording_stop, DecodeHost& host)
    : transcript_(transcript), recording_stop_(std::move(recording_stop)), host_(host) {}

void DecodeLanes::utterance_closed(const std::optional<std::string>& label, std::string audio, double at,
                                   std::shared_ptr<const void> hold) {
  const std::string key = label_key(label);
  std::int64_t number = 0;
  std::shared_ptr<Speculation> spec;
  std::optional<DecodeItem> publish_now;
  bool adopted = false;
  {
    std::lock_guard lock(mutex_);
    number = ++segment_counters_[key];
    ending_segments_.erase(key);
    if (auto it = speculations_.find(key); it != speculations_.end()) {
      spec = std::move(it->second);
      speculations_.erase(it);
    }
    // The speculative final answers the utterance when the rest is what the detector heard as
    // silence: it began at the end of speech, and speech never resumed.
    if (spec && !spec->dropped && !(spec->decoded && !spec->text) && audio.starts_with(spec->audio)) {
      adopted = true;
      DecodeItem item{label, std::move(audio), number, at, nullptr, std::move(hold)};
      if (spec->decoded) {
        spec->dropped = true;  // published once
        publish_now = std::move(item);
      } else {
        spec->closed = std::move(item);
      }
    } else if (spec) {
      spec->dropped = true;
      spec->cancel = true;
      if (spec->decoded) gate_.final_done();
    }
  }
  if (publish_now) {
    publish_final(*publish_now, *spec->text, spec->t_dequeue, host_.now());
    gate_.final_done();
  }
  if (adopted) return;
  gate_.final_queued();
  const std::optional<std::optional<DecodeItem>> dropped = decode_queue_.push_bounded(
      DecodeItem{label, std::move(audio), number, at, nullptr, std::move(hold)}, DECODE_BACKLOG_MAX,
      [](const std::optional<DecodeItem>& item) { return item && !item->speculation; });
  if (dropped) {
    gate_.final_done();
    ++skipped_;
    recorder_log("WARNING: transcription is " + std::to_string(DECODE_BACKLOG_MAX) +
                 " utterances behind; skipping the oldest (" + (*dropped)->label.value_or("input") + ")");
  }
}

void DecodeLanes::utterance_open(const std::optional<std::string>& label, const std::string& open_audio, double at) {
  std::int64_t seg_id = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = segment_counters_.find(label_key(label));
    seg_id = (it == segment_counters_.end() ? 0 : it->second) + 1;
  }
  const std::size_t max_bytes = static_cast<std::size_t>(PARTIAL_MAX_SECONDS * audio::SAMPLE_RATE * 2);
  PartialSlot slot;
  slot.label = label;
  slot.seg_id = seg_id;
  slot.audio = open_audio.size() > max_bytes ? open_audio.substr(open_audio.size() - max_bytes) : open_audio;
  slot.t_set = at;
  slot.t_start = at - static_cast<double>(open_audio.size() / 2) / audio::SAMPLE_RATE;
  partial_slots_.put(label_key(label), std::move(slot));
  partial_wake_.set();
}

void DecodeLanes::end_of_speech(const std::optional<std::string>& label, const std::string& audio, double at) {
  const std::string key = label_key(label);
  {
    std::lock_guard lock(mutex_);
    auto it = segment_counters_.find(key);
    ending_segments_[key] = (it == segment_counters_.end() ? 0 : it->second) + 1;
  }
  partial_slots_.drop(key);
  if (static_cast<double>(audio.size() / 2) / audio::SAMPLE_RATE < MIN_SEGMENT_SECONDS) return;
  auto spec = std::make_shared<Speculation>();
  spec->audio = audio;
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock that a stop's cancel takes: a speculation is either refused here or
    // listed before the cancel runs.
    if (abandon_.load() || recording_stop_->is_set()) return;
    std::erase_if(live_speculations_, [](const std::weak_ptr<Speculation>& w) { return w.expired(); });
    live_speculations_.push_back(spec);
    if (auto it = speculations_.find(key); it != speculations_.end()) {
      // speech resumed and ended again before the first was settled
      it->second->dropped = true;
      it->second->cancel = true;
      if (it->second->decoded) gate_.final_done();
    }
    speculations_[key] = spec;
  }
  gate_.final_queued();
  decode_queue_.push(DecodeItem{label, audio, 0, at, spec, nullptr});
}

void DecodeLanes::speech_resumed(const std::optional<std::string>& label) {
  const std::string key = label_key(label);
  std::lock_guard lock(mutex_);
  ending_segments_.erase(key);
  auto it = speculations_.find(key);
  if (it == speculations_.end()) return;
  const std::shared_ptr<Speculation> spec = std::move(it->second);
  speculations_.erase(it);
  spec->dropped = true;
  spec->cancel = true;
  if (spec->decoded) {
    gate_.final_done();
    ++speculations_dropped_;
    recorder_log("speculative final dropped (" + label.value_or("input") + "): speech resumed");
  }
}

void DecodeLanes::end_of_input() {
  decode_queue_.push(std::nullopt);
}

void DecodeLanes::close_partials() {
  gate_.close();
  partial_wake_.set();
}

void DecodeLanes::wake_partials() {
  partial_wake_.set();
}

void DecodeLanes::abandon() {
  abandon_ = true;
}

void DecodeLanes::cancel_finals() {
  cancel_finals_ = true;
  cancel_speculations();
}

void DecodeLanes::cancel_speculations() {
  std::lock_guard lock(mutex_);
  for (const auto& weak : live_speculations_)
    if (const std::shared_ptr<Speculation> spec = weak.lock()) spec->cancel = true;
}

std::size_t DecodeLanes::pending() const {
  // end markers are no utterances
  return decode_queue_.count_if([](const std::optional<DecodeItem>& item) { return item.has_value(); });
}

void DecodeLanes::final_loop(std::shared_ptr<transcription::Transcriber> decoder) {
  while (true) {
    std::optional<DecodeItem> item = decode_queue_.pop();
    if (!item) {
      decode_queue_.push(std::nullopt);  // the other lane sees the end too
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
    } done{gate_, over};
    const std::size_t samples = item->audio.size() / 2;
    const double audio_s = static_cast<double>(samples) / audio::SAMPLE_RATE;
    if (abandon_.load() || (spec && spec->cancel.load())) {
      if (!spec) ++skipped_;
      if (spec) {
        std::lock_guard lock(mutex_);
        spec->decoded = true;
        over = spec->dropped;
      }
      continue;
    }
    if (audio_s < MIN_SEGMENT_SECONDS) continue;

    const std::vector<float> floats = normalised_audio(item->audio);
    std::string text;
    bool cancelled = false;
    gate_.enter_final();
    // Waiting for the decoder (another final, or a partial giving way) counts as queue time.
    const double t_dequeue = host_.now();
    ++finals_decoding_;
    try {
      text = trim(decoder->transcribe_cancellable(floats, false, spec ? spec->cancel : cancel_finals_));
    } catch (const transcription::DecodeCancelled&) {
      cancelled = true;
    } catch (const std::exception& e) {
      text.clear();
      host_.decode_failed(std::string("transcription error on a chunk: ") + e.what());
    }
    gate_.leave();
    --finals_decoding_;
    const double t_done = host_.now();
    if (spec) {
      std::optional<DecodeItem> closed;
      {
        std::lock_guard lock(mutex_);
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
          ++skipped_;
          continue;
        } else if (spec->closed && spec->text) {
          closed = std::move(spec->closed);
          spec->dropped = true;  // published once
          over = true;
        }
        // otherwise the close or the resumption settles it
      }
      if (over && !closed) {
        ++speculations_dropped_;
        recorder_log("speculative final dropped (" + item->label.value_or("input") + "): speech resumed");
      }
      if (closed) publish_final(*closed, text, t_dequeue, t_done);
      continue;
    }
    if (cancelled) {
      ++skipped_;
      continue;
    }
    publish_final(*item, text, t_dequeue, t_done);
  }
}

void DecodeLanes::publish_final(const DecodeItem& item, const std::string& text, double t_dequeue, double t_done) {
  const std::size_t samples = item.audio.size() / 2;
  const double audio_s = static_cast<double>(samples) / audio::SAMPLE_RATE;
  const double speech_start = item.enqueued - audio_s;
  // A speculative final may be decoded before its utterance closed: no time is spent waiting.
  t_dequeue = std::max(t_dequeue, item.enqueued);
  t_done = std::max(t_done, item.enqueued);
  std::size_t depth = decode_queue_.size();
  transcript_.record_final_latency({round_to(audio_s, 2), round_to(t_dequeue - item.enqueued, 3),
                                    round_to(t_done - t_dequeue, 3), round_to(t_done - item.enqueued, 3)});
  recorder_log("final lat (" + item.label.value_or("input") + "): audio=" + format_seconds(audio_s, 2) + "s queue=" +
               format_seconds(t_dequeue - item.enqueued, 3) + "s decode=" + format_seconds(t_done - t_dequeue, 3) +
               "s e2e=" + format_seconds(t_done - item.enqueued, 3) + "s qdepth=" + std::to_string(depth));
  host_.final_line(label_key(item.label), item.segment, make_line(item.label, speech_start, text, true), t_done);
}

void DecodeLanes::partial_loop(std::shared_ptr<transcription::Transcriber> decoder) {
  while (!recording_stop_->is_set()) {
    if (!partial_wake_.wait(0.25)) continue;
    partial_wake_.clear();
    while (!recording_stop_->is_set()) {
      // Waits while finals decode, so the slot taken next holds the newest audio.
      if (!gate_.enter_partial()) return;
      struct Leave {
        DecodeGate& gate;
        ~Leave() { gate.leave(); }
      } leave{gate_};
      // A final waiting in the queue goes first.
      if (decode_queue_.size() > 0) break;
      std::optional<PartialSlot> slot = partial_slots_.take();
      if (!slot) break;
      const std::string key = label_key(slot->label);
      if (partial_is_stale(key, slot->seg_id)) continue;
      if (!core_is_free_or_waited(*decoder)) continue;  // the next hand-off asks again
      const std::vector<float> floats = normalised_audio(slot->audio);
      const double t0 = host_.now();
      const double cpu0 = transcription::process_cpu_seconds();
      std::string text;
      try {
        text = trim(decoder->transcribe_cancellable(floats, true, gate_.partial_cancel()));
      } catch (const std::exception&) {
        continue;  // failed, or gave way to a final
      }
      const double t1 = host_.now();
      const double decode_s = t1 - t0;
      // Its cost: the CPU time its threads took, or its time when that is longer (it waited).
      partial_pause_ = next_partial_interval(std::max(decode_s, transcription::process_cpu_seconds() - cpu0));
      transcript_.record_partial_latency({round_to(decode_s, 3), round_to(t1 - slot->t_set, 3)});
      recorder_log("partial lat (" + slot->label.value_or("input") + "): decode=" + format_seconds(decode_s, 3) +
                   "s age=" + format_seconds(t1 - slot->t_set, 3) + "s");
      if (text.empty() || partial_is_stale(key, slot->seg_id)) continue;
      transcript_.add_partial(key, slot->seg_id, make_line(slot->label, slot->t_start, text, false));
    }
  }
}

bool DecodeLanes::core_is_free_or_waited(transcription::Transcriber& decoder) {
  if (decoder.room_for_provisional()) {
    core_wait_since_.reset();
    return true;
  }
  const double t = host_.now();
  if (!core_wait_since_) core_wait_since_ = t;
  if (t - *core_wait_since_ < PARTIAL_CORE_WAIT_SECONDS) return false;
  core_wait_since_.reset();
  return true;
}

bool DecodeLanes::partial_is_stale(const std::string& key, std::int64_t seg_id) {
  // Closed once the segment counter has reached it (queued for its final decode), final once
  // the transcript has taken its final; none is decoded once its speech has ended.
  {
    std::lock_guard lock(mutex_);
    const auto counter = segment_counters_.find(key);
    if (counter != segment_counters_.end() && seg_id <= counter->second) return true;
    // its speech has ended: the final comes next
    const auto ending = ending_segments_.find(key);
    if (ending != ending_segments_.end() && seg_id <= ending->second) return true;
  }
  return transcript_.is_final(key, seg_id);
}

}  // namespace brelvo::recording
