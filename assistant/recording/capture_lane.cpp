// A capture lane per source: frames -> level -> echo canceller -> segmenter -> partial hand-off
// and decode queue -> block recorder. Each lane keeps its segmenter and hand-off memory to
// itself and reaches the recording's shared state only under the service lock.
#include "audio/system_audio.h"
#include "common/text.h"
#include "recording/recording_context.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace brelvo::recording {

// ---- hand-offs ------------------------------------------------------------------------------------

std::int64_t RecordingService::Recording::next_segment_locked(const std::optional<std::string>& label) {
  return ++segment_counters[label_key(label)];
}

void RecordingService::Recording::enqueue_segment(const std::optional<std::string>& label, std::string audio,
                                                  double at) {
  std::int64_t number = 0;
  {
    std::lock_guard lock(core->mutex);
    number = next_segment_locked(label);
  }
  const std::optional<std::optional<DecodeItem>> dropped =
      decode_queue.push_bounded(DecodeItem{label, std::move(audio), number, at}, DECODE_BACKLOG_MAX,
                                [](const std::optional<DecodeItem>& item) { return item.has_value(); });
  if (dropped) {
    ++skipped;
    recorder_log("WARNING: transcription is " + std::to_string(DECODE_BACKLOG_MAX) +
                 " utterances behind; skipping the oldest (" + (*dropped)->label.value_or("input") + ")");
  }
}

void RecordingService::Recording::feed_blocks(const std::shared_ptr<audio::BlockRecorder>& recorder,
                                              const std::string& track, std::string_view audio, double at,
                                              bool speech) {
  if (!recorder) return;
  std::lock_guard lock(blocks_mutex);
  if (!blocks_closed) recorder->add_audio(track, audio, at, speech);
}

void RecordingService::Recording::close_blocks(const std::shared_ptr<audio::BlockRecorder>& recorder) {
  std::lock_guard lock(blocks_mutex);
  blocks_closed = true;
  if (recorder) recorder->close();
}

void RecordingService::Recording::report_block_write_failure(const std::string& detail) {
  bool first = false;
  {
    std::lock_guard lock(core->mutex);
    if (!warning) {
      warning = "could not write the recording: " + detail;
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

// The raw capture of one source for tuning the echo canceller, capped at 300 s of audio.
class DebugCapture {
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
  const bool is_mic = !is_others;
  const std::string level_key = label.value_or("input");
  const std::string track = label ? ascii_lower(*label) : "audio";
  std::shared_ptr<audio::EchoCanceller> canceller;
  std::shared_ptr<audio::BlockRecorder> recorder;
  bool keep_debug = false;
  {
    std::lock_guard lock(core->mutex);
    canceller = aec;
    recorder = block_recorder;
    keep_debug = save_recordings || debug_audio;
  }
  // Raw audio is kept on disk only when the user keeps recordings or asked for it.
  std::unique_ptr<DebugCapture> debug;
  if (canceller && keep_debug && label) {
    debug = std::make_unique<DebugCapture>(output_dir / (is_others ? "aec-debug-others.raw" : "aec-debug-you.raw"));
  }

  double last_partial_time = 0;
  std::size_t last_partial_length = 0;
  bool was_muted = false;
  try {
    std::unique_ptr<audio::FrameStream> frames =
        is_others ? resilient_system_frames(device, generation) : resilient_mic_frames(device, generation);
    while (std::optional<std::string> frame = frames->next()) {
      const double t = now();
      if (is_mic && mic_muted.load()) {
        if (!was_muted) {
          if (std::optional<std::string> tail = segmenter->flush(); tail && !tail->empty()) {
            enqueue_segment(label, std::move(*tail), t);
          }
          last_partial_time = 0;
          last_partial_length = 0;
        }
        was_muted = true;
        {
          std::lock_guard lock(core->mutex);
          levels[level_key] = 0;
        }
        if (canceller) canceller->process(*frame);
        continue;
      }
      was_muted = false;
      if (debug) debug->write(*frame);
      const double peak = frame_peak(*frame);
      {
        std::lock_guard lock(core->mutex);
        double& level = levels[level_key];
        level = std::max(peak, LEVEL_DECAY * level);
        if (is_mic && peak > session_mic_peak) session_mic_peak = peak;
      }
      std::string audio = std::move(*frame);
      if (canceller) {
        if (is_others) {
          canceller->feed_reference(audio);
        } else {
          audio = canceller->process(audio);
          if (audio.empty()) continue;
        }
      }
      std::optional<std::string> segment = segmenter->add_frame(audio);
      const bool completed = segment.has_value();
      if (segment) {
        enqueue_segment(label, std::move(*segment), t);
        last_partial_time = 0;
        last_partial_length = 0;
      } else if (segmenter->triggered() && t - last_partial_time >= partial_interval.load()) {
        const std::string open = segmenter->peek();
        if (open.size() >= static_cast<std::size_t>(PARTIAL_MIN_SECONDS * audio::SAMPLE_RATE * 2) &&
            open.size() != last_partial_length) {
          hand_off_partial(label, open, t);
          last_partial_time = t;
          last_partial_length = open.size();
        }
      }
      feed_blocks(recorder, track, audio, t, completed || segmenter->triggered());
    }
    if (std::optional<std::string> tail = segmenter->flush(); tail && !tail->empty()) {
      enqueue_segment(label, std::move(*tail), now());
    }
  } catch (const audio::SystemAudioPermissionError& e) {
    if (is_others) {
      drop_others_capture(e.what(), "screen_recording_permission");
    } else {
      fail("audio capture failed (" + level_key + " source): " + e.what());
    }
  } catch (const std::exception& e) {
    fail("audio capture failed (" + level_key + " source): " + e.what());
  }
}

void RecordingService::Recording::hand_off_partial(const std::optional<std::string>& label,
                                                   const std::string& open_audio, double at) {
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
  {
    std::lock_guard lock(partial_mutex);
    const std::string key = label_key(label);
    if (std::find(partial_order.begin(), partial_order.end(), key) == partial_order.end()) partial_order.push_back(key);
    partial_slots[key] = std::move(slot);
  }
  partial_wake.set();
}

}  // namespace brelvo::recording
