// Crash reports, the session lock and the process-wide shutting-down flag: how the desktop
// program notices that its previous run ended badly. Every function is best effort and never
// fails its caller. `write_crash_report` and `begin_clean_shutdown` are safe from any thread;
// the start-up check runs on the main thread before other threads exist.
#pragma once

#include "common/json_text.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brelvo::shell {

namespace fs = std::filesystem;

inline constexpr const char* APP_VERSION = "3.0.2";
inline constexpr const char* BUILD_ARCH = "x86_64";
inline constexpr const char* BUILD_OS = "linux";

// What the start-up check found about the previous run.
struct CrashState {
  bool crashed = false;
  std::uint64_t reports = 0;             // unacknowledged crash reports
  std::optional<std::string> last_kind;  // kind of the newest report, or "unclean_shutdown"

  // {"crashed":..,"reports":..,"last_kind":..|null}, fields in that order.
  json to_json() const;
  bool operator==(const CrashState&) const = default;
};

// Set once by `begin_clean_shutdown`, never cleared; the watchers start nothing new once set.
extern std::atomic<bool> SHUTTING_DOWN;

// File name of a report written at `now`: "crash-YYYYMMDD-HHMMSSmmm.json" (UTC).
std::string crash_report_name(std::chrono::system_clock::time_point now);

// The report's exact text: compact JSON with the keys app_version, arch, detail, kind, os, ts
// (sorted at every depth), no trailing line feed.
std::string crash_report_text(const std::string& ts, const std::string& kind, const json& detail);

// Writes one report into `crash_dir()`, creating the folder. Never replaces an existing report:
// a second report in the same millisecond gets the suffix "_01", "_02", ... before ".json", so
// names still sort in time order. Returns the written path (nullopt when it could not be written).
std::optional<fs::path> write_crash_report(const std::string& kind, const json& detail);

// The unacknowledged reports ("crash-*.json", valid UTF-8 names) in `crash_dir()`, oldest first.
std::vector<fs::path> unacked_reports();

// Reads the previous run's state from the reports and a left-over `session.lock`, logs
// `previous_crash_detected` when it crashed, then writes this run's `session.lock`
// ({"pid":..,"started_at":..}). Main thread, at start-up.
CrashState detect_previous_crash_and_claim_lock();

// Renames every unacknowledged report to "<name>.ack", then `prune_crash_reports`.
void acknowledge_crash_reports();

// Deletes the oldest acknowledged reports until at most 10 remain.
void prune_crash_reports();

// Sets SHUTTING_DOWN, logs `app_quit` (no fields) and deletes `session.lock`. May run more than
// once; each call logs again.
void begin_clean_shutdown();

}  // namespace brelvo::shell
