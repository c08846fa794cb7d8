// Stand-ins for the recorder's seams in tests: a clock that runs faster than real time (and can
// jump), audio devices that play scripted tones paced in real time and fail on a plan, a
// segmenter that hears any non-zero sample as speech, and a decoder that reads an utterance's
// code from its amplitude. Safe from the recorder's threads.
#pragma once

#include "audio/audio_frame.h"
#include "audio/capture.h"
#include "audio/segmenter.h"
#include "recording/recording_service.h"
#include "transcription/transcriber.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brelvo::testing {

// Epoch seconds = start + offset + speed * real seconds elapsed.
class ScaledClock {
 public:
  explicit ScaledClock(double speed = 1.0, double start_epoch = 0);
  double now() const;
  // Seconds of scaled time since construction (offset jumps excluded).
  double elapsed() const;
  void jump(double seconds);
  double speed() const { return speed_; }
  double start() const { return start_; }
  recording::Clock function() const {
    return [this] { return now(); };
  }

 private:
  double speed_;
  double start_;
  std::chrono::steady_clock::time_point t0_;
  std::atomic<double> offset_{0};
};

// Amplitude of the frames of an utterance with code `code`.
inline std::int16_t code_amplitude(int code) {
  return static_cast<std::int16_t>(20000 + code);
}

// One tone of a device's script: frames in [from, to) seconds of scaled time carry `code`.
struct Tone {
  double from = 0;
  double to = 0;
  int code = 1;
};

// What one opening of a device does.
struct Acquisition {
  enum Kind { healthy, fail_at_open, fail_after_frames, end_after_frames, permission_refused, source_unavailable };
  Kind kind = healthy;
  int frames = 0;
  std::string message = "device lost";
  // When given, the opening waits for it (ending instead once its stream is told to stop) before
  // it goes on as planned: a device that comes back only when the test lets it.
  std::shared_ptr<audio::StopSignal> opens_when;
  audio::AudioFault fault = audio::AudioFault::other;  // what fail_at_open and fail_after_frames say
};

class FakeDevice {
 public:
  std::vector<Tone> script;
  std::deque<Acquisition> plan;        // used up one per opening; healthy after
  std::atomic<double> down_until{-1};  // openings the plan does not script fail until this scaled time
  // When given, a stream told to stop waits until this is set before it ends.
  std::shared_ptr<audio::StopSignal> hold_stop;
  // The script's times count from the device's first opening instead of the clock's start, as
  // a clip played into a device already listening: however late the recorder opens it, nothing
  // of the script is missed.
  bool script_from_first_open = false;
  // When given, set once a stream has delivered a frame at `passed_at` seconds of script time or
  // later (that frame reaches the recorder before the stream's next frame is asked for).
  std::shared_ptr<audio::StopSignal> passed;
  double passed_at = 0;
  // When given with `passed`, a stream waits for it after the frame that sets `passed`, before
  // it delivers another (ending instead once told to stop): the recorder has heard the script up
  // to `passed_at` and no further while the test acts. The stream then keeps its pace from there
  // instead of rushing the frames it held back.
  std::shared_ptr<audio::StopSignal> pause;
  std::atomic<int> stops_seen{0};  // streams that have seen their stop signal
  std::atomic<int> opens{0};
  std::atomic<int> frames_delivered{0};

  void set_script(std::vector<Tone> tones);
  // The script as a clip played into the device from its first opening on (script_from_first_open).
  void set_clip(std::vector<Tone> tones);
  // Adds `tones` counted from the next frame the device delivers: speech that begins a set time
  // after the test asks for it, however late the stream opens or runs.
  void play(std::vector<Tone> tones);
  std::vector<Tone> tones();
  // The script for a frame at script time `t`, with the tones given to `play` since the last
  // frame counted from it.
  std::vector<Tone> tones_at(double t);
  // Whether the recorder has taken the frames up to `script_s` of script time (a frame is taken
  // once the next one is asked for), for a single stream whose script counts from its opening.
  bool taken_past(double script_s) const;
  std::optional<Acquisition> take_plan();
  // The scaled time that script times count from, for a stream opened at `opened_at`.
  double script_origin(double opened_at);

 private:
  std::mutex mutex_;
  std::optional<double> first_open_;
  std::vector<Tone> to_play_;  // given to `play`, not yet placed
  friend class FakeAudio;
};

// The audio source factory over named fake devices: none and "raw-mic" are "mic", "system" is
// "system", other names their own device.
class FakeAudio {
 public:
  explicit FakeAudio(const ScaledClock& clock) : clock_(clock) {}
  FakeDevice& device(const std::string& name);
  audio::AudioSourceFactory factory();
  static std::string device_name(const audio::DeviceId& id);
  const ScaledClock& clock() const { return clock_; }

 private:
  const ScaledClock& clock_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<FakeDevice>> devices_;
};

// Speech is any frame with a sample above 100 in magnitude; the ring rules are the WebRTC
// segmenter's (20 frames, force cut at 500).
class EnergySegmenter : public audio::Segmenter {
 public:
  EnergySegmenter() : Segmenter(audio::FRAME_BYTES, 20, 500) {}
  std::string backend_name() const override { return "energy"; }

 protected:
  bool unit_is_speech(std::string_view unit) override;
};

// The text a fake decoder gives for a code: three distinct words and the number.
std::string text_for(int code);

// Shared record of every fake decoder built by one factory.
struct DecoderStats {
  std::atomic<int> built{0};
  std::atomic<int> closed{0};
  std::atomic<int> finals{0};
  std::atomic<int> partials{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> used_after_close{0};
  std::atomic<int> closed_while_decoding{0};
  std::atomic<int> partials_in_flight{0};
  std::atomic<int> finals_beside_partial{0};  // finals that began while a partial decoded
  std::atomic<int> finals_in_flight{0};
  std::atomic<int> partials_beside_final{0};  // partials that began while a final decoded
  std::atomic<int> max_in_flight{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> held{0};                             // partial decodes holding at `hold_first_partial`
  std::atomic<int> held_finals{0};                      // final decodes holding at `hold_finals`
  std::atomic<bool> held_partial_asked_to_stop{false};  // its cancel flag was set while it held
  std::mutex order_mutex;
  std::vector<int> final_codes;            // codes of the finals decoded, in decode order
  std::vector<std::size_t> final_samples;  // and their lengths
};

struct FakeDecoderOptions {
  double final_delay_s = 0;               // real seconds per final decode
  double partial_delay_s = 0;             // a cancellable decode ends early when cancelled
  bool ignore_cancel = false;             // decodes run their whole delay, as an engine that cannot stop early
  std::map<int, std::string> texts;       // overrides of text_for
  std::optional<std::string> load_error;  // the factory throws this
  // When given, the factory waits until it is set before it loads: the start stays "starting"
  // until the test lets the load go on.
  std::shared_ptr<audio::StopSignal> hold_load;
  // When given, the first partial decode waits until it is set, whatever its cancel flag says,
  // then decodes as usual.
  std::shared_ptr<audio::StopSignal> hold_first_partial;
  // When given, every final decode waits until it is set, whatever its cancel flag says (an
  // engine stuck in a decode), then decodes as usual.
  std::shared_ptr<audio::StopSignal> hold_finals;
  // A held final gives way (DecodeCancelled) once its cancel flag is set.
  bool held_finals_give_way = false;
};

// Codes: 0 decodes to nothing; 100..199 give nothing as finals but text as partials; 999 throws.
class FakeDecoder : public transcription::Transcriber {
 public:
  FakeDecoder(std::shared_ptr<DecoderStats> stats, FakeDecoderOptions options)
      : stats_(std::move(stats)), options_(std::move(options)) {}
  std::string transcribe(std::span<const float> audio) override;
  std::string transcribe_fast(std::span<const float> audio) override;
  // Waits out the delay unless `cancel` is set first (then throws DecodeCancelled).
  std::string transcribe_cancellable(std::span<const float> audio, bool fast, const std::atomic<bool>& cancel) override;
  void close() override;

 private:
  std::string decode(std::span<const float> audio, bool final, const std::atomic<bool>* cancel = nullptr,
                     const std::atomic<bool>* asked_to_stop = nullptr);
  std::shared_ptr<DecoderStats> stats_;
  FakeDecoderOptions options_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> held_once_{false};
};

recording::TranscriberFactory fake_decoder_factory(std::shared_ptr<DecoderStats> stats,
                                                   FakeDecoderOptions options = {});

// An echo canceller factory that always fails (tests that read codes from amplitudes).
recording::EchoCancellerFactory no_echo_canceller();

// Number of threads of this process (entries of /proc/self/task).
int thread_count();

}  // namespace brelvo::testing
