#include "executors/task_service.h"

#include "common/json_text.h"
#include "common/text.h"
#include "executors/graph_executors.h"
#include "executors/outlook_executors.h"
#include "llm/provider.h"
#include "llm/tool_args.h"
#include "mcp_client/lookup_gate.h"

#include <set>

namespace brelvo {

TaskService::TaskService(Facilities& facilities, TaskServiceParts parts)
    : facilities_(facilities), parts_(std::move(parts)) {}

std::size_t TaskService::task_count() const {
  return parts_.store.size();
}

void TaskService::each_task(std::optional<TaskStatus> status, const std::function<void(const Task&)>& fn) const {
  parts_.store.visit(status, fn);
}

Task TaskService::task(const std::string& id) const {
  auto task = parts_.store.get(id);
  if (!task) throw TaskNotFound("no such task");
  return *task;
}

std::vector<Task> TaskService::import_tasks(const json& suggestions) {
  return parts_.store.import_extraction(suggestions, std::string("api"));
}

Task TaskService::update_task(const std::string& id, const json& values) {
  return parts_.store.update_fields(id, values);
}

Task TaskService::set_status(const std::string& id, TaskStatus status) {
  Task task = parts_.store.set_status(id, status);
  facilities_.audit.log(
      "task_status",
      json{{"id", task.id}, {"status", status_text(task.status)}, {"session_id", value_or_null(task.session_id)}});
  return task;
}

std::size_t TaskService::clear_archive() {
  std::size_t removed = parts_.store.remove_by_status(TaskStatus::rejected);
  facilities_.audit.log("archive_cleared", json{{"removed", removed}});
  return removed;
}

void TaskService::delete_task(const std::string& id) {
  if (!parts_.store.remove(id)) throw TaskNotFound("task not found");
  facilities_.audit.log("task_deleted", json{{"id", id}});
}

TaskTool TaskService::resolve_tool(Task task, const std::string& no_tool_detail) const {
  const std::string wanted = trim(task.suggested_tool);
  if (wanted.empty() || ascii_lower(wanted) == "none") throw NoExecutionTool(no_tool_detail);
  auto found = parts_.tools.find_tool(parts_.mcp.servers(), wanted);
  if (!found)
    throw NoExecutionTool("tool '" + task.suggested_tool +
                          "' is not on any enabled MCP server (run Discover in Settings \u2192 MCP)");
  TaskTool out{std::move(task), std::move(found->first), std::move(found->second), {}};
  out.name = out.meta.name.empty() ? unicode_lower(out.task.suggested_tool) : out.meta.name;
  return out;
}

std::vector<mcp::ToolMeta> TaskService::lookup_tools(const TaskTool& tool) const {
  std::vector<mcp::ToolMeta> out;
  const std::string executing = unicode_lower(tool.name);
  for (auto& t : parts_.tools.tools_of(tool.server.id).value_or(std::vector<mcp::ToolMeta>{}))
    if (!t.name.empty() && unicode_lower(t.name) != executing && mcp::is_lookup_tool(t)) out.push_back(std::move(t));
  return out;
}

TaskTool TaskService::tool_schema(const std::string& id) const {
  return resolve_tool(task(id), "task has no execution tool");
}

Execution TaskService::execute(const std::string& id) {
  const Task task = this->task(id);
  const std::string& tool = task.suggested_tool;
  // Arguments not yet reviewed are drafted by the model during the execution.
  auto place = ModelGate::enter_or_busy(facilities_.model_gate);
  // One execution per task at a time: a second request is refused (409) before anything runs.
  ExecutionClaim claim = parts_.store.claim_execution(task.id);
  const bool dry_run = facilities_.config.read([](const AppConfig& c) { return c.dry_run; });
  ExecutorRegistry registry = build_executor_registry(dry_run);

  json result;
  try {
    result = dispatch(parts_.store, claim, registry);
  } catch (const ExecutionError& e) {
    const bool needs_auth = e.details.is_object() && e.details.value("needs_auth", false) == true;
    facilities_.diag.warn(
        "tool_failed",
        json{{"id", task.id}, {"tool", tool}, {"dry_run", dry_run}, {"error", e.what()}, {"needs_auth", needs_auth}});
    json failure{{"error", e.what()}};
    if (e.details.is_object())
      for (const auto& [k, v] : e.details.items()) failure[k] = v;
    if (!dry_run) facilities_.audit.log("task_executed", json{{"id", task.id}, {"tool", tool}, {"status", "failed"}});
    return {parts_.store.record_execution(task.id, failure, false), failure};
  }

  facilities_.diag.info("tool_dispatch", json{{"id", task.id}, {"tool", tool}, {"dry_run", dry_run}});
  if (result.value("status", "") == "dry_run") return {parts_.store.record_preview(task.id, result), result};
  facilities_.usage.increment("tasks_executed");
  if (!dry_run) facilities_.audit.log("task_executed", json{{"id", task.id}, {"tool", tool}, {"status", "executed"}});
  return {parts_.store.record_execution(task.id, result, true), result};
}

json TaskService::build_arguments(const json& task, const std::string& tool, const std::string& description,
                                  const json& input_schema) const {
  AppConfig config = facilities_.config.snapshot();
  // Its retry and waits share the one limit, on the application's clock.
  auto provider = build_sync_provider(config.llm, facilities_.secrets.get(), SYNC_MODEL_TIMEOUT,
                                      CallPacing{.clock = facilities_.clock, .sleep = {}});
  ToolArgsRequest request;
  request.task = task;
  request.tool_name = tool;
  request.description = description;
  request.input_schema = input_schema;
  request.prompt = prompt_override(config, "tool_args");
  return build_tool_arguments(request, *provider);
}

ExecutorRegistry TaskService::build_executor_registry(bool dry_run) {
  ExecutorRegistry registry = ExecutorRegistry::defaults(dry_run);
  for (auto& executor : make_outlook_executors(dry_run)) registry.register_executor(std::move(executor));
  for (auto& executor : make_graph_executors(dry_run, parts_.graph_auth))
    registry.register_executor(std::move(executor));

  auto plugins = std::make_shared<const PluginRegistry>(PluginRegistry::defaults(parts_.atlassian_sites));
  ArgumentBuilder builder = [this](const json& task, const std::string& tool, const std::string& description,
                                   const json& schema) { return build_arguments(task, tool, description, schema); };
  McpService* mcp = &parts_.mcp;
  ToolCaller caller = [mcp](const mcp::ServerEntry& server, const std::string& tool, const json& arguments) {
    return mcp->call_tool(server, tool, arguments);
  };

  // Registered last, so a discovered tool replaces a built-in executor of the same name; across
  // servers the first one listing a name keeps it, as the tool lookup resolves it.
  std::set<std::string> taken;
  for (const auto& server : parts_.mcp.servers()) {
    if (!server.enabled) continue;
    std::vector<mcp::ToolMeta> tools =
        plugins->filter_tools(server, parts_.tools.tools_of(server.id).value_or(std::vector<mcp::ToolMeta>{}));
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
