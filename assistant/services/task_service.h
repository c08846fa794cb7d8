// The tasks and their execution as the application serves them: the queue's listing and changes
// (with their audit lines), drafting a task's MCP tool arguments for review (with read-only
// lookups, under one deadline), the tool's schema, per-field candidate values for the review
// dialog, and the execution itself through an executor registry built afresh for each one.
// Owns nothing: it refers to the facilities, the queue, the tool cache, the field-option
// decisions and the MCP service that create_app owns, and lives no longer than they do. Throws
// TaskNotFound, NoExecutionTool and FieldNameMissing for refused requests, the queue's own
// failures (NoSuchTask, InvalidTransition, ExecutionInProgress, ImportError...), and ModelBusy
// while the model is taken; a failed draft or execution is a result, not a throw. Safe from any
// request thread: every part it uses guards itself.
#pragma once

#include "connectors/graph_auth.h"
#include "executors/execution_journal.h"
#include "executors/executors.h"
#include "llm/field_option_decisions.h"
#include "llm/field_options.h"
#include "llm/field_resolver.h"
#include "mcp_client/tools_cache.h"
#include "plugins/plugins.h"
#include "services/facilities.h"
#include "services/mcp_service.h"
#include "tasks/queue_store.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo {

// No task has the id; the text is the answer's detail ("no such task", "task not found").
struct TaskNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The task names no tool, or no enabled server lists it; the text says which.
struct NoExecutionTool : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// "field is required": a field-options request named no field.
struct FieldNameMissing : std::invalid_argument {
  FieldNameMissing() : std::invalid_argument("field is required") {}
};

// A task's tool as the first enabled server lists it.
struct TaskTool {
  Task task;
  mcp::ServerEntry server;
  mcp::ToolMeta meta;
  std::string name;  // the listed name
};

// What a prepare ended with: arguments saved on the task, or why nothing was saved.
struct Preparation {
  bool ok = false;
  std::string error;                    // when not ok
  Task task;                            // the task as saved
  std::vector<std::string> missing;     // required fields still without a value, sorted
  std::vector<std::string> unverified;  // values dropped as found nowhere in the task or lookups
  std::vector<LookupTraceEntry> lookups;
  json schema;
  std::string tool;
  std::string server_id;
};

struct FieldOptionsAsk {
  std::string field;
  std::string query;
  std::optional<std::string> tool;  // a lookup tool the user picked
  std::optional<json> values;       // the dialog's current values over the saved arguments
  bool reset = false;               // forget the saved lookup decision first
};

struct FieldOptionsAnswer {
  bool ok = false;
  std::string field;
  std::vector<FieldOption> options;
  std::optional<std::string> tool;  // the lookup tool called
  std::optional<std::string> error;
  bool needs_auth = false;
  std::vector<std::string> lookup_tools;  // the read-only tools on offer
  bool manual = false;                    // the saved decision is the user's own
};

// The error of a task whose live execution was under way when the app quit: whether the tool
// acted is not known.
inline constexpr const char* INTERRUPTED_EXECUTION_TEXT =
    "the app quit while this ran; check the tool before running it again";

// An execution's outcome as recorded on the task (a preview, a success or a failure).
struct Execution {
  Task task;
  json result;
};

// What the service refers to besides the facilities, and what it owns (the decisions, the
// site links).
struct TaskServiceParts {
  QueueStore& store;
  mcp::ToolsCache& tools;
  // The lookup decisions of the field-option search (field-options-decisions.json); never null.
  std::unique_ptr<FieldOptionDecisions> decisions;
  McpService& mcp;
  std::shared_ptr<const GraphAuthSlot> graph_auth;
  std::shared_ptr<AtlassianSiteCache> atlassian_sites;
};

class TaskService {
 public:
  TaskService(Facilities& facilities, TaskServiceParts parts);

  std::size_t task_count() const;
  // Each task of `status` (all when nullopt), in queue order, without copying the queue.
  void each_task(std::optional<TaskStatus> status, const std::function<void(const Task&)>& fn) const;
  Task task(const std::string& id) const;  // TaskNotFound "no such task"
  // Adds the suggestions (objects) of the "api" source; throws ImportError adding nothing.
  std::vector<Task> import_tasks(const json& suggestions);
  Task update_task(const std::string& id, const json& values);
  Task set_status(const std::string& id, TaskStatus status);
  // Removes the rejected tasks; how many went.
  std::size_t clear_archive();
  void delete_task(const std::string& id);  // TaskNotFound "task not found"

  // Drafts the arguments of the task's tool, fills missing ones by lookups, drops values found
  // nowhere, and saves the rest; all within 55 s of the call on the facilities' clock.
  Preparation prepare(const std::string& id);
  TaskTool tool_schema(const std::string& id) const;
  FieldOptionsAnswer field_options(const std::string& id, const FieldOptionsAsk& ask);
  // Drops the field-option decisions whose lookup tool is no longer among the discovered tools,
  // and saves them.
  void prune_field_option_decisions();
  // Runs the approved task's executor once (a second execution at once is refused) and records
  // the outcome; dry-run mode records a preview. A live run that reaches outside is first
  // recorded as started (on disk, and "task_execute_started" in the audit trail), when the model
  // drafts the arguments only once the tool is called; a model place is taken only when the model
  // drafts the arguments.
  Execution execute(const std::string& id);

  // A new registry for one execution: the defaults, the mail and calendar executors, then per
  // enabled server (configuration order) its plugin-filtered cached tools as MCP executors, the
  // first tool of a lower-cased name winning. `before_tool_call` runs before each MCP tool call.
  ExecutorRegistry build_executor_registry(bool dry_run, std::function<void()> before_tool_call = {});

 private:
  // The MCP executors' argument builder: arguments built with a provider made from the model
  // settings now and the "tool_args" prompt override. Throws what building throws.
  json build_arguments(const json& task, const std::string& tool, const std::string& description,
                       const json& input_schema) const;
  TaskTool resolve_tool(Task task, const std::string& no_tool_detail) const;
  // The server's cached read-only tools other than the executing one, in cache order.
  std::vector<mcp::ToolMeta> lookup_tools(const TaskTool& tool) const;
  Preparation drafting_failed(const TaskTool& tool, const std::string& message) const;
  // At start: a live execution recorded as started whose task is still approved ended with the
  // process; the task fails with INTERRUPTED_EXECUTION_TEXT and is not run again by itself.
  void settle_interrupted_executions() noexcept;
  Facilities& facilities_;
  TaskServiceParts parts_;
  ExecutionJournal journal_;
};

}  // namespace brelvo
