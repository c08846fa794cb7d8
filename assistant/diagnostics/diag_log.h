// The backend's leveled diagnostics log: one redacted JSON line per event in a daily file
// "diagnostics-YYYY-MM-DD.jsonl" of the log folder, pruned by age and total size. Logging never
// fails its caller. Safe from any thread (one mutex per log).
#pragma once

#include "common/files.h"
#include "common/json_text.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace brelvo {

// Ranks "debug" 0 .. "error" 3; unknown levels give -1.
int level_rank(const std::string& level);

// Applies the redaction contract to an object of fields (nested objects, and objects inside
// arrays, included): secret- and content-bearing keys become "[redacted]", long texts are cut.
json redact_fields(const json& fields);

struct DiagLogOptions {
  std::int64_t retention_days = 14;
  std::uint64_t max_total_bytes = 20971520;
  bool verbose = false;
};

class DiagLog {
 public:
  DiagLog(fs::path dir, const DiagLogOptions& options = {});

  // Appends one line (or drops it: debug while not verbose, any file error).
  void log(const std::string& event, const std::string& level = "info", const json& fields = json::object(),
           const std::string& source = "service");
  void info(const std::string& event, const json& fields = json::object()) { log(event, "info", fields); }
  void warn(const std::string& event, const json& fields = json::object()) { log(event, "warn", fields); }
  void error(const std::string& event, const json& fields = json::object()) { log(event, "error", fields); }

  void apply_settings(std::int64_t retention_days, bool verbose);
  void set_session_verbose(bool on) { session_verbose_ = on; }
  bool session_verbose() const { return session_verbose_; }
  bool verbose() const { return verbose_; }

  const fs::path& dir() const { return dir_; }

  // Deletes daily files past retention and beyond the size cap (today's file always stays).
  void prune();

 private:
  void prune_locked();

  fs::path dir_;
  std::atomic<std::int64_t> retention_days_;
  std::uint64_t max_total_bytes_;
  std::atomic<bool> verbose_;
  std::atomic<bool> session_verbose_{false};
  std::string current_day_;
  std::mutex mutex_;
};

}  // namespace brelvo
