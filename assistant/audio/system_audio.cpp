#include "audio/system_audio.h"

#include "audio/capture.h"
#include "audio/native_helper.h"
#include "common/text.h"

namespace brelvo::audio {

namespace {

// A stream whose first pull raises the given failure (capture is lazy everywhere).
template <typename Error>
class FailingStream : public FrameStream {
 public:
  explicit FailingStream(std::string message) : message_(std::move(message)) {}
  std::optional<std::string> next() override {
    if (done_) return std::nullopt;
    done_ = true;
    throw Error(message_);
  }

 private:
  std::string message_;
  bool done_ = false;
};

const char* const NO_MONITOR =
    "no PulseAudio/PipeWire monitor source found \xE2\x80\x94 system-audio capture needs a running sound server "
    "that exposes a .monitor device; recording will continue mic-only";

// Chooses the monitor at the first pull and then delegates to that device's frames.
class MonitorFrames : public FrameStream {
 public:
  MonitorFrames(AudioLibrary& library, StopPtr stop) : library_(library), stop_(std::move(stop)) {}

  std::optional<std::string> next() override {
    if (!inner_) {
      AudioSnapshot snap;
      try {
        snap = library_.query();
      } catch (const std::exception& e) {
        throw SystemAudioUnavailable(std::string("could not enumerate audio devices: ") + e.what());
      }
      const std::optional<int> monitor = choose_monitor(snap);
      if (!monitor) throw SystemAudioUnavailable(NO_MONITOR);
      inner_ = input_device_frames(InputDevice{*monitor, std::nullopt}, stop_, &library_);
    }
    return inner_->next();
  }

 private:
  AudioLibrary& library_;
  StopPtr stop_;
  std::unique_ptr<FrameStream> inner_;
};

}  // namespace

PreflightResult SystemAudioSource::preflight_system_audio(double) {
  return {true, "no system-audio permission prompt on this platform"};
}

PreflightResult SystemAudioSource::preflight_mic(double) {
  return {true, "no microphone permission prompt on this platform"};
}

int SystemAudioSource::cleanup(const std::set<pid_t>&) {
  return 0;
}

std::optional<int> choose_monitor(const AudioSnapshot& snapshot) {
  std::vector<const AudioDeviceInfo*> monitors;
  for (const AudioDeviceInfo& d : snapshot.devices) {
    if (d.max_input_channels >= 1 && unicode_lower(d.name).find("monitor") != std::string::npos) {
      monitors.push_back(&d);
    }
  }
  if (monitors.empty()) return std::nullopt;
  std::string output_name;
  if (snapshot.default_output && *snapshot.default_output >= 0) {
    for (const AudioDeviceInfo& d : snapshot.devices) {
      if (d.index == *snapshot.default_output) output_name = unicode_lower(d.name);
    }
  }
  if (!output_name.empty()) {
    for (const AudioDeviceInfo* m : monitors) {
      if (unicode_lower(m->name).find(output_name) != std::string::npos) return m->index;
    }
  }
  return monitors.front()->index;
}

std::vector<std::int16_t> downmix_to_mono(std::span<const std::int16_t> interleaved, int channels) {
  if (channels <= 1) return {interleaved.begin(), interleaved.end()};
  std::vector<std::int16_t> out(interleaved.size() / channels);
  for (std::size_t i = 0; i < out.size(); ++i) {
    long sum = 0;
    for (int c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
    out[i] = static_cast<std::int16_t>(sum / channels);  // integer division truncates toward zero
  }
  return out;
}

bool LinuxSystemAudioSource::available() {
  try {
    AudioLibrary& lib = library_ ? *library_ : platform_audio_library();
    return choose_monitor(lib.query()).has_value();
  } catch (...) {
    return false;
  }
}

std::unique_ptr<FrameStream> LinuxSystemAudioSource::capture(StopPtr stop) {
  return std::make_unique<MonitorFrames>(library_ ? *library_ : platform_audio_library(), std::move(stop));
}

std::unique_ptr<FrameStream> WindowsSystemAudioSource::capture(StopPtr) {
  return std::make_unique<FailingStream<SystemAudioUnavailable>>("WASAPI loopback not available on this system");
}

MacOSSystemAudioSource::MacOSSystemAudioSource(NativeHelper* helper) : helper_(helper ? *helper : native_helper()) {}

bool MacOSSystemAudioSource::available() {
  return helper_.native_available();
}

std::unique_ptr<FrameStream> MacOSSystemAudioSource::capture(StopPtr stop) {
  return helper_capture(helper_, std::move(stop));
}

PreflightResult MacOSSystemAudioSource::preflight_system_audio(double timeout_s) {
  return helper_.preflight_system_audio(timeout_s);
}

PreflightResult MacOSSystemAudioSource::preflight_mic(double timeout_s) {
  return helper_.preflight_mic(timeout_s);
}

int MacOSSystemAudioSource::cleanup(const std::set<pid_t>& spare) {
  return helper_.kill_stray_helpers(spare);
}

SystemAudioSource& get_source() {
#if defined(__APPLE__)
  static MacOSSystemAudioSource source;
#elif defined(_WIN32)
  static WindowsSystemAudioSource source;
#else
  static LinuxSystemAudioSource source;
#endif
  return source;
}

bool system_audio_available() {
  try {
    return get_source().available();
  } catch (...) {
    return false;
  }
}

std::string system_device_label() {
  return get_source().label();
}

PreflightResult preflight_mic(double timeout_s) {
  return get_source().preflight_mic(timeout_s);
}

PreflightResult preflight_system_audio(double timeout_s) {
  return get_source().preflight_system_audio(timeout_s);
}

int kill_stray_helpers(const std::set<pid_t>& spare) {
  return get_source().cleanup(spare);
}

}  // namespace brelvo::audio
