// Capture from input devices: the device router that the recording service uses as its audio
// source factory, the stream of one input device (opened at the device's own rate, resampled to
// 16 kHz and re-sliced into 960-byte frames), and the device list for the picker. The functions
// are safe from any thread; each frame stream belongs to the thread that pulls it.
#pragma once

#include "audio/audio_frame.h"
#include "audio/audio_library.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brelvo::audio {

inline const std::string SYSTEM_DEVICE_ID = "system";
inline const std::string RAW_MIC = "raw-mic";

inline constexpr int MIC_OPEN_ATTEMPTS = 4;
inline constexpr double MIC_OPEN_BACKOFF_S = 0.3;
inline constexpr double QUEUE_WAIT_S = 0.25;

// A device as the router accepts it: none (the default input), "raw-mic" (the default input too),
// "system" (the system audio), a device index, or a device name as the library reports it.
using DeviceId = std::variant<std::monostate, std::string, int>;

// Which input device a stream opens: the default one, an index into the device list, or a name.
struct InputDevice {
  std::optional<int> index;
  std::optional<std::string> name;
  static InputDevice default_input() { return {}; }
};

// The recording service's audio source factory: (device, stop) -> frame stream.
using AudioSourceFactory = std::function<std::unique_ptr<FrameStream>(const DeviceId& device, StopPtr stop)>;

// Frames of one input device. Nothing happens before the first pull, which opens the stream at
// the device's native rate with up to MIC_OPEN_ATTEMPTS attempts (0.3 s x attempt back-off on
// the stop signal; the last failure propagates unchanged, as AudioDeviceError from libpulse). A
// device lost mid-stream raises AudioDeviceError. The stream is released as soon as it ends.
// `library` defaults to the platform's.
std::unique_ptr<FrameStream> input_device_frames(const InputDevice& device, StopPtr stop,
                                                 AudioLibrary* library = nullptr);

// The router: "system" gives get_source().capture(stop); none and "raw-mic" the default input;
// anything else that input device.
std::unique_ptr<FrameStream> auto_source(const DeviceId& device, StopPtr stop);

struct InputDeviceEntry {
  int id = -1;
  std::string name;
  int channels = 0;
  bool is_default = false;
};

// Every device with input channels. With `rescan` the library is initialised again first
// (failures ignored), which disturbs open streams. Throws AudioDeviceError when the query fails.
std::vector<InputDeviceEntry> list_input_devices(bool rescan = false, AudioLibrary* library = nullptr);

// The stream rate for a device's reported default rate: rounded (halves to even); 16000 when not
// positive.
int native_rate(double reported_rate);
// Samples per 30 ms block at `rate`: max(1, round-half-even(rate * 30 / 1000)).
int native_block(int rate);

}  // namespace brelvo::audio
