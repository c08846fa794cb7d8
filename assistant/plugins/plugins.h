// Executor plugins: vendor knowledge kept out of the shared executor and summary code. A plugin
// claims the calls it applies to and may adjust three points of a tool call: the outgoing
// arguments, the summary of a successful result, and a server's list of discovered tools. Every
// hook is guarded, so a plugin can never break a real tool call. Plugins run on the thread of the
// execution that uses them; the one shared piece, the Atlassian site cache, has its own lock.
#pragma once

#include "common/json_text.h"
#include "mcp_client/mcp_client.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brelvo {

// (tool name, arguments) -> call result, bound to one server and its sign-in.
using BoundToolCaller = std::function<mcp::CallResult(const std::string& tool, const json& arguments)>;

// The facts of one tool call that a hook can use besides its main input.
struct PluginContext {
  mcp::ServerEntry server;
  std::string tool;
  json arguments = json::object();
  std::vector<std::string> content;  // empty before the call
  json structured;                   // null before the call
  BoundToolCaller caller;            // may be empty
  std::vector<mcp::ToolMeta> tools;  // the same server's tools
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const { return "plugin"; }
  // Called with an empty tool name for server-wide dispatch (filter_tools).
  virtual bool applies_to(const mcp::ServerEntry& server, const std::string& tool) const;
  // Each hook answers its input unchanged by default; anything but an object or a list from
  // `transform_arguments` or `enrich_result` is ignored, and so is nullopt from `filter_tools`.
  virtual json transform_arguments(const json& arguments, const PluginContext& context);
  virtual json enrich_result(const json& summary, const PluginContext& context);
  virtual std::optional<std::vector<mcp::ToolMeta>> filter_tools(const std::vector<mcp::ToolMeta>& tools,
                                                                 const mcp::ServerEntry& server);
};

// Cloud id to site URL, shared by every execution of the process (it is never cleared). The
// lock guards each read and update; look-ups run outside it.
class AtlassianSiteCache {
 public:
  std::optional<std::string> get(const std::string& cloud_id) const;
  void add(const std::map<std::string, std::string>& sites);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> sites_;
};

// Rewrites a Jira REST `self` link into the browse link, finding the site through the
// server's own accessible-resources lookup tool (only one that passes the read-only gate).
class AtlassianPlugin : public Plugin {
 public:
  explicit AtlassianPlugin(std::shared_ptr<AtlassianSiteCache> sites);
  std::string name() const override { return "atlassian"; }
  bool applies_to(const mcp::ServerEntry& server, const std::string& tool) const override;
  json enrich_result(const json& summary, const PluginContext& context) override;

 private:
  std::optional<std::string> resolve_site(const std::string& cloud_id, const PluginContext& context);
  std::shared_ptr<AtlassianSiteCache> sites_;
};

// The host of the cloud REST API in Jira Cloud's `self` links.
inline constexpr const char* ATLASSIAN_API_HOST = "api.atlassian.com";

// The cloud id of a Jira REST link ("https://api.atlassian.com/ex/jira/{cloud id}/rest/...",
// anywhere in the text, letter case ignored), or nullopt.
std::optional<std::string> jira_rest_cloud_id(const std::string& link);

class PluginRegistry {
 public:
  void register_plugin(std::shared_ptr<Plugin> plugin);
  std::size_t size() const { return plugins_.size(); }

  json transform_arguments(const json& arguments, const PluginContext& context) const;
  json enrich_result(const json& summary, const PluginContext& context) const;
  std::vector<mcp::ToolMeta> filter_tools(const mcp::ServerEntry& server, std::vector<mcp::ToolMeta> tools) const;

  // The built-in plugins (one AtlassianPlugin over `sites`); the one place they are registered.
  static PluginRegistry defaults(std::shared_ptr<AtlassianSiteCache> sites);

 private:
  std::vector<std::shared_ptr<Plugin>> claimed(const mcp::ServerEntry& server, const std::string& tool) const;
  // Threads `value` through the claimed plugins' `hook`, keeping only usable answers.
  json thread_value(const json& value, const PluginContext& context,
                    json (Plugin::*hook)(const json&, const PluginContext&)) const;
  std::vector<std::shared_ptr<Plugin>> plugins_;
};

}  // namespace brelvo
