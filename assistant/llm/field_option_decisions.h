// Field option decisions: which lookup tool the field-option search settled on, per server,
// executing tool and field, kept in field-options-decisions.json beside the configuration so that
// a restart neither asks the model again nor forgets the user's own pick. Decisions whose lookup
// tool has gone (or no longer passes the read-only gate) are pruned when the discovered tools
// change. Reading and writing never fail the caller.
#pragma once

#include "common/json_text.h"
#include "mcp_client/tools_cache.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace brelvo {

inline constexpr const char* FIELD_OPTIONS_DECISIONS_FILE = "field-options-decisions.json";

// "{server id}|{executing tool}|{field}".
std::string field_option_key(const std::string& server_id, const std::string& tool, const std::string& field);

// The decisions as one JSON object (key -> decision record). A missing, unreadable, non-UTF-8 or
// non-JSON file, or anything but an object, gives {}; entries that are not objects with a
// non-empty text `tool` (and an object `arguments` when present) are dropped. Never throws.
json load_field_option_decisions(const std::filesystem::path& path);

// Writes the map (indented by 2, \u escapes) owner-only by temporary file and rename, creating the
// folder when missing. False on any failure, which leaves the previous file whole and no temporary
// file behind. Never throws.
bool save_field_option_decisions(const std::filesystem::path& path, const json& decisions);

// Removes, in place, every decision whose tool (compared lower-cased) the server's cached tools no
// longer list, or whose first listed match fails the read-only gate. Writes nothing.
void prune_field_option_decisions(json& decisions, const mcp::ToolsMap& tools);

// The process-wide map and its file. Every change is made together with its save under one lock,
// so that no save writes a map that another thread is changing. Safe from any thread.
class FieldOptionDecisions {
 public:
  // Loads `path` once.
  explicit FieldOptionDecisions(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  std::optional<json> get(const std::string& key) const;
  json snapshot() const;

  // Each returns whether the file was written; the map keeps the change either way.
  bool put(const std::string& key, const json& decision);
  // Removes the key; saves only when something was removed (false otherwise).
  bool remove(const std::string& key);
  // Prunes against the discovered tools and saves (the tool-cache save calls this).
  bool prune_and_save(const mcp::ToolsMap& tools);

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  json decisions_;
};

}  // namespace brelvo
