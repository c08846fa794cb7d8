#include "diagnostics/diag_log.h"

#include "common/clock.h"
#include "common/text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

namespace brelvo {
namespace {

constexpr std::array<const char*, 17> kRedactedParts = {
    "token",   "secret",  "password", "authorization", "api_key", "apikey", "credential", "transcript",  "prompt",
    "content", "excerpt", "text",     "audio",         "b64",     "base64", "phrase",     "message_body"};
constexpr std::array<const char*, 3> kExemptKeys = {"api_key_env", "api_key_present", "context_seconds"};

bool redacted_key(const std::string& key) {
  std::string k = unicode_lower(key);
  for (const char* e : kExemptKeys)
    if (k == e) return false;
  for (const char* part : kRedactedParts)
    if (k.find(part) != std::string::npos) return true;
  return false;
}

std::string cut(const std::string& text, size_t limit) {
  if (code_point_count(text) <= limit) return text;
  return utf8_head(text, limit) + "…[truncated]";
}

json redact_value(const std::string& key, const json& value);

json redact_array(const json& arr) {
  json out = json::array();
  for (const auto& v : arr) {
    if (v.is_object())
      out.push_back(redact_fields(v));
    else if (v.is_array())
      out.push_back(redact_array(v));
    else
      out.push_back(v);
  }
  return out;
}

json redact_value(const std::string& key, const json& value) {
  if (redacted_key(key)) return "[redacted]";
  if (value.is_object()) return redact_fields(value);
  if (value.is_array()) return redact_array(value);
  if (value.is_string()) return cut(value.get<std::string>(), ascii_lower(key) == "stack" ? 8000 : 2000);
  return value;
}

const std::string kPrefix = "diagnostics-";
const std::string kSuffix = ".jsonl";

}  // namespace

int level_rank(const std::string& level) {
  if (level == "debug") return 0;
  if (level == "info") return 1;
  if (level == "warn") return 2;
  if (level == "error") return 3;
  return -1;
}

json redact_fields(const json& fields) {
  json out = json::object();
  if (!fields.is_object()) return out;
  for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = redact_value(it.key(), it.value());
  return out;
}

DiagLog::DiagLog(fs::path dir, const DiagLogOptions& options)
    : dir_(std::move(dir)),
      retention_days_(std::max<std::int64_t>(1, options.retention_days)),
      max_total_bytes_(options.max_total_bytes),
      verbose_(options.verbose),
      current_day_(utc_date(std::chrono::system_clock::now())) {
  prune();
}

void DiagLog::log(const std::string& event, const std::string& level, const json& fields, const std::string& source) {
  try {
    std::string lvl = level_rank(level) < 0 ? "info" : level;
    if (lvl == "debug" && !verbose_ && !session_verbose_) return;
    json line = json::object();
    line["ts"] = utc_now_iso();
    line["level"] = lvl;
    line["source"] = source;
    line["event"] = event;
    if (fields.is_object() && !fields.empty()) line["fields"] = redact_fields(fields);
    std::string text = dumps_compact(line) + "\n";

    std::lock_guard lock(mutex_);
    std::string today = utc_date(std::chrono::system_clock::now());
    if (today != current_day_) {
      current_day_ = today;
      prune_locked();
    }
    std::error_code ec;
    fs::create_directories(dir_, ec);
    append_file(dir_ / (kPrefix + today + kSuffix), text);
  } catch (...) {
    // A diagnostics line is never worth failing the caller for.
  }
}

void DiagLog::apply_settings(std::int64_t retention_days, bool verbose) {
  retention_days_ = std::max<std::int64_t>(1, retention_days);
  verbose_ = verbose;
  prune();
}

void DiagLog::prune() {
  std::lock_guard lock(mutex_);
  prune_locked();
}

void DiagLog::prune_locked() {
  try {
    std::error_code ec;
    if (!fs::is_directory(dir_, ec)) return;
    std::vector<fs::path> daily;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
      std::string name = entry.path().filename().string();
      if (name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix))
        daily.push_back(entry.path());
    }
    std::sort(daily.begin(), daily.end());
    auto now = std::chrono::system_clock::now();
    std::string cutoff = kPrefix + utc_date(now - std::chrono::hours(24) * retention_days_.load()) + kSuffix;
    std::string today_name = kPrefix + utc_date(now) + kSuffix;
    std::vector<fs::path> kept;
    for (const auto& p : daily) {
      if (p.filename().string() < cutoff)
        fs::remove(p, ec);
      else
        kept.push_back(p);
    }
    std::uint64_t total = 0;
    for (const auto& p : kept) total += fs::file_size(p, ec);
    for (const auto& p : kept) {
      if (total <= max_total_bytes_ || p.filename().string() == today_name) break;
      std::uintmax_t size = fs::file_size(p, ec);
      if (fs::remove(p, ec)) total -= std::min<std::uint64_t>(total, size);
    }
  } catch (...) {
  }
}

}  // namespace brelvo
