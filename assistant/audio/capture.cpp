#include "audio/capture.h"

#include "audio/resampler.h"
#include "audio/system_audio.h"

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace brelvo::audio {

namespace {

// Blocks delivered by the library's thread, waiting for the consumer. Unbounded, so the audio
// thread never waits on a slow consumer.
class BlockQueue {
 public:
  struct Item {
    std::string pcm;
    std::optional<AudioDeviceError> error;
  };

  void push(Item item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
  }

  std::optional<Item> pop(double seconds) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return !items_.empty(); })) {
      return std::nullopt;
    }
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Item> items_;
};

class InputDeviceFrames : public FrameStream {
 public:
  InputDeviceFrames(InputDevice device, StopPtr stop, AudioLibrary& library)
      : device_(std::move(device)), stop_(std::move(stop)), library_(library), queue_(std::make_shared<BlockQueue>()) {}

  ~InputDeviceFrames() override { finish(); }

  std::optional<std::string> next() override {
    if (finished_) return std::nullopt;
    try {
      if (!opened_) {
        opened_ = true;
        if (!open()) {
          finish();
          return std::nullopt;
        }
      }
      while (true) {
        if (carry_.size() >= FRAME_BYTES) {
          std::string frame = carry_.substr(0, FRAME_BYTES);
          carry_.erase(0, FRAME_BYTES);
          return frame;
        }
        if (stop_->is_set()) {
          finish();
          return std::nullopt;
        }
        std::optional<BlockQueue::Item> item = queue_->pop(QUEUE_WAIT_S);
        if (!item) continue;
        if (item->error) throw *item->error;
        if (resampler_) {
          std::string out = resampler_->process_pcm(item->pcm);
          if (out.empty()) continue;
          carry_ += out;
        } else {
          carry_ += item->pcm;
        }
      }
    } catch (...) {
      finish();
      throw;
    }
  }

 private:
  // Opens and starts the stream; false when the stop signal ended the attempts first.
  bool open() {
    int rate = SAMPLE_RATE;
    std::optional<int> index = device_.index;
    try {
      const AudioSnapshot snap = library_.query();
      if (device_.name) {
        for (const AudioDeviceInfo& d : snap.devices) {
          if (d.name == *device_.name || (!d.description.empty() && d.description == *device_.name)) {
            index = d.index;
            break;
          }
        }
        if (!index) throw AudioDeviceError("no audio device named '" + *device_.name + "'", AudioFault::device_removed);
      }
      const std::optional<int> which = index ? index : snap.default_input;
      if (which && *which >= 0 && *which < static_cast<int>(snap.devices.size())) {
        rate = native_rate(snap.devices[*which].default_sample_rate);
      }
    } catch (const AudioDeviceError&) {
      if (device_.name && !index) throw;
    }
    if (rate != SAMPLE_RATE) resampler_ = std::make_unique<PolyphaseResampler>(rate, SAMPLE_RATE);

    InputStreamRequest request;
    request.device = index;
    request.sample_rate = rate;
    request.channels = 1;
    request.block_frames = native_block(rate);
    for (int attempt = 1; attempt <= MIC_OPEN_ATTEMPTS; ++attempt) {
      if (stop_->is_set()) return false;
      std::unique_ptr<AudioInputStream> stream;
      try {
        stream = library_.open_input(
            request,
            [queue = queue_](std::string_view pcm) {
              queue->push({std::string(pcm), std::nullopt});
            },
            [queue = queue_](const AudioDeviceError& error) {
              queue->push({std::string(), error});
            });
        stream->start();
        stream_ = std::move(stream);
        return true;
      } catch (...) {
        if (stream) {
          // The library's thread may already run; it must not call back into a released stream.
          stream->abort();
          stream->close();
        }
        if (attempt == MIC_OPEN_ATTEMPTS) throw;
      }
      stop_->wait(MIC_OPEN_BACKOFF_S * attempt);
    }
    return false;
  }

  void finish() {
    finished_ = true;
    if (stream_) {
      stream_->abort();
      stream_->close();
      stream_.reset();
    }
  }

  InputDevice device_;
  StopPtr stop_;
  AudioLibrary& library_;
  std::shared_ptr<BlockQueue> queue_;
  std::unique_ptr<AudioInputStream> stream_;
  std::unique_ptr<PolyphaseResampler> resampler_;
  std::string carry_;
  bool opened_ = false;
  bool finished_ = false;
};

long round_half_even(double v) {
  return std::lrint(v);
}

}  // namespace

int native_rate(double reported_rate) {
  if (!(reported_rate > 0) || !std::isfinite(reported_rate)) return SAMPLE_RATE;
  const long r = round_half_even(reported_rate);
  return r > 0 ? static_cast<int>(r) : SAMPLE_RATE;
}

int native_block(int rate) {
  const long block = round_half_even(rate * 30.0 / 1000.0);
  return static_cast<int>(std::max(1L, block));
}

std::unique_ptr<FrameStream> input_device_frames(const InputDevice& device, StopPtr stop, AudioLibrary* library) {
  return std::make_unique<InputDeviceFrames>(device, std::move(stop), library ? *library : platform_audio_library());
}

std::unique_ptr<FrameStream> auto_source(const DeviceId& device, StopPtr stop) {
  if (const auto* text = std::get_if<std::string>(&device)) {
    if (*text == SYSTEM_DEVICE_ID) return get_source().capture(std::move(stop));
    if (*text == RAW_MIC || text->empty()) return input_device_frames(InputDevice::default_input(), std::move(stop));
    int index = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), index);
    if (ec == std::errc() && end == text->data() + text->size()) {
      return input_device_frames(InputDevice{index, std::nullopt}, std::move(stop));
    }
    return input_device_frames(InputDevice{std::nullopt, *text}, std::move(stop));
  }
  if (const auto* index = std::get_if<int>(&device)) {
    return input_device_frames(InputDevice{*index, std::nullopt}, std::move(stop));
  }
  return input_device_frames(InputDevice::default_input(), std::move(stop));
}

std::vector<InputDeviceEntry> list_input_devices(bool rescan, AudioLibrary* library) {
  AudioLibrary& lib = library ? *library : platform_audio_library();
  if (rescan) {
    try {
      lib.reinitialize();
    } catch (...) {
      // A failed rescan lists the devices as the library last saw them.
    }
  }
  const AudioSnapshot snap = lib.query();
  std::vector<InputDeviceEntry> out;
  for (const AudioDeviceInfo& d : snap.devices) {
    if (d.max_input_channels < 1) continue;
    out.push_back({d.index, d.description.empty() ? d.name : d.description, d.max_input_channels,
                   snap.default_input && *snap.default_input == d.index});
  }
  return out;
}

}  // namespace brelvo::audio
