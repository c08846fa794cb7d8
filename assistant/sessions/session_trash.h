// Deleting saved sessions for good: one session's files, and the trashed sessions that have
// outlived the retention period. Stateless (every call reads the folder afresh), no lock: the
// callers keep the session being recorded out of reach. Safe from any thread.
#pragma once

#include "common/files.h"
#include "common/json_text.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo {

// The trash folder inside the data folder.
inline constexpr const char* kTrashFolder = "trash";

// The trash exists but cannot be listed, so nothing in it could be purged.
struct TrashError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct DeleteResult {
  std::vector<std::string> deleted;  // file names, sorted
  std::uintmax_t bytes_freed = 0;

  // {deleted, bytes_freed}.
  json to_json() const;
};

struct PurgeResult {
  std::vector<std::string> purged;  // session ids, sorted
  std::size_t files = 0;
  std::uintmax_t bytes_freed = 0;

  // {purged, files, bytes_freed}.
  json to_json() const;
};

// Deletes every file of session `id` directly in `folder`, best-effort: a file that cannot be
// deleted is skipped and not counted. Throws BadSessionId ("invalid session id: 'x'").
DeleteResult delete_session(const fs::path& folder, std::string_view id);

// Deletes the trashed sessions of `data_folder` whose manifest `deleted_at` (local date and
// time) lies more than `days` days before `now` (local wall-clock time, default the present).
// No retention, or zero or less, purges nothing; entries without a readable `deleted_at` stay.
// Throws TrashError when the trash cannot be listed.
PurgeResult purge_expired_trash(const fs::path& data_folder, std::optional<std::int64_t> days,
                                std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

}  // namespace brelvo
