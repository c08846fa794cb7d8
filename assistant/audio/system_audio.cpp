#include "audio/system_audio.h"

#include "audio/capture.h"
#include "audio/native_helper.h"
#include "common/text.h"

namespace brelvo::audio {

namespace {

// The name of the device with `index`; empty when there is none.
std::string device_name(const AudioSnapshot& snapshot, int index) {
  for (const AudioDeviceInfo& d : snapshot.devices) {
    if (d.index == index) return d.name;
  }
  return {};
}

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

// Chooses the monitor at the first pull and then delegates to that device's frames. About once a
// second of audio it looks at the default output again and moves to its monitor when it changed,
// so a new headset or speaker keeps the call audio; a stream lost with its output moves the same
// way instead of failing.
class MonitorFrames : public FrameStream {
 public:
  MonitorFrames(AudioLibrary& library, StopPtr stop) : library_(library), stop_(std::move(stop)) {}

  std::optional<std::string> next() override {
    if (!inner_) {
      AudioSnapshot snap;
      try {
        snap = library_.query();
      } catch (const AudioDeviceError& e) {
        // A capture failure, not a missing capability: a sound server that is down now (it is
        // restarting, say) can be there at the next attempt.
        throw AudioDeviceError(std::string("could not enumerate audio devices: ") + e.what(), e.fault());
      }
      const std::optional<int> monitor = choose_monitor(snap);
      if (!monitor) throw SystemAudioUnavailable(NO_MONITOR);
      open(snap, *monitor);
    } else if (++frames_since_check_ >= FOLLOW_CHECK_FRAMES) {
      frames_since_check_ = 0;
      follow_default_output();
    }
    try {
      return inner_->next();
    } catch (const AudioDeviceError&) {
      if (!follow_default_output()) throw;
      return inner_->next();
    }
  }

 private:
  static constexpr int FOLLOW_CHECK_FRAMES = 33;  // about 1 s of 30 ms frames

  void open(const AudioSnapshot& snap, int monitor) {
    inner_ = input_device_frames(InputDevice{monitor, std::nullopt}, stop_, &library_);
    monitor_name_ = device_name(snap, monitor);
  }

  // Moves to the default output's monitor when it is another one; whether it moved. A failed
  // look keeps the current stream.
  bool follow_default_output() {
    AudioSnapshot snap;
    try {
      snap = library_.query();
    } catch (const std::exception&) {
      return false;
    }
    const std::optional<int> monitor = default_output_monitor(snap);
    if (!monitor || device_name(snap, *monitor) == monitor_name_) return false;
    open(snap, *monitor);
    return true;
  }

  AudioLibrary& library_;
  StopPtr stop_;
  std::unique_ptr<FrameStream> inner_;
  std::string monitor_name_;
  int frames_since_check_ = 0;
};

}  // namespace

std::optional<int> default_output_monitor(const AudioSnapshot& snapshot) {
  const std::optional<int> chosen = choose_monitor(snapshot);
  if (!chosen || !snapshot.default_output) return std::nullopt;
  const std::string output_name = unicode_lower(device_name(snapshot, *snapshot.default_output));
  if (output_name.empty()) return std::nullopt;
  if (unicode_lower(device_name(snapshot, *chosen)).find(output_name) == std::string::npos) return std::nullopt;
  return chosen;
}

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
