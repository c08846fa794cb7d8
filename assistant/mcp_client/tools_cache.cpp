/*
 * Reads and writes the map of tools per server as JSON, and keeps the live copy that lookups use.
 * Each entry holds the tools next to their lower-cased names, built together in make_entry so that
 * one index serves both lists. The lookups that take a server list run through walk, which holds
 * the map lock while their lambdas collect copies. Saving takes a snapshot under that lock and
 * writes the file after releasing it.
 */
#include "mcp_client/tools_cache.h"

#include "common/files.h"
#include "common/text.h"

#include <string_view>
#include <unordered_set>

namespace brelvo::mcp {

ToolsMap load_tools_map(const std::filesystem::path& path, const std::optional<std::set<std::string>>& ids) {
  ToolsMap out;
  try {
    auto text = read_file(path);
    if (!text) return out;
    // With exceptions off, malformed text gives a discarded value, which is not an object, so the
    // next check covers it too.
    json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return out;
    for (const auto& [id, list] : doc.items()) {
      // No set at all keeps every server, while an empty set keeps none.
      if (ids && !ids->count(id)) continue;
      if (!list.is_array()) continue;
      std::vector<ToolMeta> tools;
      for (const auto& item : list)
        if (auto meta = ToolMeta::from_json(item)) tools.push_back(std::move(*meta));
      // A list without one usable tool still makes an entry, so the server stays known with zero
      // tools.
      out[id] = std::move(tools);
    }
  } catch (const LinkRefused& e) {
    // This handler must stand before the catch-all, which would otherwise swallow the refusal
    // without noting its path.
    note_link_refused(e.path);
    return {};
  } catch (...) {
    // Entries read before the failure are given up as well: the caller gets the empty map, not
    // part of one.
    return {};
  }
  return out;
}

bool save_tools_map(const std::filesystem::path& path, const ToolsMap& map) {
  try {
    json doc = json::object();
    for (const auto& [id, tools] : map) {
      // Explicitly an array, so that a server with no tools is written as [] and not null, which
      // load_tools_map would drop.
      json list = json::array();
      for (const auto& t : tools) list.push_back(t.to_json());
      doc[id] = std::move(list);
    }
    write_file_atomic(path, dumps_pretty(doc));
    return true;
  } catch (...) {
    return false;
  }
}

ToolsCache::ToolsCache(ToolsMap map) {
  // No lock is needed, as no other thread can reach an object still under construction.
  for (auto& [id, tools] : map) entries_[id] = make_entry(std::move(tools));
}

ToolsCache::Entry ToolsCache::make_entry(std::vector<ToolMeta> tools) {
  Entry e;
  e.folded.reserve(tools.size());
  for (const auto& t : tools) e.folded.push_back(unicode_lower(t.name));
  // Must come after the loop above, which still reads the names that this move takes away.
  e.tools = std::move(tools);
  return e;
}

void ToolsCache::set_tools(const std::string& id, std::vector<ToolMeta> tools) {
  Entry e = make_entry(std::move(tools));  // folding outside the lock
  std::lock_guard lock(mutex_);
  entries_[id] = std::move(e);
}

void ToolsCache::retain_only(const std::set<std::string>& ids) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& kv) { return !ids.count(kv.first); });
}

std::optional<std::vector<ToolMeta>> ToolsCache::tools_of(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.tools;
}

ToolsMap ToolsCache::snapshot() const {
  std::lock_guard lock(mutex_);
  ToolsMap out;
  for (const auto& [id, e] : entries_) out[id] = e.tools;
  return out;
}

bool ToolsCache::save(const std::filesystem::path& path) const {
  // Lock order is save_mutex_, then mutex_ inside snapshot(). The second is free again before the
  // file is written, so lookups don't wait for the disk.
  std::lock_guard save_lock(save_mutex_);
  return save_tools_map(path, snapshot());
}

// Calls visit(server, tool, folded name) for every named tool of every enabled server, in order,
// under the lock; stops when visit returns false.
template <typename Visit>
void ToolsCache::walk(const std::vector<ServerEntry>& servers, Visit&& visit) const {
  // Held during the visits, so a visitor must not call a method of this cache that locks mutex_:
  // the mutex is not recursive.
  std::lock_guard lock(mutex_);
  for (const auto& server : servers) {
    if (!server.enabled) continue;
    auto it = entries_.find(server.id);
    if (it == entries_.end()) continue;
    const Entry& e = it->second;
    for (size_t i = 0; i < e.tools.size(); ++i) {
      if (e.tools[i].name.empty()) continue;
      if (!visit(server, e.tools[i], e.folded[i])) return;
    }
  }
}

std::vector<std::string> ToolsCache::available_tool_names(const std::vector<ServerEntry>& servers) const {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;  // views of the folded names, alive under the lock
  walk(servers, [&](const ServerEntry&, const ToolMeta& tool, const std::string& folded) {
    // If one server offers "Search" and a later one "search", both fold to the same key and only
    // "Search" is listed.
    if (seen.insert(folded).second) out.push_back(tool.name);
    return true;
  });
  return out;
}

std::vector<ToolMeta> ToolsCache::available_tools(const std::vector<ServerEntry>& servers) const {
  std::vector<ToolMeta> out;
  std::unordered_set<std::string_view> seen;
  walk(servers, [&](const ServerEntry&, const ToolMeta& tool, const std::string& folded) {
    if (seen.insert(folded).second) out.push_back(tool);
    return true;
  });
  return out;
}

std::optional<std::pair<ServerEntry, ToolMeta>> ToolsCache::find_tool(const std::vector<ServerEntry>& servers,
                                                                      const std::string& name) const {
  if (name.empty()) return std::nullopt;
  std::string wanted = unicode_lower(name);
  std::optional<std::pair<ServerEntry, ToolMeta>> found;
  walk(servers, [&](const ServerEntry& server, const ToolMeta& tool, const std::string& folded) {
    if (folded != wanted) return true;
    // Copies both, because references into the entries would not be protected once walk releases
    // the lock.
    found.emplace(server, tool);
    return false;
  });
  return found;
}

}  // namespace brelvo::mcp
