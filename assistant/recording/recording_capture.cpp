// The hub's side of its capture lanes: a lane for each source, with its segmenter and echo
// canceller; the utterances they hand over, passed on to the decode lanes under a hold on their
// session; their audio for the block recorder and the raw captures, and the block writes that
// fail.
#include "audio/system_audio.h"
#include "recording/recording_context.h"

namespace brelvo::recording {

void RecordingService::Recording::utterance_closed(const std::optional<std::string>& label, std::string audio,
                                                   double at) {
  // Its session is not settled while its final may still come.
  const double speech_start = at - static_cast<double>(audio.size() / 2) / audio::SAMPLE_RATE;
  decoding.utterance_closed(label, std::move(audio), at, ledger->hold(speech_start));
}

void RecordingService::Recording::utterance_open(const std::optional<std::string>& label, const std::string& audio,
                                                 double at) {
  decoding.utterance_open(label, audio, at);
}

void RecordingService::Recording::end_of_speech(const std::optional<std::string>& label, const std::string& audio,
                                                double at) {
  decoding.end_of_speech(label, audio, at);
}

void RecordingService::Recording::speech_resumed(const std::optional<std::string>& label, double) {
  decoding.speech_resumed(label);
}

void RecordingService::Recording::block_audio(const std::string& track, std::string_view audio, double at,
                                              bool speech) {
  std::lock_guard lock(blocks_mutex);
  if (!blocks_closed && blocks) blocks->add_audio(track, audio, at, speech);
}

void RecordingService::Recording::raw_frame(const std::string& track, std::string_view frame) {
  if (!save_recordings) return;
  // While the blocks wait for the next session, so does the raw audio.
  const std::shared_ptr<audio::BlockRecorder> recorder = ledger->blocks();
  const bool held = recorder && recorder->awaiting_rebind();
  raw_captures.write(track, frame, ledger->id(), held);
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
  // The room left on the disk goes to the blocks.
  raw_captures.disk_short("a block could not be written: " + detail);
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
  {
    std::lock_guard lock(core->mutex);
    canceller = aec;
  }
  auto lane = std::make_shared<CaptureLane>(label, std::move(segmenter), canceller, *this);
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

}  // namespace brelvo::recording
