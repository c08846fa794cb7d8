// The trash of saved sessions: moving a session into "trash" and back (never replacing a file),
// and deleting sessions for good: one session's files, the whole trash, and the trashed sessions
// that have outlived the retention period. Stateless (every call reads the folder afresh), no
// lock: the callers keep the session being recorded, and sessions under another operation, out
// of reach. Safe from any thread.
#pragma once

#include "common/files.h"
#include "common/json_text.h"
#include "sessions/session_files.h"
#include "sessions/session_steps.h"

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

// The session asked for has no files where it was looked for; the text says so for the user.
struct SessionNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A session could not be moved into the trash or back; the text says why and whether everything
// was left as it was.
struct SessionMoveFailed : std::runtime_error {
  SessionMoveFailed(const std::string& detail, bool disk_full) : std::runtime_error(detail), disk_full(disk_full) {}
  bool disk_full;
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

struct TrashResult {
  std::vector<std::string> trashed;  // moved file names, sorted
  std::string deleted_at;            // local "YYYY-MM-DDTHH:MM:SS"

  // {trashed, deleted_at}.
  json to_json() const;
};

// A trash listing entry: the listing entry with the manifest's `deleted_at` at the top level.
struct TrashEntry {
  SessionEntry entry;
  std::optional<std::string> deleted_at;

  // The entry's object with `deleted_at` (text or null) added.
  json to_json() const;
};

// Moves every file of session `id` into the trash and marks its manifest there with `deleted_at`
// (starting one when the session had none). Every name is checked first: when the trash already
// holds one of them, SessionFileClash names it and nothing moves. The move is planned in writing
// first ("session-{id}.json.move" in the data folder) and is all or nothing: a failure on the way
// puts back what had moved and throws SessionMoveFailed. Throws BadSessionId, SessionNotFound
// ("no files found for session " + id), SessionMoveFailed, FileError.
TrashResult trash_session(const fs::path& data_folder, std::string_view id, const SessionOpOptions& options = {});

// The trashed sessions, most recently deleted first (then by id, descending).
std::vector<TrashEntry> list_trash(const fs::path& data_folder);

// Moves the trashed session's files back and removes `deleted_at` from its manifest; names
// checked first as for the trash (SessionFileClash, nothing moved), all or nothing as for the
// trash. Returns the moved names, sorted. Throws BadSessionId, SessionNotFound ("no trashed
// session " + id), SessionMoveFailed, FileError.
std::vector<std::string> restore_session(const fs::path& data_folder, std::string_view id,
                                         const SessionOpOptions& options = {});

// Ends the moves into the trash or back that a stopped process left part-way (all of them, or
// only session `id`'s): finished when the new manifest was staged, else undone, so each session
// is in one place. Throws FileError when neither can be done.
void settle_session_moves(const fs::path& data_folder, const std::optional<std::string>& id = std::nullopt);

// Gives every trashed session without `deleted_at` one: the time its files were last moved (their
// status change), so that the retention period applies to it too. Returns the ids dated.
// Throws FileError when a manifest cannot be written.
std::vector<std::string> date_undated_trash(const fs::path& data_folder);

// Deletes one trashed session for good (as `delete_session` on the trash). Throws BadSessionId.
DeleteResult purge_trashed_session(const fs::path& data_folder, std::string_view id);

// Deletes every trashed session for good.
PurgeResult empty_trash(const fs::path& data_folder);

// Deletes the trashed sessions of `data_folder` whose manifest `deleted_at` (local date and
// time) lies more than `days` days before `now` (local wall-clock time, default the present).
// No retention, or zero or less, purges nothing; entries without a readable `deleted_at` stay.
// Throws TrashError when the trash cannot be listed.
PurgeResult purge_expired_trash(const fs::path& data_folder, std::optional<std::int64_t> days,
                                std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

}  // namespace brelvo
