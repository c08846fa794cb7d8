/*
 * Stores each crash as a JSON file whose name sorts by time, and works out at start-up how the
 * previous run ended. `detect_previous_crash_and_claim_lock` looks for unacknowledged reports and
 * a left-over `session.lock`, then writes a new lock that `begin_clean_shutdown` removes.
 * Acknowledging a report adds ".ack" to its name, which takes it out of later checks and makes it
 * subject to pruning. The folder is the only record kept between runs, so the file names carry the
 * state.
 */
#include "shell_diagnostics/crash.h"

#include "common/clock.h"
#include "common/files.h"
#include "common/ids.h"
#include "common/text.h"
#include "shell_diagnostics/app_paths.h"
#include "shell_diagnostics/shell_log.h"
#include "shell_diagnostics/sorted_json.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace brelvo::shell {

std::atomic<bool> SHUTTING_DOWN{false};

namespace {

constexpr size_t kKeptAcknowledged = 10;
constexpr int kMaxSameMillisecond = 99;

// write() may take only part of the data, so the loop continues from `done`; a call interrupted by
// a signal is repeated.
bool write_whole(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Needs a name ending in ".json", whose 5 characters are cut off: "crash-20250102-030405006.json"
// with 2 becomes "crash-20250102-030405006_02.json". Since '.' sorts before '_', the name without
// a suffix stays first.
std::string with_suffix(const std::string& name, int n) {
  if (n == 0) return name;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "_%02d", n);
  return name.substr(0, name.size() - 5) + suffix + ".json";
}

bool valid_utf8(const std::string& s) {
  return utf8_sanitize(s) == s;
}

}  // namespace

json CrashState::to_json() const {
  json j = json::object();
  j["crashed"] = crashed;
  j["reports"] = reports;
  j["last_kind"] = last_kind ? json(*last_kind) : json(nullptr);
  return j;
}

std::string crash_report_name(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  // Division truncates toward zero, so times before 1970 need rounding down: -1 ms gives second -1
  // and 999 ms.
  if (ms % 1000 < 0) --secs;
  int millis = static_cast<int>(((ms % 1000) + 1000) % 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "crash-%04d%02d%02d-%02d%02d%02d%03d.json", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

std::string crash_report_text(const std::string& ts, const std::string& kind, const json& detail) {
  json report = {{"app_version", APP_VERSION},
                 {"arch", BUILD_ARCH},
                 {"detail", detail},
                 {"kind", kind},
                 {"os", BUILD_OS},
                 {"ts", ts}};
  return sorted_compact_text(report);
}

std::optional<fs::path> write_crash_report(const std::string& kind, const json& detail) {
  try {
    std::string text = crash_report_text(utc_now_iso(), kind, detail);
    std::string name = crash_report_name(std::chrono::system_clock::now());
    fs::path dir = crash_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);

    // The content goes to a private temporary file first; link() then gives it its name only if
    // that name is free, so a report is never replaced and never seen half-written.
    fs::path tmp = dir / (".crash-tmp-" + std::to_string(::getpid()) + "-" + random_hex(6));
    // The leading dot keeps a left-over temporary file out of `unacked_reports`, which wants names
    // starting with "crash-".
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    bool written = write_whole(fd, text);
    ::close(fd);
    std::optional<fs::path> result;
    if (written) {
      // Tries the plain name, then "_01" to "_99". Only a taken name leads to the next try; any
      // other error would recur, so it ends the loop.
      for (int n = 0; n <= kMaxSameMillisecond; ++n) {
        fs::path target = dir / with_suffix(name, n);
        if (::link(tmp.c_str(), target.c_str()) == 0) {
          result = target;
          break;
        }
        if (errno != EEXIST) break;
      }
    }
    ::unlink(tmp.c_str());
    // Unlinking removed just the temporary name; a report that was linked keeps its content under
    // the final one.
    return result;
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<fs::path> unacked_reports() {
  std::vector<fs::path> out;
  try {
    std::error_code ec;
    fs::directory_iterator it(crash_dir(), ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().native();
      // Acknowledged reports end in ".json.ack" and so fail the last test.
      if (!valid_utf8(name) || !name.starts_with("crash-") || !name.ends_with(".json")) continue;
      out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
  } catch (...) {
    // An unreadable crash folder lists no reports.
  }
  return out;
}

CrashState detect_previous_crash_and_claim_lock() {
  CrashState state;
  fs::path dir = crash_dir();
  fs::path lock = dir / "session.lock";
  std::error_code ec;
  // Must be looked up before this run writes its own lock below, or every start would seem to
  // follow a crash.
  bool stale_lock = fs::exists(lock, ec);
  auto reports = unacked_reports();

  if (!reports.empty()) {
    state.crashed = true;
    state.reports = reports.size();
    try {
      // The list is sorted by name, so the last entry is the newest report.
      if (auto text = read_file(reports.back())) {
        json report = json::parse(*text);
        if (report.is_object() && report.contains("kind") && report["kind"].is_string())
          state.last_kind = report["kind"].get<std::string>();
      }
    } catch (...) {
      // A damaged report still counts as a crash; only its kind stays unknown.
    }
  } else if (stale_lock) {
    // The previous run neither wrote a report nor reached `begin_clean_shutdown`, as when the
    // process is killed outright.
    state.crashed = true;
    state.last_kind = "unclean_shutdown";
  }
  if (state.crashed) log("warn", "previous_crash_detected", {{"reports", state.reports}, {"stale_lock", stale_lock}});

  try {
    json record = json::object();
    record["pid"] = ::getpid();
    record["started_at"] = utc_now_iso();
    fs::create_directories(dir, ec);
    write_file_atomic(lock, record.dump());
  } catch (...) {
    // Without the lock the next start cannot tell an unclean end; this start goes on.
  }
  return state;
}

void prune_crash_reports() {
  try {
    std::error_code ec;
    fs::directory_iterator it(crash_dir(), ec);
    if (ec) return;
    std::vector<fs::path> acked;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->path().native().ends_with(".json.ack")) acked.push_back(it->path());
    }
    std::sort(acked.begin(), acked.end());
    // With 12 acknowledged reports, indexes 0 and 1 go. Adding on the left avoids the unsigned
    // wrap-around that `size() - 10` would have with fewer than 10.
    for (size_t i = 0; i + kKeptAcknowledged < acked.size(); ++i) fs::remove(acked[i], ec);
  } catch (...) {
    // Pruning only tidies: the reports left go at the next start.
  }
}

void acknowledge_crash_reports() {
  // Works on a finished list, so the renames do not disturb a directory scan in progress.
  for (const auto& report : unacked_reports()) {
    std::error_code ec;
    // A failed rename is ignored: that report stays unacknowledged and is counted again at the
    // next start.
    fs::rename(report, fs::path(report.native() + ".ack"), ec);
  }
  prune_crash_reports();
}

void begin_clean_shutdown() {
  // Set before the lock goes, so that other threads can see the shutdown from its first step.
  SHUTTING_DOWN.exchange(true, std::memory_order_seq_cst);
  log("info", "app_quit");
  try {
    std::error_code ec;
    fs::remove(crash_dir() / "session.lock", ec);
  } catch (...) {
    // A lock left behind only makes the next start report an unclean end.
  }
}

}  // namespace brelvo::shell
