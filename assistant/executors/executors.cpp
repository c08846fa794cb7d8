/*
 * Takes an approved task from the queue to an execution record. Dispatch reads the task, the
 * registry picks an executor by lower-cased tool name with "none" as fallback, and the executor's
 * execute method fills a common record from either a preview or a live run. The MCP executor does
 * the outside work: it settles the arguments, lets plugins adjust them, makes the call and
 * summarises the answer. Failures leave as exceptions, so a returned record means that nothing
 * threw on the way.
 */
#include "executors/executors.h"

#include "common/text.h"
#include "llm/tool_args.h"
#include "plugins/result_summary.h"

namespace brelvo {
namespace {

json owner_json(const Task& task) {
  return task.owner ? json(*task.owner) : json(nullptr);
}

// An empty suggested action counts as missing. The reference points into the task and is valid
// only as long as the task is.
const std::string& action_or_text(const Task& task) {
  return task.suggested_action && !task.suggested_action->empty() ? *task.suggested_action : task.task;
}

}  // namespace

const json& tool_argument(const Task& task, const char* key) {
  // One shared null lets the function return a reference even when nothing is found; otherwise the
  // reference points into the task and must not outlive it.
  static const json null_value;
  if (!task.tool_arguments.is_object()) return null_value;
  auto it = task.tool_arguments.find(key);
  return it == task.tool_arguments.end() ? null_value : *it;
}

Executor::Executor(std::string tool, bool dry_run) : tool_(std::move(tool)), dry_run_(dry_run) {}

// The time is taken before any preview or run, so "at" marks the start of the execution and not
// its end.
json Executor::record_base(const Task& task) const {
  json record = json::object();
  record["tool"] = tool_;
  record["dry_run"] = dry_run_;
  record["task_id"] = task.id;
  record["at"] = task_time_now();
  return record;
}

json Executor::execute(const Task& task) {
  json record = record_base(task);
  if (dry_run_) {
    merge_keys(record, preview(task));
    // Set after the merge, so the status of a dry run does not depend on what the preview
    // returned.
    record["status"] = "dry_run";
    return record;
  }
  merge_keys(record, run(task));
  if (!record.contains("status")) record["status"] = "done";
  return record;
}

// For tool "jira" and the suggested action "Open a ticket", "would" reads "jira: Open a ticket",
// while "summary" keeps the task's own text.
json Executor::preview(const Task& task) {
  json out = json::object();
  out["would"] = tool_ + ": " + action_or_text(task);
  out["summary"] = task.task;
  out["owner"] = owner_json(task);
  return out;
}

// Reached only in live mode, since the base execute answers a dry run from the preview.
json StubExecutor::run(const Task&) {
  throw ExecutionError("no live connector wired for tool '" + tool() + "'. Run in dry_run mode, or register a real " +
                       "Executor for '" + tool() + "'.");
}

// Replaces the whole base flow, so neither preview nor run is called and the status is "noted"
// even in live mode.
json NoneExecutor::execute(const Task& task) {
  json record = record_base(task);
  record["status"] = "noted";
  // It serves every task whose tool nobody offers: a named tool (a typo, a server since removed)
  // is said, so the user sees why nothing ran.
  const std::string wanted = trim(task.suggested_tool);
  // "None" and an empty name give the first note; "jirra" gives the second, with the name as the
  // task spelled it.
  if (wanted.empty() || ascii_lower(wanted) == "none")
    record["note"] = "no tool suggested; tracked for manual handling";
  else
    record["note"] = "no tool server offers '" + wanted + "'; kept for manual handling";
  return record;
}

// Exists because the base declares run pure virtual; this class's execute does not call it.
json NoneExecutor::run(const Task&) {
  return json::object();
}

// The base is built first and copies the tool name, so moving the options afterwards is in order.
McpToolExecutor::McpToolExecutor(Options options)
    : Executor(options.tool, options.dry_run), options_(std::move(options)) {}

std::string McpToolExecutor::server_label() const {
  return options_.server.name.empty() ? options_.server.id : options_.server.name;
}

// Shows stored arguments as they are, before the null pruning, validation and plugin changes of a
// live run, and does not call the argument builder.
json McpToolExecutor::preview(const Task& task) {
  json out = json::object();
  out["would"] = "call MCP tool '" + tool() + "' on server '" + server_label() + "'";
  out["summary"] = action_or_text(task);
  out["owner"] = owner_json(task);
  if (task.tool_arguments.is_object() && !task.tool_arguments.empty()) {
    out["arguments"] = task.tool_arguments;
  } else {
    out["note"] = "arguments will be AI-built at execution — use Review args to see and edit them first";
  }
  return out;
}

// An empty argument object counts as not reviewed and goes to the builder. The same test stands in
// preview, calls_model and run, and the four must agree.
json McpToolExecutor::resolve_arguments(const Task& task) const {
  if (task.tool_arguments.is_object() && !task.tool_arguments.empty()) {
    // The choice was made on the unpruned object, so arguments that are all null are still
    // validated here rather than handed to the builder.
    json reviewed = prune_null_arguments(task.tool_arguments);
    try {
      validate_tool_arguments(reviewed, options_.input_schema);
    } catch (const ToolArgumentError& e) {
      throw ExecutionError("reviewed arguments for MCP tool '" + tool() + "' are incomplete: " + e.what() +
                           ". Edit them on the card (Review args) and try again.");
    }
    return reviewed;
  }

  const json task_dict = task.to_dict();
  json built;
  try {
    // Thrown inside the try so that a missing builder is reported in the same words as one that
    // failed.
    if (!options_.argument_builder) throw std::runtime_error("no argument builder");
    built = options_.argument_builder(task_dict, tool(), options_.description, options_.input_schema);
  } catch (const std::exception& e) {
    throw ExecutionError("could not build arguments for MCP tool '" + tool() + "': " + e.what());
  }
  // Only built arguments are checked against the task's texts; reviewed ones returned earlier.
  // Flagged "project" and "owner" stop the run with "could not determine project, owner" before
  // any call goes out.
  auto flagged = find_ungrounded_arguments(built, options_.input_schema, task_grounding_texts(task_dict));
  if (!flagged.empty())
    throw ExecutionError("the AI could not determine " + join_texts(flagged, ", ") + " for MCP tool '" + tool() +
                         "' from the meeting. Use 'Review args' on the card to set the correct value(s) before "
                         "executing.");
  return built;
}

// The caller and server are copied into the lambda, so it does not depend on this executor staying
// alive. A plugin supplies just a tool name and arguments, and the server is fixed to this one.
PluginContext McpToolExecutor::plugin_context(const json& arguments) const {
  PluginContext context;
  context.server = options_.server;
  context.tool = tool();
  context.arguments = arguments;
  ToolCaller caller = options_.caller;
  mcp::ServerEntry server = options_.server;
  if (caller)
    context.caller = [caller, server](const std::string& name, const json& args) { return caller(server, name, args); };
  if (options_.tools) context.tools = *options_.tools;
  return context;
}

// False without a builder too, because run then fails in resolve_arguments before any model is
// asked.
bool McpToolExecutor::calls_model(const Task& task) const {
  const bool reviewed = task.tool_arguments.is_object() && !task.tool_arguments.empty();
  return !dry_run() && !reviewed && static_cast<bool>(options_.argument_builder);
}

json McpToolExecutor::run(const Task& task) {
  const bool reviewed = task.tool_arguments.is_object() && !task.tool_arguments.empty();
  json arguments = resolve_arguments(task);
  const bool with_plugins = options_.plugins && options_.plugins->size() > 0;
  if (with_plugins) {
    try {
      // The assignment happens only if the call returns, so a throwing plugin costs its own change
      // and not the execution.
      arguments = options_.plugins->transform_arguments(arguments, plugin_context(arguments));
    } catch (...) {
      // The arguments stay as they were.
    }
  }

  mcp::CallResult result;
  if (options_.caller) {
    result = options_.caller(options_.server, tool(), arguments);
  } else {
    result.error = "no caller";
  }
  // Two kinds of failure are told apart: a call that did not succeed (ok is false), and one that
  // was answered with the tool's own error (is_error). Both throw, so neither yields a record with
  // status "done".
  if (!result.ok) {
    if (result.needs_auth)
      throw ExecutionError("MCP tool '" + tool() + "' needs you to sign in to '" + server_label() +
                               "' again (its authorization expired)",
                           json{{"needs_auth", true}, {"server_id", options_.server.id}});
    throw ExecutionError("MCP tool '" + tool() +
                         "' call failed: " + (result.error.empty() ? "unknown error" : result.error));
  }
  if (result.is_error) {
    // Several error texts become one line: "no access" and "try later" read "no access; try
    // later".
    std::string detail = result.content.empty() ? "tool reported an error" : join_texts(result.content, "; ");
    throw ExecutionError("MCP tool '" + tool() + "' returned an error: " + detail);
  }

  json content = json::array();
  for (const auto& text : result.content) content.push_back(text);
  json summary = summarize(tool(), content, result.structured);
  if (with_plugins) {
    try {
      // Built anew because the first context held the arguments from before the plugins changed
      // them.
      PluginContext context = plugin_context(arguments);
      context.content = result.content;
      context.structured = result.structured;
      summary = options_.plugins->enrich_result(summary, context);
    } catch (...) {
      // The summary stays as it was.
    }
  }

  json out = json::object();
  out["server_id"] = options_.server.id;
  // These are the arguments actually sent, after pruning and plugins; the next key tells whether
  // they began as reviewed ones.
  out["arguments"] = arguments;
  out["arguments_reviewed"] = reviewed;
  out["content"] = std::move(content);
  out["structured"] = result.structured;
  out["result"] = std::move(summary);
  return out;
}

// A null executor is ignored. The key is folded just as get folds its lookup, so "Jira" and "jira"
// share one entry.
void ExecutorRegistry::register_executor(std::shared_ptr<Executor> executor) {
  if (!executor) return;
  executors_[unicode_lower(executor->tool())] = std::move(executor);
}

std::shared_ptr<Executor> ExecutorRegistry::get(const std::string& tool) const {
  auto it = executors_.find(tool.empty() ? std::string("none") : unicode_lower(tool));
  return it == executors_.end() ? nullptr : it->second;
}

std::shared_ptr<Executor> ExecutorRegistry::executor_for(const std::string& tool) const {
  std::shared_ptr<Executor> executor = get(tool);
  return executor ? executor : get("none");
}

// In live mode the stubs fail with a message naming the tool, whereas an unknown name would fall
// back to "none" and be noted.
ExecutorRegistry ExecutorRegistry::defaults(bool dry_run) {
  ExecutorRegistry registry;
  registry.register_executor(std::make_shared<NoneExecutor>(dry_run));
  for (const char* name : {"jira", "linear", "notion", "calendar", "email"})
    registry.register_executor(std::make_shared<StubExecutor>(name, dry_run));
  return registry;
}

// The claim supplies only the id; the status is judged on the store's current copy, so an approval
// withdrawn before this read stops the dispatch.
json dispatch(const QueueStore& store, const ExecutionClaim& claim, const ExecutorRegistry& registry) {
  std::optional<Task> task = store.get(claim.task_id());
  if (!task) throw NoSuchTask(claim.task_id());
  if (task->status != TaskStatus::approved)
    throw NotApproved("task " + task->id + " is '" + status_text(task->status) + "', must be 'approved' to dispatch");
  std::shared_ptr<Executor> executor = registry.executor_for(task->suggested_tool);
  // Reached only with a registry that has no "none" entry, which one made by defaults has.
  if (!executor) throw ExecutionError("no executor for tool '" + task->suggested_tool + "' and no fallback");
  return executor->execute(*task);
}

}  // namespace brelvo
