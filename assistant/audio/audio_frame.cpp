#include "audio/audio_frame.h"

#include <bit>
#include <chrono>
#include <cstring>

namespace brelvo::audio {

static_assert(std::endian::native == std::endian::little, "PCM is handled as host-order samples");

void StopSignal::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

void StopSignal::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool StopSignal::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool StopSignal::wait(double seconds) const {
  std::unique_lock lock(mutex_);
  if (seconds > 0) {
    cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_; });
  }
  return set_;
}

std::vector<std::int16_t> pcm_to_samples(std::string_view pcm) {
  std::vector<std::int16_t> out(pcm.size() / 2);
  if (!out.empty()) std::memcpy(out.data(), pcm.data(), out.size() * 2);
  return out;
}

std::string samples_to_pcm(const std::int16_t* samples, std::size_t count) {
  std::string out(count * 2, '\0');
  if (count) std::memcpy(out.data(), samples, count * 2);
  return out;
}

}  // namespace brelvo::audio
