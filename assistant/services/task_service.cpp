#include "services/task_service.h"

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
    : facilities_(facilities),
      parts_(std::move(parts)),
      journal_(parts_.store.path().parent_path() / EXECUTION_JOURNAL_FILE) {
  settle_interrupted_executions();
}

void TaskService::settle_interrupted_executions() noexcept {
  for (const auto& entry : journal_.entries()) {
    try {
      // Still approved: the outcome never came. Any other status was recorded before the quit.
      std::optional<Task> task = parts_.store.get(entry.task_id);
      if (task && task->status == TaskStatus::approved) {
        json result{{"error", INTERRUPTED_EXECUTION_TEXT},
                    {"outcome_unknown", true},
                    {"tool", entry.tool},
                    {"task_id", entry.task_id},
                    {"dry_run", false},
                    {"started_at", entry.started_at},
                    {"at", task_time_now()}};
        parts_.store.record_execution(entry.task_id, result, false);
        facilities_.diag.warn("task_outcome_unknown",
                              json{{"id", entry.task_id}, {"tool", entry.tool}, {"started_at", entry.started_at}});
      }
      journal_.end(entry.task_id);
    } catch (const std::exception& e) {
      // Kept for the next start; the task stays as it was.
      facilities_.diag.warn("task_outcome_unknown", json{{"id", entry.task_id}, {"error", e.what()}});
    }
  }
}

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
  this->task(id);  // an unknown id is "no such task", as elsewhere
  // One execution per task at a time: a second request is refused (409) before anything runs.
  ExecutionClaim claim = parts_.store.claim_execution(id);
  const bool dry_run = facilities_.config.read([](const AppConfig& c) { return c.dry_run; });
  std::function<void()> before_tool_call;
  ExecutorRegistry registry = build_executor_registry(dry_run, [&before_tool_call] {
    if (before_tool_call) before_tool_call();
  });
  // Read under the claim: the task that dispatch runs.
  const Task task = this->task(id);
  const std::string& tool = task.suggested_tool;

  std::shared_ptr<Executor> executor = registry.executor_for(tool);
  const bool runs = task.status == TaskStatus::approved && executor;
  // Arguments not yet reviewed are drafted by the model during the execution; only then is a
  // model place taken.
  std::optional<ModelGate::Place> place;
  if (runs && executor->calls_model(task)) place.emplace(ModelGate::enter_or_busy(facilities_.model_gate));
  // On disk before the effect can happen: a quit during the call leaves its trace for the next
  // start. Arguments the model drafts first are no effect: then the trace begins at the call.
  bool journaled = false;
  auto begin_journal = [&] {
    if (journaled) return;
    journal_.begin({task.id, tool, task_time_now()});
    facilities_.audit.log_synced("task_execute_started", json{{"id", task.id}, {"tool", tool}});
    journaled = true;
  };
  if (runs && !dry_run && executor->reaches_outside()) {
    if (place) {
      before_tool_call = begin_journal;
    } else {
      begin_journal();
    }
  }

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
    Execution out{parts_.store.record_execution(task.id, failure, false), failure};
    if (journaled) journal_.end(task.id);
    return out;
  }

  facilities_.diag.info("tool_dispatch", json{{"id", task.id}, {"tool", tool}, {"dry_run", dry_run}});
  if (result.value("status", "") == "dry_run") return {parts_.store.record_preview(task.id, result), result};
  facilities_.usage.increment("tasks_executed");
  if (!dry_run) facilities_.audit.log("task_executed", json{{"id", task.id}, {"tool", tool}, {"status", "executed"}});
  Execution out{parts_.store.record_execution(task.id, result, true), result};
  if (journaled) journal_.end(task.id);
  return out;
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

ExecutorRegistry TaskService::build_executor_registry(bool dry_run, std::function<void()> before_tool_call) {
  ExecutorRegistry registry = ExecutorRegistry::defaults(dry_run);
  for (auto& executor : make_outlook_executors(dry_run)) registry.register_executor(std::move(executor));
  for (auto& executor : make_graph_executors(dry_run, parts_.graph_auth))
    registry.register_executor(std::move(executor));

  auto plugins = std::make_shared<const PluginRegistry>(PluginRegistry::defaults(parts_.atlassian_sites));
  ArgumentBuilder builder = [this](const json& task, const std::string& tool, const std::string& description,
                                   const json& schema) { return build_arguments(task, tool, description, schema); };
  McpService* mcp = &parts_.mcp;
  ToolCaller caller = [mcp, before_tool_call = std::move(before_tool_call)](
                          const mcp::ServerEntry& server, const std::string& tool, const json& arguments) {
    if (before_tool_call) before_tool_call();
    return mcp->call_tool(server, tool, arguments);
  };

  // Registered last, so a discovered tool replaces a built-in executor of the same name; across
  // servers the first one listing a name keeps it, as the tool lookup resolves it.
  std::set<std::string> taken;
  for (const auto& server : parts_.mcp.servers()) {
    if (!server.enabled) continue;
    auto tools = std::make_shared<const std::vector<mcp::ToolMeta>>(
        plugins->filter_tools(server, parts_.tools.tools_of(server.id).value_or(std::vector<mcp::ToolMeta>{})));
    for (const auto& tool : *tools) {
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
