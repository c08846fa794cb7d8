// The seam between capture and the platform's audio library: a device list with the default
// devices, and input streams that hand each delivered block to a callback on the library's own
// thread. On Linux it is served by libpulse (PulseAudio or PipeWire's pulse server); tests may
// put a scripted library behind it. Implementations are safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo::audio {

// What a failure of the audio library says happened, so that the recorder can tell the user.
enum class AudioFault {
  other,           // refused, busy or failed in some other way
  server_lost,     // the sound server is not running, or the connection to it dropped
  device_removed,  // the device is gone (unplugged, or its driver module unloaded)
};

// A failure of the audio library (no server, unknown device, stream refused or lost).
class AudioDeviceError : public std::runtime_error {
 public:
  explicit AudioDeviceError(const std::string& message, AudioFault fault = AudioFault::other)
      : std::runtime_error(message), fault_(fault) {}
  AudioFault fault() const { return fault_; }

 private:
  AudioFault fault_;
};

struct AudioDeviceInfo {
  int index = -1;           // position in the device list
  std::string name;         // the library's device name; the monitor rules match on it
  std::string description;  // human-readable name, empty when the library has none
  int max_input_channels = 0;
  int max_output_channels = 0;
  double default_sample_rate = 0;
};

struct AudioSnapshot {
  std::vector<AudioDeviceInfo> devices;
  std::optional<int> default_input;   // index into devices
  std::optional<int> default_output;  // index into devices
};

struct InputStreamRequest {
  std::optional<int> device;  // index into the device list; nullopt = the default input device
  int sample_rate = 16000;
  int channels = 1;
  int block_frames = 480;  // requested delivery size in samples per channel
};

// Called on the library's thread with each delivered block (interleaved signed 16-bit samples).
using BlockCallback = std::function<void(std::string_view pcm)>;
// Called on the library's thread when a started stream fails (device gone, server gone).
using StreamErrorCallback = std::function<void(const AudioDeviceError& error)>;

class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  // Starts delivery; throws AudioDeviceError. After a failed start the stream must still be
  // aborted and closed.
  virtual void start() = 0;
  // Stops delivery at once; no callback runs after it returns. Never throws.
  virtual void abort() noexcept = 0;
  // Releases the stream. Never throws.
  virtual void close() noexcept = 0;
};

class AudioLibrary {
 public:
  virtual ~AudioLibrary() = default;
  // The current device list and default devices; throws AudioDeviceError.
  virtual AudioSnapshot query() = 0;
  // Constructs (but does not start) an input stream; throws AudioDeviceError.
  virtual std::unique_ptr<AudioInputStream> open_input(const InputStreamRequest& request, BlockCallback on_block,
                                                       StreamErrorCallback on_error) = 0;
  // Shuts down and initialises the library again so newly connected devices appear.
  virtual void reinitialize() = 0;
};

// The platform's library (libpulse here), made on first use and kept for the process.
AudioLibrary& platform_audio_library();

}  // namespace brelvo::audio
