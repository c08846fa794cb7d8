// The backend's leveled diagnostics log: one redacted JSON line per event in a daily file
// "diagnostics-YYYY-MM-DD.jsonl" of the log folder, pruned by age and total size. Logging never
// fails its caller. Safe from any thread (one mutex per log).
#pragma once

#include "common/files.h"
#include "common/json_text.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brelvo {

// Ranks "debug" 0 .. "error" 3; unknown levels give -1.
int level_rank(const std::string& level);

// Applies the redaction contract to an object of fields (nested objects, and objects inside
// arrays, included): secret- and content-bearing keys become "[redacted]", long texts are cut.
json redact_fields(const json& fields);

// Whether a name (a command-line flag such as "--api-key") holds one of the redaction
// contract's key parts once "-" and "_" are dropped from both and letter case is ignored.
bool names_a_secret(std::string_view name);

// The desktop program's own line files in the log folder, merged by `tail` and size-capped by
// pruning.
inline constexpr const char* kShellLogFile = "desktop-shell.jsonl";
inline constexpr const char* kFrontendFallbackFile = "frontend-fallback.jsonl";
inline constexpr std::uint64_t kShellLogMaxBytes = 5242880;
inline constexpr std::size_t kShellLogKeepLines = 2000;

struct DiagTailOptions {
  std::size_t limit = 200;
  std::optional<std::string> level;   // minimum level; unknown or none means everything
  std::optional<std::string> source;  // exact `source`
  std::optional<std::string> q;       // substring of the raw line, letter case ignored
};

// Cuts a line file that is larger than `max_bytes` to its newest `keep_lines` lines (as UTF-8
// with invalid bytes replaced, each ended by "\n"), through a temporary file and a rename. Lines
// that another process appends meanwhile (opening, appending and closing per line) are carried
// over to the new file. Returns whether the file was cut; throws FileError.
bool cap_line_file(const fs::path& path, std::uint64_t max_bytes = kShellLogMaxBytes,
                   std::size_t keep_lines = kShellLogKeepLines);

struct DiagLogOptions {
  std::int64_t retention_days = 14;
  std::uint64_t max_total_bytes = 20971520;
  bool verbose = false;
};

class SingleWorkerPool;

class DiagLog {
 public:
  DiagLog(fs::path dir, const DiagLogOptions& options = {});

  // Appends one line (or drops it: debug while not verbose, any file error). Once the daily
  // files, today's included, hold `max_total_bytes`, one `diagnostics_log_full` line is written
  // and from then on only error lines, until pruning makes room again.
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

  // Deletes daily files past retention and beyond the size cap (today's file always stays, but
  // counts against the cap) and caps the desktop program's two line files.
  void prune();

  // The newest lines of the daily files, desktop-shell.jsonl and frontend-fallback.jsonl: at most
  // `limit` lines of each file's end are read (never a whole large file), filtered, merged by
  // `ts` as text (file order among equal stamps), and the last `limit` returned, oldest first.
  // Unreadable files and lines that are not JSON objects are skipped; never fails.
  json tail(const DiagTailOptions& options = {}) const;

 private:
  void prune_locked();

  fs::path dir_;
  std::atomic<std::int64_t> retention_days_;
  std::uint64_t max_total_bytes_;
  std::atomic<bool> verbose_;
  std::atomic<bool> session_verbose_{false};
  std::string current_day_;
  std::uint64_t total_bytes_ = 0;  // of the daily files, as of the last pruning plus our appends
  bool full_ = false;              // the full line was written; only errors go on
  std::mutex mutex_;
};

// Has each failure of `pool`'s work logged as a "pool_task_failed" error line.
void log_pool_failures(SingleWorkerPool& pool, DiagLog& diag);

}  // namespace brelvo
