/*
 * Stateless conversions, and a log writer that builds its line whole so that one write puts it
 * out.
 */
#include "recording/recorder_util.h"

#include "common/clock.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace brelvo::recording {

std::string label_key(const std::optional<std::string>& label) {
  return label.value_or("");
}

std::string local_time_text(double epoch, const char* format) {
  return local_format(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(std::floor(epoch))), format);
}

// Ties follow the rounding mode, by default to even: 0.25 at one decimal scales to 2.5 and gives
// 0.2.
double round_to(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::nearbyint(value * scale) / scale;
}

void recorder_log(const std::string& text) {
  const std::string line = "[recorder] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace brelvo::recording
