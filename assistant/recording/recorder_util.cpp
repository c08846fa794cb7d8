#include "recording/recorder_util.h"

#include <time.h>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace brelvo::recording {

std::string label_key(const std::optional<std::string>& label) {
  return label.value_or("");
}

std::string local_time_text(double epoch, const char* format) {
  const auto whole = static_cast<time_t>(std::floor(epoch));
  struct tm local {};
  localtime_r(&whole, &local);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

double round_to(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::nearbyint(value * scale) / scale;
}

void recorder_log(const std::string& text) {
  const std::string line = "[recorder] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace brelvo::recording
