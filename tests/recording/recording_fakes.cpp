/*
 * Simulates the recorder's audio devices and speech decoder, with tone codes standing in for
 * speech. A test scripts tones on a device; the stream opened through the audio factory turns them
 * into 30 ms frames of constant amplitude, paced by a shared scaled clock, and the decoder reads
 * the code back from the peak of the audio it gets and answers fixed words for it. Device scripts
 * sit behind a mutex because tests change them while streams read them. Gates hold an opening, a
 * pause, a stop or a decode until the test releases it, and shared counters record what happened.
 */
#include "recording_fakes.h"

#include "audio/audio_library.h"
#include "audio/echo_canceller.h"
#include "audio/system_audio.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace brelvo::testing {

// A start of zero or less means the current wall time; progress from there is measured on the
// steady clock, so system time changes do not disturb it.
ScaledClock::ScaledClock(double speed, double start_epoch)
    : speed_(speed),
      start_(start_epoch > 0
                 ? start_epoch
                 : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()),
      t0_(std::chrono::steady_clock::now()) {}

double ScaledClock::elapsed() const {
  return speed_ * std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
}

double ScaledClock::now() const {
  return start_ + offset_.load() + elapsed();
}

// Shifts now() only. elapsed() leaves the offset out, so frame numbers, pacing and down_until do
// not move with a jump.
void ScaledClock::jump(double seconds) {
  offset_ = offset_.load() + seconds;
}

// Tones already placed by play() are dropped with the old script; those still queued stay queued.
void FakeDevice::set_script(std::vector<Tone> tones) {
  std::lock_guard lock(mutex_);
  script = std::move(tones);
}

std::vector<Tone> FakeDevice::tones() {
  std::lock_guard lock(mutex_);
  return script;
}

// Call before the device is first opened: a stream reads its script origin once, at its opening.
void FakeDevice::set_clip(std::vector<Tone> tones) {
  script_from_first_open = true;
  set_script(std::move(tones));
}

void FakeDevice::play(std::vector<Tone> tones) {
  std::lock_guard lock(mutex_);
  to_play_.insert(to_play_.end(), tones.begin(), tones.end());
}

// Queued tones are relative to the frame that picks them up: a tone from 0 to 1 queued before the
// frame at t = 5 becomes 5 to 6. It then stays in the script, so later frames find it too.
std::vector<Tone> FakeDevice::tones_at(double t) {
  std::lock_guard lock(mutex_);
  for (Tone tone : to_play_) {
    tone.from += t;
    tone.to += t;
    script.push_back(tone);
  }
  to_play_.clear();
  return script;
}

// The newest counted frame may still be on its way to the reader, so the one before it is the last
// surely taken. For 0.29 s, 12 frames are needed: (12 - 2) * 0.03 = 0.30.
bool FakeDevice::taken_past(double script_s) const {
  return (frames_delivered.load() - 2) * 0.03 >= script_s;
}

// The first opening fixes the origin of a clip, so a reopened stream carries on in the clip
// instead of restarting it. Without a clip, script time is the clock's elapsed time.
double FakeDevice::script_origin(double opened_at) {
  if (!script_from_first_open) return 0;
  std::lock_guard lock(mutex_);
  if (!first_open_) first_open_ = opened_at;
  return *first_open_;
}

std::optional<Acquisition> FakeDevice::take_plan() {
  std::lock_guard lock(mutex_);
  if (plan.empty()) return std::nullopt;
  Acquisition a = plan.front();
  plan.pop_front();
  return a;
}

namespace {

class FakeStream : public audio::FrameStream {
 public:
  FakeStream(FakeDevice& device, const ScaledClock& clock, audio::StopPtr stop)
      : device_(device), clock_(clock), stop_(std::move(stop)) {}

  // The opening happens on the first call, so planned open failures come out of next() and not out
  // of the factory.
  std::optional<std::string> next() override {
    if (ended_) return std::nullopt;
    if (first_) {
      first_ = false;
      plan_ = device_.take_plan();
      ++device_.opens;
      if (plan_ && plan_->opens_when && !wait_for(*plan_->opens_when)) return stopped();
      if (plan_ && plan_->kind == Acquisition::fail_at_open) {
        throw audio::AudioDeviceError(plan_->message, plan_->fault);
      }
      if (plan_ && plan_->kind == Acquisition::permission_refused) {
        throw audio::SystemAudioPermissionError(plan_->message);
      }
      if (plan_ && plan_->kind == Acquisition::source_unavailable) throw audio::SystemAudioUnavailable(plan_->message);
      // An outage set by down_until applies only to openings that have no plan of their own.
      if (!plan_ && clock_.elapsed() < device_.down_until.load()) {
        throw audio::AudioDeviceError("device unplugged");
      }
      // Starts at the clock's current frame, so time spent closed is skipped: opening at 1.0 s
      // gives frame 33.
      frame_ = static_cast<std::int64_t>(std::floor(clock_.elapsed() / 0.03));
      first_frame_ = frame_;
      origin_ = device_.script_origin(static_cast<double>(frame_) * 0.03);
      opened_ = std::chrono::steady_clock::now();
    }
    if (plan_ && plan_->kind == Acquisition::fail_after_frames && delivered_ >= plan_->frames) {
      ended_ = true;
      throw audio::AudioDeviceError(plan_->message, plan_->fault);
    }
    if (plan_ && plan_->kind == Acquisition::end_after_frames && delivered_ >= plan_->frames) {
      ended_ = true;
      return std::nullopt;
    }
    // The wait comes one call after the frame that triggered it, so that frame reaches the reader
    // first. Resetting the pacing base afterwards prevents a burst of overdue frames, and script
    // time resumes where it stopped.
    if (pausing_) {
      pausing_ = false;
      if (!wait_for(*device_.pause)) return stopped();
      first_frame_ = frame_;
      opened_ = std::chrono::steady_clock::now();
    }
    // Paced in real time from the opening or the pause (a stopped clock still paces at real time).
    const double pace = clock_.speed() > 0 ? clock_.speed() : 1.0;
    // At speed 10, the 100th frame after the base is due at 100 * 0.03 / 10 = 0.3 real seconds. A
    // late reader gets frames without waiting until it has caught up.
    const double due = static_cast<double>(frame_ - first_frame_) * 0.03 / pace;
    const double real_now = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened_).count();
    if (due > real_now) stop_->wait(due - real_now);
    if (stop_->is_set()) return stopped();
    const double t = frame_ * 0.03 - origin_;
    std::int16_t value = 0;
    // The end of a tone is exclusive, and where tones overlap the last in the script wins. No tone
    // means silence.
    for (const Tone& tone : device_.tones_at(t)) {
      if (t >= tone.from && t < tone.to) value = code_amplitude(tone.code);
    }
    ++frame_;
    ++delivered_;
    ++device_.frames_delivered;
    if (device_.passed && t >= device_.passed_at) {
      device_.passed->set();
      if (device_.pause && !paused_) pausing_ = paused_ = true;
    }
    return audio::samples_to_pcm(std::vector<std::int16_t>(audio::FRAME_SAMPLES, value));
  }

 private:
  // Waits for `gate`; false when the stream is told to stop first.
  bool wait_for(const audio::StopSignal& gate) {
    while (!gate.is_set()) {
      if (stop_->wait(0.002)) return false;
    }
    return true;
  }

  // hold_stop keeps the reader inside next() after the stop was seen, as a device slow to close
  // would. Setting ended_ keeps later calls from counting the stop again.
  std::nullopt_t stopped() {
    ++device_.stops_seen;
    if (device_.hold_stop) device_.hold_stop->wait(1e9);
    ended_ = true;
    return std::nullopt;
  }

  FakeDevice& device_;
  const ScaledClock& clock_;
  audio::StopPtr stop_;
  std::optional<Acquisition> plan_;
  std::int64_t frame_ = 0;
  std::int64_t first_frame_ = 0;
  double origin_ = 0;  // scaled time of script time 0
  std::chrono::steady_clock::time_point opened_;
  int delivered_ = 0;
  bool first_ = true;
  bool ended_ = false;
  bool paused_ = false;   // this stream has paused at `passed_at`
  bool pausing_ = false;  // and does so before its next frame
};

}  // namespace

// Creates the device on first use, so a test can script it before it is opened. The reference
// stays valid as more devices are added, since each lives in its own allocation.
FakeDevice& FakeAudio::device(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& slot = devices_[name];
  if (!slot) slot = std::make_unique<FakeDevice>();
  return *slot;
}

std::string FakeAudio::device_name(const audio::DeviceId& id) {
  if (const auto* s = std::get_if<std::string>(&id)) {
    if (*s == audio::RAW_MIC || s->empty()) return "mic";
    return *s;
  }
  if (const auto* i = std::get_if<int>(&id)) return "device-" + std::to_string(*i);
  return "mic";
}

// The factory and its streams refer to this object's devices and clock, so it must outlive them.
audio::AudioSourceFactory FakeAudio::factory() {
  return [this](const audio::DeviceId& id, audio::StopPtr stop) -> std::unique_ptr<audio::FrameStream> {
    return std::make_unique<FakeStream>(device(device_name(id)), clock_, std::move(stop));
  };
}

bool EnergySegmenter::unit_is_speech(std::string_view unit) {
  for (std::int16_t s : audio::pcm_to_samples(unit)) {
    if (std::abs(static_cast<int>(s)) > 100) return true;
  }
  return false;
}

std::string text_for(int code) {
  static const char* words[] = {"alfa",   "bravo",   "charlie", "delta",  "echo",   "foxtrot", "golf",
                                "hotel",  "india",   "juliett", "kilo",   "lima",   "mike",    "november",
                                "oscar",  "papa",    "quebec",  "romeo",  "sierra", "tango",   "uniform",
                                "victor", "whiskey", "xray",    "yankee", "zulu"};
  // The double modulo keeps negative codes in range. Code 9 starts at word 27 % 26 = 1 and gives
  // "bravo charlie delta 9"; the number tells apart codes that share words, such as 0 and 26.
  const int k = ((code % 26) + 26) % 26;
  return std::string(words[(3 * k) % 26]) + " " + words[(3 * k + 1) % 26] + " " + words[(3 * k + 2) % 26] + " " +
         std::to_string(code);
}

std::string FakeDecoder::transcribe(std::span<const float> audio) {
  return decode(audio, true);
}

std::string FakeDecoder::transcribe_fast(std::span<const float> audio) {
  return decode(audio, false);
}

std::string FakeDecoder::transcribe_cancellable(std::span<const float> audio, bool fast,
                                                const std::atomic<bool>& cancel) {
  // With ignore_cancel the delay runs to its end, but the held loops still see the request through
  // the second pointer.
  return decode(audio, !fast, options_.ignore_cancel ? nullptr : &cancel, &cancel);
}

std::string FakeDecoder::decode(std::span<const float> audio, bool final, const std::atomic<bool>* cancel,
                                const std::atomic<bool>* asked_to_stop) {
  const int now_in_flight = ++stats_->in_flight;
  int seen = stats_->max_in_flight.load();
  // A failed exchange reloads seen, so the loop ends once the stored maximum is at least this
  // count.
  while (now_in_flight > seen && !stats_->max_in_flight.compare_exchange_weak(seen, now_in_flight)) {
  }
  if (final && stats_->partials_in_flight.load() > 0) ++stats_->finals_beside_partial;
  if (!final && stats_->finals_in_flight.load() > 0) ++stats_->partials_beside_final;
  ++(final ? stats_->finals_in_flight : stats_->partials_in_flight);
  // Undoes the in-flight counts on every way out, including the cancel and decoder error throws.
  struct Leave {
    DecoderStats& s;
    bool final;
    ~Leave() {
      --(final ? s.finals_in_flight : s.partials_in_flight);
      --s.in_flight;
    }
  } leave{*stats_, final};
  if (closed_) ++stats_->used_after_close;
  // Only the first partial across this decoder's life is held. A cancel request is noted but does
  // not release it; only the gate does.
  if (!final && options_.hold_first_partial && !held_once_.exchange(true)) {
    ++stats_->held;
    while (!options_.hold_first_partial->wait(0.002)) {
      if (asked_to_stop && asked_to_stop->load()) stats_->held_partial_asked_to_stop = true;
    }
  }
  if (final && options_.hold_finals) {
    ++stats_->held_finals;
    while (!options_.hold_finals->wait(options_.held_finals_give_way ? 0.002 : 1.0)) {
      if (options_.held_finals_give_way && asked_to_stop && asked_to_stop->load()) {
        ++stats_->cancelled;
        throw transcription::DecodeCancelled();
      }
    }
  }
  const double delay = final ? options_.final_delay_s : options_.partial_delay_s;
  if (delay > 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(delay);
    while (std::chrono::steady_clock::now() < until) {
      if (cancel && cancel->load()) {
        ++stats_->cancelled;
        throw transcription::DecodeCancelled();
      }
      // The decode's simulated work, looking at the cancel flag as an engine does between steps.
      std::this_thread::sleep_for(std::chrono::milliseconds(cancel ? 1 : 5));
    }
  }
  float peak = 0;
  for (float x : audio) peak = std::max(peak, std::fabs(x));
  // Undoes the tone amplitude: a peak of 20005 / 32768 gives code 5, and silence gives -20000,
  // which yields no text below.
  const int code = static_cast<int>(std::lround(peak * 32768.0)) - 20000;
  // Counted after the waits, so cancelled passes are left out while empty and failing ones are
  // included.
  ++(final ? stats_->finals : stats_->partials);
  if (final) {
    std::lock_guard lock(stats_->order_mutex);
    stats_->final_codes.push_back(code);
    stats_->final_samples.push_back(audio.size());
  }
  if (code == 999) throw transcription::TranscriptionError("decoder exploded");
  if (code <= 0) return "";
  // Codes 100 to 199 have words in partials but none in the final pass, and this check comes
  // before the texts table, which cannot override it for finals.
  if (final && code >= 100 && code < 200) return "";
  if (auto it = options_.texts.find(code); it != options_.texts.end()) return it->second;
  return text_for(code);
}

void FakeDecoder::close() {
  if (stats_->in_flight.load() > 0) ++stats_->closed_while_decoding;
  closed_ = true;
  ++stats_->closed;
}

// Decoders built here share one set of counters, and a failed load is not counted as built.
recording::TranscriberFactory fake_decoder_factory(std::shared_ptr<DecoderStats> stats, FakeDecoderOptions options) {
  return [stats, options](const std::string&, const std::string&) -> std::unique_ptr<transcription::Transcriber> {
    if (options.hold_load) options.hold_load->wait(1e9);
    if (options.load_error) throw std::runtime_error(*options.load_error);
    ++stats->built;
    return std::make_unique<FakeDecoder>(stats, options);
  };
}

recording::EchoCancellerFactory no_echo_canceller() {
  return []() -> std::unique_ptr<audio::EchoCanceller> { throw audio::EchoCancellerUnavailable("not in this test"); };
}

// Linux lists one entry per live thread of the process there, the calling thread included.
int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace brelvo::testing
