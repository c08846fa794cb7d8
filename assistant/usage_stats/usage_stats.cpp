#include "usage_stats/usage_stats.h"

#include "common/clock.h"
#include "common/ids.h"

#include <chrono>
#include <system_error>

namespace brelvo {

std::string new_install_id() {
  const std::string hex = random_uuid_hex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

UsageStats::UsageStats(fs::path file, ConsentCheck consent) : file_(std::move(file)), consent_(std::move(consent)) {}

void UsageStats::increment(const std::string& name, std::int64_t step) noexcept {
  try {
    if (!consent_ || !consent_()) return;
    std::lock_guard lock(mutex_);
    json record;
    const std::optional<std::string> text = read_file(file_);
    if (text) {
      record = parse_json(*text);
      if (!record.is_object()) return;
    }
    const auto id = record.find("install_id");
    const bool usable = text && id != record.end() && id->is_string() && !id->get<std::string>().empty();
    if (!usable) {
      record = json::object();
      record["install_id"] = new_install_id();
      record["since"] = utc_date(std::chrono::system_clock::now());
      record["counters"] = json::object();
    }
    if (!record.contains("counters")) record["counters"] = json::object();
    json& counters = record["counters"];
    if (!counters.is_object()) return;
    std::int64_t current = 0;
    if (const auto it = counters.find(name); it != counters.end()) {
      if (it->is_number_integer()) {
        current = it->get<std::int64_t>();
      } else if (it->is_number_float()) {
        current = static_cast<std::int64_t>(it->get<double>());
      } else {
        return;
      }
    }
    counters[name] = current + step;
    write_file_atomic(file_, dumps_pretty(record));
  } catch (const LinkRefused& e) {
    note_link_refused(e.path);
  } catch (...) {
    // Counting never fails its caller; the step is lost.
  }
}

json UsageStats::snapshot() const {
  std::lock_guard lock(mutex_);
  try {
    const std::optional<std::string> text = read_file(file_);
    if (!text) return json::object();
    return parse_json(*text);
  } catch (const LinkRefused& e) {
    note_link_refused(e.path);
    return json::object();
  } catch (...) {
    return json::object();
  }
}

void UsageStats::reset() noexcept {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  fs::remove(file_, ec);
}

}  // namespace brelvo
