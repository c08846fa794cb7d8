#include "common/clock.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace brelvo {
namespace {

std::tm to_tm(std::chrono::system_clock::time_point t, bool utc) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round; keep the whole second at or below t.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  if (utc)
    gmtime_r(&secs, &tm);
  else
    localtime_r(&secs, &tm);
  return tm;
}

std::string format_tm(const std::tm& tm, const char* format) {
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string utc_iso(std::chrono::system_clock::time_point t) {
  std::tm tm = to_tm(t, true);
  auto since_epoch = t.time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
  if (ms < 0) ms += 1000;
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%03dZ", static_cast<int>(ms));
  return format_tm(tm, "%Y-%m-%dT%H:%M:%S") + buf;
}

std::string utc_now_iso() {
  return utc_iso(std::chrono::system_clock::now());
}

std::string utc_date(std::chrono::system_clock::time_point t) {
  return format_tm(to_tm(t, true), "%Y-%m-%d");
}

std::string local_iso(std::chrono::system_clock::time_point t) {
  return format_tm(to_tm(t, false), "%Y-%m-%dT%H:%M:%S");
}

std::string local_iso_now() {
  return local_iso(std::chrono::system_clock::now());
}

std::string local_format(std::chrono::system_clock::time_point t, const char* format) {
  return format_tm(to_tm(t, false), format);
}

std::string utc_format(double epoch, const char* format) {
  const auto secs = static_cast<std::time_t>(std::floor(epoch));
  std::tm tm{};
  if (!gmtime_r(&secs, &tm)) return "";
  return format_tm(tm, format);
}

double epoch_seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::llround(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace brelvo
