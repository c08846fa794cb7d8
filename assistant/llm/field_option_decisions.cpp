#include "llm/field_option_decisions.h"

#include "common/files.h"
#include "common/text.h"
#include "mcp_client/lookup_gate.h"

namespace brelvo {

std::string field_option_key(const std::string& server_id, const std::string& tool, const std::string& field) {
  return server_id + "|" + tool + "|" + field;
}

json load_field_option_decisions(const std::filesystem::path& path) {
  json out = json::object();
  std::optional<std::string> text;
  try {
    text = read_file(path);
  } catch (const std::exception&) {
    return out;
  }
  if (!text || !utf8_valid(*text)) return out;
  std::optional<json> value = try_parse_json(*text);
  if (!value || !value->is_object()) return out;
  for (auto& [key, decision] : value->items()) {
    if (!decision.is_object()) continue;
    auto tool = decision.find("tool");
    if (tool == decision.end() || !tool->is_string() || tool->get_ref<const std::string&>().empty()) continue;
    auto arguments = decision.find("arguments");
    if (arguments != decision.end() && !arguments->is_object()) continue;
    out[key] = decision;
  }
  return out;
}

bool save_field_option_decisions(const std::filesystem::path& path, const json& decisions) {
  try {
    write_file_atomic(path, dumps_pretty(decisions), {.owner_only = true, .make_parents = true});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void prune_field_option_decisions(json& decisions, const mcp::ToolsMap& tools) {
  if (!decisions.is_object()) return;
  json kept = json::object();
  for (auto& [key, decision] : decisions.items()) {
    const std::string server_id = key.substr(0, key.find('|'));
    std::string wanted;
    if (decision.is_object()) {
      auto tool = decision.find("tool");
      if (tool != decision.end() && tool->is_string()) wanted = unicode_lower(tool->get<std::string>());
    }
    bool fresh = false;
    auto listed = tools.find(server_id);
    if (listed != tools.end()) {
      for (const auto& t : listed->second) {
        if (unicode_lower(t.name) != wanted) continue;
        fresh = mcp::is_lookup_tool(t);
        break;
      }
    }
    if (fresh) kept[key] = std::move(decision);
  }
  decisions = std::move(kept);
}

FieldOptionDecisions::FieldOptionDecisions(std::filesystem::path path)
    : path_(std::move(path)), decisions_(load_field_option_decisions(path_)) {}

std::optional<json> FieldOptionDecisions::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = decisions_.find(key);
  if (it == decisions_.end()) return std::nullopt;
  return *it;
}

json FieldOptionDecisions::snapshot() const {
  std::lock_guard lock(mutex_);
  return decisions_;
}

bool FieldOptionDecisions::put(const std::string& key, const json& decision) {
  std::lock_guard lock(mutex_);
  decisions_[key] = decision;
  return save_field_option_decisions(path_, decisions_);
}

bool FieldOptionDecisions::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (decisions_.erase(key) == 0) return false;
  return save_field_option_decisions(path_, decisions_);
}

bool FieldOptionDecisions::prune_and_save(const mcp::ToolsMap& tools) {
  std::lock_guard lock(mutex_);
  prune_field_option_decisions(decisions_, tools);
  return save_field_option_decisions(path_, decisions_);
}

}  // namespace brelvo
