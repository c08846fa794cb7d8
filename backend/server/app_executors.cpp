// The application's execution wiring shared by the task execution routes: the one way an MCP tool
// is called (stored sign-in, the call, forgetting a rejected sign-in), the argument builder of the
// MCP executors, and the executor registry built afresh for each execute request.
#include "common/text.h"
#include "llm/tool_args.h"
#include "server/app.h"

#include "executors/graph_executors.h"
#include "executors/outlook_executors.h"

#include <set>

namespace brelvo {

mcp::CallResult mcp_caller(AppState& state, const mcp::ServerEntry& server, const std::string& tool,
                           const json& arguments, std::optional<std::chrono::milliseconds> total) {
  std::unique_ptr<mcp::AuthProvider> auth = server_auth(state, server);
  mcp::CallResult result =
      total ? mcp::call_tool_within(server, tool, arguments, *total, auth.get(), state.server_keeper.get())
            : mcp::call_tool(server, tool, arguments, mcp::DEFAULT_TIMEOUT, auth.get(), state.server_keeper.get());
  // Too narrow a grant still serves the other tools: only a new sign-in widens it.
  drop_dead_auth(state, server, result.needs_auth && !result.insufficient_scope);
  return result;
}

json mcp_argument_builder(AppState& state, const json& task, const std::string& tool, const std::string& description,
                          const json& input_schema) {
  AppConfig config = state.config->snapshot();
  auto provider = build_sync_provider(config.llm, state.secrets.get());
  ToolArgsRequest request;
  request.task = task;
  request.tool_name = tool;
  request.description = description;
  request.input_schema = input_schema;
  request.prompt = prompt_override(config, "tool_args");
  return build_tool_arguments(request, *provider);
}

void add_mail_calendar_executors(ExecutorRegistry& registry, AppState& state, bool dry_run) {
  for (auto& executor : make_outlook_executors(dry_run)) registry.register_executor(std::move(executor));
  for (auto& executor : make_graph_executors(dry_run, state.graph_auth))
    registry.register_executor(std::move(executor));
}

ExecutorRegistry build_executor_registry(AppState& state, bool dry_run) {
  ExecutorRegistry registry = ExecutorRegistry::defaults(dry_run);
  add_mail_calendar_executors(registry, state, dry_run);

  auto plugins = std::make_shared<const PluginRegistry>(PluginRegistry::defaults(state.atlassian_sites));
  AppState* st = &state;
  ArgumentBuilder builder = [st](const json& task, const std::string& tool, const std::string& description,
                                 const json& schema) {
    return mcp_argument_builder(*st, task, tool, description, schema);
  };
  ToolCaller caller = [st](const mcp::ServerEntry& server, const std::string& tool, const json& arguments) {
    return mcp_caller(*st, server, tool, arguments);
  };

  // Registered last, so a discovered tool replaces a built-in executor of the same name; across
  // servers the first one listing a name keeps it, as the tool lookup resolves it.
  std::set<std::string> taken;
  auto servers = mcp::server_entries(state.config->read([](const AppConfig& c) { return c.mcp_servers; }));
  for (const auto& server : servers) {
    if (!server.enabled) continue;
    std::vector<mcp::ToolMeta> tools =
        plugins->filter_tools(server, state.mcp_tools->tools_of(server.id).value_or(std::vector<mcp::ToolMeta>{}));
    for (const auto& tool : tools) {
      if (tool.name.empty() || !taken.insert(unicode_lower(tool.name)).second) continue;
      McpToolExecutor::Options options;
      options.tool = tool.name;
      options.server = server;
      options.argument_builder = builder;
      options.caller = caller;
      options.description = tool.description;
      options.input_schema = tool.input_schema;
      options.dry_run = dry_run;
      options.plugins = plugins;
      options.tools = tools;
      registry.register_executor(std::make_shared<McpToolExecutor>(std::move(options)));
    }
  }
  return registry;
}

}  // namespace brelvo
