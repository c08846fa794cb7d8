#include "recording/capture_lane.h"

#include "common/text.h"
#include "recording/recording_service.h"

#include <algorithm>
#include <cstdlib>

namespace brelvo::recording {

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

CaptureLane::CaptureLane(std::optional<std::string> label, std::unique_ptr<audio::Segmenter> segmenter,
                         std::shared_ptr<audio::EchoCanceller> canceller, LaneHost& host)
    : label_(std::move(label)),
      is_mic_(label_ != "Others"),
      track_(label_ ? ascii_lower(*label_) : "audio"),
      segmenter_(std::move(segmenter)),
      canceller_(std::move(canceller)),
      host_(host) {}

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
  while (std::optional<std::string> frame = frames.next()) take(std::move(*frame), host_.now(), frames.opened());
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

void CaptureLane::take(std::string frame, double t, bool opened) {
  if (opened) {
    // A source lost and opened again keeps its track on the clock of the others.
    host_.block_outage(track_, t - static_cast<double>(frame.size() / 2) / audio::SAMPLE_RATE);
  }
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
  if (canceller_) host_.raw_frame(track_, frame);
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

}  // namespace brelvo::recording
