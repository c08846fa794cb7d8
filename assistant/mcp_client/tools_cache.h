// The tools discovered per server, kept for the life of the process and persisted to
// mcp-tools-cache.json so that a restart still knows them, and the lookups over them (tool names
// on offer, their metadata, which server owns a name). One lock guards the map: every change,
// every lookup and the snapshot of a save hold it, so the cache is safe from any thread.
#pragma once

#include "mcp_client/mcp_client.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace brelvo::mcp {

// Server id to its tools in discovery order.
using ToolsMap = std::map<std::string, std::vector<ToolMeta>>;

inline constexpr const char* TOOLS_CACHE_FILE = "mcp-tools-cache.json";

// Reads the cache file. A missing, unreadable or non-JSON file, or anything but an object, gives
// the empty map; members whose value is not a list are dropped, and so are tools without a name.
// With `ids`, members of other servers are dropped. Never throws.
ToolsMap load_tools_map(const std::filesystem::path& path, const std::optional<std::set<std::string>>& ids);

// Writes `map` (JSON indented by 2, non-ASCII escaped) by temporary file and rename, creating the
// folder when missing. False on any failure, which leaves the previous file whole and no
// temporary file behind. Never throws.
bool save_tools_map(const std::filesystem::path& path, const ToolsMap& map);

class ToolsCache {
 public:
  ToolsCache() = default;
  explicit ToolsCache(ToolsMap map);
  ToolsCache(const ToolsCache&) = delete;
  ToolsCache& operator=(const ToolsCache&) = delete;

  // Replaces the tools of server `id` (an empty list records a failed discovery or a sign-out).
  void set_tools(const std::string& id, std::vector<ToolMeta> tools);
  // Drops the entries of servers not in `ids`.
  void retain_only(const std::set<std::string>& ids);
  // nullopt when the cache holds no entry for `id`.
  std::optional<std::vector<ToolMeta>> tools_of(const std::string& id) const;
  ToolsMap snapshot() const;

  // Saves a snapshot to `path` (save_tools_map). Concurrent saves are serialised, each taking its
  // snapshot only once the previous one is written, so the file never goes back to older content.
  bool save(const std::filesystem::path& path) const;

  // The lookups below walk `servers` in order, skip disabled ones and read the tools cached under
  // each entry's id. Names are compared without regard to letter case; the first form seen wins.

  // Each tool name on offer once.
  std::vector<std::string> available_tool_names(const std::vector<ServerEntry>& servers) const;
  // The meta of those same tools, in the same order.
  std::vector<ToolMeta> available_tools(const std::vector<ServerEntry>& servers) const;
  // The first server offering `name`, with that tool's meta; nullopt for "" or no match.
  std::optional<std::pair<ServerEntry, ToolMeta>> find_tool(const std::vector<ServerEntry>& servers,
                                                            const std::string& name) const;

 private:
  struct Entry {
    std::vector<ToolMeta> tools;
    std::vector<std::string> folded;  // each tool's name lower-cased, for the lookups
  };
  static Entry make_entry(std::vector<ToolMeta> tools);
  template <typename Visit>
  void walk(const std::vector<ServerEntry>& servers, Visit&& visit) const;

  mutable std::mutex mutex_;
  mutable std::mutex save_mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace brelvo::mcp
