// Sessions whose recording ended without its stop (a kill, a crash, a full disk): the mark that
// a session is being recorded, and the repair that makes such a session whole again: each block
// decoded to its first undecodable frame and rewritten with a true length, and a manifest written
// from the files. Stateless; safe from any thread, but one session must be repaired by one caller
// at a time (the caller holds the session's claim).
#pragma once

#include "common/files.h"
#include "common/json_text.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo {

// Marks `id` as being recorded in `folder` (an empty hidden file, ".live-{id}"), so that a start
// after the process died finds it. Throws FileError when the mark cannot be written.
void mark_live_session(const fs::path& folder, std::string_view id);

// Removes the mark; a missing mark is fine. Never throws.
void unmark_live_session(const fs::path& folder, std::string_view id) noexcept;

// Ids of every marked session in `folder`; none for a missing or unreadable folder.
std::set<std::string> live_marked_sessions(const fs::path& folder);

// Which sessions to repair: every marked one, and every listed session holding a block whose
// header gives no length. Only sessions in `only` are looked at when it is given (the ones that
// were there before this process could record). Never throws.
std::vector<std::string> sessions_needing_repair(const fs::path& folder,
                                                 const std::optional<std::set<std::string>>& only = std::nullopt);

struct RepairResult {
  std::string id;
  std::vector<std::string> rewritten;  // blocks written again with their decoded length
  std::vector<std::string> removed;    // blocks that held no decodable audio
  json manifest;                       // what was written; null when the session had no files left
};

// Repairs session `id`: every block whose header length is unknown or differs from what decodes
// is decoded to its first error and written again through "{name}.tmp" with its comment, then
// renamed over it; a block with nothing decodable is removed. The manifest is written from the
// files (the transcript is only read) with `recovered_at` (local time of `now`), and the mark is
// removed. Throws FileError or BadSessionId; blocks already repaired stay repaired.
RepairResult repair_session(const fs::path& folder, const std::string& id, double now);

}  // namespace brelvo
