#include "audit/audit_log.h"

#include "common/clock.h"
#include "diagnostics/line_tail.h"

namespace brelvo {

AuditLog::AuditLog(fs::path path, std::uint64_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {}

void AuditLog::log(const std::string& event, const json& fields) {
  std::string text;
  try {
    json line = json::object();
    line["ts"] = local_iso_now();
    line["event"] = event;
    if (fields.is_object())
      for (auto it = fields.begin(); it != fields.end(); ++it)
        if (it.key() != "ts" && it.key() != "event") line[it.key()] = it.value();
    text = dumps_compact(line) + "\n";
  } catch (...) {
    return;
  }

  std::lock_guard lock(mutex_);
  try {
    std::error_code ec;
    if (path_.has_parent_path()) create_private_directories(path_.parent_path(), ec);
    if (fs::is_regular_file(fs::symlink_status(path_, ec))) {
      std::uintmax_t size = fs::file_size(path_, ec);
      if (!ec && size >= max_bytes_) fs::rename(path_, fs::path(path_.string() + ".1"), ec);
    }
    append_file(path_, text);
  } catch (const LinkRefused& e) {
    note_link_refused(e.path);
  } catch (...) {
    // An audit line is never worth failing the caller for.
  }
}

json AuditLog::tail(std::size_t limit) const {
  json out = json::array();
  try {
    std::vector<std::string> lines;
    try {
      lines = read_last_lines(path_, limit);
    } catch (const LinkRefused& e) {
      note_link_refused(e.path);
    }
    for (const auto& line : lines) {
      try {
        out.push_back(parse_json(line));
      } catch (...) {
        // A line cut short (a crash mid-write) is skipped; the others still show.
      }
    }
  } catch (...) {
    return json::array();
  }
  return out;
}

}  // namespace brelvo
