/*
 * Runs tool calls and tool lists through the plugins that claim them, and supplies the Atlassian
 * plugin, which swaps a REST link in a result for one a person can open. The registry asks each
 * plugin whether it applies, then hands the value from one claimed plugin to the next in
 * registration order, so later ones see earlier changes. The Atlassian plugin takes the cloud id
 * and issue key from the summary and looks the site up in the shared cache. On a miss it calls a
 * tool of the same server and caches every site found.
 */
#include "plugins/plugins.h"

#include "common/text.h"
#include "mcp_client/lookup_gate.h"
#include "plugins/result_summary.h"

#include <array>
#include <string_view>

namespace brelvo {
namespace {

bool usable(const json& v) {
  return v.is_object() || v.is_array();
}

bool hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

constexpr std::array<std::string_view, 3> kResourcesTools = {"getaccessibleatlassianresources",
                                                             "accessibleatlassianresources", "accessibleresources"};

bool contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

// Every object in `v`, depth first, an object before the objects inside it.
void collect_sites(const json& v, std::map<std::string, std::string>& sites) {
  if (v.is_object()) {
    auto id = v.find("id");
    auto url = v.find("url");
    // The prefix "http" covers https too. An object that fails this test is still searched for
    // nested ones.
    if (id != v.end() && url != v.end() && id->is_string() && url->is_string() &&
        url->get_ref<const std::string&>().rfind("http", 0) == 0)
      sites.emplace(id->get<std::string>(), url->get<std::string>());  // the first pair for an id wins
    for (const auto& [key, member] : v.items()) collect_sites(member, sites);
  } else if (v.is_array()) {
    for (const auto& element : v) collect_sites(element, sites);
  }
}

}  // namespace

// A subclass that does not override this claims no call, so the registry runs none of its hooks.
bool Plugin::applies_to(const mcp::ServerEntry&, const std::string&) const {
  return false;
}

json Plugin::transform_arguments(const json& arguments, const PluginContext&) {
  return arguments;
}

json Plugin::enrich_result(const json& summary, const PluginContext&) {
  return summary;
}

std::optional<std::vector<mcp::ToolMeta>> Plugin::filter_tools(const std::vector<mcp::ToolMeta>& tools,
                                                               const mcp::ServerEntry&) {
  return tools;
}

std::optional<std::string> AtlassianSiteCache::get(const std::string& cloud_id) const {
  std::lock_guard lock(mutex_);
  auto it = sites_.find(cloud_id);
  if (it == sites_.end()) return std::nullopt;
  return it->second;
}

void AtlassianSiteCache::add(const std::map<std::string, std::string>& sites) {
  std::lock_guard lock(mutex_);
  // A newer URL replaces the cached one, whereas collect_sites keeps the first within one answer.
  for (const auto& [id, url] : sites) sites_[id] = url;
}

std::optional<std::string> jira_rest_cloud_id(const std::string& link) {
  const std::string lowered = ascii_lower(link);
  const std::string path = std::string("://") + ATLASSIAN_API_HOST + "/ex/jira/";
  // Positions found in the lowered copy are used to cut the id out of `link`, so lowering must
  // keep every byte in its place. The search goes on after a failed match, since a later one in
  // the text may fit.
  for (std::size_t at = lowered.find(path); at != std::string::npos; at = lowered.find(path, at + 1)) {
    bool scheme =
        (at >= 4 && lowered.compare(at - 4, 4, "http") == 0) || (at >= 5 && lowered.compare(at - 5, 5, "https") == 0);
    if (!scheme) continue;
    std::size_t begin = at + path.size(), end = begin;
    while (end < lowered.size() && (hex(lowered[end]) || lowered[end] == '-')) ++end;
    // The id needs at least 8 characters, a hex digit first and "/rest/" right behind it. When the
    // text ends with the id, the compare at its end finds nothing and fails without throwing.
    if (end - begin >= 8 && hex(lowered[begin]) && lowered.compare(end, 6, "/rest/") == 0)
      return link.substr(begin, end - begin);
  }
  return std::nullopt;
}

AtlassianPlugin::AtlassianPlugin(std::shared_ptr<AtlassianSiteCache> sites) : sites_(std::move(sites)) {
  // Without a shared cache the plugin gets its own, so `sites_` can be used unchecked elsewhere.
  if (!sites_) sites_ = std::make_shared<AtlassianSiteCache>();
}

bool AtlassianPlugin::applies_to(const mcp::ServerEntry& server, const std::string& tool) const {
  const std::string name = unicode_lower(tool);
  if (contains(name, "jira") || contains(name, "confluence") || contains(name, "atlassian")) return true;
  // With the empty tool name of server-wide dispatch, the server's URL alone decides.
  return server.url && contains(unicode_lower(*server.url), "atlassian");
}

json AtlassianPlugin::enrich_result(const json& summary, const PluginContext& context) {
  if (!summary.is_object()) return summary;
  auto url = summary.find("url");
  if (url == summary.end() || !url->is_string()) return summary;
  auto cloud_id = jira_rest_cloud_id(url->get<std::string>());
  if (!cloud_id) return summary;

  std::optional<std::string> key;
  auto fields = summary.find("fields");
  if (fields != summary.end() && fields->is_object()) {
    for (const auto& [name, value] : fields->items()) {
      // A field named like "Key" matches too, but a value that is no issue key is passed over and
      // the search continues.
      if (alnum_lower(name) == "key" && value.is_string() && is_issue_key(value.get_ref<const std::string&>())) {
        key = value.get<std::string>();
        break;
      }
    }
  }
  if (!key) return summary;

  // Comes last because it may call a remote tool; a summary without a link or key has returned by
  // now.
  auto site = resolve_site(*cloud_id, context);
  if (!site) return summary;
  while (!site->empty() && site->back() == '/') site->pop_back();
  json out = summary;
  out["url"] = *site + "/browse/" + *key;
  return out;
}

std::optional<std::string> AtlassianPlugin::resolve_site(const std::string& cloud_id, const PluginContext& context) {
  if (auto cached = sites_->get(cloud_id)) return cached;
  if (!context.caller) return std::nullopt;

  // Only tools that pass the read-only gate: a name such as deleteAtlassianSite must never be
  // called here.
  const mcp::ToolMeta* lookup = nullptr;
  // The outer loop runs over the wanted names, so their order decides, not the order of the
  // server's tools.
  for (auto wanted : kResourcesTools) {
    for (const auto& t : context.tools)
      if (is_lookup_tool(t) && alnum_lower(t.name) == wanted) {
        lookup = &t;
        break;
      }
    if (lookup) break;
  }
  // No exact name matched, so settle for a lookup tool whose name holds one word from each pair;
  // "listAtlassianSites" would do.
  if (!lookup) {
    for (const auto& t : context.tools) {
      if (!is_lookup_tool(t)) continue;
      std::string n = alnum_lower(t.name);
      if ((contains(n, "resource") || contains(n, "site")) && (contains(n, "atlassian") || contains(n, "accessible"))) {
        lookup = &t;
        break;
      }
    }
  }
  if (!lookup) return std::nullopt;

  mcp::CallResult result;
  try {
    result = context.caller(lookup->name, json::object());
  } catch (...) {
    return std::nullopt;
  }
  if (!result.ok || result.is_error) return std::nullopt;

  std::map<std::string, std::string> sites;
  for (const auto& text : result.content)
    if (auto value = try_parse_json(text)) collect_sites(*value, sites);
  if (sites.empty()) return std::nullopt;
  // Stored before the wanted id is checked, so the other sites of this answer serve later calls
  // even when this one fails.
  sites_->add(sites);
  auto it = sites.find(cloud_id);
  if (it == sites.end()) return std::nullopt;
  return it->second;
}

void PluginRegistry::register_plugin(std::shared_ptr<Plugin> plugin) {
  if (plugin) plugins_.push_back(std::move(plugin));
}

// Returns shared pointers in registration order, so the plugins stay alive while the caller runs
// their hooks.
std::vector<std::shared_ptr<Plugin>> PluginRegistry::claimed(const mcp::ServerEntry& server,
                                                             const std::string& tool) const {
  std::vector<std::shared_ptr<Plugin>> out;
  for (const auto& p : plugins_) {
    try {
      if (p->applies_to(server, tool)) out.push_back(p);
    } catch (...) {
      // A plugin that cannot tell is skipped.
    }
  }
  return out;
}

json PluginRegistry::thread_value(const json& value, const PluginContext& context,
                                  json (Plugin::*hook)(const json&, const PluginContext&)) const {
  json current = value;
  for (const auto& p : claimed(context.server, context.tool)) {
    try {
      // `current` changes only after the hook has returned a usable value, so a throw leaves the
      // previous plugin's result in place. The context stays the same throughout: a hook sees
      // earlier changes in its first argument, not in `context.arguments`.
      json next = ((*p).*hook)(current, context);
      if (usable(next)) current = std::move(next);
    } catch (...) {
      // A failing plugin is skipped; the value flows on.
    }
  }
  return current;
}

json PluginRegistry::transform_arguments(const json& arguments, const PluginContext& context) const {
  return thread_value(arguments, context, &Plugin::transform_arguments);
}

json PluginRegistry::enrich_result(const json& summary, const PluginContext& context) const {
  return thread_value(summary, context, &Plugin::enrich_result);
}

std::vector<mcp::ToolMeta> PluginRegistry::filter_tools(const mcp::ServerEntry& server,
                                                        std::vector<mcp::ToolMeta> tools) const {
  for (const auto& p : claimed(server, "")) {
    try {
      // An empty list is a valid answer and hides every tool; only nullopt leaves the list as it
      // was.
      if (auto next = p->filter_tools(tools, server)) tools = std::move(*next);
    } catch (...) {
      // A failing plugin is skipped; the list flows on.
    }
  }
  return tools;
}

PluginRegistry PluginRegistry::defaults(std::shared_ptr<AtlassianSiteCache> sites) {
  PluginRegistry registry;
  registry.register_plugin(std::make_shared<AtlassianPlugin>(std::move(sites)));
  return registry;
}

}  // namespace brelvo
