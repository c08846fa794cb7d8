#include "shell_diagnostics/shell_log.h"

#include "common/clock.h"
#include "common/text.h"
#include "diagnostics/diag_log.h"
#include "shell_diagnostics/app_paths.h"
#include "shell_diagnostics/sorted_json.h"

#include <fcntl.h>
#include <unistd.h>

namespace brelvo::shell {

namespace {
constexpr size_t kFrontendLineChars = 10000;
std::function<void(const std::string&)> g_line_observer;
}  // namespace

void set_line_observer(std::function<void(const std::string& event)> observer) {
  g_line_observer = std::move(observer);
}

std::string log_line_text(const std::string& ts, const std::string& source, const std::string& level,
                          const std::string& event, const json& fields) {
  json line = json::object();
  line["event"] = event;
  if (!fields.is_null()) line["fields"] = fields;
  line["level"] = level;
  line["source"] = source;
  line["ts"] = ts;
  return sorted_compact_text(line);
}

void append_line(const fs::path& path, const std::string& line) {
  try {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    // One write per line: concurrent writers append whole lines, never interleaved parts.
    std::string data = line + "\n";
    ssize_t ignored = ::write(fd, data.data(), data.size());
    (void)ignored;
    ::close(fd);
  } catch (...) {
    // A log line is never worth failing the caller for.
  }
}

void log_with_source(const std::string& source, const std::string& level, const std::string& event,
                     const json& fields) {
  try {
    if (g_line_observer) g_line_observer(event);
    append_line(logs_dir() / "desktop-shell.jsonl", log_line_text(utc_now_iso(), source, level, event, fields));
  } catch (...) {
    // A log line is never worth failing the caller for.
  }
}

void log(const std::string& level, const std::string& event, const json& fields) {
  log_with_source("shell", level, event, fields);
}

void append_frontend_line(const std::string& line) {
  try {
    const fs::path path = logs_dir() / kFrontendFallbackFile;
    append_line(path, utf8_head(line, kFrontendLineChars));
    // The backend caps this file when it prunes; while it is down, nobody else would.
    cap_line_file(path);
  } catch (...) {
    // A log line is never worth failing the caller for.
  }
}

}  // namespace brelvo::shell
