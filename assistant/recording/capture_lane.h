// A capture lane: one source's way from frames to work for the rest of the recorder
// (frames -> level -> echo canceller -> segmenter -> partial hand-off and decode queue -> block
// recorder). The lane runs on its own thread; its segmenter and hand-off memory are its own, and
// the level and peak it measures are read by others under its own lock.
#pragma once

#include "audio/capture.h"
#include "audio/echo_canceller.h"
#include "audio/segmenter.h"
#include "common/files.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brelvo::recording {

// Where a lane's work goes; called on the lane's thread.
class LaneHost {
 public:
  virtual ~LaneHost() = default;
  virtual double now() const = 0;
  virtual bool mic_muted() const = 0;
  // The pause between two hand-offs of the open utterance.
  virtual double partial_interval() const = 0;
  // A closed utterance, for its final decode; `at` is when it closed.
  virtual void utterance_closed(const std::optional<std::string>& label, std::string audio, double at) = 0;
  // The open utterance so far, for a provisional decode.
  virtual void utterance_open(const std::optional<std::string>& label, const std::string& audio, double at) = 0;
  // The segmenter has heard the end of speech in the open utterance (`audio` so far): it closes
  // unless speech resumes first, which `speech_resumed` tells.
  virtual void end_of_speech(const std::optional<std::string>& label, const std::string& audio, double at) {
    (void)label, (void)audio, (void)at;
  }
  virtual void speech_resumed(const std::optional<std::string>& label, double at) { (void)label, (void)at; }
  // A frame of `track` as it came from the source, before the echo canceller: lanes with a
  // canceller hand over every unmuted frame, for tuning it.
  virtual void raw_frame(const std::string& track, std::string_view frame) { (void)track, (void)frame; }
  // Audio for the blocks; `speech` while an utterance is open or has just closed.
  virtual void block_audio(const std::string& track, std::string_view audio, double at, bool speech) = 0;
  // The source was opened again after its previous frame: the track's audio up to `until` (the
  // next frame's start) was never heard and is silence in the blocks.
  virtual void block_outage(const std::string& track, double until) { (void)track, (void)until; }
};

class CaptureLane {
 public:
  // `label`: "You", "Others" or none (a microphone-only recording). The canceller, when given,
  // takes the system audio as its reference and cleans the microphone.
  CaptureLane(std::optional<std::string> label, std::unique_ptr<audio::Segmenter> segmenter,
              std::shared_ptr<audio::EchoCanceller> canceller, LaneHost& host);
  ~CaptureLane();
  CaptureLane(const CaptureLane&) = delete;
  CaptureLane& operator=(const CaptureLane&) = delete;

  // Takes frames until `frames` ends, then closes the open utterance. Throws what the frames or
  // the segmenter throw (the open utterance is then dropped).
  void run(audio::FrameStream& frames);

  const std::optional<std::string>& label() const { return label_; }
  // The source's name in levels and logs: its label, or "input".
  std::string level_key() const { return label_.value_or("input"); }
  // The decayed peak level; none before the first frame.
  std::optional<double> level() const;
  // The highest peak the microphone has heard (0 for the system audio).
  double mic_peak() const;

 private:
  void take(std::string frame, double t, bool opened);
  void close_open_utterance(double t);

  const std::optional<std::string> label_;
  const bool is_mic_;
  const std::string track_;
  std::unique_ptr<audio::Segmenter> segmenter_;
  std::shared_ptr<audio::EchoCanceller> canceller_;
  LaneHost& host_;

  // The lane's thread only.
  double last_partial_time_ = 0;
  std::size_t last_partial_length_ = 0;
  bool was_muted_ = false;
  bool end_heard_ = false;  // told the host the open utterance's speech has ended

  mutable std::mutex mutex_;
  std::optional<double> level_;
  double mic_peak_ = 0;
};

}  // namespace brelvo::recording
