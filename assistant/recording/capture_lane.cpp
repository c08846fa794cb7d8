#include "recording/capture_lane.h"

#include "audio/system_audio.h"
#include "common/text.h"
#include "recording/recording_context.h"
#include "sessions/session_files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace brelvo::recording {

std::int64_t RecordingService::Recording::next_segment_locked(const std::optional<std::string>& label) {
  return ++segment_counters[label_key(label)];
}

void RecordingService::Recording::utterance_closed(const std::optional<std::string>& label, std::string audio,
                                                   double at) {
  const std::string key = label_key(label);
  std::int64_t number = 0;
  std::shared_ptr<Speculation> spec;
  std::optional<DecodeItem> publish_now;
  bool adopted = false;
  {
    std::lock_guard lock(core->mutex);
    number = next_segment_locked(label);
    ending_segments.erase(key);
    if (auto it = speculations.find(key); it != speculations.end()) {
      spec = std::move(it->second);
      speculations.erase(it);
    }
    // The speculative final answers the utterance when the rest is what the detector heard as
    // silence: it began at the end of speech, and speech never resumed.
    if (spec && !spec->dropped && !(spec->decoded && !spec->text) && audio.starts_with(spec->audio)) {
      adopted = true;
      DecodeItem item{label, std::move(audio), number, at, nullptr};
      if (spec->decoded) {
        spec->dropped = true;  // published once
        publish_now = std::move(item);
      } else {
        spec->closed = std::move(item);
      }
    } else if (spec) {
      spec->dropped = true;
      spec->cancel = true;
      if (spec->decoded) gate.final_done();
    }
  }
  if (publish_now) {
    publish_final(*publish_now, *spec->text, spec->t_dequeue, now());
    gate.final_done();
  }
  if (adopted) return;
  gate.final_queued();
  const std::optional<std::optional<DecodeItem>> dropped =
      decode_queue.push_bounded(DecodeItem{label, std::move(audio), number, at, nullptr}, DECODE_BACKLOG_MAX,
                                [](const std::optional<DecodeItem>& item) { return item && !item->speculation; });
  if (dropped) {
    gate.final_done();
    ++skipped;
    recorder_log("WARNING: transcription is " + std::to_string(DECODE_BACKLOG_MAX) +
                 " utterances behind; skipping the oldest (" + (*dropped)->label.value_or("input") + ")");
  }
}

void RecordingService::Recording::block_audio(const std::string& track, std::string_view audio, double at,
                                              bool speech) {
  std::lock_guard lock(blocks_mutex);
  if (!blocks_closed && blocks) blocks->add_audio(track, audio, at, speech);
}

void RecordingService::Recording::close_blocks() {
  std::lock_guard lock(blocks_mutex);
  blocks_closed = true;
  if (blocks) blocks->close();
}

void RecordingService::Recording::report_block_write_failure(const std::string& detail) {
  bool first = false;
  {
    // Called while the block recorder holds its lock, which the status takes under the service
    // lock: this lock is a leaf, never the service lock.
    std::lock_guard lock(write_failure_mutex);
    if (!write_failure) {
      write_failure = "could not write the recording: " + detail;
      first = true;
    }
  }
  if (first) recorder_log("WARNING: could not write the recording: " + detail);
}

audio::BlockWriterFactory RecordingService::Recording::reporting_writers(audio::BlockWriterFactory inner) {
  // A failed write (a full disk) becomes the recorder's warning instead of vanishing inside the
  // block recorder, which ignores writer failures.
  class Reporting : public audio::BlockWriter {
   public:
    Reporting(std::unique_ptr<audio::BlockWriter> inner, std::weak_ptr<Recording> owner)
        : inner_(std::move(inner)), owner_(std::move(owner)) {}
    void write(const std::int16_t* samples, std::size_t count) override {
      try {
        inner_->write(samples, count);
      } catch (const std::exception& e) {
        report(e.what());
        throw;
      }
    }
    void set_first_sample_time(double epoch_seconds) override { inner_->set_first_sample_time(epoch_seconds); }
    void close() override {
      try {
        inner_->close();
      } catch (const std::exception& e) {
        report(e.what());
        throw;
      }
    }

   private:
    void report(const std::string& detail) {
      if (auto owner = owner_.lock()) owner->report_block_write_failure(detail);
    }
    std::unique_ptr<audio::BlockWriter> inner_;
    std::weak_ptr<Recording> owner_;
  };
  std::weak_ptr<Recording> owner = weak_from_this();
  return [inner = std::move(inner), owner](const fs::path& path) -> std::unique_ptr<audio::BlockWriter> {
    std::unique_ptr<audio::BlockWriter> writer =
        inner ? inner(path) : audio::open_flac_writer(path, audio::SAMPLE_RATE);
    return std::make_unique<Reporting>(std::move(writer), owner);
  };
}

namespace {

double frame_peak(std::string_view frame) {
  int peak = 0;
  const std::size_t n = frame.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const auto lo = static_cast<unsigned char>(frame[2 * i]);
    const auto hi = static_cast<unsigned char>(frame[2 * i + 1]);
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    peak = std::max(peak, std::abs(static_cast<int>(sample)));
  }
  return peak / 32768.0;
}

}  // namespace

// The raw capture of one source for tuning the echo canceller, capped at 300 s of audio.
class CaptureLane::DebugCapture {
 public:
  explicit DebugCapture(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    file_ = std::fopen(path.c_str(), "wb");
  }
  ~DebugCapture() {
    if (file_) std::fclose(file_);
  }
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;
  void write(std::string_view frame) {
    if (!file_ || written_ >= DEBUG_CAPTURE_MAX_BYTES) return;
    const std::size_t n = std::min(frame.size(), DEBUG_CAPTURE_MAX_BYTES - written_);
    written_ += std::fwrite(frame.data(), 1, n, file_);
  }

 private:
  std::FILE* file_ = nullptr;
  std::size_t written_ = 0;
};

CaptureLane::CaptureLane(std::optional<std::string> label, std::unique_ptr<audio::Segmenter> segmenter,
                         std::shared_ptr<audio::EchoCanceller> canceller, std::optional<fs::path> debug_file,
                         LaneHost& host)
    : label_(std::move(label)),
      is_mic_(label_ != "Others"),
      track_(label_ ? ascii_lower(*label_) : "audio"),
      segmenter_(std::move(segmenter)),
      canceller_(std::move(canceller)),
      host_(host) {
  if (debug_file) debug_ = std::make_unique<DebugCapture>(*debug_file);
}

CaptureLane::~CaptureLane() = default;

std::optional<double> CaptureLane::level() const {
  std::lock_guard lock(mutex_);
  return level_;
}

double CaptureLane::mic_peak() const {
  std::lock_guard lock(mutex_);
  return mic_peak_;
}

void CaptureLane::run(audio::FrameStream& frames) {
  while (std::optional<std::string> frame = frames.next()) take(std::move(*frame), host_.now());
  if (std::optional<std::string> tail = segmenter_->flush(); tail && !tail->empty()) {
    host_.utterance_closed(label_, std::move(*tail), host_.now());
  }
}

void CaptureLane::close_open_utterance(double t) {
  end_heard_ = false;
  if (std::optional<std::string> tail = segmenter_->flush(); tail && !tail->empty()) {
    host_.utterance_closed(label_, std::move(*tail), t);
  }
  last_partial_time_ = 0;
  last_partial_length_ = 0;
}

void CaptureLane::take(std::string frame, double t) {
  if (is_mic_ && host_.mic_muted()) {
    // What was said before the mute is decoded at once, not when speech resumes.
    if (!was_muted_) close_open_utterance(t);
    was_muted_ = true;
    {
      std::lock_guard lock(mutex_);
      level_ = 0.0;
    }
    if (canceller_) canceller_->process(frame);
    // The track keeps its length: a muted stretch is silence, so every track stays on one clock.
    host_.block_audio(track_, std::string(frame.size(), '\0'), t, false);
    return;
  }
  was_muted_ = false;
  if (debug_) debug_->write(frame);
  const double peak = frame_peak(frame);
  {
    std::lock_guard lock(mutex_);
    level_ = std::max(peak, LEVEL_DECAY * level_.value_or(0.0));
    if (is_mic_) mic_peak_ = std::max(mic_peak_, peak);
  }
  std::string audio = std::move(frame);
  if (canceller_) {
    if (!is_mic_) {
      canceller_->feed_reference(audio);
    } else {
      audio = canceller_->process(audio);
      if (audio.empty()) return;
    }
  }
  std::optional<std::string> segment = segmenter_->add_frame(audio);
  const bool completed = segment.has_value();
  if (segment) {
    end_heard_ = false;
    host_.utterance_closed(label_, std::move(*segment), t);
    last_partial_time_ = 0;
    last_partial_length_ = 0;
  } else if (segmenter_->end_heard()) {
    // No provisional decode of an utterance about to close: its final comes first.
    if (!end_heard_) host_.end_of_speech(label_, segmenter_->peek(), t);
    end_heard_ = true;
  } else if (end_heard_ && segmenter_->triggered()) {
    end_heard_ = false;
    host_.speech_resumed(label_, t);
  } else if (segmenter_->triggered() && t - last_partial_time_ >= host_.partial_interval()) {
    const std::string open = segmenter_->peek();
    if (open.size() >= static_cast<std::size_t>(PARTIAL_MIN_SECONDS * audio::SAMPLE_RATE * 2) &&
        open.size() != last_partial_length_) {
      host_.utterance_open(label_, open, t);
      last_partial_time_ = t;
      last_partial_length_ = open.size();
    }
  }
  host_.block_audio(track_, audio, t, completed || segmenter_->triggered());
}

void RecordingService::Recording::capture(std::optional<std::string> label, audio::DeviceId device,
                                          audio::StopPtr generation) {
  std::unique_ptr<audio::Segmenter> segmenter;
  try {
    segmenter = core->setup.segmenter_factory();
    if (!segmenter) throw std::runtime_error("no segmenter");
  } catch (const std::exception& e) {
    fail(std::string("could not initialize VAD: ") + e.what());
    return;
  }
  const bool is_others = label == "Others";
  std::shared_ptr<audio::EchoCanceller> canceller;
  bool keep_audio = false;
  {
    std::lock_guard lock(core->mutex);
    canceller = aec;
    keep_audio = save_recordings;
  }
  // The raw capture is the meeting's audio: kept only with the recording's blocks, and named
  // after its session so that it is trashed, restored and deleted with it.
  std::optional<fs::path> debug_file;
  if (canceller && keep_audio && label) {
    debug_file = output_dir / debug_capture_name(ledger->id(), is_others ? "others" : "you");
  }
  auto lane = std::make_shared<CaptureLane>(label, std::move(segmenter), canceller, debug_file, *this);
  {
    std::lock_guard lock(core->mutex);
    lanes.push_back(lane);
  }
  try {
    std::unique_ptr<audio::FrameStream> frames =
        is_others ? resilient_system_frames(device, generation) : resilient_mic_frames(device, generation);
    lane->run(*frames);
  } catch (const audio::SystemAudioPermissionError& e) {
    if (is_others) {
      // A missing monitor is no permission the user could grant.
      const bool unavailable = dynamic_cast<const audio::SystemAudioUnavailable*>(&e) != nullptr;
      drop_others_capture(e.what(), unavailable ? "system_audio_lost" : "screen_recording_permission");
    } else {
      fail("audio capture failed (" + lane->level_key() + " source): " + e.what());
    }
  } catch (const std::exception& e) {
    fail("audio capture failed (" + lane->level_key() + " source): " + e.what());
  }
}

void RecordingService::Recording::utterance_open(const std::optional<std::string>& label, const std::string& open_audio,
                                                 double at) {
  std::int64_t seg_id = 0;
  {
    std::lock_guard lock(core->mutex);
    auto it = segment_counters.find(label_key(label));
    seg_id = (it == segment_counters.end() ? 0 : it->second) + 1;
  }
  const std::size_t max_bytes = static_cast<std::size_t>(PARTIAL_MAX_SECONDS * audio::SAMPLE_RATE * 2);
  PartialSlot slot;
  slot.label = label;
  slot.seg_id = seg_id;
  slot.audio = open_audio.size() > max_bytes ? open_audio.substr(open_audio.size() - max_bytes) : open_audio;
  slot.t_set = at;
  slot.t_start = at - static_cast<double>(open_audio.size() / 2) / audio::SAMPLE_RATE;
  partial_slots.put(label_key(label), std::move(slot));
  partial_wake.set();
}

void RecordingService::Recording::end_of_speech(const std::optional<std::string>& label, const std::string& audio,
                                                double at) {
  const std::string key = label_key(label);
  {
    std::lock_guard lock(core->mutex);
    auto it = segment_counters.find(key);
    ending_segments[key] = (it == segment_counters.end() ? 0 : it->second) + 1;
  }
  partial_slots.drop(key);
  if (static_cast<double>(audio.size() / 2) / audio::SAMPLE_RATE < MIN_SEGMENT_SECONDS) return;
  auto spec = std::make_shared<Speculation>();
  spec->audio = audio;
  {
    std::lock_guard lock(core->mutex);
    // Checked under the lock that a stop's cancel takes: a speculation is either refused here or
    // listed before the cancel runs.
    if (abandon.load() || recording_stop->is_set()) return;
    std::erase_if(live_speculations, [](const std::weak_ptr<Speculation>& w) { return w.expired(); });
    live_speculations.push_back(spec);
    if (auto it = speculations.find(key); it != speculations.end()) {
      // speech resumed and ended again before the first was settled
      it->second->dropped = true;
      it->second->cancel = true;
      if (it->second->decoded) gate.final_done();
    }
    speculations[key] = spec;
  }
  gate.final_queued();
  decode_queue.push(DecodeItem{label, audio, 0, at, spec});
}

void RecordingService::Recording::speech_resumed(const std::optional<std::string>& label, double) {
  const std::string key = label_key(label);
  std::lock_guard lock(core->mutex);
  ending_segments.erase(key);
  auto it = speculations.find(key);
  if (it == speculations.end()) return;
  const std::shared_ptr<Speculation> spec = std::move(it->second);
  speculations.erase(it);
  spec->dropped = true;
  spec->cancel = true;
  if (spec->decoded) {
    gate.final_done();
    ++speculations_dropped;
    recorder_log("speculative final dropped (" + label.value_or("input") + "): speech resumed");
  }
}

}  // namespace brelvo::recording
