// The diagnostics screen's service: the health answer, the diagnostics log view and the
// interface's own log lines, the verbose session, the support bundle, the diagnostics settings,
// the resource metrics and the audit trail's view. Holds no state of its own but the metrics'
// last measure of the data folder: it works on the logs, configuration and usage counts of
// `Facilities` and on the process's API token (which it keeps out of the bundle), all of which
// outlive it. Failures pass through as the areas throw
// them (BundleError, FileError). Safe from any thread.
#pragma once

#include "diagnostics/diag_log.h"
#include "metrics/metrics.h"
#include "services/facilities.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brelvo {

// One log line the interface sends.
struct FrontendEntry {
  std::string event;
  std::string level;
  json fields;
};

// The diagnostics settings of one request.
struct DiagnosticsChange {
  bool usage_stats_enabled = false;
  bool crash_prompt_enabled = false;
  bool verbose = false;
  std::int64_t retention_days = 14;  // clamped to 1..90
};

class DiagnosticsService {
 public:
  DiagnosticsService(Facilities& facilities, const std::string& api_token);

  // {"ok": true, "version"}.
  json health() const;

  // The newest `limit` (clamped to 1..1000) diagnostics lines that match `filters`.
  json log_entries(std::int64_t limit, DiagTailOptions filters) const;
  // At most 100 entries, each event cut to 120 characters, logged with source "frontend".
  void log_frontend(std::vector<FrontendEntry> entries);
  void set_verbose_session(bool enabled);
  // Writes the support bundle; its path.
  std::filesystem::path export_bundle();

  json settings() const;
  // Saves the settings; switching usage statistics off forgets the counts and the consent.
  void set_settings(const DiagnosticsChange& change);

  // Disk, memory and the local engine's share.
  json metrics() const;

  // {"events": the newest audit events (limit clamped to 1..1000)}, with "problem" saying what
  // to do when audit.log is a link the trail cannot be written through.
  json audit_events(std::int64_t limit) const;

 private:
  Facilities& f_;
  const std::string& api_token_;
  // The metrics' walk of the data folder, shared by the requests that ask at once.
  mutable metrics::SharedFolderSize data_folder_size_;
};

}  // namespace brelvo
