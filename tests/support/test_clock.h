// Epoch seconds for tests that move time on instead of waiting for it: the clock runs with real
// time from its start, `advance` jumps it ahead, and `pause` holds its value until `resume`, which
// goes on from there. It never goes back. Safe from any thread.
#pragma once

#include "common/clock.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>

namespace brelvo::testing {

class TestClock {
 public:
  explicit TestClock(double start = epoch_seconds_now()) : start_(start), t0_(std::chrono::steady_clock::now()) {}

  double now() const {
    std::lock_guard lock(mutex_);
    return paused_ ? held_ : running_locked();
  }
  // Negative amounts count as 0: the clock only moves forward.
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    (paused_ ? held_ : offset_) += std::max(0.0, seconds);
  }
  void pause() {
    std::lock_guard lock(mutex_);
    if (paused_) return;
    held_ = running_locked();
    paused_ = true;
  }
  void resume() {
    std::lock_guard lock(mutex_);
    if (!paused_) return;
    offset_ = held_ - start_ - real_elapsed();
    paused_ = false;
  }
  // For the clock seams; the clock must outlive whatever holds the function.
  std::function<double()> function() const {
    return [this] { return now(); };
  }

 private:
  double real_elapsed() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count(); }
  double running_locked() const { return start_ + offset_ + real_elapsed(); }

  mutable std::mutex mutex_;
  const double start_;
  const std::chrono::steady_clock::time_point t0_;
  double offset_ = 0;
  double held_ = 0;
  bool paused_ = false;
};

}  // namespace brelvo::testing
