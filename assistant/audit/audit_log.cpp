#include "audit/audit_log.h"

#include "common/clock.h"
#include "common/line_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace brelvo {

AuditLog::AuditLog(fs::path path, std::uint64_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {}

void AuditLog::log(const std::string& event, const json& fields) {
  append(event, fields, false);
}

bool AuditLog::log_synced(const std::string& event, const json& fields) {
  return append(event, fields, true);
}

bool AuditLog::append(const std::string& event, const json& fields, bool sync) {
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
    return false;
  }

  std::lock_guard lock(mutex_);
  try {
    std::error_code ec;
    if (path_.has_parent_path()) create_private_directories(path_.parent_path(), ec);
    if (fs::is_regular_file(fs::symlink_status(path_, ec))) {
      std::uintmax_t size = fs::file_size(path_, ec);
      if (!ec && size >= max_bytes_) fs::rename(path_, fs::path(path_.string() + ".1"), ec);
    }
    const bool existed = fs::exists(path_, ec);
    append_file(path_, text);
    if (sync) {
      int fd = open_no_follow(path_, O_RDONLY);
      bool synced = fd >= 0 && ::fsync(fd) == 0;
      if (fd >= 0) ::close(fd);
      // A new file's name must reach the disk too.
      if (synced && !existed && path_.has_parent_path()) {
        int dir = ::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        synced = dir >= 0 && ::fsync(dir) == 0;
        if (dir >= 0) ::close(dir);
      }
      told_ = false;
      return synced;
    }
    told_ = false;
    return true;
  } catch (const LinkRefused& e) {
    note_link_refused(e.path);
    if (notice_ && !std::exchange(told_, true)) {
      try {
        notice_(e);
      } catch (...) {
        // Only a notice.
      }
    }
    return false;
  } catch (...) {
    // An audit line is never worth failing the caller for.
    return false;
  }
}

std::optional<std::string> AuditLog::problem() const {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return link_refused_advice(path_, false) + "; until then no audit line is kept";
  if (S_ISREG(st.st_mode) && st.st_nlink > 1)
    return link_refused_advice(path_, true) + "; until then no audit line is kept";
  return std::nullopt;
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
