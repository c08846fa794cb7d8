// Capture of what the computer plays (the "Others" side of a call) behind one seam per platform:
// the PulseAudio/PipeWire monitor on Linux; WASAPI loopback and the macOS helper report
// themselves unavailable on this build. The process-wide source is made once on first use and is
// then safe to read from any thread.
#pragma once

#include "audio/audio_frame.h"
#include "audio/audio_library.h"

#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo::audio {

// System-audio capture failed because the operating system's permission is missing or denied.
class SystemAudioPermissionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// System-audio capture is not possible on this machine or configuration.
class SystemAudioUnavailable : public SystemAudioPermissionError {
 public:
  using SystemAudioPermissionError::SystemAudioPermissionError;
};

struct PreflightResult {
  bool granted = true;
  std::string detail;
};

class SystemAudioSource {
 public:
  virtual ~SystemAudioSource() = default;
  std::string device_id() const { return "system"; }
  virtual std::string label() const { return "System audio"; }
  // Whether capture can work here; false on any failure.
  virtual bool available() = 0;
  // Frames of the system audio (lazy: failures surface on the first pull, as
  // SystemAudioUnavailable / SystemAudioPermissionError or a capture error).
  virtual std::unique_ptr<FrameStream> capture(StopPtr stop) = 0;
  // Settle the operating system's permission prompts; block while the user answers.
  virtual PreflightResult preflight_system_audio(double timeout_s = 300);
  virtual PreflightResult preflight_mic(double timeout_s = 300);
  // Ends orphaned capture helpers except `spare`; returns how many were ended.
  virtual int cleanup(const std::set<pid_t>& spare = {});
};

// The monitor of the sound server's outputs, captured as an ordinary input device. No monitor
// raises SystemAudioUnavailable; a server that cannot be listed raises AudioDeviceError, as any
// capture failure (a server that is down is an outage, not a missing capability).
class LinuxSystemAudioSource : public SystemAudioSource {
 public:
  explicit LinuxSystemAudioSource(AudioLibrary* library = nullptr) : library_(library) {}
  std::string label() const override { return "System audio (monitor)"; }
  bool available() override;
  std::unique_ptr<FrameStream> capture(StopPtr stop) override;

 private:
  AudioLibrary* library_;
};

// Loopback of the default output on Windows; this build has no WASAPI, so it is unavailable.
class WindowsSystemAudioSource : public SystemAudioSource {
 public:
  std::string label() const override { return "System audio (WASAPI loopback)"; }
  bool available() override { return false; }
  std::unique_ptr<FrameStream> capture(StopPtr stop) override;
};

class NativeHelper;

// The macOS helper program (native_helper.h), the process-wide one unless given; off macOS it
// reports that nothing is available.
class MacOSSystemAudioSource : public SystemAudioSource {
 public:
  explicit MacOSSystemAudioSource(NativeHelper* helper = nullptr);
  std::string label() const override { return "System audio (built-in, no driver needed)"; }
  bool available() override;
  std::unique_ptr<FrameStream> capture(StopPtr stop) override;
  PreflightResult preflight_system_audio(double timeout_s = 300) override;
  PreflightResult preflight_mic(double timeout_s = 300) override;
  int cleanup(const std::set<pid_t>& spare = {}) override;

 private:
  NativeHelper& helper_;
};

// The monitor to capture: among devices with input channels whose lower-cased name contains
// "monitor", the first whose name contains the default output's name, else the first; nullopt
// when there is none.
std::optional<int> choose_monitor(const AudioSnapshot& snapshot);

// choose_monitor's pick when it is the default output's own monitor; nullopt otherwise.
std::optional<int> default_output_monitor(const AudioSnapshot& snapshot);

// Interleaved samples of `channels` channels to mono: the mean of each sample instant, truncated
// toward zero (the loopback capture's downmix).
std::vector<std::int16_t> downmix_to_mono(std::span<const std::int16_t> interleaved, int channels);

// The process-wide source for this platform (Linux here), made on first use.
SystemAudioSource& get_source();
// get_source().available(), false when that fails in any way.
bool system_audio_available();
std::string system_device_label();
PreflightResult preflight_mic(double timeout_s = 300);
PreflightResult preflight_system_audio(double timeout_s = 300);
int kill_stray_helpers(const std::set<pid_t>& spare = {});

}  // namespace brelvo::audio
