// The audio frame every capture source produces (16 kHz mono signed 16-bit little-endian, 30 ms),
// the stop signal shared between a source and its consumer, and the pull interface of a frame
// stream. StopSignal is safe from any thread; a FrameStream belongs to its consumer's thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo::audio {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr int FRAME_MS = 30;
inline constexpr int FRAME_SAMPLES = SAMPLE_RATE * FRAME_MS / 1000;
inline constexpr std::size_t FRAME_BYTES = 2 * FRAME_SAMPLES;

// A signal that can be set (and cleared) and waited on with a time-out (an interruptible sleep).
class StopSignal {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits up to `seconds` for the signal; returns whether it is set.
  bool wait(double seconds) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

using StopPtr = std::shared_ptr<StopSignal>;

// A lazy, blocking sequence of frames of exactly FRAME_BYTES. Nothing is opened before the first
// `next`; destroying the stream releases its device at once.
class FrameStream {
 public:
  virtual ~FrameStream() = default;
  // Blocks until the next frame. Returns nullopt once the stream has ended (the stop signal was
  // set or the source ran out); after that it keeps returning nullopt. Throws on a capture
  // failure (the error types of capture.h).
  virtual std::optional<std::string> next() = 0;
  // Whether the frame `next` last returned is the first of a new opening of the device, so the
  // audio since the stream's previous frame was never captured. False unless a stream says so.
  virtual bool opened() const { return false; }
};

// Little-endian PCM bytes <-> 16-bit samples. An odd trailing byte is ignored.
std::vector<std::int16_t> pcm_to_samples(std::string_view pcm);
std::string samples_to_pcm(const std::int16_t* samples, std::size_t count);
inline std::string samples_to_pcm(const std::vector<std::int16_t>& samples) {
  return samples_to_pcm(samples.data(), samples.size());
}

}  // namespace brelvo::audio
