// The audit trail: what the user and the backend changed, as metadata only, one JSON line per
// event in audit.log of the data folder, rotated to audit.log.1 at 10 MiB. Auditing never fails
// its caller. Safe from any thread (one mutex serialises rotation and appending; `tail` reads
// without it and skips a half-written last line).
#pragma once

#include "common/files.h"
#include "common/json_text.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace brelvo {

class AuditLog {
 public:
  static constexpr std::uint64_t DEFAULT_MAX_BYTES = 10485760;

  // Touches no file.
  explicit AuditLog(fs::path path, std::uint64_t max_bytes = DEFAULT_MAX_BYTES);

  const fs::path& path() const { return path_; }

  // Appends {"ts": local time, "event": event, ...fields} and "\n"; fields named `ts` or `event`
  // are left out. Rotates first when the file has reached the maximum size. A file-system failure
  // loses the line silently.
  void log(const std::string& event, const json& fields = json::object());
  // As `log`, and the line is on disk (fsynced) on return; false when it could not be written.
  bool log_synced(const std::string& event, const json& fields = json::object());

  // The last `limit` lines of audit.log (never the older generation) that parse as JSON, in file
  // order, newest last; an unreadable file gives an empty array.
  json tail(std::size_t limit = 200) const;

  // Told (besides standard error) when a line was lost because audit.log is a symbolic or hard
  // link; once until a line is written again. Set before the log is shared between threads.
  void on_link_refused(std::function<void(const LinkRefused&)> notice) { notice_ = std::move(notice); }

  // What keeps the trail from being written, for the user: audit.log being a symbolic link or a
  // hard link, with what to do; nullopt when it is not.
  std::optional<std::string> problem() const;

 private:
  bool append(const std::string& event, const json& fields, bool sync);
  fs::path path_;
  std::uint64_t max_bytes_;
  std::mutex mutex_;
  std::function<void(const LinkRefused&)> notice_;
  bool told_ = false;  // under mutex_
};

}  // namespace brelvo
